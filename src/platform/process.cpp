#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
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

// How often a wait with a deadline looks at its clock, which need not be the real one.
constexpr std::chrono::milliseconds kClockSlice{20};

// When a tool is ended, on the clock it was given; no moment at all without a time limit.
struct ToolDeadline {
  std::shared_ptr<const Clock> clock;
  std::optional<Clock::TimePoint> at;

  // The clock is read through d.clock because the parameter has already been moved from. Without a
  // limit `at` stays empty and the clock is not read.
  static ToolDeadline after(TimeLimit limit, std::shared_ptr<const Clock> clock) {
    ToolDeadline d{std::move(clock), std::nullopt};
    if (limit) d.at = d.clock->now() + *limit;
    return d;
  }
  // The test of `at` comes first, so a default-made deadline, whose clock is null, does not touch
  // the clock.
  bool passed() const { return at && clock->now() >= *at; }
  // The longest real pause before the clock must be read again: none without a deadline.
  std::optional<std::chrono::milliseconds> pause() const {
    if (!at) return std::nullopt;
    // Rounding up keeps a rest of 0.4 ms from becoming a pause of 0, which would make the callers
    // spin. With 7.2 ms left the pause is 8 ms, with 500 ms left it is 20 ms, and past the
    // deadline it is 0.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*at - clock->now());
    return std::clamp(left, std::chrono::milliseconds(0), kClockSlice);
  }
};

// poll takes -1 as "wait without a timeout". Otherwise the value lies between 0 and 20, so the
// cast to int loses nothing.
int pollTimeout(const ToolDeadline& deadline) {
  auto pause = deadline.pause();
  return pause ? static_cast<int>(pause->count()) : -1;
}

// Closes both ends of a pipe on every path.
struct Pipe {
  int read = -1;
  int write = -1;
  ~Pipe() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
  }
  // Setting the field to -1 keeps the destructor from closing the same number again, which by then
  // may belong to a descriptor opened on another thread.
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
  // Stored only after success: a failed call leaves both fields at -1 and the destructor has
  // nothing to close.
  p.read = fds[0];
  p.write = fds[1];
  return {};
}

// A child in a group of its own can be ended together with whatever it started.
enum class Group { Inherit, Own };

// Owns the two posix_spawn objects, which must live until the spawn call returns. Copying is
// deleted because the destructor releases them, and two copies would release them twice.
class SpawnSetup {
 public:
  SpawnSetup(int stdoutFd, Group group) {
    posix_spawn_file_actions_init(&actions_);
    posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0);
    if (stdoutFd >= 0) {
      // The copy made by dup2 does not carry close-on-exec, so descriptor 1 stays open in the
      // program while the pipe's original ends close.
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
    // A signal ignored in this process would stay ignored across exec. With SIGPIPE back at its
    // default, a tool that writes to a closed pipe ends instead of running on.
    for (int sig : {SIGINT, SIGTERM, SIGPIPE, SIGCHLD}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigdefault(&attr_, &defaults);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (group == Group::Own) {
      // Group 0 means that the child's own pid becomes the group id; endGroup depends on this when
      // it signals -pid.
      posix_spawnattr_setpgroup(&attr_, 0);
      flags |= POSIX_SPAWN_SETPGROUP;
    }
    // The mask, default signals and group set above take effect only through these flags.
    posix_spawnattr_setflags(&attr_, flags);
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

// On success the caller owns the pid and must wait for it or pass it to the reaper, or it stays a
// zombie.
Result<pid_t> spawnProgram(const Argv& argv, int stdoutFd, Group group) {
  if (argv.empty() || argv[0].empty()) return failure("no program to start");
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  // The pointers lead into argv, which outlives the call, and posix_spawn does not write through
  // them.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // posix_spawn does no PATH search, so the full path is found here. The child still sees argv[0]
  // as the caller wrote it.
  std::optional<std::string> program = findOnPath(argv[0]);
  if (!program) return failure(fmt::format("start {}: executable file not found", argv[0]));
  SpawnSetup setup(stdoutFd, group);
  pid_t pid = -1;
  int rc =
      ::posix_spawn(&pid, program->c_str(), setup.actions(), setup.attr(), args.data(), environ);
  // posix_spawn returns the error number instead of setting errno.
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

// The child's status once it has ended, or nullopt when it still runs at the deadline.
std::optional<int> waitUntil(pid_t pid, const ToolDeadline& deadline) {
  // Without a deadline there is no clock to look at, so this blocks in waitpid rather than
  // polling.
  if (!deadline.at) return waitForChild(pid);
  // The pause grows 1, 2, 4, 8, 16, 20 ms: a quick tool is noticed quickly and a slow one costs
  // few wakeups.
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    if (r < 0 && errno != EINTR) return -1;
    // Checked after waitpid, so a child that has ended counts by its status even if the deadline
    // has passed too.
    if (deadline.passed()) return std::nullopt;
    std::this_thread::sleep_for(std::min(pause, *deadline.pause()));
    pause = std::min(pause * 2, kClockSlice);
  }
}

// Ends a child started in a group of its own, with everything it started, and reaps it.
void endGroup(pid_t pid) {
  ::kill(-pid, SIGKILL);
  (void)waitForChild(pid);
}

// Dereferences the limit, so it may be called only where one was set.
Error overrun(const std::string& program, TimeLimit limit) {
  return Error(fmt::format("{}: no answer within {} ms; ended", program, limit->count()));
}

// The sign is tested first because -1 is no wait status and the W* macros must not interpret it.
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

  // Takes over the pid: the caller must not wait for it afterwards. A child passed with a deadline
  // must lead its own group, since endGroup will signal that group.
  void watch(pid_t pid, std::function<void(bool)> onExit, ToolDeadline deadline = {}) {
    {
      std::lock_guard lock(mu_);
      children_.push_back(Child{pid, std::move(onExit), deadline});
      // The count lets run() tell a new child from those it already knows; waiting for a non-empty
      // list would return at once while any child is alive.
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
    ToolDeadline deadline;  // ended then; such a child runs in a group of its own
  };
  // Holds a callback moved out of its Child, so that it can run after the entry is erased and the
  // lock released.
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
        // Also returns on a stop request with the list still empty; the loop condition then ends
        // the thread.
        cv_.wait(lock, stop, [&] { return !children_.empty(); });
        interval = kFirstInterval;
        seen = arrivals_;
        continue;
      }
      std::vector<Finished> finished = sweepLocked();
      if (!finished.empty()) {
        // Callbacks run unlocked because one may start another detached program, and watch() would
        // then lock mu_ on this same thread.
        lock.unlock();
        for (Finished& f : finished) {
          if (f.onExit) f.onExit(f.succeeded);
        }
        lock.lock();
        continue;
      }
      if (cv_.wait_for(lock, stop, untilNextDeadline(interval),
                       [&] { return arrivals_ != seen; })) {
        seen = arrivals_;
        interval = kFirstInterval;
      } else {
        // With no new child the interval goes 10, 20, 40 and so on to 640, then stays at 1000 ms.
        // An arrival sets it back to 10.
        interval = std::min(interval * 2, kLongestInterval);
      }
    }
  }

  // Needs mu_ held. A pause is at most 20 ms, so one child with a deadline keeps the sweeps that
  // close together however far the interval has grown.
  std::chrono::milliseconds untilNextDeadline(std::chrono::milliseconds interval) const {
    for (const Child& c : children_) {
      if (auto pause = c.deadline.pause()) interval = std::min(interval, *pause);
    }
    return interval;
  }

  std::vector<Finished> sweepLocked() {
    std::vector<Finished> finished;
    std::erase_if(children_, [&](Child& c) {
      int status = 0;
      pid_t r = ::waitpid(c.pid, &status, WNOHANG);
      if ((r == 0 || (r < 0 && errno == EINTR)) && c.deadline.passed()) {
        endGroup(c.pid);
        finished.push_back(Finished{std::move(c.onExit), false});
        return true;
      }
      if (r == 0 || (r < 0 && errno == EINTR)) return false;
      // When waitpid fails, r differs from the pid: the child counts as failed and is dropped
      // instead of being polled for ever.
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

Result<std::string> runAndCapture(const Argv& argv, TimeLimit limit,
                                  std::shared_ptr<const Clock> clock) {
  const ToolDeadline deadline = ToolDeadline::after(limit, std::move(clock));
  const Group group = limit ? Group::Own : Group::Inherit;
  Pipe out;
  if (auto opened = openPipe(out); !opened) return std::unexpected(opened.error());
  auto pid = spawnProgram(argv, out.write, group);
  if (!pid) return std::unexpected(pid.error());
  // While this process held a write end, read would never report end of file.
  Pipe::closeEnd(out.write);

  std::string text;
  char buf[4096];
  bool overran = false;
  for (;;) {
    pollfd ready{out.read, POLLIN, 0};
    int n = ::poll(&ready, 1, pollTimeout(deadline));
    // A timeout means only that one slice of the clock is over, so the deadline itself is asked.
    if (n == 0) {
      if (!deadline.passed()) continue;
      overran = true;
      break;
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    ssize_t got = ::read(out.read, buf, sizeof buf);
    if (got > 0) {
      text.append(buf, static_cast<size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      break;
    }
  }
  Pipe::closeEnd(out.read);
  // The output is drained before this wait, because a child blocked on a full pipe would never
  // exit. End of file does not mean the child has ended, so the same deadline goes on applying.
  std::optional<int> status = overran ? std::nullopt : waitUntil(*pid, deadline);
  if (!status) {
    endGroup(*pid);
    return std::unexpected(overrun(argv[0], limit));
  }
  if (auto st = statusOf(argv[0], *status); !st) return std::unexpected(st.error());
  return text;
}

Status runAndWait(const Argv& argv, TimeLimit limit, std::shared_ptr<const Clock> clock) {
  const ToolDeadline deadline = ToolDeadline::after(limit, std::move(clock));
  auto pid = spawnProgram(argv, -1, limit ? Group::Own : Group::Inherit);
  if (!pid) return std::unexpected(pid.error());
  std::optional<int> status = waitUntil(*pid, deadline);
  if (!status) {
    endGroup(*pid);
    return std::unexpected(overrun(argv[0], limit));
  }
  return statusOf(argv[0], *status);
}

Status startDetached(const Argv& argv, std::function<void(bool succeeded)> onExit, TimeLimit limit,
                     std::shared_ptr<const Clock> clock) {
  // Taken before the start: a clock moved by whoever sees the tool start then counts.
  ToolDeadline deadline = ToolDeadline::after(limit, std::move(clock));
  auto pid = spawnProgram(argv, -1, limit ? Group::Own : Group::Inherit);
  if (!pid) return std::unexpected(pid.error());
  ChildReaper::instance().watch(*pid, std::move(onExit), std::move(deadline));
  return {};
}

Status startAndWatch(const Argv& argv, std::chrono::milliseconds watch,
                     std::shared_ptr<const Clock> clock) {
  // Here passing the deadline means success: the child is not killed, so it needs no group of its
  // own.
  const ToolDeadline deadline = ToolDeadline::after(watch, std::move(clock));
  auto pid = spawnProgram(argv, -1, Group::Inherit);
  if (!pid) return std::unexpected(pid.error());
  if (std::optional<int> status = waitUntil(*pid, deadline)) {
    return statusOf(argv[0], *status);
  }
  // No callback and no deadline: the reaper only collects the child whenever it ends.
  ChildReaper::instance().watch(*pid, {});
  return {};
}

std::optional<std::string> captureToolOutput(const Argv& argv) {
  auto out = runAndCapture(argv, kToolTimeLimit, systemClock());
  if (!out) return std::nullopt;
  return std::move(*out);
}

std::optional<std::string> findOnPath(std::string_view name) {
  auto isExecutableFile = [](const std::string& p) {
    struct stat st {};
    // Folders usually carry the execute bit too, so the regular-file test is what rules them out.
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
  };
  if (name.empty()) return std::nullopt;
  // A name with a slash is taken as a path as it stands, without a search.
  if (name.find('/') != std::string_view::npos) {
    std::string p(name);
    if (isExecutableFile(p)) return p;
    return std::nullopt;
  }
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/bin:/bin";
  while (true) {
    size_t colon = dirs.find(':');
    // Without a colon substr takes the whole rest, so the last folder is tried before the loop
    // ends. "/usr/bin::/opt" gives "/usr/bin", an empty element that is skipped, and "/opt".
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
