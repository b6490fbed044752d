/*
 * Checks how pasted text is turned into a URL and which texts are accepted as downloads. The first
 * table runs normalizeAddress on each text and then again on the expected result. The second runs
 * downloadAddress and, where it accepts, compares its address with what normalizeAddress gives and
 * parses it with parseUrl. An accepted address is therefore both normalised and parseable.
 */
#include "net/url_input.h"

#include <gtest/gtest.h>

#include "net/url.h"

namespace zephyn {
namespace {

TEST(PastedAddress, BecomesWhatABrowserSends) {
  struct Case {
    const char* name;
    std::string pasted;
    std::string sent;
  };
  // Escaping depends on the part of the address: braces are escaped in the path but kept in the
  // query, and a backtick is kept in the query but escaped in the fragment. A percent sign stays
  // only before two hex digits, so "%2F" is kept, "100%.zip" becomes "100%25.zip" and a final "%4"
  // becomes "%254". Line breaks and tabs inside are removed, while spaces are escaped. Text
  // without a scheme is only trimmed.
  const Case cases[] = {
      {"a space in the name", "http://h.example/a b.zip", "http://h.example/a%20b.zip"},
      {"white space and a no-break space around it", " \t\u00a0http://h.example/a.zip\u00a0\n ",
       "http://h.example/a.zip"},
      {"broken over lines", "http://h.example/very/\r\nlong/na\tme.zip",
       "http://h.example/very/long/name.zip"},
      {"Unicode in the path", "https://h.example/파일/설명서 1.pdf",
       "https://h.example/%ED%8C%8C%EC%9D%BC/%EC%84%A4%EB%AA%85%EC%84%9C%201.pdf"},
      {"already escaped", "https://h.example/a%20b%2Fc.zip?q=%E2%82%AC",
       "https://h.example/a%20b%2Fc.zip?q=%E2%82%AC"},
      {"half escaped", "https://h.example/a%20b c.zip", "https://h.example/a%20b%20c.zip"},
      {"a percent that starts no escape", "https://h.example/100%.zip?off=5%&x=%4",
       "https://h.example/100%25.zip?off=5%25&x=%254"},
      {"query with spaces, quotes and Unicode", "https://h.example/get?name=a b&q=\"€\"&o='x'",
       "https://h.example/get?name=a%20b&q=%22%E2%82%AC%22&o=%27x%27"},
      {"query keeps what browsers keep", "https://h.example/get?a={1}&b=`x`&c=/d?e",
       "https://h.example/get?a={1}&b=`x`&c=/d?e"},
      {"fragment", "https://h.example/a.zip#part 2 `x`",
       "https://h.example/a.zip#part%202%20%60x%60"},
      {"only a fragment marks a second #", "https://h.example/a#b#c", "https://h.example/a#b#c"},
      {"angle brackets and braces in the path", "https://h.example/<a>{b}.zip",
       "https://h.example/%3Ca%3E%7Bb%7D.zip"},
      {"a backslash before the query", "https://h.example\\dir\\a.zip?x=\\",
       "https://h.example/dir/a.zip?x=\\"},
      {"IDN host left as written", "https://bücher.example/Bücher.zip",
       "https://bücher.example/B%C3%BCcher.zip"},
      {"host and port only", "  http://h.example:8080  ", "http://h.example:8080"},
      {"no scheme", " not a url ", "not a url"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(normalizeAddress(c.pasted), c.sent);
    // Escapes already present have to survive, or "%20" would grow to "%2520" on a second pass.
    EXPECT_EQ(normalizeAddress(c.sent), c.sent);  // normalising twice changes nothing
  }
}

TEST(PastedAddress, OnlyAbsoluteHttpAddressesWithAHostAreDownloads) {
  struct Case {
    std::string text;
    bool download;
  };
  // The scheme must be http or https in any letter case, with a host after it. Port 99999 is above
  // the highest possible port, 65535. A space is escaped in a path but makes a host invalid.
  const Case cases[] = {
      {"http://h.example/a b.zip", true},
      {"HTTPS://H.EXAMPLE/a", true},
      {"http://127.0.0.1:9/a.bin", true},
      {"http://[::1]:8080/x", true},
      {"https://bücher.example/a.zip", true},
      {"not a url", false},
      {"", false},
      {"   ", false},
      {"h.example/a.zip", false},
      {"/relative/a.zip", false},
      {"ftp://h.example/a.zip", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"mailto:a@h.example", false},
      {"http://", false},
      {"http://h.example:99999/a", false},
      {"http://h example/a", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto address = downloadAddress(c.text);
    // On a mismatch this prints either the address that was wrongly accepted or the reason for the
    // refusal.
    EXPECT_EQ(address.has_value(), c.download) << (address ? *address : address.error().message());
    if (address) {
      EXPECT_EQ(*address, normalizeAddress(c.text));
      EXPECT_TRUE(parseUrl(*address).has_value());
    }
  }
}

}  // namespace
}  // namespace zephyn
