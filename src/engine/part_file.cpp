#include "engine/part_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/files.h"

namespace zephyn {
namespace {

// Reads errno, so call it before anything else can overwrite the failing call's code.
Error fileError(std::string_view op, const std::string& path) {
  return Error(std::string(op) + " " + path + ": " + std::strerror(errno));
}

}  // namespace

Result<PartFile> PartFile::open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kFileMode);
  if (fd < 0) return failure(fileError("open", path));
  return PartFile(fd, path);
}

Status PartFile::writeAt(std::span<const char> data, std::int64_t offset) const {
  std::lock_guard lock(*writeMu_);
  while (!data.empty()) {
    ssize_t n = ::pwrite(fd_, data.data(), data.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return failure(fileError("write", path_));
    }
    if (n == 0) return failure("write " + path_ + ": no progress");
    data = data.subspan(static_cast<std::size_t>(n));
    offset += n;
  }
  return {};
}

Status PartFile::setLength(std::int64_t length) const {
  if (::ftruncate(fd_, static_cast<off_t>(length)) != 0)
    return failure(fileError("truncate", path_));
  return {};
}

Result<std::int64_t> PartFile::length() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return failure(fileError("stat", path_));
  return static_cast<std::int64_t>(st.st_size);
}

void PartFile::flushToDevice() const {
  (void)::fdatasync(fd_);
}

void PartFile::close() {
  if (fd_ >= 0) (void)::close(fd_);
  // Makes a second close(), such as the destructor's, do nothing.
  fd_ = -1;
}

}  // namespace zephyn
