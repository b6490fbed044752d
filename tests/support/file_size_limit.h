#pragma once
// A full disk in the middle of a write, for real files: while it lasts, a write past `bytes`
// into any file of this process fails with EFBIG (the signal the limit would raise is ignored).
#include <sys/resource.h>

#include <csignal>
#include <cstddef>

namespace zephyn::test {

class FileSizeLimit {
 public:
  explicit FileSizeLimit(std::size_t bytes) {
    previousHandler_ = std::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &previous_);
    rlimit limited = previous_;
    limited.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limited);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &previous_);
    std::signal(SIGXFSZ, previousHandler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit previous_{};
  void (*previousHandler_)(int) = SIG_DFL;
};

}  // namespace zephyn::test
