#include "base/files.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>
#include <vector>

namespace zephyn {
namespace {

// Reads errno, so it must run before any cleanup call, such as close or unlink, that could change
// it.
Error errnoError(std::string_view op, const std::string& path) {
  return Error(std::string(op) + " " + path + ": " + std::strerror(errno));
}

// The path as a message may show it: the NUL written out.
std::string shownPath(std::string_view path) {
  std::string out;
  for (char c : path) {
    if (c == '\0') {
      out += "\\0";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

Status refuseNul(std::string_view op, std::string_view path) {
  if (!containsNul(path)) return {};
  return failure(std::string(op) + " " + shownPath(path) + ": path contains a NUL byte");
}

// These codes mean that the exclusive rename is not available here, not that this move is
// impossible, so the caller may try another way.
bool noReplaceUnsupported(int error) {
  return error == EINVAL || error == ENOSYS || error == ENOTSUP || error == EOPNOTSUPP;
}

int renameNoReplace(const std::string& from, const std::string& to) {
#ifdef __APPLE__
  return ::renamex_np(from.c_str(), to.c_str(), RENAME_EXCL);
#else
  return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
#endif
}

// For volumes without hard links: an empty file made here, exclusively, is ours to replace.
Result<MoveOutcome> moveOverOwnPlaceholder(const std::string& from, const std::string& to) {
  int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kFileMode);
  if (fd < 0) {
    if (errno == EEXIST) return MoveOutcome::TargetTaken;
    return failure(errnoError("create", to));
  }
  (void)::close(fd);
  if (::rename(from.c_str(), to.c_str()) != 0) {
    // The error is taken before unlink can change errno; the unlink then removes the placeholder,
    // so a failed move leaves no empty file at the target.
    Error e = errnoError("rename " + from, to);
    (void)::unlink(to.c_str());
    return failure(e);
  }
  return MoveOutcome::Moved;
}

Status writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    // A write may accept only part of the data, so the loop drops what was written and goes on
    // with the rest; an interrupted call is simply repeated.
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return failure(errnoError("write", path));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

bool containsNul(std::string_view path) {
  return path.find('\0') != std::string_view::npos;
}

Status makeFolders(const std::string& path) {
  if (path.empty()) return failure("mkdir: empty path");
  // The Status holds a value when the path is fine, so !refused means that it was refused.
  if (auto refused = refuseNul("mkdir", path); !refused) return refused;
  std::string current;
  std::string cleaned = cleanPath(path);
  size_t pos = 0;
  // Makes each ancestor in turn: for "/a/b" current is "/a", then "/a/b". pos moves on before the
  // continue below, which keeps the loop from standing still.
  while (pos != std::string::npos) {
    size_t next = cleaned.find('/', pos + 1);
    current = cleaned.substr(0, next);
    pos = next;
    if (current.empty() || current == "/") continue;
    // EEXIST is accepted because the folder may be there already or another process may just have
    // made it. It also covers a plain file of that name, which the isFolder check at the end turns
    // into an error.
    if (::mkdir(current.c_str(), kFolderMode) != 0 && errno != EEXIST) {
      return failure(errnoError("mkdir", current));
    }
  }
  if (!isFolder(cleaned)) return failure("mkdir " + cleaned + ": not a directory");
  return {};
}

Result<std::string> readFile(const std::string& path) {
  if (auto refused = refuseNul("open", path); !refused) return failure(refused.error());
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failure(errnoError("open", path));
  std::string data;
  struct stat st {};
  // The size only saves reallocations. The loop reads until read returns 0, so a file that grows
  // or reports no size is still read to its end.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) data.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      Error e = errnoError("read", path);
      ::close(fd);
      return failure(e);
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

Status writeFile(const std::string& path, std::string_view data, mode_t mode) {
  if (auto refused = refuseNul("open", path); !refused) return refused;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return failure(errnoError("open", path));
  (void)::fchmod(fd, mode);  // an existing file keeps its old mode otherwise
  Status written = writeAll(fd, data, path);
  // close runs whether or not the write succeeded, but its error is reported only if there was no
  // earlier one.
  if (::close(fd) != 0 && written) return failure(errnoError("close", path));
  return written;
}

Status writeFileAtomic(const std::string& path, std::string_view data, mode_t mode,
                       bool flushToDevice) {
  auto writer = AtomicFileWriter::open(path, mode);
  if (!writer) return failure(writer.error());
  if (auto written = writer->append(data); !written) return written;
  return writer->commit(flushToDevice);
}

Result<AtomicFileWriter> AtomicFileWriter::open(const std::string& path, mode_t mode) {
  if (auto refused = refuseNul("write", path); !refused) return failure(refused.error());
  std::string temp = path + std::string(kAtomicTempSuffix);
  std::vector<char> name(temp.begin(), temp.end());
  name.push_back('\0');
  // Not inherited by a process started while a long save runs.
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return failure(errnoError("create temporary file for", path));
  (void)::fchmod(fd, mode);
  return AtomicFileWriter(path, std::string(name.data()), fd);
}

AtomicFileWriter::AtomicFileWriter(std::string path, std::string tempPath, int fd)
    : path_(std::move(path)), tempPath_(std::move(tempPath)), fd_(fd) {}

AtomicFileWriter::AtomicFileWriter(AtomicFileWriter&& other) noexcept
    : path_(std::move(other.path_)),
      tempPath_(std::move(other.tempPath_)),
      fd_(std::exchange(other.fd_, -1)),
      outcome_(std::move(other.outcome_)) {}

AtomicFileWriter& AtomicFileWriter::operator=(AtomicFileWriter&& other) noexcept {
  if (this != &other) {
    // Drops this writer's own unfinished temporary file first; its path and descriptor are about
    // to be overwritten.
    abandon();
    path_ = std::move(other.path_);
    tempPath_ = std::move(other.tempPath_);
    fd_ = std::exchange(other.fd_, -1);
    outcome_ = std::move(other.outcome_);
  }
  return *this;
}

AtomicFileWriter::~AtomicFileWriter() {
  abandon();
}

void AtomicFileWriter::abandon() {
  // A non-negative fd_ marks an unfinished file. After a commit, a move or an earlier abandon it
  // is -1, and this does nothing.
  if (fd_ < 0) return;
  (void)::close(std::exchange(fd_, -1));
  (void)::unlink(tempPath_.c_str());
}

Status AtomicFileWriter::append(std::string_view data) {
  // The first failure sticks: later calls to append and commit return it again, so a file with a
  // gap is never renamed into place.
  if (!outcome_) return outcome_;
  if (fd_ < 0) return failure("write " + path_ + ": already finished");
  outcome_ = writeAll(fd_, data, tempPath_);
  if (!outcome_) abandon();
  return outcome_;
}

Status AtomicFileWriter::commit(bool flushToDevice) {
  if (!outcome_) return outcome_;
  if (fd_ < 0) return failure("write " + path_ + ": already finished");
  Status written;
  // Flushed before the rename, so that after a crash the target's name does not lead to contents
  // that never reached the device.
  if (flushToDevice && ::fsync(fd_) != 0) written = failure(errnoError("fsync", tempPath_));
  // fd_ becomes -1 whatever close returns, so the destructor will not close it again; from here on
  // this method removes the temporary file itself when a step fails.
  if (::close(std::exchange(fd_, -1)) != 0 && written) {
    written = failure(errnoError("close", tempPath_));
  }
  if (written && ::rename(tempPath_.c_str(), path_.c_str()) != 0) {
    written = failure(errnoError("rename", tempPath_));
  }
  if (!written) ::unlink(tempPath_.c_str());
  outcome_ = written;
  return written;
}

bool pathExists(const std::string& path) {
  struct stat st {};
  return !containsNul(path) && ::stat(path.c_str(), &st) == 0;
}

bool isFolder(const std::string& path) {
  struct stat st {};
  return !containsNul(path) && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<std::int64_t> regularFileSize(const std::string& path) {
  struct stat st {};
  // lstat does not follow links, so a symbolic link gives nullopt even when it leads to a regular
  // file; pathExists and isFolder do follow them.
  if (containsNul(path) || ::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(st.st_size);
}

void removeFileQuietly(const std::string& path) {
  if (!path.empty() && !containsNul(path)) (void)::unlink(path.c_str());
}

Result<MoveOutcome> moveWithoutReplacing(const std::string& from, const std::string& to) {
  if (auto refused = refuseNul("rename", from); !refused) return failure(refused.error());
  if (auto refused = refuseNul("rename", to); !refused) return failure(refused.error());
  if (renameNoReplace(from, to) == 0) return MoveOutcome::Moved;
  if (errno == EEXIST) return MoveOutcome::TargetTaken;
  if (!noReplaceUnsupported(errno)) return failure(errnoError("rename " + from, to));
  // link also fails with EEXIST when the target exists, so it keeps the no-replace rule without
  // the special rename.
  if (::link(from.c_str(), to.c_str()) == 0) {
    // Both names lead to the file now; the old one goes.
    (void)::unlink(from.c_str());
    return MoveOutcome::Moved;
  }
  if (errno == EEXIST) return MoveOutcome::TargetTaken;
  // These codes point to a volume or file that cannot take another hard link, which the
  // placeholder way does not need.
  if (errno == EPERM || errno == ENOTSUP || errno == EOPNOTSUPP || errno == EMLINK) {
    return moveOverOwnPlaceholder(from, to);
  }
  return failure(errnoError("link " + from, to));
}

Result<std::int64_t> freeBytesAt(const std::string& folder) {
  if (auto refused = refuseNul("statvfs", folder); !refused) return failure(refused.error());
  struct statvfs vfs {};
  if (::statvfs(folder.c_str(), &vfs) != 0) return failure(errnoError("statvfs", folder));
  // Both factors are widened before multiplying: 2,000,000 blocks of 4096 bytes make
  // 8,192,000,000, more than 32 bits hold. f_bavail counts the blocks open to unprivileged users.
  return static_cast<std::int64_t>(vfs.f_bavail) * static_cast<std::int64_t>(vfs.f_frsize);
}

// Exactly one slash ends up between the parts: "/a/" and "/b" give "/a/b", and "/" and "b" give
// "/b". A leading slash in b does not make it absolute.
std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  std::string out(a);
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  while (!b.empty() && b.front() == '/') b.remove_prefix(1);
  if (out.back() != '/') out.push_back('/');
  out.append(b);
  return out;
}

// Works on the text alone and does not look at symbolic links: "/a/./b/../c" becomes "/a/c".
std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string_view::npos) next = path.size();
    std::string_view part = path.substr(pos, next - pos);
    pos = next + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // ".." removes the part before it. With nothing left to remove, a relative path keeps it, so
      // "../../x" stays as it is, while a rooted one drops it, so "/../x" becomes "/x".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.push_back('/');
    out.append(parts[i]);
  }
  if (out.empty()) out = ".";
  return out;
}

Result<std::string> absolutePath(const std::string& path) {
  if (!path.empty() && path.front() == '/') return cleanPath(path);
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) return failure("getwd: " + ec.message());
  // An empty path gives the working folder itself, since joinPath then returns its first part.
  return cleanPath(joinPath(cwd.string(), path));
}

// Trailing slashes are ignored: "/a/b/" gives "b". The root "/" gives an empty string.
std::string baseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// "/a/b/" gives "/a", "/a" gives "/", and a bare name such as "b" gives ".", so the result is
// never empty.
std::string parentFolder(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

std::optional<FileIdentity> regularFileIdentity(const std::string& path) {
  struct stat st {};
  if (containsNul(path) || ::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return std::nullopt;
  }
  return FileIdentity{st.st_dev, st.st_ino};
}

std::size_t fileNameLimitAt(const std::string& folder) {
  constexpr std::size_t kCommonLimit = 255;
  std::string at = folder.empty() ? "." : folder;
  for (int depth = 0; depth < 64 && !containsNul(at); ++depth) {
    errno = 0;
    const long limit = ::pathconf(at.c_str(), _PC_NAME_MAX);
    if (limit > 0) return static_cast<std::size_t>(limit);
    // No limit at all (-1 without errno) is rare; the common one is the safe guess.
    if (errno == 0) return kCommonLimit;
    const std::string parent = parentFolder(at);
    if (parent == at) break;
    at = parent;
  }
  return kCommonLimit;
}

}  // namespace zephyn
