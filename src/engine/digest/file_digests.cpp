/*
 * Digests a file in successive feeds until one returns nothing, then checks the finished digests
 * against the expected hash. That hash is used twice: its trimmed length decides, before reading,
 * whether SHA-1 is computed, and its trimmed lower-case form is compared afterwards. A failure to
 * open, read or digest returns an error instead of a result.
 */
#include "engine/digest/file_digests.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/files.h"
#include "base/strings.h"

namespace zephyn {
namespace {

inline constexpr std::size_t kSha1HexLength = 40;
// Bounds each feed so that at + kMostPerFeed does not overflow; the largest int64 would, once at
// is above zero.
inline constexpr std::int64_t kMostPerFeed = std::int64_t{1} << 40;

class FileHandle {
 public:
  explicit FileHandle(int fd) : fd_(fd) {}
  ~FileHandle() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Reads errno, so call it straight after the call that failed.
Error fileError(std::string_view op, const std::string& path) {
  return Error(std::string(op) + " " + path + ": " + std::strerror(errno));
}

}  // namespace

bool wantsSha1(std::string_view expectedHash) {
  return trimView(expectedHash).size() == kSha1HexLength;
}

ChecksumResult checksumResultFor(DigestHex digests, std::string_view expectedHash) {
  const std::string expected = toLower(trimView(expectedHash));
  ChecksumResult result;
  result.sha256 = std::move(digests.sha256);
  result.md5 = std::move(digests.md5);
  result.sha1 = std::move(digests.sha1);
  // A blank hash leaves verified as ChecksumResult initialises it.
  if (!expected.empty()) {
    result.verified = expected == result.sha256 || expected == result.md5 ||
                      (!result.sha1.empty() && expected == result.sha1);
  }
  return result;
}

Result<ChecksumResult> ComputeFileChecksums(const std::string& path,
                                            std::string_view expectedHash) {
  if (containsNul(path)) return failure("open: path contains a NUL byte");
  FileHandle file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return failure(fileError("open", path));
  (void)::posix_fadvise(file.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

  auto digests = DigestSet::create(wantsSha1(expectedHash));
  if (!digests) return failure(digests.error());
  const auto whole = [](std::int64_t) { return true; };
  for (std::int64_t at = 0;;) {
    // Read until the file ends, whatever its length was when it was opened.
    auto fed = (*digests)->feedFromFile(file.get(), at, at + kMostPerFeed, whole);
    if (!fed) return failure(Error::wrapping("read " + path + ": " + fed.error().message(),
                                             fed.error()));
    // A short feed does not end the loop: a 10-byte file gives 10, then 0 from offset 10, which
    // does.
    if (*fed == 0) break;
    at += *fed;
  }
  auto hex = (*digests)->finish();
  if (!hex) return failure(hex.error());
  return checksumResultFor(std::move(*hex), expectedHash);
}

}  // namespace zephyn
