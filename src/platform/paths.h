#pragma once
// Where things live on this desktop. The Linux and macOS answers are both compiled (and tested);
// the unprefixed functions give the one for the platform built for.
#include <optional>
#include <string>
#include <string_view>

namespace zephyn {

// $HOME, else the account's home folder; nullopt when neither is known.
std::optional<std::string> homeFolder();
// The per-user configuration folder; nullopt when unknown.
std::optional<std::string> userConfigFolder();
// The absolute path of the running executable; nullopt when unknown.
std::optional<std::string> executablePath();

// An XDG base folder: the variable's value when it is an absolute path, else home joined with
// `fallback` ("~/.config" for XDG_CONFIG_HOME); nullopt when neither is known.
std::optional<std::string> xdgBaseFolder(const char* variable, std::string_view fallback,
                                         const std::optional<std::string>& home);

// $XDG_CONFIG_HOME or ~/.config.
std::optional<std::string> linuxConfigFolder(const std::optional<std::string>& home);
// ~/Library/Application Support.
std::optional<std::string> macConfigFolder(const std::optional<std::string>& home);

// The engine's configuration folder: the per-user configuration folder, else $LOCALAPPDATA,
// else `downloadsDir`, each joined with the engine's own name.
std::string chooseConfigFolder(const std::string& downloadsDir);

// The desktop's download folder (`xdg-user-dir DOWNLOAD`, else ~/Downloads) joined with "Zephyn",
// created when missing; the relative "Downloads" when there is no home.
std::string linuxDownloadsDir(const std::optional<std::string>& home);
// ~/Downloads/Zephyn, created when missing; the relative "Downloads" when there is no home.
std::string macDownloadsDir(const std::optional<std::string>& home);

}  // namespace zephyn
