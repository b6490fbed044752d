#include "engine/digest/digest_set.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <mutex>
#include <set>

#include "digest_oracle.h"
#include "fake_http.h"
#include "support/sandbox.h"

namespace zephyn {
namespace {

constexpr std::int64_t kBlock = static_cast<std::int64_t>(kTransferBufferSize);

class OpenFile {
 public:
  explicit OpenFile(const std::string& path) : fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~OpenFile() { ::close(fd); }
  const int fd;
};

ChecksumResult asResult(DigestHex hex) {
  ChecksumResult r;
  r.sha256 = std::move(hex.sha256);
  r.md5 = std::move(hex.md5);
  r.sha1 = std::move(hex.sha1);
  return r;
}

const auto kAll = [](std::int64_t) { return true; };

// Ranges of every shape: inside one buffer, across the handing-over threshold, more blocks than
// are in flight at once, ending one byte before or after a block, and read in pieces.
TEST(DigestSet, DigestsAnyRangeOfAFileAsOpenSslDoes) {
  test::TempDir dir;
  const std::int64_t size = (DigestSet::kBlocksInFlight * 3 + 1) * kBlock + 4321;
  const std::string data = test::patternBytes(static_cast<std::size_t>(size), 91);
  test::writeWholeFile(dir.file("f"), data);
  OpenFile file(dir.file("f"));

  struct Case {
    std::int64_t from;
    std::vector<std::int64_t> pieces;  // lengths fed one after another
  };
  for (bool withSha1 : {false, true}) {
    for (const Case& c : {
             Case{0, {0}},
             Case{0, {1}},
             Case{7, {kBlock - 1}},
             Case{0, {2 * kBlock}},
             Case{0, {2 * kBlock + 1}},
             Case{5, {size - 5}},
             Case{0, {kBlock + 1, 3, 9 * kBlock - 1, size}},  // the last runs past the end
             Case{kBlock, {17 * kBlock, kBlock}},
         }) {
      auto set = DigestSet::create(withSha1);
      ASSERT_TRUE(set);
      EXPECT_EQ((*set)->withSha1(), withSha1);
      std::int64_t at = c.from;
      for (std::int64_t piece : c.pieces) {
        auto fed = (*set)->feedFromFile(file.fd, at, at + piece, kAll);
        ASSERT_TRUE(fed);
        EXPECT_EQ(*fed, std::min(piece, size - at));
        at += *fed;
      }
      auto hex = (*set)->finish();
      ASSERT_TRUE(hex);
      EXPECT_EQ(hex->sha1.empty(), !withSha1);
      const std::string fed =
          data.substr(static_cast<std::size_t>(c.from), static_cast<std::size_t>(at - c.from));
      EXPECT_TRUE(test::digestsOf(asResult(*hex), fed)) << c.from << " +" << c.pieces.size();
    }
  }
}

// Blocks are read ahead on several threads, so a block after a refused one may have been read
// and kept already: the feed still ends before the first refused block.
TEST(DigestSet, AReadBlockThatIsNotKeptStaysOutOfTheDigests) {
  test::TempDir dir;
  const std::string data = test::patternBytes(static_cast<std::size_t>(40 * kBlock), 92);
  test::writeWholeFile(dir.file("f"), data);
  OpenFile file(dir.file("f"));
  for (bool onlyThatBlock : {false, true}) {
    for (std::int64_t refusedAfter : {std::int64_t{1}, 2 * kBlock, 11 * kBlock, 39 * kBlock}) {
      const std::int64_t kept = refusedAfter / kBlock * kBlock;
      const std::int64_t refused = kept + kBlock;  // the end of the first block refused
      auto set = DigestSet::create(false);
      ASSERT_TRUE(set);
      std::mutex mu;
      std::multiset<std::int64_t> asked;
      auto fed = (*set)->feedFromFile(file.fd, 0, 40 * kBlock, [&](std::int64_t end) {
        std::lock_guard lock(mu);
        asked.insert(end);
        return onlyThatBlock ? end != refused : end < refused;
      });
      ASSERT_TRUE(fed);
      EXPECT_EQ(*fed, kept) << refusedAfter << " " << onlyThatBlock;
      // Each block read once, the refused one among them.
      EXPECT_EQ(asked.count(refused), 1u);
      for (std::int64_t end : asked) EXPECT_EQ(asked.count(end), 1u) << end;
      auto hex = (*set)->finish();
      ASSERT_TRUE(hex);
      EXPECT_TRUE(test::digestsOf(asResult(*hex), data.substr(0, static_cast<std::size_t>(kept))));
    }
  }
}

TEST(DigestSet, AResetSetStartsFromNoInput) {
  test::TempDir dir;
  const std::string data = test::patternBytes(static_cast<std::size_t>(5 * kBlock), 93);
  test::writeWholeFile(dir.file("f"), data);
  OpenFile file(dir.file("f"));
  auto set = DigestSet::create(true);
  ASSERT_TRUE(set);
  ASSERT_TRUE((*set)->feedFromFile(file.fd, kBlock, 4 * kBlock, kAll));
  ASSERT_TRUE((*set)->reset());
  ASSERT_TRUE((*set)->feedFromFile(file.fd, 0, 5 * kBlock, kAll));
  auto hex = (*set)->finish();
  ASSERT_TRUE(hex);
  EXPECT_TRUE(test::digestsOf(asResult(*hex), data));
}

TEST(DigestSet, AReadErrorIsAnErrorAndEveryBufferGoesBack) {
  auto set = DigestSet::create(false);
  ASSERT_TRUE(set);
  const std::size_t idleBefore = BufferPool::shared().idleCount();
  test::TempDir dir;
  OpenFile folder(dir.path());  // reading a folder fails
  EXPECT_FALSE((*set)->feedFromFile(folder.fd, 0, 10 * kBlock, kAll));
  EXPECT_FALSE((*set)->feedFromFile(folder.fd, 0, 10, kAll));
  EXPECT_GE(BufferPool::shared().idleCount(), idleBefore);
}

}  // namespace
}  // namespace zephyn
