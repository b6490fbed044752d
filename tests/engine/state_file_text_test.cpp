// The state file written one task at a time, straight into text, is byte for byte the file
// encoded whole through JSON values.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>

#include "engine/stored_form.h"

namespace zephyn {
namespace {

PersistedTaskMeta task(const std::string& id, bool full) {
  PersistedTaskMeta m;
  m.id = id;
  m.url = "http://h.test/<a>&\u2028" + id;
  m.fileName = id + " 파일.bin";
  m.status = TaskStatus::Completed;
  if (!full) return m;
  m.headers = std::make_shared<const StringMap>(StringMap{{"Cookie", "a=b\nc"}});
  m.checksum = ChecksumResult{"s", "m", "", true};
  m.segments = {SegmentSnapshot{1, 0, 10, 9, 0, SegmentStatus::Completed, 0, 0}};
  m.logs = {LogEntry{"09:41:07.042", "info", "line \"one\"\n"}, LogEntry{"", "", ""}};
  return m;
}

std::string written(const Settings& settings, const std::vector<PersistedTaskMeta>& tasks) {
  stored::StateFileText text(settings);
  for (const PersistedTaskMeta& t : tasks) text.add(t);
  return std::move(text).finish();
}

TEST(StateFileText, IsTheWholeEncodingByteForByte) {
  Settings settings;
  settings.defaultSaveDir = "/tmp/다운로드";
  for (std::size_t count : {0, 1, 3}) {
    std::vector<PersistedTaskMeta> tasks;
    for (std::size_t i = 0; i < count; ++i) tasks.push_back(task("t" + std::to_string(i), i != 1));
    EXPECT_EQ(written(settings, tasks), stored::encodeStateFile(settings, tasks)) << count;
  }
}

// Strings that the direct writer must leave to the general encoder, and the shapes of every
// member that is written only sometimes.
TEST(StateFileText, EveryFieldAndAwkwardTextComeOutAsTheEncoderWritesThem) {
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
      std::vector<PersistedTaskMeta> tasks = {task("a", true), task("b", false)};
      change(tasks[0], text);
      EXPECT_EQ(written(settings, tasks), stored::encodeStateFile(settings, tasks))
          << field << " = " << testing::PrintToString(text);
    }
  }
}

TEST(StateFileText, NumbersListsAndOptionalMembers) {
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  using Change = std::function<void(PersistedTaskMeta&)>;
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
           m.segments.push_back(SegmentSnapshot{1, 2, 3, 4, 5, s, 6, 7});
         }
         m.status = TaskStatus::Error;
       }},
      {"empty headers", [](auto& m) { m.headers = std::make_shared<const StringMap>(); }},
      {"several headers in order",
       [](auto& m) {
         m.headers = std::make_shared<const StringMap>(
             StringMap{{"b", "2"}, {"A", "1"}, {"c", ""}, {"User-Agent", "x/1"}});
       }},
      {"checksum without verdict",
       [](auto& m) {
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
    for (bool second : {false, true}) {
      std::vector<PersistedTaskMeta> tasks = {task("a", second)};
      change(tasks[0]);
      if (second) tasks.push_back(task("b", false));
      EXPECT_EQ(written(settings, tasks), stored::encodeStateFile(settings, tasks)) << name;
    }
  }
}

}  // namespace
}  // namespace zephyn
