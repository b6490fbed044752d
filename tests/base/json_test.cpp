#include "base/json.h"

#include <gtest/gtest.h>

namespace zephyn {
namespace {

TEST(JsonEncoding, EscapesHtmlCharactersAndKeepsFieldOrder) {
  Json j = Json::object();
  j["zeta"] = "<b>&</b>";
  j["alpha"] = "line\u2028sep";
  EXPECT_EQ(encodeCompact(j), R"({"zeta":"\u003cb\u003e\u0026\u003c/b\u003e","alpha":"line\u2028sep"})");
}

TEST(JsonEncoding, LeavesOtherTextAlone) {
  Json j = Json::object();
  j["dash"] = "a—b   c";  // an em dash shares its first byte with U+2028
  j["plain"] = "nothing special";
  EXPECT_EQ(encodeCompact(j), "{\"dash\":\"a—b \\u2029 c\",\"plain\":\"nothing special\"}");
}

TEST(JsonEncoding, ReplacesInvalidUtf8) {
  Json j = Json::object();
  j["name"] = std::string("a\xff" "b");
  EXPECT_EQ(encodeCompact(j), "{\"name\":\"a\xEF\xBF\xBD" "b\"}");
}

TEST(JsonEncoding, IndentsFilesByTwoSpaces) {
  Json j = Json::object();
  j["a"] = Json::array();
  j["b"] = 1;
  EXPECT_EQ(encodeIndented(j), "{\n  \"a\": [],\n  \"b\": 1\n}");
}

TEST(JsonDecoding, ReadsOnlyTheFirstValue) {
  auto v = decodeFirstValue(R"({"a":1} trailing garbage)");
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["a"], 1);
}

TEST(JsonDecoding, EmptyAndNonJsonFail) {
  EXPECT_FALSE(decodeFirstValue(""));
  EXPECT_FALSE(decodeFirstValue("   "));
  EXPECT_FALSE(decodeFirstValue("not json"));
}

TEST(JsonReader, MatchesNamesWithoutCaseAndRejectsWrongTypes) {
  auto v = decodeFirstValue(R"({"URL":"x","maxconnections":4,"Extra":true})");
  ASSERT_TRUE(v);
  std::string url;
  std::int64_t n = 0;
  JsonReader r(*v);
  r.read("url", url).read("maxConnections", n);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(url, "x");
  EXPECT_EQ(n, 4);

  bool flag = false;
  JsonReader wrong(*v);
  wrong.read("url", flag);
  EXPECT_FALSE(wrong.ok());
}

TEST(JsonReader, ExactNameWinsOverCaseInsensitiveMatch) {
  auto v = decodeFirstValue(R"({"Url":"first","url":"exact"})");
  ASSERT_TRUE(v);
  std::string url;
  JsonReader(*v).read("url", url);
  EXPECT_EQ(url, "exact");
}

TEST(JsonReader, NonObjectFails) {
  auto v = decodeFirstValue("[1,2]");
  ASSERT_TRUE(v);
  EXPECT_FALSE(JsonReader(*v).ok());
}

}  // namespace
}  // namespace zephyn
