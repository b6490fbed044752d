/*
 * Turns launch arguments into a CommandLine and extracts the address that a launch carries.
 * parseCommandLine walks the arguments once, checks each option's value as it meets it, and gives
 * back either the filled options or a message with an exit status. incomingAddress then picks one
 * address from those options and passes it through parseProtocolURL, which unwraps the custom
 * schemes. Nothing here prints or ends the process; the caller acts on the outcome.
 */
#include "app/command_line.h"

#include <fmt/format.h>

#include "base/strings.h"
#include "net/url.h"

namespace zephyn {
namespace {

struct OptionSpec {
  std::string_view name;
  std::string_view typeName;  // empty for a boolean
  std::string_view help;
  std::string_view defaultText;  // shown when not the type's zero value
};

// Feeds the usage text only: parseCommandLine compares names by hand, so a new option needs a row
// here and a branch there. The default port is text and has to be kept equal to
// kDefaultEnginePort.
constexpr OptionSpec kOptions[] = {
    {"headless", "", "Run engine server without opening desktop window", ""},
    {"port", "int", "Local engine HTTP/SSE port", "17890"},
    {"url", "string", "Immediately queue a URL for accelerated download", ""},
};

std::string usage(std::string_view program) {
  std::string out = fmt::format("Usage of {}:\n", program);
  for (const OptionSpec& o : kOptions) {
    out += fmt::format("  -{}", o.name);
    if (!o.typeName.empty()) out += fmt::format(" {}", o.typeName);
    out += fmt::format("\n    \t{}", o.help);
    if (!o.defaultText.empty()) out += fmt::format(" (default {})", o.defaultText);
    out += "\n";
  }
  return out;
}

std::optional<bool> parseBool(std::string_view v) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") {
    return false;
  }
  return std::nullopt;
}

std::optional<int> parsePort(std::string_view v) {
  auto n = parseInt64(v);
  // The range is tested before the cast, so 4294967297 is refused instead of being narrowed to 1.
  if (!n || *n < INT32_MIN || *n > INT32_MAX) return std::nullopt;
  return static_cast<int>(*n);
}

CommandLineOutcome badOption(std::string reason, std::string_view program) {
  return {std::nullopt, reason + "\n" + usage(program), 2};
}

}  // namespace

CommandLineOutcome parseCommandLine(std::span<const std::string> args, std::string_view program) {
  CommandLine cl;
  size_t i = 0;
  for (; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // A lone "-" or an empty argument is too short to be an option and becomes the first
    // positional.
    if (arg.size() < 2 || arg[0] != '-') break;
    if (arg == "--") {
      ++i;
      break;
    }
    // "--port=80" and "-port=80" both leave "port=80"; a third dash or a missing name, as in
    // "--=x", is refused below.
    std::string_view body = arg.substr(arg[1] == '-' ? 2 : 1);
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      return badOption(fmt::format("bad flag syntax: {}", arg), program);
    }
    std::string_view name = body;
    std::optional<std::string_view> value;
    if (auto eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
    }
    if (name == "h" || name == "help") return {std::nullopt, usage(program), 0};
    if (name == "headless") {
      // A boolean does not take the next argument: "-headless false" sets true, and "false" then
      // ends the options as a positional.
      auto b = value ? parseBool(*value) : std::optional<bool>(true);
      if (!b) {
        return badOption(fmt::format("invalid boolean value \"{}\" for -headless: parse error",
                                     *value),
                         program);
      }
      cl.headless = *b;
      continue;
    }
    if (name != "port" && name != "url") {
      return badOption(fmt::format("flag provided but not defined: -{}", name), program);
    }
    if (!value) {
      if (i + 1 >= args.size()) {
        return badOption(fmt::format("flag needs an argument: -{}", name), program);
      }
      value = args[++i];
    }
    if (name == "url") {
      cl.url = std::string(*value);
    } else if (auto port = parsePort(*value)) {
      cl.port = *port;
    } else {
      return badOption(fmt::format("invalid value \"{}\" for flag -port: parse error", *value),
                       program);
    }
  }
  // Here i is the first argument not consumed, already past a "--"; when options used them all, it
  // equals args.size() and the list stays empty.
  cl.positional.assign(args.begin() + static_cast<long>(i), args.end());
  return {cl, "", 0};
}

std::string incomingAddress(const CommandLine& cl) {
  std::string address = trim(cl.url);
  if (address.empty() && !cl.positional.empty()) address = trim(cl.positional.front());
  return parseProtocolURL(address);
}

std::string parseProtocolURL(std::string_view raw) {
  while (!raw.empty() && raw.front() == '"') raw.remove_prefix(1);
  while (!raw.empty() && raw.back() == '"') raw.remove_suffix(1);
  const std::string text = trim(raw);
  if (text.empty()) return {};
  if (!startsWithIgnoreCase(text, "zephyn://") && !startsWithIgnoreCase(text, "korvanix://")) {
    return text;
  }
  if (auto url = parseUrl(text)) {
    // A non-empty "url" query value wins; the steps below serve text without one, such as an
    // address placed right after the scheme.
    if (auto v = firstQueryValue(parseQuery(url->rawQuery), "url"); v && !v->empty()) return *v;
  }
  std::string_view rest = std::string_view(text).substr(text.find("://") + 3);
  if (rest.starts_with("download/?url=")) rest.remove_prefix(std::string_view("download/?url=").size());
  if (rest.starts_with("download?url=")) rest.remove_prefix(std::string_view("download?url=").size());
  if (auto decoded = queryUnescape(rest); decoded && decoded->starts_with("http")) return *decoded;
  if (rest.starts_with("http://") || rest.starts_with("https://")) return std::string(rest);
  return text;
}

}  // namespace zephyn
