// A task's digests while its part file is cut, replaced, restarted, resumed or moved: they are
// always those of the bytes the finished file holds, and they come from the digests that
// followed the download rather than from reading the file again.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include "base/files.h"
#include "digest_oracle.h"
#include "fake_server_download.h"

namespace zephyn {
namespace {

using test::FakeReply;
using test::FakeServerDownload;
using test::ServedResource;

constexpr std::int64_t MiB = 1048576;
// The follower reads whole pool buffers while the download runs.
constexpr std::int64_t kBlocks6 = 6 * 131072;
constexpr std::int64_t kOverlapSlack = 65536;

std::int64_t rangeStart(const HttpRequest& request) {
  auto range = request.headers.get("Range");
  if (!range) return 0;
  return std::stoll(range->substr(std::string_view("bytes=").size()));
}

bool logged(const TaskSnapshot& s, std::string_view prefix) {
  return std::any_of(s.logs.begin(), s.logs.end(),
                     [&](const LogEntry& e) { return e.message.starts_with(prefix); });
}

bool followerReached(FakeServerDownload& b, std::int64_t bytes) {
  return test::waitFor([&] { return b.task->digestedBytes() >= bytes; });
}

// The segment that starts at `start` has put its first `bytes` into the part file.
bool segmentWrote(FakeServerDownload& b, std::int64_t start, std::int64_t bytes) {
  return test::waitFor([&] {
    const TaskSnapshot s = b.task->Snapshot();
    return std::any_of(s.segments.begin(), s.segments.end(), [&](const SegmentSnapshot& seg) {
      return seg.start == start && seg.current - seg.start >= bytes;
    });
  });
}

// Overwrites `length` bytes of the part file at `offset` behind the run's back, its length kept.
void spoil(const std::string& path, std::int64_t offset, std::int64_t length) {
  std::string held = test::readWholeFile(path);
  ASSERT_GE(static_cast<std::int64_t>(held.size()), offset + length);
  held.replace(static_cast<std::size_t>(offset), static_cast<std::size_t>(length),
               std::string(static_cast<std::size_t>(length), 'X'));
  test::writeWholeFile(path, held);
}

struct Case {
  std::string name;
  std::string data;
  test::TaskShape shape;
  // Sets up the bench before the start: hooks into replies, an expected hash.
  std::function<void(FakeServerDownload&)> arrange;
  // Between a pause in the middle and the resume (only when set).
  std::function<void(FakeServerDownload&)> whilePaused;
  // Log lines of which the case must have caused at least one.
  std::vector<std::string> alsoLogged;
  TaskStatus ends = TaskStatus::Completed;
};

// Runs `act` once, in the worker of the first reply for the segment that starts at `from`, when
// it has delivered `after` bytes and the follower has read `digested`; `reply` may shape that
// reply before it is sent.
void onceDuring(FakeServerDownload& b, std::int64_t from, std::size_t after, std::int64_t digested,
                std::function<void(FakeServerDownload&)> act,
                std::function<void(FakeReply&)> reply = nullptr) {
  auto once = std::make_shared<std::atomic<bool>>(false);
  b.tweak = [&b, from, after, digested, once, act, reply](FakeReply r, const HttpRequest& request,
                                                          int) -> Result<FakeReply> {
    // A ranged request may start a little below its segment, to compare what it holds there.
    const std::int64_t start = rangeStart(request);
    if (start > from || start < from - kOverlapSlack || once->exchange(true)) return r;
    if (reply) reply(r);
    r.beforeRead = [&b, after, digested, act,
                    done = std::make_shared<bool>(false)](std::size_t delivered) {
      if (delivered < after || *done) return;
      *done = true;
      EXPECT_TRUE(followerReached(b, digested)) << b.task->digestedBytes();
      act(b);
    };
    return r;
  };
}

std::vector<Case> cases() {
  const std::string sha1 = test::opensslHex(EVP_sha1(), test::patternBytes(3 * MiB, 7));
  const std::string notTheSha1(40, 'b');
  return {
      {"all at once", test::patternBytes(3 * MiB, 1), {}, nullptr, nullptr, {}},
      {"the start completes early: it is read before the last segment delivers",
       test::patternBytes(4 * MiB, 2),
       {},
       [](FakeServerDownload& b) {
         onceDuring(b, 3 * MiB, 0, 3 * MiB, [](FakeServerDownload&) {});
       },
       nullptr,
       {}},
      {"the part file cut below what the follower read, the bytes fetched again differing",
       test::patternBytes(4 * MiB, 3),
       {},
       [](FakeServerDownload& b) {
         onceDuring(b, 0, 900000, kBlocks6, [](FakeServerDownload& b) {
           ASSERT_EQ(::truncate(b.task->partPath().c_str(), 500000), 0);
           b.setResource(ServedResource{test::patternBytes(4 * MiB, 33)});
         });
       },
       // An overlap check may see the new bytes before a write sees the cut: then the run
       // starts over from the first byte instead of repairing.
       nullptr,
       {"[임시파일]", "[재시작]"}},
      {"bytes the follower read spoilt on disk, then the file cut below them and repaired",
       test::patternBytes(4 * MiB, 11),
       {},
       [](FakeServerDownload& b) {
         // The first segment holds the follower back while bytes beyond it are spoilt...
         onceDuring(b, 0, 300000, 0, [](FakeServerDownload& b) {
           ASSERT_TRUE(segmentWrote(b, MiB, 131072));
           spoil(b.task->partPath(), MiB, 131072);
         });
         // ...and once it has read them, the file is cut below them; the repair fetches them
         // again as the server has them.
         b.rebuild({}, [&b, cut = std::make_shared<bool>(false)](TaskContext& c) {
           c.finishHook = [&b, cut](FinishPoint point) {
             if (point != FinishPoint::BytesRecorded || std::exchange(*cut, true)) return;
             ASSERT_TRUE(followerReached(b, MiB + 131072));
             ASSERT_EQ(::truncate(b.task->partPath().c_str(), 500000), 0);
           };
         });
       },
       nullptr,
       {"[임시파일]"}},
      {"the part file deleted after the follower read part of it",
       test::patternBytes(4 * MiB, 4),
       {},
       [](FakeServerDownload& b) {
         onceDuring(b, 0, 900000, kBlocks6, [](FakeServerDownload& b) {
           removeFileQuietly(b.task->partPath());
           b.setResource(ServedResource{test::patternBytes(4 * MiB, 44)});
         });
       },
       nullptr,
       {"[임시파일]"}},
      {"the resource changed: the run starts over from the first byte",
       test::patternBytes(4 * MiB, 5),
       {},
       [](FakeServerDownload& b) {
         b.setResource(ServedResource{b.res.data, true, "\"v1\""});
         onceDuring(
             b, 0, 900000, kBlocks6,
             [](FakeServerDownload& b) {
               b.setResource(ServedResource{test::patternBytes(4 * MiB, 55), true, "\"v2\""});
             },
             [](FakeReply& r) { r.failAfter = 950000; });
       },
       nullptr,
       {"[재시작]"}},
      {"a stream without ranges broken and fetched again from its first byte, differing",
       test::patternBytes(2 * MiB, 6),
       {.acceptRanges = false},
       [](FakeServerDownload& b) {
         b.setResource(ServedResource{b.res.data, false});
         onceDuring(
             b, 0, MiB, kBlocks6,
             [](FakeServerDownload& b) {
               b.setResource(ServedResource{test::patternBytes(2 * MiB, 66), false});
             },
             [](FakeReply& r) { r.failAfter = MiB + 100000; });
       },
       nullptr,
       {"[재시도]"}},
      {"resumed after a pause, with bytes it holds changed on disk meanwhile",
       test::patternBytes(4 * MiB, 8),
       {},
       nullptr,
       [](FakeServerDownload& b) {
         const std::string part = b.task->partPath();
         std::string held = test::readWholeFile(part);
         held.replace(100000, 100, std::string(100, 'X'));
         test::writeWholeFile(part, held);
       },
       {"[일시정지]"}},
      {"a file at the target meanwhile: moved to the next name",
       test::patternBytes(3 * MiB, 9),
       {},
       [](FakeServerDownload& b) {
         onceDuring(b, 0, 100000, 0, [](FakeServerDownload& b) {
           test::writeWholeFile(b.task->Snapshot().targetPath, "the user's");
         });
       },
       nullptr,
       {"[이름변경]"}},
      {"size unknown: one stream, the part file one byte longer until the move",
       test::patternBytes(700000, 10),
       {.totalSize = -1},
       nullptr,
       nullptr,
       {}},
      {"an expected SHA-1",
       test::patternBytes(3 * MiB, 7),
       {},
       [sha1](FakeServerDownload& b) {
         b.rebuild([&](PersistedTaskMeta& m) { m.expectedHash = sha1; });
       },
       nullptr,
       {"[검증완료]"}},
      {"an expected SHA-1 that the file does not have: the task fails with the digest it has",
       test::patternBytes(3 * MiB, 14),
       {},
       [notTheSha1](FakeServerDownload& b) {
         b.rebuild([&](PersistedTaskMeta& m) { m.expectedHash = notTheSha1; });
       },
       nullptr,
       {"[오류] 해시 불일치: 기대한 해시 " + notTheSha1 + ", 계산된 SHA-1 " +
        test::opensslHex(EVP_sha1(), test::patternBytes(3 * MiB, 14))},
       TaskStatus::Error},
  };
}

TEST(TaskDigests, AreThoseOfTheFinishedFileWhateverHappenedToThePartFile) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    FakeServerDownload b(ServedResource{c.data}, c.shape);
    if (c.arrange) c.arrange(b);
    if (c.whilePaused) {
      b.setStall(600000);
      b.task->Start();
      ASSERT_TRUE(test::waitFor([&] { return b.allSegmentsStalled(600000); }));
      ASSERT_TRUE(followerReached(b, 4 * 131072));
      b.task->Pause();
      b.setStall(std::nullopt);
      c.whilePaused(b);
      test::requeue(*b.task);
    }
    b.task->Start();
    ASSERT_TRUE(b.waitNotified(c.ends)) << b.task->Snapshot().errorMessage;

    const TaskSnapshot s = b.task->Snapshot();
    ASSERT_TRUE(s.checksum.has_value());
    const std::string finished = test::readWholeFile(s.targetPath);
    EXPECT_EQ(static_cast<std::int64_t>(finished.size()), s.totalSize);
    EXPECT_TRUE(test::digestsOf(*s.checksum, finished));
    // The follower's, not a second reading of the file.
    EXPECT_EQ(b.task->digestedBytes(), s.totalSize);
    if (!c.alsoLogged.empty()) {
      EXPECT_TRUE(std::any_of(c.alsoLogged.begin(), c.alsoLogged.end(),
                              [&](const std::string& line) { return logged(s, line); }))
          << c.alsoLogged.front();
    }
  }
}

// The follower gives up when the finished file is not the one it read: the whole file is read
// instead, and its digests are still the file's.
TEST(TaskDigests, AFileSwappedAfterTheMoveIsReadWhole) {
  FakeServerDownload b(ServedResource{test::patternBytes(3 * MiB, 12)});
  const std::string replacement = test::patternBytes(3 * MiB, 13);
  b.rebuild({}, [&](TaskContext& c) {
    c.finishHook = [&](FinishPoint point) {
      if (point != FinishPoint::MetaRemoved) return;
      const std::string target = b.task->Snapshot().targetPath;
      test::writeWholeFile(target + ".other", replacement);
      ASSERT_EQ(std::rename((target + ".other").c_str(), target.c_str()), 0);
    };
  });
  b.task->Start();
  ASSERT_TRUE(b.waitNotified(TaskStatus::Completed)) << b.task->Snapshot().errorMessage;
  const TaskSnapshot s = b.task->Snapshot();
  ASSERT_TRUE(s.checksum.has_value());
  EXPECT_TRUE(test::digestsOf(*s.checksum, replacement));
}

}  // namespace
}  // namespace zephyn
