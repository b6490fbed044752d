// The digest follower against a real file whose complete prefix a test moves by hand: it reads
// what completes, starts over when bytes it read are written again, and gives digests only for
// the very file and size at the end.
#include "engine/digest/digest_follower.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include "digest_oracle.h"
#include "fake_http.h"
#include "support/manual_clock.h"
#include "support/sandbox.h"

namespace zephyn {
namespace {

using namespace std::chrono_literals;

// Runs a DigestFollower step by step: a test writes bytes through FollowerRig, publishes in
// `prefix` how many are complete from the start, and advances a manual clock so that the follower
// looks again. The rig mirrors each write in `data`, and the digests from finish() are compared
// with what OpenSSL gives for that mirror. The order matters throughout: bytes go to the file
// before the prefix covers them, and a rewrite waits until the follower is idle.
constexpr std::int64_t MiB = 1048576;

// A part file, what it holds, and a follower over it whose complete prefix the test sets.
struct FollowerRig {
  FollowerRig() { test::writeWholeFile(path, ""); }
  // The follower calls back into `prefix` through the lambda given in start(), so it has to go
  // before the other members do.
  ~FollowerRig() { follower.reset(); }

  void start(std::string_view expected = "") {
    follower = std::make_unique<DigestFollower>(
        clock, watch, [this] { return prefix.load(); }, expected, run.get_token());
  }
  // Writes `bytes` at `offset`, as a segment worker does.
  void writeAt(std::int64_t offset, const std::string& bytes) {
    // Opened by name for each write and without O_CREAT: the file must exist, and after a test has
    // replaced it the bytes land in the new one.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), offset), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
    // A write past the end leaves a hole that reads as zeros, and resize() fills with zeros too,
    // so the mirror matches the file even while a gap is open.
    if (data.size() < offset + bytes.size()) data.resize(offset + bytes.size());
    data.replace(static_cast<std::size_t>(offset), bytes.size(), bytes);
  }
  // Time passes until the follower has taken in at least `bytes`.
  bool digestedReaches(std::int64_t bytes) {
    // Each poll moves the clock another 200ms, so how much time passes in total depends on how
    // often it polls. The count may also end above `bytes`; a test that needs an exact value
    // compares it afterwards.
    return test::waitFor([&] {
      clock->advance(200ms);
      return watch.digested.load() >= bytes;
    });
  }
  bool idle() {
    // One waiter on the clock means the follower is between two looks. Until the clock advances,
    // the test can change the file and the prefix without racing a read.
    return test::waitFor([&] { return clock->waiting() == 1; });
  }
  std::optional<ChecksumResult> finish(std::string_view expected = "") {
    return follower->finish(path, static_cast<std::int64_t>(data.size()), expected);
  }

  test::TempDir dir;
  std::string path = dir.file("file.bin.korvan.part");
  std::shared_ptr<test::ManualClock> clock = std::make_shared<test::ManualClock>();
  PrefixWatch watch;
  std::atomic<std::int64_t> prefix{0};
  std::stop_source run;
  std::string data;  // what the file holds
  std::unique_ptr<DigestFollower> follower;
};

TEST(DigestFollower, ReadsThePrefixAsItCompletesAndTheRestAtTheEnd) {
  FollowerRig b;
  b.start();
  b.follower->follow(b.path);
  // The 5000 bytes past 1 MiB do not fill a buffer, so the count has to stop at 1048576 although
  // the prefix says 1053576.
  const std::string first = test::patternBytes(MiB + 5000, 1);
  b.writeAt(0, first);
  b.prefix = static_cast<std::int64_t>(first.size());
  // Whole pool buffers only while the download runs.
  ASSERT_TRUE(b.digestedReaches(MiB));
  ASSERT_TRUE(b.idle());
  EXPECT_EQ(b.watch.digested.load(), MiB);

  // A later range lands first: the prefix waits for the gap before it.
  b.writeAt(3 * MiB, test::patternBytes(MiB, 2));
  b.writeAt(static_cast<std::int64_t>(first.size()),
            test::patternBytes(static_cast<std::size_t>(3 * MiB - first.size()), 3));
  b.prefix = 4 * MiB;
  ASSERT_TRUE(b.digestedReaches(4 * MiB));

  auto sums = b.finish();
  ASSERT_TRUE(sums);
  EXPECT_TRUE(test::digestsOf(*sums, b.data));
  EXPECT_FALSE(sums->verified.has_value());
}

// Every way bytes the follower has read get written again: each is told before the first such
// write, and all of it happens while the follower waits, between two of its looks.
TEST(DigestFollower, BytesWrittenAgainBelowItsPositionAreReadAgain) {
  struct Case {
    std::string name;
    std::function<void(FollowerRig&)> rewrite;
  };
  const std::vector<Case> cases = {
      {"a stream without ranges starting over from its first byte",
       [](FollowerRig& b) {
         // The prefix drops before the rewrite is announced and rises only once the new bytes are
         // written, so at no point does it cover bytes still to be replaced.
         b.prefix = 0;
         b.watch.rewriting(0);
         b.writeAt(0, test::patternBytes(static_cast<std::size_t>(3 * MiB), 20));
         b.prefix = 3 * MiB;
       }},
      {"a phase that keeps only the intact start of a cut file",
       [](FollowerRig& b) {
         // The cut falls inside a block: 300000 is two blocks of 131072 plus 37856 bytes, so the
         // intact start does not end where a block does.
         ASSERT_EQ(::truncate(b.path.c_str(), 300000), 0);
         b.data.resize(300000);
         b.prefix = 300000;
         b.follower->follow(b.path);
         b.writeAt(300000, test::patternBytes(static_cast<std::size_t>(2 * MiB), 21));
         b.prefix = static_cast<std::int64_t>(b.data.size());
       }},
      {"a phase that starts over on a new file under the same name",
       [](FollowerRig& b) {
         // Unlinking first makes the next write create a different file, not empty the old one.
         // follow() is called again once the new file exists.
         ASSERT_EQ(::unlink(b.path.c_str()), 0);
         test::writeWholeFile(b.path, "");
         b.data.clear();
         b.prefix = 0;
         b.follower->follow(b.path);
         b.writeAt(0, test::patternBytes(static_cast<std::size_t>(2 * MiB + 7), 22));
         b.prefix = static_cast<std::int64_t>(b.data.size());
       }},
      {"a rewrite of the last part the follower read",
       [](FollowerRig& b) {
         // 1.5 MiB lies below the 2 MiB already read, so the new 1 MiB replaces the last half MiB
         // read and adds another half beyond it.
         b.prefix = 1536 * 1024;
         b.watch.rewriting(1536 * 1024);
         b.writeAt(1536 * 1024, test::patternBytes(MiB, 23));
         b.prefix = static_cast<std::int64_t>(b.data.size());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FollowerRig b;
    b.start();
    b.follower->follow(b.path);
    b.writeAt(0, test::patternBytes(static_cast<std::size_t>(2 * MiB), 10));
    b.prefix = 2 * MiB;
    ASSERT_TRUE(b.digestedReaches(2 * MiB));
    ASSERT_TRUE(b.idle());

    c.rewrite(b);
    // Rounds the prefix down to whole blocks, since the tail is left for finish(). In the cut file
    // the prefix is 300000 + 2097152 = 2397152, which is 18 whole blocks, or 2359296 bytes.
    ASSERT_TRUE(b.digestedReaches(b.prefix.load() / 131072 * 131072));
    auto sums = b.finish();
    ASSERT_TRUE(sums);
    EXPECT_TRUE(test::digestsOf(*sums, b.data));
  }
}

TEST(DigestFollower, GivesNothingWhenItsDigestsCannotStandForTheFile) {
  struct Case {
    std::string name;
    bool follow = true;
    std::string followed;  // the expected hash when it started
    std::function<std::optional<ChecksumResult>(FollowerRig&)> end;
    bool gives;
  };
  // Same length and seed as the bytes each case writes below, so these hashes match the file.
  const std::string md5 = test::opensslHex(EVP_md5(), test::patternBytes(MiB, 30));
  const std::string sha1 = test::opensslHex(EVP_sha1(), test::patternBytes(MiB, 30));
  const std::vector<Case> cases = {
      {"moved to the target, where it ends", true, "",
       [](FollowerRig& b) {
         const std::string target = b.dir.file("file.bin");
         // A rename keeps the same file under another name, so the digests still stand for it.
         EXPECT_EQ(std::rename(b.path.c_str(), target.c_str()), 0);
         return b.follower->finish(target, MiB, "");
       },
       true},
      {"another file at the target", true, "",
       [](FollowerRig& b) {
         const std::string other = b.dir.file("other");
         // The copy holds the very same bytes, so only its being another file can make finish()
         // refuse.
         test::writeWholeFile(other, test::readWholeFile(b.path));
         EXPECT_EQ(std::rename(other.c_str(), b.path.c_str()), 0);
         return b.finish();
       },
       false},
      {"the file longer than the download", true, "",
       [](FollowerRig& b) { return b.follower->finish(b.path, MiB - 1, ""); }, false},
      {"SHA-1 asked at the end only", true, "", [&](FollowerRig& b) { return b.finish(sha1); },
       false},
      {"SHA-1 asked from the start", true, sha1, [&](FollowerRig& b) { return b.finish(sha1); },
       true},
      {"an MD5 expected", true, md5, [&](FollowerRig& b) { return b.finish(md5); }, true},
      {"no file followed", false, "", [](FollowerRig& b) { return b.finish(); }, false},
      {"the part file could not be opened", true, "",
       [](FollowerRig& b) {
         b.follower->follow(b.dir.file("missing"));
         return b.finish();
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FollowerRig b;
    b.start(c.followed);
    if (c.follow) b.follower->follow(b.path);
    // Nothing advances the clock in this test, so finish() has to take in whatever the follower
    // has not read by then.
    b.writeAt(0, test::patternBytes(MiB, 30));
    b.prefix = MiB;
    auto sums = c.end(b);
    ASSERT_EQ(sums.has_value(), c.gives);
    if (!sums) continue;
    EXPECT_TRUE(test::digestsOf(*sums, b.data));
    EXPECT_EQ(sums->sha1.empty(), c.followed != sha1);
    EXPECT_EQ(sums->verified, c.followed.empty() ? std::nullopt : std::optional<bool>(true));
  }
}

TEST(DigestFollower, StopsWithTheRunAndFinishReadsWhatIsLeft) {
  FollowerRig b;
  b.start();
  b.follower->follow(b.path);
  b.writeAt(0, test::patternBytes(MiB, 40));
  b.prefix = MiB;
  ASSERT_TRUE(b.digestedReaches(MiB));
  ASSERT_TRUE(b.idle());
  b.run.request_stop();
  // With no waiter left on the clock, the follower has left its wait, and the advance below cannot
  // wake it for another look.
  ASSERT_TRUE(test::waitFor([&] { return b.clock->waiting() == 0; }));

  b.writeAt(MiB, test::patternBytes(3 * MiB, 41));
  b.prefix = 4 * MiB;
  b.clock->advance(10s);
  // The prefix is at 4 MiB and ten seconds have passed, yet the count stays at 1 MiB; the other 3
  // MiB are read by finish().
  EXPECT_EQ(b.watch.digested.load(), MiB);
  auto sums = b.finish();
  ASSERT_TRUE(sums);
  EXPECT_TRUE(test::digestsOf(*sums, b.data));
}

}  // namespace
}  // namespace zephyn
