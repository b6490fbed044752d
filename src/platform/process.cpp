#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

extern char** environ;

namespace zephyn {
namespace {

std::string errnoText(int code) {
  return std::error_code(code, std::generic_category()).message();
}

// Closes both ends of a pipe on every path.
struct Pipe {
  int read = -1;
  int write = -1;
  ~Pipe() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
  }
  static void closeEnd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// Both ends close-on-exec, so that a tool started meanwhile on another thread does not keep
// the write end open and leave the reader waiting for an end of file that never comes.
Status openPipe(Pipe& p) {
  int fds[2];
#ifdef __linux__
  if (::pipe2(fds, O_CLOEXEC) != 0) return failure("pipe: " + errnoText(errno));
#else
  if (::pipe(fds) != 0) return failure("pipe: " + errnoText(errno));
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
#endif
  p.read = fds[0];
  p.write = fds[1];
  return {};
}

class SpawnSetup {
 public:
  explicit SpawnSetup(int stdoutFd) {
    posix_spawn_file_actions_init(&actions_);
    posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0);
    if (stdoutFd >= 0) {
      posix_spawn_file_actions_adddup2(&actions_, stdoutFd, 1);
    } else {
      posix_spawn_file_actions_addopen(&actions_, 1, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions_, 2, "/dev/null", O_WRONLY, 0);

    posix_spawnattr_init(&attr_);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr_, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig : {SIGINT, SIGTERM, SIGPIPE, SIGCHLD}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigdefault(&attr_, &defaults);
    posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attr() const { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

Result<pid_t> spawnProgram(const Argv& argv, int stdoutFd) {
  if (argv.empty() || argv[0].empty()) return failure("no program to start");
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::optional<std::string> program = findOnPath(argv[0]);
  if (!program) return failure(fmt::format("start {}: executable file not found", argv[0]));
  SpawnSetup setup(stdoutFd);
  pid_t pid = -1;
  int rc =
      ::posix_spawn(&pid, program->c_str(), setup.actions(), setup.attr(), args.data(), environ);
  if (rc != 0) return failure(fmt::format("start {}: {}", argv[0], errnoText(rc)));
  return pid;
}

int waitForChild(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

bool exitedCleanly(int status) {
  return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

Status statusOf(const std::string& program, int status) {
  if (exitedCleanly(status)) return {};
  if (status >= 0 && WIFEXITED(status)) {
    return failure(fmt::format("{}: exit status {}", program, WEXITSTATUS(status)));
  }
  if (status >= 0 && WIFSIGNALED(status)) {
    return failure(fmt::format("{}: signal {}", program, WTERMSIG(status)));
  }
  return failure(program + ": lost track of the process");
}

// Reaps children that were started without waiting. It polls with a growing interval (a child
// may live for hours, as a browser window does) and never waits for a pid it does not own.
class ChildReaper {
 public:
  static ChildReaper& instance() {
    static ChildReaper reaper;
    return reaper;
  }

  void watch(pid_t pid, std::function<void(bool)> onExit) {
    {
      std::lock_guard lock(mu_);
      children_.push_back(Child{pid, std::move(onExit)});
      ++arrivals_;
      if (!thread_.joinable()) {
        thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
      }
    }
    cv_.notify_all();
  }

 private:
  struct Child {
    pid_t pid;
    std::function<void(bool)> onExit;
  };
  struct Finished {
    std::function<void(bool)> onExit;
    bool succeeded;
  };

  static constexpr std::chrono::milliseconds kFirstInterval{10};
  static constexpr std::chrono::milliseconds kLongestInterval{1000};

  void run(std::stop_token stop) {
    auto interval = kFirstInterval;
    std::uint64_t seen = 0;
    std::unique_lock lock(mu_);
    while (!stop.stop_requested()) {
      if (children_.empty()) {
        cv_.wait(lock, stop, [&] { return !children_.empty(); });
        interval = kFirstInterval;
        seen = arrivals_;
        continue;
      }
      std::vector<Finished> finished = sweepLocked();
      if (!finished.empty()) {
        lock.unlock();
        for (Finished& f : finished) {
          if (f.onExit) f.onExit(f.succeeded);
        }
        lock.lock();
        continue;
      }
      if (cv_.wait_for(lock, stop, interval, [&] { return arrivals_ != seen; })) {
        seen = arrivals_;
        interval = kFirstInterval;
      } else {
        interval = std::min(interval * 2, kLongestInterval);
      }
    }
  }

  std::vector<Finished> sweepLocked() {
    std::vector<Finished> finished;
    std::erase_if(children_, [&](Child& c) {
      int status = 0;
      pid_t r = ::waitpid(c.pid, &status, WNOHANG);
      if (r == 0 || (r < 0 && errno == EINTR)) return false;
      finished.push_back(Finished{std::move(c.onExit), r == c.pid && exitedCleanly(status)});
      return true;
    });
    return finished;
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<Child> children_;
  std::uint64_t arrivals_ = 0;
  std::jthread thread_;  // last: stops and joins before the members it uses go
};

}  // namespace

Result<std::string> runAndCapture(const Argv& argv) {
  Pipe out;
  if (auto opened = openPipe(out); !opened) return std::unexpected(opened.error());
  auto pid = spawnProgram(argv, out.write);
  if (!pid) return std::unexpected(pid.error());
  Pipe::closeEnd(out.write);

  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(out.read, buf, sizeof buf);
    if (n > 0) {
      text.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  Pipe::closeEnd(out.read);
  if (auto st = statusOf(argv[0], waitForChild(*pid)); !st) return std::unexpected(st.error());
  return text;
}

Status runAndWait(const Argv& argv) {
  auto pid = spawnProgram(argv, -1);
  if (!pid) return std::unexpected(pid.error());
  return statusOf(argv[0], waitForChild(*pid));
}

Status startDetached(const Argv& argv, std::function<void(bool succeeded)> onExit) {
  auto pid = spawnProgram(argv, -1);
  if (!pid) return std::unexpected(pid.error());
  ChildReaper::instance().watch(*pid, std::move(onExit));
  return {};
}

std::optional<std::string> captureToolOutput(const Argv& argv) {
  auto out = runAndCapture(argv);
  if (!out) return std::nullopt;
  return std::move(*out);
}

std::optional<std::string> findOnPath(std::string_view name) {
  auto isExecutableFile = [](const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
  };
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string_view::npos) {
    std::string p(name);
    if (isExecutableFile(p)) return p;
    return std::nullopt;
  }
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/bin:/bin";
  while (true) {
    size_t colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    // An empty element would mean the working folder; a desktop tool never lives there.
    if (!dir.empty()) {
      std::string candidate = std::string(dir) + "/" + std::string(name);
      if (isExecutableFile(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

}  // namespace zephyn
