#pragma once
// Starts the built engine executable in a sandbox (temporary HOME and XDG folders, harmless
// desktop tools first on PATH) and talks to it.
#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/sandbox.h"

namespace zephyn::test {

// A port on 127.0.0.1 that was free a moment ago.
int freeLoopbackPort();

class EngineProcess {
 public:
  // `home` holds the sandbox; the same home may be used by several launches in turn.
  EngineProcess(const std::string& home, std::vector<std::string> args,
                std::map<std::string, std::string> extraEnv = {});
  ~EngineProcess();  // kills the process if it still runs
  EngineProcess(const EngineProcess&) = delete;
  EngineProcess& operator=(const EngineProcess&) = delete;

  pid_t pid() const { return pid_; }
  // The first line the engine printed on standard output, within the timeout.
  std::optional<std::string> readStartupLine(std::chrono::milliseconds timeout = std::chrono::seconds(15));
  // Everything printed on standard error so far (after the process ended: all of it).
  std::string standardError();
  void signal(int sig);
  // The exit status, or nullopt when the process did not end in time (or died from a signal).
  std::optional<int> waitForExit(std::chrono::milliseconds timeout = std::chrono::seconds(15));

 private:
  pid_t pid_ = -1;
  int stdoutFd_ = -1;
  int stderrFd_ = -1;
  std::string stdoutBuffer_;
  std::string stderrBuffer_;
  bool exited_ = false;
};

// A HOME with XDG folders and a bin/ of fake desktop tools that only record their arguments
// (into <home>/tool-calls.log).
class EngineSandbox {
 public:
  EngineSandbox();
  ~EngineSandbox();  // ends whatever still runs with the sandbox as its home
  EngineSandbox(const EngineSandbox&) = delete;
  EngineSandbox& operator=(const EngineSandbox&) = delete;
  const std::string& home() const { return dir_.path(); }
  std::string path(const std::string& relative) const { return dir_.file(relative); }
  std::string configFolder() const { return dir_.file(".config/Zephyn"); }
  std::string stateFile() const { return configFolder() + "/zephyn_state.json"; }
  std::string toolCalls() const;
  // Adds or replaces a fake tool; `script` is the body of a /bin/sh script.
  void addTool(const std::string& name, const std::string& script);

 private:
  TempDir dir_;
};

}  // namespace zephyn::test
