#pragma once
// Starting desktop tools. Programs get their arguments as a vector and are never run through a
// shell, so paths, addresses and prompts cannot change what a command does. A bare program name
// is looked up with findOnPath (never in the working folder). Children start with the default
// signal mask and dispositions (the engine blocks SIGINT/SIGTERM for its own sigwait) and with
// standard input and error on /dev/null.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zephyn {

using Argv = std::vector<std::string>;

// Runs the program, waits for it and returns its standard output. Fails when it cannot be
// started, exits with a status other than 0 or is killed by a signal.
Result<std::string> runAndCapture(const Argv& argv);
// Runs the program and waits for it; fails as runAndCapture does.
Status runAndWait(const Argv& argv);
// Starts the program and returns without waiting. The child is still reaped in the background,
// and `onExit`, when given, is then called with whether it exited with status 0 (from the
// reaping thread, with no lock held). Fails only when the program cannot be started.
Status startDetached(const Argv& argv, std::function<void(bool succeeded)> onExit = {});

// A program runner as the hardware probe takes it: the output on success, nullopt otherwise.
using ToolRunner = std::function<std::optional<std::string>(const Argv& argv)>;
std::optional<std::string> captureToolOutput(const Argv& argv);

// The first executable file called `name` in the folders of PATH.
std::optional<std::string> findOnPath(std::string_view name);

}  // namespace zephyn
