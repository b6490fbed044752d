// Finding a state file's task entries without decoding them: each entry's text exactly, the rest
// with an empty list, and no answer for anything but the plain form (the whole decoder judges it).
#include <gtest/gtest.h>

#include "engine/store/state_split.h"

namespace zephyn {
namespace {

TEST(StateSplit, FindsEachEntryAndEmptiesTheList) {
  const std::string text =
      "  {\"settings\": {\"a\": [1, {\"b\": \"}]\"}]},\n \"tasks\" : [ {\"id\":\"x\\\"}\"}, "
      "{\"logs\":[{\"m\":\"[\\\\\"}]} ,{} ], \"z\": null} trailing";
  auto split = splitStateText(text);
  ASSERT_TRUE(split.has_value());
  EXPECT_EQ(split->tasks, (std::vector<std::string_view>{"{\"id\":\"x\\\"}\"}",
                                                         "{\"logs\":[{\"m\":\"[\\\\\"}]}", "{}"}));
  EXPECT_EQ(split->rest,
            "  {\"settings\": {\"a\": [1, {\"b\": \"}]\"}]},\n \"tasks\" : [], \"z\": null}");
}

TEST(StateSplit, AnEmptyListStaysEmpty) {
  auto split = splitStateText(R"({"tasks":[],"settings":{}})");
  ASSERT_TRUE(split.has_value());
  EXPECT_TRUE(split->tasks.empty());
  EXPECT_EQ(split->rest, R"({"tasks":[],"settings":{}})");
}

TEST(StateSplit, LeavesEverythingElseToTheWholeDecoder) {
  for (const char* text : {
           "",
           "[]",
           "{}",
           R"({"settings":{}})",
           R"({"Tasks":[{}]})",
           R"({"tas\u006bs":[{}]})",
           R"({"tasks":null})",
           R"({"tasks":{}})",
           R"({"tasks":[{}],"tasks":[{}]})",
           R"({"tasks":[{},})",
           R"({"tasks":[{"a":"unterminated}]})",
           R"({"tasks":[{}] "x":1})",
       }) {
    EXPECT_FALSE(splitStateText(text).has_value()) << text;
  }
}

// A long list is scanned in stretches cut where the engine's layout starts an entry; the
// entries are the same as scanned in one go, also when a cut falls on a brace that does not
// begin an entry of the list (deeper, or after the list) or the layout is someone else's.
TEST(StateSplit, ALongListScannedInStretchesGivesTheSameEntries) {
  auto entry = [](int i) {
    std::string e = "{\n      \"id\": \"" + std::to_string(i) + "\",\n      \"logs\": [";
    for (int j = 0; j < i % 4; ++j)
      e += (j ? "," : "") + std::string("\n        {\"m\": \"a{b]\"}");
    return e + "\n      ]\n    }";
  };
  auto file = [&](int count, const std::string& between, const std::string& after) {
    std::string text = "{\n  \"settings\": {},\n  \"tasks\": [";
    for (int i = 0; i < count; ++i) text += (i ? "," + between : between) + entry(i);
    return text + "\n  ]" + after + "\n}";
  };
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"the engine's layout", file(300, "\n    ", "")},
      {"a deeper brace at the entry's indent", file(300, "\n    ", "") + "\n    {\"x\": 1}"},
      {"braces after the list", file(40, "\n    ", ",\n  \"more\": [\n    {},\n    {}\n  ]")},
      {"another layout", file(300, " ", "")},
      {"entries within an entry",
       "{\"tasks\": [{\"a\": [\n    {\"b\": 1},\n    {\"c\": 2}]},\n    {\"d\": [\n    {}]}]}"},
  };
  for (const auto& [name, text] : cases) {
    auto whole = splitStateText(text, std::string::npos);
    ASSERT_TRUE(whole.has_value()) << name;
    for (std::size_t apartFrom : {std::size_t{1}, std::size_t{64}, text.size() / 2}) {
      auto apart = splitStateText(text, apartFrom);
      ASSERT_TRUE(apart.has_value()) << name << " " << apartFrom;
      EXPECT_EQ(apart->tasks, whole->tasks) << name << " " << apartFrom;
      EXPECT_EQ(apart->rest, whole->rest) << name << " " << apartFrom;
    }
  }
  // Not a list of values: no answer either way.
  std::string broken = file(300, "\n    ", "");
  broken[broken.find(",\n    {", broken.size() / 2)] = ';';
  EXPECT_FALSE(splitStateText(broken, std::string::npos).has_value());
  EXPECT_FALSE(splitStateText(broken, 1).has_value());
}

}  // namespace
}  // namespace zephyn
