// The state file written one task at a time, straight into text, is byte for byte the file
// encoded whole through JSON values.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <thread>

#include "engine/store/state_form.h"

namespace zephyn {
namespace {

// The sparse shape (full false) sets id, url, fileName and status and leaves the rest at defaults:
// a null headers pointer, no checksum, empty segments and logs. The full shape fills those members
// too, so a list mixing both covers members present and absent.
PersistedTaskMeta task(const std::string& id, bool full) {
  PersistedTaskMeta m;
  m.id = id;
  m.url = "http://h.test/<a>&\u2028" + id;
  m.fileName = id + " 파일.bin";
  m.status = TaskStatus::Completed;
  if (!full) return m;
  m.headers = std::make_shared<const StringMap>(StringMap{{"Cookie", "a=b\nc"}});
  m.checksum = ChecksumResult{"s", "m", "", true};
  // The members are id, start, current, end, speedBps, status, retries and generation. End is
  // inclusive, so a finished segment over bytes 0 to 9 has current at 10, one past it.
  m.segments = {SegmentSnapshot{1, 0, 10, 9, 0, SegmentStatus::Completed, 0, 0}};
  m.logs = {LogEntry{"09:41:07.042", "info", "line \"one\"\n"}, LogEntry{"", "", ""}};
  return m;
}

// Gives the text built by adding tasks one by one, in list order. The tests compare it with
// encodeStateFile on the same input, so a difference points at one of the two encoders and not at
// a pinned string.
std::string written(const Settings& settings, const std::vector<PersistedTaskMeta>& tasks) {
  stateForm::StateFileText text(settings);
  for (const PersistedTaskMeta& t : tasks) text.add(t);
  // Finishing consumes the builder, hence the move; text must not be used after this.
  return std::move(text).finish();
}

TEST(StateFileText, IsTheWholeEncodingByteForByte) {
  Settings settings;
  settings.defaultSaveDir = "/tmp/다운로드";
  // Zero tasks gives the empty list, one gives a list without separators, and three gives
  // separators between entries. With three, the middle task is the sparse one.
  for (std::size_t count : {0, 1, 3}) {
    std::vector<PersistedTaskMeta> tasks;
    for (std::size_t i = 0; i < count; ++i) tasks.push_back(task("t" + std::to_string(i), i != 1));
    EXPECT_EQ(written(settings, tasks), stateForm::encodeStateFile(settings, tasks)) << count;
  }
}

// Strings that the direct writer must leave to the general encoder, and the shapes of every
// member that is written only sometimes.
TEST(StateFileText, EveryFieldAndAwkwardTextComeOutAsTheEncoderWritesThem) {
  // The string with a NUL needs its explicit length of 12, since construction from a plain literal
  // would stop after "nul ". The cut text ends after two bytes of a three-byte UTF-8 sequence, so
  // a decoder that trusts the lead byte would read past the end. The invalid text mixes several
  // kinds of malformed bytes with ordinary ones, so both encoders must also agree on where
  // decoding resumes.
  const std::vector<std::string> texts = {
      "",
      "plain",
      "다운로드 완료! 저장 위치: /Users/a/파일.zip",
      "quote \" backslash \\ slash /",
      "controls \x01\x1f\t\r\n and DEL \x7f",
      std::string("nul \0 inside", 12),
      "html <b>&amp;</b>",
      "separators \u2028 \u2029 and an ellipsis \u2026 (0xE2 too)",
      "emoji \U0001F600 and U+10FFFF \U0010FFFF",
      "cut \xED\x9F",
      "invalid \xC0\xAF overlong, \xED\xA0\x80 surrogate, \xF4\x90\x80\x80 too high, \xFF",
  };
  using Change = std::function<void(PersistedTaskMeta&, const std::string&)>;
  // The names only label failures. A new string member of the stored form needs a row here, or its
  // escaping goes untested by this test.
  const std::vector<std::pair<const char*, Change>> fields = {
      {"id", [](auto& m, auto& s) { m.id = s; }},
      {"url", [](auto& m, auto& s) { m.url = s; }},
      {"finalUrl", [](auto& m, auto& s) { m.finalUrl = s; }},
      {"fileName", [](auto& m, auto& s) { m.fileName = s; }},
      {"saveDir", [](auto& m, auto& s) { m.saveDir = s; }},
      {"targetPath", [](auto& m, auto& s) { m.targetPath = s; }},
      {"partPath", [](auto& m, auto& s) { m.partPath = s; }},
      {"category", [](auto& m, auto& s) { m.category = s; }},
      {"header name",
       [](auto& m, auto& s) {
         // The text becomes the key itself, so the empty string here means an empty header name.
         m.headers = std::make_shared<const StringMap>(StringMap{{s, "v"}});
       }},
      {"header value",
       [](auto& m, auto& s) {
         m.headers = std::make_shared<const StringMap>(StringMap{{"k", s}});
       }},
      {"expectedHash", [](auto& m, auto& s) { m.expectedHash = s; }},
      {"checksum",
       [](auto& m, auto& s) {
         m.checksum = ChecksumResult{s, s, s, false};
       }},
      {"contentType", [](auto& m, auto& s) { m.contentType = s; }},
      {"server", [](auto& m, auto& s) { m.server = s; }},
      {"etag", [](auto& m, auto& s) { m.etag = s; }},
      {"lastModified", [](auto& m, auto& s) { m.lastModified = s; }},
      {"errorMessage", [](auto& m, auto& s) { m.errorMessage = s; }},
      {"log",
       [](auto& m, auto& s) {
         m.logs = {LogEntry{s, s, s}};
       }},
  };
  Settings settings;
  for (const auto& [field, change] : fields) {
    for (const std::string& text : texts) {
      // The tasks are rebuilt for each pair, so one change can't leak into the next. The sparse
      // task behind the changed one shows whether the writer still closes and separates entries
      // properly after awkward text.
      std::vector<PersistedTaskMeta> tasks = {task("a", true), task("b", false)};
      change(tasks[0], text);
      EXPECT_EQ(written(settings, tasks), stateForm::encodeStateFile(settings, tasks))
          << field << " = " << testing::PrintToString(text);
    }
  }
}

TEST(StateFileText, NumbersListsAndOptionalMembers) {
  // The minimum takes 20 characters with its sign, the longest decimal form of a signed 64-bit
  // number, which tests the room the writer gives a number.
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  using Change = std::function<void(PersistedTaskMeta&)>;
  // Each change runs on a sparse and on a full task. An empty header map is a case apart from the
  // null pointer of a sparse task, as the pointer is set but there is nothing to list.
  const std::vector<std::pair<const char*, Change>> cases = {
      {"nothing set", [](auto&) {}},
      {"extreme numbers",
       [](auto& m) {
         m.totalSize = kMax, m.downloaded = kMin, m.maxConnections = -1, m.createdAt = 0;
         m.completedAt = kMin, m.dynamicSplits = kMax, m.peakSpeedBps = -7;
         m.segments = {SegmentSnapshot{kMin, kMax, -1, -1, kMax, SegmentStatus::Error, kMin, 9}};
       }},
      {"every status",
       [](auto& m) {
         for (auto s : {SegmentStatus::Streaming, SegmentStatus::Retrying, SegmentStatus::Completed,
                        SegmentStatus::Error, SegmentStatus::Paused}) {
           // The numbers are all different, so two members swapped by one encoder would show in
           // the comparison.
           m.segments.push_back(SegmentSnapshot{1, 2, 3, 4, 5, s, 6, 7});
         }
         m.status = TaskStatus::Error;
       }},
      {"empty headers", [](auto& m) { m.headers = std::make_shared<const StringMap>(); }},
      {"several headers in order",
       [](auto& m) {
         // The names are given unsorted and in mixed case, so the two encoders must agree on the
         // order they come out in.
         m.headers = std::make_shared<const StringMap>(
             StringMap{{"b", "2"}, {"A", "1"}, {"c", ""}, {"User-Agent", "x/1"}});
       }},
      {"checksum without verdict",
       [](auto& m) {
         // Empty braces leave the verdict without a value, apart from the explicit false of the
         // next case.
         m.checksum = ChecksumResult{"s", "m", "", {}};
       }},
      {"checksum verified false",
       [](auto& m) {
         m.checksum = ChecksumResult{"", "", "1", false};
       }},
      {"acceptRanges", [](auto& m) { m.acceptRanges = true; }},
      {"many logs",
       [](auto& m) {
         for (int i = 0; i < 80; ++i)
           m.logs.push_back(LogEntry{"12:00:00.000", "info", "[완료] x"});
       }},
  };
  Settings settings;
  settings.theme = "white";
  for (const auto& [name, change] : cases) {
    // The flag does two jobs: false tests a sparse task alone, true tests a full task followed by
    // a sparse one.
    for (bool second : {false, true}) {
      std::vector<PersistedTaskMeta> tasks = {task("a", second)};
      change(tasks[0]);
      if (second) tasks.push_back(task("b", false));
      EXPECT_EQ(written(settings, tasks), stateForm::encodeStateFile(settings, tasks)) << name;
    }
  }
}

// Entry sizes vary with the index: task 6 is full and has 2 + 6 = 8 log entries, while task 7 is
// sparse and has none. Pieces cut from such a list differ in length, so misplaced ones change the
// text.
std::vector<PersistedTaskMeta> manyTasks(std::size_t count) {
  std::vector<PersistedTaskMeta> tasks;
  for (std::size_t i = 0; i < count; ++i) {
    tasks.push_back(task("t" + std::to_string(i), i % 3 != 1));
    for (std::size_t l = 0; l < i % 7; ++l) tasks.back().logs.push_back(LogEntry{"", "info", "x"});
  }
  return tasks;
}

struct Streamed {
  Status status;
  std::string text;
  // Counts calls to the sink, including the one it refuses, whose text is not appended.
  std::size_t pieces = 0;
};

// failAtPiece counts from zero; the default is too large to be reached, so the sink then accepts
// everything.
Streamed streamed(const Settings& settings, const std::vector<PersistedTaskMeta>& tasks,
                  stateForm::StateStreamOptions options, std::size_t failAtPiece = SIZE_MAX) {
  Streamed out;
  const auto writer = std::this_thread::get_id();
  // The task callback returns a copy and only reads the list, so encoder threads can call it at
  // the same time. Its at() throws on an index outside the list instead of reading stray memory.
  const Status status = stateForm::streamStateFile(
      settings, tasks.size(), [&](std::size_t i) { return tasks.at(i); },
      [&](std::string_view piece) -> Status {
        EXPECT_EQ(std::this_thread::get_id(), writer);  // pieces reach the sink on one thread
        // The comparison uses the count before the increment: with failAtPiece 5, pieces 0 to 4
        // are kept, the sixth call fails and the count ends at 6.
        if (out.pieces++ == failAtPiece)
          return failure("write state.json: No space left on device");
        out.text += piece;
        return {};
      },
      options);
  out.status = status;
  return out;
}

// More tasks than encoders and more pieces than the writer may hold: the pieces still arrive
// in order and whole.
TEST(StateFileStream, IsTheWholeEncodingByteForByteInEveryCut) {
  Settings settings;
  settings.defaultSaveDir = "/tmp/다운로드";
  struct Case {
    std::size_t tasks;
    std::size_t pieceBytes;
    unsigned encoders;
  };
  // The rows cover an empty list, more encoders than tasks, a one-byte aim that any entry exceeds,
  // an aim of 1 GiB that the whole text stays below, and an encoder count of 0.
  for (const Case& c : std::vector<Case>{{0, 1, 1},
                                         {0, 1, 4},
                                         {1, 1, 3},
                                         {50, 1, 1},
                                         {50, 1, 4},
                                         {50, std::size_t{1} << 30, 4},
                                         {300, 4000, 3},
                                         {300, stateForm::kStatePieceBytes, 0}}) {
    const std::vector<PersistedTaskMeta> tasks = manyTasks(c.tasks);
    const Streamed s = streamed(settings, tasks, {c.pieceBytes, c.encoders});
    const std::string where = std::to_string(c.tasks) + " tasks, pieces of " +
                              std::to_string(c.pieceBytes) + ", " + std::to_string(c.encoders);
    ASSERT_TRUE(s.status) << where;
    EXPECT_EQ(s.text, stateForm::encodeStateFile(settings, tasks)) << where;
    if (c.tasks >= 50 && c.pieceBytes == 1) {
      EXPECT_GT(s.pieces, c.encoders + 2) << where;  // more than a head, a tail and one each
    }
  }
}

// A few small new tasks at the head of a long history must not size the pieces of the long
// entries after them: the memory a save holds is a few pieces.
TEST(StateFileStream, PiecesStaySmallWhenTheTasksGrowAlongTheList) {
  std::vector<PersistedTaskMeta> tasks;
  for (int i = 0; i < 8; ++i) tasks.push_back(task("new" + std::to_string(i), false));
  for (int i = 0; i < 400; ++i) {
    tasks.push_back(task("old" + std::to_string(i), true));
    // Forty messages of 80 characters make at least 3200 bytes per old task, against a few hundred
    // for a new one, so a size guessed from the first eight is far too low.
    tasks.back().logs.assign(40, LogEntry{"12:00:00.000", "info", std::string(80, 'x')});
  }
  constexpr std::size_t kPiece = 32 * 1024;
  std::size_t largest = 0;
  std::string text;
  ASSERT_TRUE(stateForm::streamStateFile(
      Settings{}, tasks.size(), [&](std::size_t i) { return tasks[i]; },
      [&](std::string_view piece) {
        largest = std::max(largest, piece.size());
        text += piece;
        return Status{};
      },
      {kPiece, 1}));
  EXPECT_EQ(text, stateForm::encodeStateFile(Settings{}, tasks));
  // The first piece of long entries is sized by the short ones before it, so it may be a few
  // times the aim; one sized by their average would be over ten times.
  EXPECT_LE(largest, 5 * kPiece);
}

// The sink's failure ends the save: it is what the stream gives, nothing reaches the sink
// afterwards, and the encoders stop rather than wait for room forever.
TEST(StateFileStream, TheSinksFailureEndsTheStream) {
  // The list must yield more than 20 pieces at a one-byte aim, or the last failure point would not
  // be reached and the stream would succeed.
  const std::vector<PersistedTaskMeta> tasks = manyTasks(200);
  for (std::size_t failAt : {std::size_t{0}, std::size_t{1}, std::size_t{5}, std::size_t{20}}) {
    for (unsigned encoders : {1u, 4u}) {
      const Streamed s = streamed(Settings{}, tasks, {1, encoders}, failAt);
      ASSERT_FALSE(s.status) << failAt;
      EXPECT_NE(s.status.error().message().find("No space"), std::string::npos);
      // Exactly one call beyond the accepted pieces: a higher count would mean the sink was called
      // again after it failed.
      EXPECT_EQ(s.pieces, failAt + 1) << failAt << " " << encoders;
    }
  }
}

}  // namespace
}  // namespace zephyn
