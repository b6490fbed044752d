/*
 * Computes several digests of a file in one read: each block goes to every running digest before
 * the next overwrites it. The digests are then finished as lower-case hex and compared with the
 * expected hash, if there is one. A failure at any step returns an error and no partial result.
 */
#include "engine/checksums.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include <openssl/evp.h>

#include "base/files.h"
#include "base/strings.h"
#include "engine/buffer_pool.h"

namespace zephyn {
namespace {

inline constexpr std::size_t kSha1HexLength = 40;

struct DigestCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using DigestCtx = std::unique_ptr<EVP_MD_CTX, DigestCtxFree>;

// Owns the descriptor, so that every early return closes it.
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

// One running digest; `hex` is empty until it is finished.
struct Digest {
  DigestCtx ctx;
  std::string hex;
};

Result<Digest> startDigest(const EVP_MD* md) {
  Digest d{DigestCtx(EVP_MD_CTX_new()), {}};
  if (!d.ctx || EVP_DigestInit_ex(d.ctx.get(), md, nullptr) != 1) {
    return failure("digest set-up failed");
  }
  return d;
}

// Ends the digest: its context takes no more data afterwards. Each byte gives two characters, high
// half first, so 0xa7 becomes "a7".
Status finishDigest(Digest& d) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(d.ctx.get(), out, &len) != 1) return failure("digest failed");
  static constexpr char kHex[] = "0123456789abcdef";
  d.hex.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    d.hex.push_back(kHex[out[i] >> 4]);
    d.hex.push_back(kHex[out[i] & 0xf]);
  }
  return {};
}

// Reads errno, so call it right after the system call that failed.
Error fileError(std::string_view op, const std::string& path) {
  return Error(std::string(op) + " " + path + ": " + std::strerror(errno));
}

}  // namespace

Result<ChecksumResult> ComputeFileChecksums(const std::string& path,
                                            std::string_view expectedHash) {
  // c_str() would end at the NUL, and open() would see a shorter path than the one given.
  if (containsNul(path)) return failure("open: path contains a NUL byte");
  FileHandle file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return failure(fileError("open", path));
  (void)::posix_fadvise(file.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

  // Lowered to match the hex that finishDigest() writes, since the comparison below is exact.
  const std::string expected = toLower(trimView(expectedHash));
  std::vector<Digest> digests;
  // The order matters: results are picked by index at the end, SHA-256 at 0, MD5 at 1 and SHA-1,
  // when wanted, at 2.
  for (const EVP_MD* md : {EVP_sha256(), EVP_md5()}) {
    auto d = startDigest(md);
    if (!d) return failure(d.error());
    digests.push_back(std::move(*d));
  }
  const bool withSha1 = expected.size() == kSha1HexLength;
  if (withSha1) {
    auto d = startDigest(EVP_sha1());
    if (!d) return failure(d.error());
    digests.push_back(std::move(*d));
  }

  BufferPool::Lease buffer = BufferPool::shared().acquire();
  const std::span<char> buf = buffer.span();
  for (;;) {
    ssize_t n = ::read(file.get(), buf.data(), buf.size());
    if (n < 0) {
      // A signal interrupted the read before any data came, so it is simply tried again.
      if (errno == EINTR) continue;
      return failure(fileError("read", path));
    }
    // End of file. An empty file gets here at once and yields the digests of zero bytes.
    if (n == 0) break;
    for (Digest& d : digests) {
      if (EVP_DigestUpdate(d.ctx.get(), buf.data(), static_cast<std::size_t>(n)) != 1) {
        return failure("digest failed");
      }
    }
  }
  for (Digest& d : digests) {
    if (auto done = finishDigest(d); !done) return failure(done.error());
  }

  ChecksumResult result;
  result.sha256 = std::move(digests[0].hex);
  result.md5 = std::move(digests[1].hex);
  if (withSha1) result.sha1 = std::move(digests[2].hex);
  // A blank expected hash leaves `verified` as ChecksumResult sets it up. One that matches no
  // digest, for instance because of its length, makes it false without being an error.
  if (!expected.empty()) {
    result.verified = expected == result.sha256 || expected == result.md5 ||
                      (withSha1 && expected == result.sha1);
  }
  return result;
}

}  // namespace zephyn
