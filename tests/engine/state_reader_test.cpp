// The plain reader of stored tasks gives what the general decoder gives, and refuses whatever it
// does not read exactly (the general decoder then reads the entry).
#include <gtest/gtest.h>

#include "engine/store/state_form.h"
#include "engine/store/state_reader.h"

namespace zephyn {
namespace {

// Builds one fully filled task, encodes it, and reads the text back through two readers whose
// results must agree. stateForm::toJson with one of two encoders gives the text, readPlainTask and
// the general() wrapper each fill a PersistedTaskMeta from it, and shown() turns both into text
// for comparison. full() is the shared base: the first test clears parts of it, and the variant
// test replaces pieces of its compact encoding by exact match. A value changed here can therefore
// leave a variant with nothing to replace.
PersistedTaskMeta full() {
  PersistedTaskMeta m;
  m.id = "00000000000000a1";
  m.url = "http://files.test/파일.zip";
  m.fileName = "파일.zip";
  m.saveDir = "/home/u/Downloads";
  m.targetPath = "/home/u/Downloads/파일.zip";
  m.partPath = m.targetPath + ".korvan.part";
  m.category = "compressed";
  // Encodes as 1073741824, the digits that the number variants below search for.
  m.totalSize = 1 << 30;
  m.downloaded = -1;
  m.acceptRanges = true;
  m.maxConnections = 16;
  m.headers = std::make_shared<const StringMap>(StringMap{{"Cookie", "a=b"}, {"Referer", "x"}});
  m.checksum = ChecksumResult{"aa", "bb", "cc", true};
  m.contentType = "application/zip";
  m.status = TaskStatus::Completed;
  m.createdAt = 1700000000;
  m.completedAt = 1700000100;
  m.lastModified = "Wed, 21 Oct 2015 07:28:00 GMT";
  // Only the second segment is Paused, and the task itself is Completed, so "status":"paused" in
  // the encoded text can match nothing but that segment.
  m.segments = {SegmentSnapshot{0, 0, 10, 9, 0, SegmentStatus::Completed, 2, 1},
                SegmentSnapshot{1, 10, 10, -1, 5, SegmentStatus::Paused, 0, 0}};
  m.logs = {LogEntry{"12:00:00.000", "info", "[대기열등록] 다운로드 큐에 등록됨 (파일.zip)"},
            LogEntry{"12:00:01.000", "success", "[완료] 다운로드 완료!"}};
  return m;
}

// What a reader gave, in the stored form, so that two readings compare as text.
std::string shown(const PersistedTaskMeta& m) {
  // The suffix keeps a null headers pointer apart from an empty map even if the two encode alike,
  // so a reader that swaps one for the other fails the comparison.
  return encodeIndented(stateForm::toJson(m)) + (m.headers ? "" : " (no headers)");
}

struct General {
  bool ok = false;
  PersistedTaskMeta meta;
};

// Turns both ways of failing into ok == false: a Json exception from the parsing or decoding, and
// fromJson returning false. After a failure meta may be partly filled, so callers check ok before
// they compare it.
General general(const std::string& text) {
  General g;
  try {
    g.ok = stateForm::fromJson(Json::parse(text), g.meta);
  } catch (const Json::exception&) {
    g.ok = false;
  }
  return g;
}

TEST(StoredReader, ReadsWhatTheEngineWritesAsTheGeneralDecoderDoes) {
  std::vector<PersistedTaskMeta> cases = {PersistedTaskMeta{}, full()};
  PersistedTaskMeta bare = full();
  bare.headers = nullptr;
  bare.checksum.reset();
  bare.lastModified.clear();
  bare.segments.clear();
  bare.logs.clear();
  cases.push_back(bare);
  PersistedTaskMeta noVerdict = full();
  noVerdict.checksum = ChecksumResult{"aa", "bb", "", {}};
  noVerdict.headers = std::make_shared<const StringMap>();
  cases.push_back(noVerdict);
  for (const PersistedTaskMeta& m : cases) {
    for (const std::string& text :
         {encodeIndented(stateForm::toJson(m)), encodeCompact(stateForm::toJson(m))}) {
      PersistedTaskMeta fast;
      ASSERT_TRUE(stateForm::readPlainTask(text, fast)) << text;
      const General g = general(text);
      ASSERT_TRUE(g.ok);
      // Agreement between the readers alone would not show a member that both of them lose; the
      // comparison with m does.
      EXPECT_EQ(shown(fast), shown(g.meta));
      EXPECT_EQ(shown(fast), shown(m));
    }
  }
}

// Each case changes the compact text of full() by one replacement.
struct Variant {
  const char* name;
  // from is searched for literally and only its first occurrence is replaced. An empty to deletes
  // it, and an empty from means that text is appended instead.
  std::string from, to;
  bool plain;  // whether the plain reader reads it (else it refuses)
};

TEST(StoredReader, RefusesWhatItDoesNotReadExactly) {
  // The limits show in pairs. Eighteen digits are read, as in -999999999999999999, while
  // 9223372036854775807 is refused for its nineteen although a signed 64-bit integer can hold it.
  // White space between tokens, a missing member and an unknown status name are read; an escape,
  // an unknown or repeated member, or a different letter case is refused even where the text is
  // valid JSON.
  const std::vector<Variant> variants = {
      {"an escape", "\"server\":\"\"", "\"server\":\"a\\\"b\"", false},
      {"an escaped slash", "\"etag\":\"\"", "\"etag\":\"\\/\"", false},
      {"a unicode escape", "\"etag\":\"\"", "\"etag\":\"\\u0041\"", false},
      {"an unknown member", "\"server\":\"\"", "\"server\":\"\",\"extra\":[1,{}]", false},
      {"another letter case", "\"server\":", "\"Server\":", false},
      {"a repeated member", "\"server\":\"\"", "\"server\":\"\",\"server\":\"x\"", false},
      {"a repeated segment member", "\"retries\":2", "\"retries\":2,\"retries\":3", false},
      {"a fraction", "\"totalSize\":1073741824", "\"totalSize\":1.5", false},
      {"an exponent", "\"totalSize\":1073741824", "\"totalSize\":1e3", false},
      {"a whole fraction", "\"totalSize\":1073741824", "\"totalSize\":2.0", false},
      {"nineteen digits", "\"totalSize\":1073741824", "\"totalSize\":9223372036854775807", false},
      {"beyond the range", "\"totalSize\":1073741824", "\"totalSize\":9223372036854775808", false},
      {"eighteen digits", "\"totalSize\":1073741824", "\"totalSize\":-999999999999999999", true},
      {"minus zero", "\"totalSize\":1073741824", "\"totalSize\":-0", true},
      {"a leading zero", "\"totalSize\":1073741824", "\"totalSize\":01", false},
      {"a lone minus", "\"totalSize\":1073741824", "\"totalSize\":-", false},
      {"a number in quotes", "\"totalSize\":1073741824", "\"totalSize\":\"1\"", false},
      {"null for a string", "\"server\":\"\"", "\"server\":null", false},
      {"null for a number", "\"createdAt\":1700000000", "\"createdAt\":null", false},
      {"null for the segments", "\"segments\":[", "\"segments\":null,\"x\":[", false},
      {"null headers", "\"headers\":{\"Cookie\":\"a=b\",\"Referer\":\"x\"}", "\"headers\":null",
       true},
      {"a null header value", "\"Referer\":\"x\"", "\"Referer\":null", false},
      {"a repeated header", "\"Referer\":\"x\"", "\"Referer\":\"x\",\"Cookie\":\"c\"", false},
      {"a header number", "\"Referer\":\"x\"", "\"Referer\":1", false},
      {"null checksum",
       "\"checksum\":{\"sha256\":\"aa\",\"md5\":\"bb\",\"sha1\":\"cc\",\"verified\":true}",
       "\"checksum\":null", true},
      {"a verdict in words", "\"verified\":true", "\"verified\":\"true\"", false},
      {"a control character", "\"server\":\"\"", "\"server\":\"a\tb\"", false},
      {"DEL", "\"server\":\"\"", "\"server\":\"a\x7f\"", true},
      {"invalid UTF-8", "\"server\":\"\"", "\"server\":\"\xC0\xAF\"", false},
      {"a surrogate", "\"server\":\"\"", "\"server\":\"\xED\xA0\x80\"", false},
      {"cut UTF-8", "\"server\":\"\"", "\"server\":\"\xEA\xB0\"", false},
      {"past U+10FFFF", "\"server\":\"\"", "\"server\":\"\xF4\x90\x80\x80\"", false},
      {"four bytes", "\"server\":\"\"", "\"server\":\"\xF0\x9F\x98\x80\"", true},
      {"a status it never writes", "\"status\":\"completed\"", "\"status\":\"blue\"", true},
      {"an active status", "\"status\":\"completed\"", "\"status\":\"running\"", true},
      {"an unknown segment status", "\"status\":\"paused\"", "\"status\":\"odd\"", true},
      {"a member missing", "\"server\":\"\",", "", true},
      {"spaces everywhere", "\"etag\":\"\"", " \"etag\" \t:\r\n \"\" ", true},
      {"a trailing comma", "\"logs\":[", "\"logs\":[1,", false},
      {"a list of something else", "\"logs\":[", "\"logs\":[1],\"x\":[", false},
      {"text after the entry", "", "", false},  // see below
  };
  const std::string base = encodeCompact(stateForm::toJson(full()));
  for (const Variant& v : variants) {
    std::string text = base;
    // find("") would match at position 0 and put the text in front of the entry, so the case of
    // trailing text needs this branch.
    if (v.from.empty()) {
      text += " x";
    } else {
      const auto at = text.find(v.from);
      // Stops on a variant that no longer matches the base: with npos, replace would throw
      // std::out_of_range.
      ASSERT_NE(at, std::string::npos) << v.name;
      text.replace(at, v.from.size(), v.to);
    }
    PersistedTaskMeta fast;
    const bool read = stateForm::readPlainTask(text, fast);
    EXPECT_EQ(read, v.plain) << v.name;
    if (!read) continue;
    const General g = general(text);
    ASSERT_TRUE(g.ok) << v.name;
    EXPECT_EQ(shown(fast), shown(g.meta)) << v.name;
  }
}

TEST(StoredReader, RefusesTextThatIsNotOneObject) {
  // One of these is a complete object followed by a brace too many: reading a whole object is not
  // enough, nothing but white space may come after it.
  for (const char* text : {"", "   ", "[]", "null", "{", "{\"id\":\"a\"", "{\"id\":\"a\",}",
                           "{\"id\" \"a\"}", "{\"id\":\"a\"}}", "\"id\""}) {
    PersistedTaskMeta fast;
    EXPECT_FALSE(stateForm::readPlainTask(text, fast)) << text;
  }
  // No member is required, and blanks around the object are allowed.
  PersistedTaskMeta empty;
  EXPECT_TRUE(stateForm::readPlainTask(" {} ", empty));
  EXPECT_EQ(empty.status, TaskStatus::Paused);  // as the general decoder reads a missing status
}

}  // namespace
}  // namespace zephyn
