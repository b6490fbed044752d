#pragma once
// A throw-away desktop for the desktop tests: its own home, temporary and XDG folders, no
// display variables, and fake tools alone on PATH.
#include <sys/stat.h>

#include <string>

#include "fake_tools.h"
#include "platform/desktop_tools.h"
#include "support/sandbox.h"

namespace zephyn::test {

struct DesktopSandbox {
  DesktopSandbox()
      : home(madeFolder(root.file("home"))),
        tmp(madeFolder(root.file("tmp"))),
        homeEnv("HOME", home),
        tmpEnv("TMPDIR", tmp),
        configEnv("XDG_CONFIG_HOME", std::nullopt),
        dataEnv("XDG_DATA_HOME", std::nullopt),
        runtimeEnv("XDG_RUNTIME_DIR", std::nullopt),
        waylandEnv("WAYLAND_DISPLAY", std::nullopt) {}

  static std::string madeFolder(std::string path) {
    ::mkdir(path.c_str(), 0755);
    return path;
  }

  TempDir root;
  std::string home;
  std::string tmp;
  ScopedEnv homeEnv, tmpEnv, configEnv, dataEnv, runtimeEnv, waylandEnv;
  FakeTools tools;
};

// A desktop's options with nothing but its clock (and a fake system's root) given.
inline DesktopOptions optionsOnTheSystemClock(std::string systemRoot = "") {
  DesktopOptions options;
  options.systemRoot = std::move(systemRoot);
  options.clock = systemClock();
  return options;
}

}  // namespace zephyn::test
