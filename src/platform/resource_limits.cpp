#include "platform/resource_limits.h"

#include <sys/resource.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

namespace zephyn {
namespace {

// Transfer threads allocate little once running; a few shared arenas keep contention low.
inline constexpr int kMallocArenas = 4;

Error limitError(const char* call) {
  return Error(std::string(call) + " RLIMIT_NOFILE: " + std::strerror(errno));
}

}  // namespace

Result<std::int64_t> raiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return failure(limitError("getrlimit"));
  rlim_t wanted = limit.rlim_max;
#ifdef __APPLE__
  // The kernel refuses an unlimited soft limit for descriptors.
  if (wanted == RLIM_INFINITY || wanted > static_cast<rlim_t>(OPEN_MAX)) wanted = OPEN_MAX;
#endif
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
    limit.rlim_cur = wanted;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return failure(limitError("setrlimit"));
  }
  return limit.rlim_cur == RLIM_INFINITY ? std::int64_t{INT64_MAX}
                                         : static_cast<std::int64_t>(limit.rlim_cur);
}

void boundMallocArenas() {
#if defined(__GLIBC__)
  if (std::getenv("MALLOC_ARENA_MAX") == nullptr) (void)mallopt(M_ARENA_MAX, kMallocArenas);
#endif
}

}  // namespace zephyn
