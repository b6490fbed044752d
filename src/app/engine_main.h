#pragma once
// One launch of the executable: either hand the address to the engine that already runs, or
// become the engine.
#include <string>
#include <vector>

namespace zephyn {

int runEngine(const std::vector<std::string>& args, const std::string& program);

// Flushes standard output and error and ends the process at once, without running the
// destructors of objects that other threads may still be using.
[[noreturn]] void endProcess(int status);

}  // namespace zephyn
