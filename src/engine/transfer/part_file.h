#pragma once
// The open file that receives a download's bytes. Every worker writes at its own offsets with
// positional writes, so there is no shared file position.
//
// The file watches itself: bytes already written must still be in it, under its name. Another
// program may shorten, delete or replace it at any time. Each write checks the file before and
// after: it never extends the file itself (the file is kept one byte longer than every write,
// that byte cut off at the end), so a shortening shows in the length even when it lands in the
// middle of a write, and later writes cannot hide it by filling the file up again. A write that
// finds damage is refused, so that lost ranges are noticed while the download runs instead of
// ending up as zeros in a "completed" file.
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "base/error.h"
#include "base/files.h"

namespace zephyn {

enum class PartFileDamage {
  None,
  Shortened,  // same file, but it has lost bytes at its end
  Gone,       // its name no longer leads to it (deleted, replaced or moved away)
};

// Whether a failed write or reservation says that the volume cannot take the bytes (full, over
// quota, read-only, refusing access, failing, or the file too large for it): no retry helps.
bool isDiskFault(int errnum);

// Flushes a part file's data to the device; kept by the task while the file is open, so that a
// metadata file written from another thread never claims bytes the device does not hold.
class PartFileFlush {
 public:
  explicit PartFileFlush(int fd) : fd_(fd) {}
  ~PartFileFlush();
  PartFileFlush(const PartFileFlush&) = delete;
  PartFileFlush& operator=(const PartFileFlush&) = delete;
  void flush() const;

 private:
  int fd_;  // a duplicate of the part file's own descriptor
};

class PartFile {
 public:
  // Creates the file exclusively (0644); nullopt when anything already exists at `path`.
  static Result<std::optional<PartFile>> createNew(const std::string& path);
  // Opens the part file an earlier run created; nullopt when nothing exists at `path`. A
  // symbolic link there is refused rather than followed.
  static Result<std::optional<PartFile>> openExisting(const std::string& path);

  PartFile(PartFile&& other) noexcept
      : fd_(other.fd_),
        regular_(other.regular_),
        device_(other.device_),
        inode_(other.inode_),
        path_(std::move(other.path_)),
        guard_(std::move(other.guard_)) {
    other.fd_ = -1;
  }
  PartFile& operator=(PartFile&&) = delete;
  PartFile(const PartFile&) = delete;
  ~PartFile() { close(); }

  // Writes all of `data` at `offset`; refused beyond the write limit and once damage is seen.
  Status writeAt(std::span<const char> data, std::int64_t offset) const;
  // Also the length the file must keep from now on.
  Status setLength(std::int64_t length) const;
  // Gives the file `length` bytes and reserves the volume's room for them where the file system
  // can; elsewhere it only sets the length. Fails only when the volume cannot take them.
  Status reserve(std::int64_t length) const;
  // Reads exactly data.size() bytes at `offset`.
  Status readAt(std::span<char> data, std::int64_t offset) const;
  // The errno of the first write or reservation that found the volume unable to take bytes;
  // 0 until then.
  int diskFault() const;
  // A flush of this file's data that may outlive it; null when the file cannot be duplicated.
  std::shared_ptr<const PartFileFlush> flusher() const;
  Result<std::int64_t> length() const;
  // No write may end beyond `limit` bytes (the download's size).
  void setWriteLimit(std::int64_t limit) const;
  // What a refused write or an inspection found; None until then.
  PartFileDamage damage() const;
  // After a shortening: cuts the file to the bytes known to be intact, which is what it must
  // keep from now on, and lets writes go on. Returns that length.
  Result<std::int64_t> dropLostBytes() const;
  // Whether `path` leads to this very file and it holds at least `length` bytes.
  PartFileDamage inspectAt(const std::string& path, std::int64_t length) const;
  void flushToDevice() const;
  void close();
  const std::string& path() const { return path_; }
  FileIdentity identity() const { return FileIdentity{device_, inode_}; }

 private:
  struct Guard {
    std::mutex mu;
    std::int64_t minLength = 0;  // bytes the file held or was given; it must not get shorter
    std::int64_t writeLimit = -1;
    PartFileDamage damage = PartFileDamage::None;
    std::int64_t intact = 0;  // after a shortening: the bytes that are known to be unharmed
    int diskFault = 0;
  };
  // The failure of `op`, noting a disk fault; with the guard's lock held.
  Error failedLocked(std::string_view op) const;
  PartFile(int fd, bool regular, dev_t device, ino_t inode, std::int64_t length, std::string path);
  static Result<PartFile> adopt(int fd, std::string path);
  // The length now, or the damage it shows; with the guard's lock held.
  Result<std::int64_t> checkedLengthLocked(std::int64_t mustHold) const;
  Status pwriteAllLocked(std::span<const char> data, std::int64_t offset) const;

  int fd_;
  bool regular_;  // a device (as in tests) has no length to watch
  dev_t device_;
  ino_t inode_;
  std::string path_;
  // Writes also take the guard's lock: the file system lets one buffered write into a file
  // proceed at a time anyway, and waiting here, asleep, costs far less than the kernel's
  // spinning on its inode lock.
  std::unique_ptr<Guard> guard_;
};

}  // namespace zephyn
