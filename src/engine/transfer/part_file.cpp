/*
 * Reads and writes a download's part file through one open descriptor and notices when another
 * program deletes, replaces or shortens it. Opening records the file's device, inode and length.
 * For a regular file, writeAt compares the length before and after the write with the least it
 * must be, under one lock. A loss found there or by inspectAt leaves a damage mark that makes
 * later writes fail until dropLostBytes cuts the file back to its intact part. Disk faults are
 * kept apart from damage, as the first errno seen.
 */
#include "engine/transfer/part_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <linux/magic.h>
#include <sys/vfs.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/files.h"

namespace zephyn {
namespace {

// Reads errno, so it must be called before another system call can overwrite it.
Error fileError(std::string_view op, const std::string& path) {
  return Error(std::string(op) + " " + path + ": " + std::strerror(errno));
}

// The system calls take c_str(), which ends at the first NUL, so such a path would silently name a
// different file.
Status refuseNul(const std::string& path) {
  if (!containsNul(path)) return {};
  return failure("open part file: path contains a NUL byte");
}

#if defined(__linux__)
// A file system in memory has no blocks to set aside: its fallocate clears every page of the
// file, a pass over the whole size before the first byte that the writes then make again.
bool heldInMemory(int fd) {
  struct statfs fs {};
  // An unknown file system counts as one on disk, so the reservation is still tried.
  if (::fstatfs(fd, &fs) != 0) return false;
  return fs.f_type == TMPFS_MAGIC || fs.f_type == RAMFS_MAGIC;
}
#endif

// Asks the file system for the blocks themselves, not only the length, where it can; without
// emulation, which would write every block.
int reserveBlocks(int fd, std::int64_t length) {
#if defined(__linux__)
  // This code is no disk fault, so reserve() falls back to setting the length alone.
  if (heldInMemory(fd)) return EOPNOTSUPP;
  if (::fallocate(fd, 0, 0, static_cast<off_t>(length)) == 0) return 0;
  return errno;
#elif defined(__APPLE__)
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errno;
  if (st.st_size >= length) return 0;
  fstore_t store{F_ALLOCATEALL, F_PEOFPOSMODE, 0, static_cast<off_t>(length - st.st_size), 0};
  if (::fcntl(fd, F_PREALLOCATE, &store) == -1) return errno;
  // F_PREALLOCATE sets blocks aside past the end but leaves the length as it was.
  if (::ftruncate(fd, static_cast<off_t>(length)) != 0) return errno;
  return 0;
#else
  // The error number is the return value here; errno is not set.
  return ::posix_fallocate(fd, 0, static_cast<off_t>(length));
#endif
}

}  // namespace

// Separates faults of space, quota, permission or device from the rest. ENOSPC ends a reservation
// with an error, while EOPNOTSUPP only makes it fall back to a plain length.
bool isDiskFault(int errnum) {
  switch (errnum) {
    case ENOSPC:
    case EDQUOT:
    case EROFS:
    case EACCES:
    case EPERM:
    case EIO:
    case EFBIG:
      return true;
    default:
      return false;
  }
}

PartFileFlush::~PartFileFlush() {
  if (fd_ >= 0) (void)::close(fd_);
}

void PartFileFlush::flush() const {
  if (fd_ >= 0) (void)::fdatasync(fd_);
}

PartFile::PartFile(int fd, bool regular, dev_t device, ino_t inode, std::int64_t length,
                   std::string path)
    : fd_(fd),
      regular_(regular),
      device_(device),
      inode_(inode),
      path_(std::move(path)),
      guard_(std::make_unique<Guard>()) {
  // The length found on opening is the first lower bound: a file opened at 500 bytes and later
  // found at 300 counts as shortened.
  guard_->minLength = length;
}

// Takes over the descriptor: when the stat fails it is closed here, so callers have nothing to
// clean up.
Result<PartFile> PartFile::adopt(int fd, std::string path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Built before the close, which may change errno.
    Error e = fileError("stat", path);
    (void)::close(fd);
    return failure(e);
  }
  return PartFile(fd, S_ISREG(st.st_mode), st.st_dev, st.st_ino,
                  static_cast<std::int64_t>(st.st_size), std::move(path));
}

Result<std::optional<PartFile>> PartFile::createNew(const std::string& path) {
  if (auto refused = refuseNul(path); !refused) return failure(refused.error());
  // O_EXCL makes the check and the creation one step, so an existing file is never opened or
  // emptied; a taken name gives an empty optional, not an error.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, kFileMode);
  if (fd < 0) {
    if (errno == EEXIST) return std::optional<PartFile>();
    return failure(fileError("open", path));
  }
  auto file = adopt(fd, path);
  if (!file) return failure(file.error());
  return std::optional<PartFile>(std::move(*file));
}

Result<std::optional<PartFile>> PartFile::openExisting(const std::string& path) {
  if (auto refused = refuseNul(path); !refused) return failure(refused.error());
  // O_NOFOLLOW refuses a symbolic link in the last part of the path, so writes cannot land in the
  // file it points to.
  int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<PartFile>();
    return failure(fileError("open", path));
  }
  auto file = adopt(fd, path);
  if (!file) return failure(file.error());
  return std::optional<PartFile>(std::move(*file));
}

Result<std::int64_t> PartFile::checkedLengthLocked(std::int64_t mustHold) const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return failure(fileError("stat", path_));
  // The descriptor outlives the name: without this check, writes to a deleted file would succeed
  // and their bytes vanish on close.
  if (st.st_nlink == 0) {
    guard_->damage = PartFileDamage::Gone;
    return failure("write " + path_ + ": the part file was deleted or replaced");
  }
  const auto length = static_cast<std::int64_t>(st.st_size);
  if (length < mustHold) {
    guard_->damage = PartFileDamage::Shortened;
    guard_->intact = length;
    return failure("write " + path_ + ": the part file was shortened");
  }
  return length;
}

// pwrite may take only part of the data, so the loop moves on by what was written. A result of 0
// is a failure, as retrying could loop forever.
Status PartFile::pwriteAllLocked(std::span<const char> data, std::int64_t offset) const {
  while (!data.empty()) {
    ssize_t n = ::pwrite(fd_, data.data(), data.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return failure(failedLocked("write"));
    }
    if (n == 0) return failure("write " + path_ + ": no progress");
    data = data.subspan(static_cast<std::size_t>(n));
    offset += n;
  }
  return {};
}

Status PartFile::writeAt(std::span<const char> data, std::int64_t offset) const {
  // Held for the whole write, so that another worker extending the file cannot hide a cut between
  // the two length checks.
  std::lock_guard lock(guard_->mu);
  if (guard_->damage != PartFileDamage::None) {
    return failure("write " + path_ + ": the part file has lost bytes");
  }
  const std::int64_t end = offset + static_cast<std::int64_t>(data.size());
  if (guard_->writeLimit >= 0 && end > guard_->writeLimit) {
    return failure("write " + path_ + ": past the end of the download");
  }
  if (!regular_) return pwriteAllLocked(data, offset);
  auto before = checkedLengthLocked(guard_->minLength);
  if (!before) return failure(before.error());
  // Keeping the file at least one byte longer than the write's end makes a cut visible. A write of
  // 100 bytes at 0 into an empty file first extends it to 101; if the file is cut meanwhile,
  // pwrite brings it back to 100 at most, and the check for 101 below fails.
  if (*before <= end) {
    if (::ftruncate(fd_, static_cast<off_t>(end + 1)) != 0) {
      return failure(failedLocked("truncate"));
    }
    *before = end + 1;
  }
  guard_->minLength = *before;
  if (auto written = pwriteAllLocked(data, offset); !written) return written;
  auto after = checkedLengthLocked(*before);
  if (!after) {
    // Cut while this write ran. Ending exactly where the write ended, the file may have been cut
    // anywhere below and filled up again with zeros by the write: nothing of it is known intact.
    if (guard_->damage == PartFileDamage::Shortened && guard_->intact == end) guard_->intact = 0;
    return failure(after.error());
  }
  return {};
}

Status PartFile::setLength(std::int64_t length) const {
  std::lock_guard lock(guard_->mu);
  if (::ftruncate(fd_, static_cast<off_t>(length)) != 0) {
    return failure(fileError("truncate", path_));
  }
  // Assigned, not raised, so that a deliberate cut is not taken for damage by the next write.
  guard_->minLength = length;
  return {};
}

Error PartFile::failedLocked(std::string_view op) const {
  // Saved first because building the message may change errno, and put back for the caller. Only
  // the first disk fault is kept.
  const int errnum = errno;
  if (isDiskFault(errnum) && guard_->diskFault == 0) guard_->diskFault = errnum;
  Error e = fileError(op, path_);
  errno = errnum;
  return e;
}

Status PartFile::reserve(std::int64_t length) const {
  std::lock_guard lock(guard_->mu);
  const int failed = regular_ ? reserveBlocks(fd_, length) : EOPNOTSUPP;
  if (failed != 0) {
    if (isDiskFault(failed)) {
      errno = failed;
      return failure(failedLocked("reserve"));
    }
    // The file system keeps no blocks in reserve: the length alone, as before.
    if (::ftruncate(fd_, static_cast<off_t>(length)) != 0) return failure(failedLocked("truncate"));
  }
  guard_->minLength = std::max(guard_->minLength, length);
  return {};
}

// Succeeds only when the whole span is filled. It needs no lock, since pread carries its own
// offset and the guard is not touched.
Status PartFile::readAt(std::span<char> data, std::int64_t offset) const {
  while (!data.empty()) {
    ssize_t n = ::pread(fd_, data.data(), data.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return failure(fileError("read", path_));
    }
    if (n == 0) return failure("read " + path_ + ": the part file ends early");
    data = data.subspan(static_cast<std::size_t>(n));
    offset += n;
  }
  return {};
}

int PartFile::diskFault() const {
  std::lock_guard lock(guard_->mu);
  return guard_->diskFault;
}

std::shared_ptr<const PartFileFlush> PartFile::flusher() const {
  // A descriptor of its own lets the flush go on after this part file is closed.
  const int copy = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return nullptr;
  return std::make_shared<const PartFileFlush>(copy);
}

Result<std::int64_t> PartFile::length() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return failure(fileError("stat", path_));
  return static_cast<std::int64_t>(st.st_size);
}

void PartFile::setWriteLimit(std::int64_t limit) const {
  std::lock_guard lock(guard_->mu);
  guard_->writeLimit = limit;
}

PartFileDamage PartFile::damage() const {
  std::lock_guard lock(guard_->mu);
  return guard_->damage;
}

Result<std::int64_t> PartFile::dropLostBytes() const {
  std::lock_guard lock(guard_->mu);
  const std::int64_t intact = guard_->intact;
  // The file can be longer than its intact part: with intact at 0, the bytes of the interrupted
  // write are still there and must go.
  if (::ftruncate(fd_, static_cast<off_t>(intact)) != 0) {
    return failure(fileError("truncate", path_));
  }
  // Lowered along with the cut, or the next write would report the same loss again.
  guard_->minLength = intact;
  guard_->damage = PartFileDamage::None;
  return intact;
}

PartFileDamage PartFile::inspectAt(const std::string& path, std::int64_t length) const {
  std::lock_guard lock(guard_->mu);
  struct stat named {};
  // Compares the file now at the path with the one opened, which also catches a part file that was
  // moved away and still has a link.
  if (containsNul(path) || ::lstat(path.c_str(), &named) != 0 || named.st_dev != device_ ||
      named.st_ino != inode_) {
    guard_->damage = PartFileDamage::Gone;
    return guard_->damage;
  }
  if (!checkedLengthLocked(std::max(length, guard_->minLength))) {
    // Gone when the stat failed as well: nothing of the file can be trusted then.
    if (guard_->damage == PartFileDamage::None) guard_->damage = PartFileDamage::Gone;
  }
  return guard_->damage;
}

void PartFile::flushToDevice() const {
  (void)::fdatasync(fd_);
}

// Resetting the descriptor makes a second call harmless; otherwise it could close an unrelated
// file given the same number.
void PartFile::close() {
  if (fd_ >= 0) (void)::close(fd_);
  fd_ = -1;
}

}  // namespace zephyn
