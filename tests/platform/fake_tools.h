#pragma once
// Fake desktop tools: small shell scripts, alone on PATH, that record each argument list and
// then print what the real tool would.
#include <sys/stat.h>

#include <chrono>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "support/manual_clock.h"
#include "support/sandbox.h"

namespace zephyn::test {

class FakeTools {
 public:
  using Call = std::vector<std::string>;

  FakeTools() : path_("PATH", bin()) {
    ::mkdir(bin().c_str(), 0755);
    ::mkdir(logs().c_str(), 0755);
  }

  std::string bin() const { return dir_.file("bin"); }

  // A tool on PATH that prints `output` and exits with `status`.
  void add(const std::string& name, const std::string& output = "", int status = 0) {
    addAt(bin() + "/" + name, output, status);
  }
  // The same at an absolute location (an application bundle, a system tool).
  void addAt(const std::string& path, const std::string& output = "", int status = 0) {
    std::string out = dir_.file("out-" + std::to_string(counter_++));
    writeWholeFile(out, output);
    addScriptAt(path, "/bin/cat '" + out + "'\nexit " + std::to_string(status) + "\n");
  }
  // A tool whose behaviour after recording is the shell code `body` ("$1"... are its arguments).
  void addScript(const std::string& name, const std::string& body) {
    addScriptAt(bin() + "/" + name, body);
  }
  void addScriptAt(const std::string& path, const std::string& body) {
    makeParents(path);
    // One record per run: arguments separated by \x1f, ended by \x1e, written in one append.
    std::string script = "#!/bin/sh\nline=''\nfor a in \"$@\"; do line=\"$line$a\x1f\"; done\n";
    script += "printf '%s\\036' \"$line\" >> '" + logOf(path) + "'\n" + body;
    writeWholeFile(path, script);
    ::chmod(path.c_str(), 0755);
  }

  // The argument lists the tool was run with, oldest first (the program name excluded).
  std::vector<Call> calls(const std::string& nameOrPath) const {
    std::vector<Call> result;
    std::string log = readWholeFile(logOf(nameOrPath));
    size_t start = 0;
    for (size_t end; (end = log.find('\x1e', start)) != std::string::npos; start = end + 1) {
      Call call;
      std::string record = log.substr(start, end - start);
      for (size_t a = 0, b; (b = record.find('\x1f', a)) != std::string::npos; a = b + 1) {
        call.push_back(record.substr(a, b - a));
      }
      result.push_back(std::move(call));
    }
    return result;
  }
  // Waits for a tool started without waiting to have been run `count` times.
  bool waitForCalls(const std::string& nameOrPath, size_t count = 1) const {
    return waitFor([&] { return calls(nameOrPath).size() >= count; });
  }

 private:
  std::string logs() const { return dir_.file("logs"); }
  std::string logOf(const std::string& nameOrPath) const {
    std::string name = nameOrPath.substr(nameOrPath.rfind('/') + 1);
    return logs() + "/" + name + ".log";
  }
  static void makeParents(const std::string& path) {
    for (size_t i = 1; (i = path.find('/', i)) != std::string::npos; ++i) {
      ::mkdir(path.substr(0, i).c_str(), 0755);
    }
  }

  TempDir dir_;
  ScopedEnv path_;
  int counter_ = 0;
};

// Moves `clock` on by `step` each time one more line appears in `startedFile` (a hanging tool
// has started and written its process id there), so that each such tool overruns a limit of
// `step` however slowly the machine starts it.
class AdvanceOnStart {
 public:
  AdvanceOnStart(ManualClock& clock, std::string startedFile, std::chrono::nanoseconds step)
      : thread_([&clock, file = std::move(startedFile), step](std::stop_token stop) {
          std::size_t handled = 0;
          while (!stop.stop_requested()) {
            std::string text = readWholeFile(file);
            std::size_t started = 0;
            for (char c : text) started += c == '\n';
            for (; handled < started; ++handled) clock.advance(step);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
          }
        }) {}

 private:
  std::jthread thread_;
};

}  // namespace zephyn::test
