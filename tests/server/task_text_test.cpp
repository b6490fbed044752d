// The task's JSON written straight into text is byte for byte the encoder's, whatever the
// strings hold.
#include <gtest/gtest.h>

#include "server/wire/task_snapshot.h"
#include "server/wire/task_text.h"

namespace zephyn::test {
namespace {

// Every entry goes through both writers, and the second half of the list matters most: it holds
// stray, cut, overlong, surrogate and out-of-range UTF-8, where two writers could easily disagree
// on the replacement. The entry with a NUL passes its length, 8, because building from the bare
// literal would stop after three characters.
const std::vector<std::string> kStrings = {
    "",
    "plain ascii.bin",
    "다운로드 완료! 저장 위치: /Users/a/파일.zip",
    "quote \" backslash \\ slash /",
    "<b>&amp;</b>",
    "line\nfeed\ttab\rreturn\b\f",
    std::string("nul\0byte", 8),
    "\x01\x1f\x7f",
    "sep\u2028para\u2029",
    "\xe2\x82\xac euro, \xe2\x80\x94 dash",
    "emoji \xf0\x9f\x98\x80",
    "bad \xff byte",
    "cut \xea\xb0",          // a sequence that ends early
    "overlong \xc0\xaf",
    "surrogate \xed\xa0\x80",
    "past the end \xf4\x90\x80\x80",
    "lone \x80 continuation",
};

TEST(TaskText, StringsAreWrittenAsTheEncoderWritesThem) {
  for (const std::string& s : kStrings) {
    std::string out;
    wire::appendStringText(out, s);
    // The failure message is dumped with the replace handler, since the default one throws on
    // malformed UTF-8 and would hide the mismatch.
    EXPECT_EQ(out, encodeCompact(Json(s))) << Json(s).dump(-1, ' ', true, Json::error_handler_t::replace);
  }
}

// Puts the same text in nearly every string field at once, so a field written without escaping
// shows up for at least one entry of the list.
TaskSnapshot taskWith(const std::string& text, TaskStatus status) {
  TaskSnapshot s;
  s.id = "00112233445566aa";
  s.url = "http://h.test/" + text;
  s.finalUrl = text;
  s.fileName = text + ".bin";
  s.saveDir = text;
  s.targetPath = "/tmp/" + text;
  s.category = "general";
  s.totalSize = 3 * 1024 * 1024 + 7;
  s.downloaded = 1234567;
  // About 39.2457 with a long tail of digits, so both writers must format doubles alike.
  s.progress = 100.0 * 1234567 / (3 * 1024 * 1024 + 7);
  s.speedBps = 99;
  // The -1 here and in etaSeconds covers the minus sign, and avgSpeedBps covers a plain zero.
  s.peakSpeedBps = -1;
  s.avgSpeedBps = 0;
  s.etaSeconds = -1;
  s.status = status;
  s.errorMessage = text;
  s.acceptRanges = true;
  s.maxConnections = 32;
  s.activeWorkers = 3;
  s.dynamicSplits = 2;
  s.contentType = text;
  s.server = text;
  s.etag = text;
  s.expectedHash = text;
  s.checksum = ChecksumResult{"a" + text, "b", text, false};
  s.createdAt = 1700000000;
  s.completedAt = 1700000100;
  s.speedHistory = {1, 2, 3};
  s.segments = {SegmentSnapshot{1, 0, 10, 99, 5, SegmentStatus::Retrying, 2, 1}};
  // With empty text the second entry has three empty strings, which must still be written as the
  // encoder does.
  s.logs = {LogEntry{"09:41:07.042", "info", text}, LogEntry{text, text, ""}};
  return s;
}

TEST(TaskText, TasksAreWrittenAsTheEncoderWritesThem) {
  for (const std::string& s : kStrings) {
    for (TaskStatus status : {TaskStatus::Running, TaskStatus::Completed}) {
      TaskSnapshot task = taskWith(s, status);
      std::string whole, light;
      wire::appendWholeText(whole, task);
      wire::appendLightText(light, task);
      EXPECT_EQ(whole, encodeCompact(wire::toJson(task)));
      EXPECT_EQ(light, encodeCompact(wire::toLightJson(task)));
    }
  }
  // Empty and absent members, and figures of every kind.
  TaskSnapshot bare;
  bare.progress = 33.333333333333336;
  std::string whole, light;
  wire::appendWholeText(whole, bare);
  wire::appendLightText(light, bare);
  EXPECT_EQ(whole, encodeCompact(wire::toJson(bare)));
  EXPECT_EQ(light, encodeCompact(wire::toLightJson(bare)));
  // Covers whole numbers, a short fraction, an exponent, and a value just below 100 that must not
  // be rounded up to it.
  for (double progress : {0.0, 100.0, 50.5, 1e-7, 99.99999999999999}) {
    bare.progress = progress;
    std::string out;
    wire::appendWholeText(out, bare);
    EXPECT_EQ(out, encodeCompact(wire::toJson(bare))) << progress;
  }
}

}  // namespace
}  // namespace zephyn::test
