/*
 * Runs the built engine as a child process inside a temporary home, reads its output through pipes
 * and makes sure nothing of it is left running. EngineSandbox prepares the home and its fake
 * tools, so it has to exist before an EngineProcess is launched there and should outlive it. The
 * launch edits a copy of the test's environment, spawns the engine in its own process group and
 * keeps the read ends of two non-blocking pipes. Waiting is done by polling against a deadline,
 * and both destructors kill what remains.
 */
#include "support/engine_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace zephyn::test {
namespace {

// Drains what the pipe holds now. The descriptor must be non-blocking, or the loop would hang once
// a living child falls silent; an empty pipe, the end of output and an error all just end it.
void readAvailable(int fd, std::string& into) {
  if (fd < 0) return;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return;
    into.append(buf, static_cast<size_t>(n));
  }
}

// Processes that still run with `home` as their home directory.
std::vector<pid_t> processesAtHome(const std::string& home) {
  const std::string wanted = "HOME=" + home;
  std::vector<pid_t> found;
  // With the error code, an unreadable /proc gives an empty walk instead of an exception.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    // The test's own process is skipped because the caller kills whatever is returned.
    if (pid == ::getpid()) continue;
    std::string environment = readWholeFile(entry.path().string() + "/environ");
    for (std::size_t at = 0; at < environment.size();) {
      // Entries are separated by NUL bytes; min covers a last entry without one. Comparing the
      // whole entry keeps a home /tmp/a from matching /tmp/ab.
      const std::size_t end = std::min(environment.find('\0', at), environment.size());
      if (std::string_view(environment).substr(at, end - at) == wanted) {
        found.push_back(pid);
        break;
      }
      at = end + 1;
    }
  }
  return found;
}

bool hasEnded(pid_t pid) {
  std::string stat = readWholeFile("/proc/" + std::to_string(pid) + "/stat");
  // The state letter follows the command name, which stands in parentheses and may contain some
  // itself, hence the last one. In "42 (a) b) Z 1" it is at index 8 and the state at 10. A zombie
  // counts as ended, since it can no longer write files.
  const std::size_t paren = stat.rfind(')');
  return stat.empty() || (paren != std::string::npos && paren + 2 < stat.size() &&
                          (stat[paren + 2] == 'Z' || stat[paren + 2] == 'X'));
}

}  // namespace

int freeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, which getsockname then reads back. The socket is
  // closed before returning so that the engine can bind the port.
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

EngineProcess::EngineProcess(const std::string& home, std::vector<std::string> args,
                             std::map<std::string, std::string> extraEnv) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv(*e);
    // Splits at the first equals sign, so "A=b=c" becomes A with the value "b=c".
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  env["HOME"] = home;
  env["XDG_CONFIG_HOME"] = home + "/.config";
  env["XDG_DATA_HOME"] = home + "/.local/share";
  env["XDG_RUNTIME_DIR"] = home + "/run";
  env["TMPDIR"] = home + "/tmp";
  // The sandbox's bin comes first so that its fakes win, while the inherited PATH still supplies
  // ordinary commands such as basename, which the fakes call.
  env["PATH"] = home + "/bin:" + env["PATH"];
  env.erase("DISPLAY");
  env.erase("WAYLAND_DISPLAY");
  env.erase("LOCALAPPDATA");
  // Applied last, so a test can override any value above, even HOME, or bring back an erased one.
  for (auto& [k, v] : extraEnv) env[k] = v;
  ::mkdir((home + "/run").c_str(), 0700);
  ::mkdir((home + "/tmp").c_str(), 0755);

  std::vector<std::string> envStrings;
  for (auto& [k, v] : env) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp;
  // Pointers are taken only once envStrings is complete, since a later push_back could move the
  // strings. Both vectors must live until posix_spawn returns.
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  args.insert(args.begin(), ZEPHYN_BINARY);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out[2], err[2];
  // Close-on-exec keeps the original pipe ends out of the engine; the copies made by dup2 on 1 and
  // 2 do not carry the flag and stay open.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  posix_spawn_file_actions_addchdir_np(&actions, home.c_str());
  // A group of its own, so that whatever it starts in its group ends with it.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  // Group 0 means a new group whose id is the child's pid, which is why the destructor can signal
  // -pid_.
  posix_spawnattr_setpgroup(&attributes, 0);
  int rc = ::posix_spawn(&pid_, argv[0], &actions, &attributes, argv.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  // posix_spawn returns the error number itself, so rc and not errno goes to strerror.
  if (rc != 0) throw std::runtime_error(std::string("spawn failed: ") + std::strerror(rc));
  stdoutFd_ = out[0];
  stderrFd_ = err[0];
  ::fcntl(stdoutFd_, F_SETFL, O_NONBLOCK);
  ::fcntl(stderrFd_, F_SETFL, O_NONBLOCK);
}

EngineProcess::~EngineProcess() {
  if (pid_ > 0) {
    ::kill(-pid_, SIGKILL);  // the engine and what runs in its group
    // A child can be reaped only once; exited_ tells that waitForExit already did it.
    if (!exited_) ::waitpid(pid_, nullptr, 0);
  }
  if (stdoutFd_ >= 0) ::close(stdoutFd_);
  if (stderrFd_ >= 0) ::close(stderrFd_);
}

std::optional<std::string> EngineProcess::readStartupLine(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    readAvailable(stdoutFd_, stdoutBuffer_);
    if (auto nl = stdoutBuffer_.find('\n'); nl != std::string::npos) {
      // The line keeps its newline and stays in the buffer, so a second call returns the same
      // line.
      return stdoutBuffer_.substr(0, nl + 1);
    }
    pollfd p{stdoutFd_, POLLIN, 0};
    ::poll(&p, 1, 20);
  }
  return std::nullopt;
}

std::string EngineProcess::standardError() {
  readAvailable(stderrFd_, stderrBuffer_);
  return stderrBuffer_;
}

// Reaches the engine alone, not its group, unlike the kill in the destructor.
void EngineProcess::signal(int sig) { ::kill(pid_, sig); }

std::optional<int> EngineProcess::waitForExit(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // WNOHANG returns 0 while the engine runs. A return of pid_ also reaps it, so exited_ must be
    // set.
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      exited_ = true;
      readAvailable(stderrFd_, stderrBuffer_);
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

EngineSandbox::~EngineSandbox() {
  // The engine starts desktop tools in process groups of their own, so one may outlive a
  // killed engine and write into the sandbox while it is being removed.
  const std::vector<pid_t> left = processesAtHome(dir_.path());
  for (pid_t pid : left) ::kill(pid, SIGKILL);
  // SIGKILL takes effect a little later, and these need not be children that waitpid accepts, so
  // /proc is polled. dir_ is destroyed only after this body, once the writers are gone or two
  // seconds each have passed.
  for (pid_t pid : left) (void)waitFor([&] { return hasEnded(pid); }, std::chrono::seconds(2));
}

EngineSandbox::EngineSandbox() {
  ::mkdir(dir_.file("bin").c_str(), 0755);
  ::mkdir(dir_.file(".config").c_str(), 0755);
  // Desktop tools that would open windows or touch the real desktop only record their calls.
  for (const char* tool : {"xdg-open", "xdg-mime", "gdbus", "dbus-send", "zenity", "kdialog",
                           "wl-paste", "xclip", "xsel", "update-desktop-database",
                           "xdg-user-dir", "open", "osascript", "launchctl", "pbpaste",
                           "chromium", "google-chrome"}) {
    // Calling `xdg-open /x` appends "xdg-open /x" to the log. HOME is expanded when the tool runs,
    // so the engine must pass its sandbox home on. xdg-user-dir alone fails, as if it had no
    // folder to name.
    addTool(tool, std::string("echo \"$(basename \"$0\") $*\" >> \"$HOME/tool-calls.log\"\n") +
                      (std::string(tool) == "xdg-user-dir" ? "exit 1\n" : "exit 0\n"));
  }
}

std::string EngineSandbox::toolCalls() const { return readWholeFile(dir_.file("tool-calls.log")); }

void EngineSandbox::addTool(const std::string& name, const std::string& script) {
  std::string path = dir_.file("bin/" + name);
  writeWholeFile(path, "#!/bin/sh\n" + script);
  ::chmod(path.c_str(), 0755);
}

}  // namespace zephyn::test
