/*
 * Checks the option parser, the choice of the incoming address and the unwrapping of protocol
 * links, mostly through tables of inputs and expected results. A successful parse fills the
 * options; help and errors leave them empty and give an exit status and a message instead.
 */
#include "app/command_line.h"

#include <gtest/gtest.h>

namespace zephyn {
namespace {

CommandLineOutcome parse(std::vector<std::string> args) { return parseCommandLine(args, "zephyn"); }

// One dash or two mean the same, and a value may follow "=" or come as the next argument. A
// boolean takes its value only after "=", so "--headless false" turns headless on and leaves
// "false" as a positional.
TEST(CommandLine, AcceptsTheUsualOptionForms) {
  struct Case {
    std::vector<std::string> args;
    int port;
    bool headless;
    std::string url;
    std::vector<std::string> positional;
  };
  // Options end at the first positional: in the row with "--port", "1" behind an address, the port
  // stays 17890 and all three texts are positional. A "--" ends them too and is dropped, while a
  // lone "-" is kept.
  const Case cases[] = {
      {{}, 17890, false, "", {}},
      {{"-port", "5000"}, 5000, false, "", {}},
      {{"--port=5001"}, 5001, false, "", {}},
      {{"--headless"}, 17890, true, "", {}},
      {{"-headless=false"}, 17890, false, "", {}},
      {{"--url", "https://x/a.zip"}, 17890, false, "https://x/a.zip", {}},
      {{"--headless", "zephyn://download?url=x", "--port", "1"},
       17890, true, "", {"zephyn://download?url=x", "--port", "1"}},
      {{"--", "--port"}, 17890, false, "", {"--port"}},
      {{"-", "x"}, 17890, false, "", {"-", "x"}},
      {{"--headless", "false"}, 17890, true, "", {"false"}},
  };
  for (const Case& c : cases) {
    auto out = parse(c.args);
    // Asserted, because the lines below dereference the options.
    ASSERT_TRUE(out.options) << out.message;
    EXPECT_EQ(out.options->port, c.port);
    EXPECT_EQ(out.options->headless, c.headless);
    EXPECT_EQ(out.options->url, c.url);
    EXPECT_EQ(out.options->positional, c.positional);
  }
}

// Messages name an option with one dash however it was typed: "--nope" is reported as "-nope".
TEST(CommandLine, HelpEndsWithZeroAndBadOptionsWithTwo) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string messagePart;
  };
  const Case cases[] = {
      {{"-h"}, 0, "Local engine HTTP/SSE port (default 17890)"},
      {{"--help"}, 0, "Run engine server without opening desktop window"},
      {{"--nope"}, 2, "flag provided but not defined: -nope"},
      {{"--port"}, 2, "flag needs an argument: -port"},
      {{"--port=abc"}, 2, "invalid value \"abc\" for flag -port"},
      {{"--headless=maybe"}, 2, "invalid boolean value"},
      {{"---port=1"}, 2, "bad flag syntax"},
  };
  for (const Case& c : cases) {
    auto out = parse(c.args);
    EXPECT_FALSE(out.options) << c.args.front();
    EXPECT_EQ(out.exitStatus, c.status) << c.args.front();
    EXPECT_NE(out.message.find(c.messagePart), std::string::npos) << out.message;
    // Help and errors alike carry the usage text, recognised here by one option's line.
    EXPECT_NE(out.message.find("-url string"), std::string::npos);
  }
}

TEST(CommandLine, IncomingAddressPrefersUrlThenFirstPositional) {
  CommandLine cl;
  cl.positional = {"  https://a/b.zip ", "ignored"};
  EXPECT_EQ(incomingAddress(cl), "https://a/b.zip");
  // The positional is still set, so this shows that the url wins. Both are trimmed, and the
  // wrapped address is decoded.
  cl.url = " zephyn://download?url=https%3A%2F%2Fc%2Fd.zip ";
  EXPECT_EQ(incomingAddress(cl), "https://c/d.zip");
  EXPECT_EQ(incomingAddress(CommandLine{}), "");
}

TEST(ProtocolUrl, ExtractsTheCarriedAddress) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Quotes and outer spaces are stripped, and the scheme matches in any letter case. A link that
  // carries no address, such as one with an empty "url=", comes back unchanged.
  const Case cases[] = {
      {"", ""},
      {"\"\"", ""},
      {"https://example.com/a.zip", "https://example.com/a.zip"},
      {"  plain text ", "plain text"},
      {"zephyn://download?url=https%3A%2F%2Fexample.com%2Fa.zip",
       "https://example.com/a.zip"},
      {"korvanix://download/?url=https%3A%2F%2Fexample.com%2Fb.zip",
       "https://example.com/b.zip"},
      {"\"zephyn://download?url=https%3A%2F%2Fexample.com%2Fq.zip\"",
       "https://example.com/q.zip"},
      {"ZEPHYN://download?url=https%3A%2F%2Fexample.com%2Fc.zip", "https://example.com/c.zip"},
      {"zephyn://https://example.com/d.zip", "https://example.com/d.zip"},
      // The query splits at "&": only the part before it is the address.
      {"zephyn://download?url=https://example.com/e.zip?x=1&y=2", "https://example.com/e.zip?x=1"},
      {"zephyn://something", "zephyn://something"},
      {"zephyn://download?url=", "zephyn://download?url="},
  };
  for (const Case& c : cases) EXPECT_EQ(parseProtocolURL(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace zephyn
