#pragma once
// Starting desktop tools. Programs get their arguments as a vector and are never run through a
// shell, so paths, addresses and prompts cannot change what a command does. A bare program name
// is looked up with findOnPath (never in the working folder). Children start with the default
// signal mask and dispositions (the engine blocks SIGINT/SIGTERM for its own sigwait) and with
// standard input and error on /dev/null.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace zephyn {

using Argv = std::vector<std::string>;
// How long a tool may run before it is ended; nullopt: as long as it takes.
using TimeLimit = std::optional<std::chrono::milliseconds>;

inline constexpr std::chrono::milliseconds kToolTimeLimit{10000};
inline constexpr std::chrono::milliseconds kClipboardTimeLimit{2000};
// How long a started window or opener is watched for an early failure.
inline constexpr std::chrono::milliseconds kStartWatch{1000};
// For a tool that waits for the user, such as the folder chooser.
inline constexpr TimeLimit kNoTimeLimit = std::nullopt;

// Runs the program, waits for it and returns its standard output. Fails when it cannot be
// started, exits with a status other than 0, is killed by a signal or overruns its time limit;
// an overrun tool is ended with everything it started.
// Limits are measured on `clock`.
Result<std::string> runAndCapture(const Argv& argv, TimeLimit limit,
                                  std::shared_ptr<const Clock> clock);
// Runs the program and waits for it; fails as runAndCapture does.
Status runAndWait(const Argv& argv, TimeLimit limit, std::shared_ptr<const Clock> clock);
// Starts the program and returns without waiting. The child is still reaped in the background,
// and `onExit`, when given, is then called with whether it exited with status 0 (from the
// reaping thread, with no lock held). A child that outlives `limit` is ended and counts as
// failed. Fails only when the program cannot be started.
Status startDetached(const Argv& argv, std::function<void(bool succeeded)> onExit, TimeLimit limit,
                     std::shared_ptr<const Clock> clock);
// Starts a program that lives on its own (a browser window, an opener) and watches it for
// `watch`: fails when it cannot be started or ends with an error meanwhile. One still running
// afterwards, or one that ended well, has started; it is then reaped in the background.
Status startAndWatch(const Argv& argv, std::chrono::milliseconds watch,
                     std::shared_ptr<const Clock> clock);

// A program runner as the hardware probe takes it: the output on success, nullopt otherwise.
using ToolRunner = std::function<std::optional<std::string>(const Argv& argv)>;
std::optional<std::string> captureToolOutput(const Argv& argv);

// The first executable file called `name` in the folders of PATH.
std::optional<std::string> findOnPath(std::string_view name);

}  // namespace zephyn
