#pragma once
// The open file that receives a download's bytes. Every worker writes at its own offsets with
// positional writes, so there is no shared file position.
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "base/error.h"

namespace zephyn {

class PartFile {
 public:
  // Opens for reading and writing, creating it (0644) when missing; never truncates.
  static Result<PartFile> open(const std::string& path);

  PartFile(PartFile&& other) noexcept
      : fd_(other.fd_), path_(std::move(other.path_)), writeMu_(std::move(other.writeMu_)) {
    other.fd_ = -1;
  }
  PartFile& operator=(PartFile&&) = delete;
  PartFile(const PartFile&) = delete;
  ~PartFile() { close(); }

  // Writes all of `data` at `offset`.
  Status writeAt(std::span<const char> data, std::int64_t offset) const;
  Status setLength(std::int64_t length) const;
  Result<std::int64_t> length() const;
  void flushToDevice() const;
  void close();
  const std::string& path() const { return path_; }

 private:
  PartFile(int fd, std::string path)
      : fd_(fd), path_(std::move(path)), writeMu_(std::make_unique<std::mutex>()) {}

  int fd_;
  std::string path_;
  // The file system lets one buffered write into a file proceed at a time anyway; waiting here,
  // asleep, costs far less than the kernel's spinning on its inode lock.
  std::unique_ptr<std::mutex> writeMu_;
};

}  // namespace zephyn
