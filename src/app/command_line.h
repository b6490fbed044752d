#pragma once
// The engine's command line and the addresses that custom URL schemes carry.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zephyn {

inline constexpr int kDefaultEnginePort = 17890;

struct CommandLine {
  int port = kDefaultEnginePort;
  bool headless = false;
  std::string url;
  std::vector<std::string> positional;
};

// Either the parsed options, or the text to print on standard error and the status to end with
// (0 after "-h", 2 after a bad option).
struct CommandLineOutcome {
  std::optional<CommandLine> options;
  std::string message;
  int exitStatus = 0;
};

// Options take one or two dashes, and their value as the next argument or after "="; a boolean
// given alone is true. Parsing stops at the first argument that is not an option ("--" ends
// the options and is dropped).
CommandLineOutcome parseCommandLine(std::span<const std::string> args, std::string_view program);

// The address a launch carries: "url", else the first positional argument, through
// parseProtocolURL; empty when none.
std::string incomingAddress(const CommandLine& options);

// The address inside "zephyn://download?url=..." and its variants; any other text unchanged.
std::string parseProtocolURL(std::string_view raw);

}  // namespace zephyn
