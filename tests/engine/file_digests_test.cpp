/*
 * Checks the digests and the verdict that ComputeFileChecksums gives for a file: SHA-256 and MD5
 * each time, SHA-1 only when the expected hash has its length. Known digests of a short text cover
 * how the expected hash is read, and digests taken over the whole data in one piece cover files
 * longer than a pool buffer. The failing cases cover a missing file, with the return of its buffer
 * to the shared pool, and a path with a NUL in it.
 */
#include "engine/digest/file_digests.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "digest_oracle.h"
#include "engine/transfer/buffer_pool.h"
#include "fake_http.h"
#include "support/sandbox.h"

namespace zephyn {
namespace {

// Digests of the 11 bytes "hello world" without a newline, in lower case as the results are.
constexpr const char* kSha256 = "b94d27b9934d3e08a52e52d7da7dabfac484efe37a5380ee9088f7ace2efcde9";
constexpr const char* kMd5 = "5eb63bbbe01eeed093cb22bb8f5acdc3";
constexpr const char* kSha1 = "2aae6c35c94fcfb415dbe95f408b9ce91ee846ed";
constexpr const char* kSha512 =
    "309ecc489c12d6eb4cc40f50c902f2b4d0ed77ee511a7c7a9bcd3ca86d4cd86f989dd35bc5ff499670da34255b45"
    "b0cfd830e81f605dcf7dc5542e93ae9cd76f";

TEST(ChecksumsTest, VerifiesAgainstWhicheverDigestTheExpectedHashIs) {
  test::TempDir dir;
  const std::string path = dir.file("hello.txt");
  test::writeWholeFile(path, "hello world");

  struct Case {
    std::string expected;
    std::optional<bool> verified;
    bool withSha1;
  };
  const std::string upper = toUpper(kSha256);
  // Spaces around the expected hash and its letter case do not matter. A blank one gives no
  // verdict at all, while one that fits no digest gives false.
  for (const Case& c : {
           Case{"", std::nullopt, false},
           Case{"   \t", std::nullopt, false},
           Case{kSha256, true, false},
           Case{"  " + upper + " \n", true, false},
           Case{kMd5, true, false},
           Case{toUpper(kMd5), true, false},
           Case{kSha1, true, true},
           Case{std::string(40, 'a'), false, true},  // 40 characters, but not this file's SHA-1
           Case{kSha512, false, false},              // another algorithm never verifies
           Case{std::string("sha256:") + kSha256, false, false},
       }) {
    auto sums = ComputeFileChecksums(path, c.expected);
    ASSERT_TRUE(sums) << sums.error().message();
    EXPECT_EQ(sums->sha256, kSha256);
    EXPECT_EQ(sums->md5, kMd5);
    EXPECT_EQ(sums->sha1, c.withSha1 ? kSha1 : "") << c.expected;
    EXPECT_EQ(sums->verified, c.verified) << c.expected;
  }
}

TEST(ChecksumsTest, DigestsOfEmptyAndMultiBufferFiles) {
  test::TempDir dir;
  test::writeWholeFile(dir.file("empty"), "");
  auto empty = ComputeFileChecksums(dir.file("empty"), "");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->sha256, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(empty->md5, "d41d8cd98f00b204e9800998ecf8427e");

  // A file of several pool buffers hashes as the whole text in one piece: no buffer is skipped
  // or fed twice, to any of the digests.
  const std::string data = test::patternBytes(3 * kTransferBufferSize + 17);
  // The 17 bytes past three full buffers make the last piece a short one.
  test::writeWholeFile(dir.file("big"), data);
  // Forty characters, so that SHA-1 is computed too; the verdict is not looked at.
  auto big = ComputeFileChecksums(dir.file("big"), std::string(40, '0'));
  ASSERT_TRUE(big);
  EXPECT_EQ(big->sha256, test::opensslHex(EVP_sha256(), data));
  EXPECT_EQ(big->md5, test::opensslHex(EVP_md5(), data));
  EXPECT_EQ(big->sha1, test::opensslHex(EVP_sha1(), data));
}

TEST(ChecksumsTest, MissingFileIsAnErrorAndReturnsItsBuffer) {
  const std::size_t idleBefore = BufferPool::shared().idleCount();
  auto sums = ComputeFileChecksums("/nonexistent/zephyn/file", "");
  EXPECT_FALSE(sums);
  test::TempDir dir;
  test::writeWholeFile(dir.file("f"), "x");
  ASSERT_TRUE(ComputeFileChecksums(dir.file("f"), ""));
  // The pool is shared by the process, so the count is held against what was idle before. The
  // minimum of 1 covers a pool that began empty: the successful call must leave its buffer there.
  EXPECT_GE(BufferPool::shared().idleCount(), std::max<std::size_t>(idleBefore, 1));
}

// Cut at its NUL the path names another file, whose digests would pass for the download's.
TEST(ChecksumsTest, PathWithANulIsRefused) {
  test::TempDir dir;
  test::writeWholeFile(dir.file("thesis.docx"), "the user's");
  // The NUL is added as a string of length 1, because a literal beginning with it would append
  // nothing.
  EXPECT_FALSE(ComputeFileChecksums(dir.file("thesis.docx") + std::string(1, '\0') + ".iso", ""));
}

}  // namespace
}  // namespace zephyn
