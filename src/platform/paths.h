#pragma once
// Where things live on this desktop.
#include <optional>
#include <string>

namespace zephyn {

// The user's home folder; nullopt when it cannot be determined.
std::optional<std::string> homeFolder();
// The per-user configuration folder (Linux: $XDG_CONFIG_HOME or ~/.config; macOS:
// ~/Library/Application Support); nullopt when unknown.
std::optional<std::string> userConfigFolder();
// The absolute path of the running executable; nullopt when unknown.
std::optional<std::string> executablePath();

}  // namespace zephyn
