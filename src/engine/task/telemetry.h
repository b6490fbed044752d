#pragma once
// The arithmetic of a task's speed figures.
#include <cstdint>

namespace zephyn {

// 0.3 of the previous smoothed speed plus 0.7 of the new measurement; the measurement alone
// when there is no previous speed.
std::int64_t smoothTaskSpeed(std::int64_t previous, std::int64_t instant);

}  // namespace zephyn
