// Finding a state file's task entries without decoding them: each entry's text exactly, the rest
// with an empty list, and no answer for anything but the plain form (the whole decoder judges it).
#include <gtest/gtest.h>

#include "engine/state_split.h"

namespace zephyn {
namespace {

TEST(StateSplit, FindsEachEntryAndEmptiesTheList) {
  const std::string text =
      "  {\"settings\": {\"a\": [1, {\"b\": \"}]\"}]},\n \"tasks\" : [ {\"id\":\"x\\\"}\"}, "
      "{\"logs\":[{\"m\":\"[\\\\\"}]} ,{} ], \"z\": null} trailing";
  auto split = splitStateText(text);
  ASSERT_TRUE(split.has_value());
  EXPECT_EQ(split->tasks,
            (std::vector<std::string_view>{"{\"id\":\"x\\\"}\"}", "{\"logs\":[{\"m\":\"[\\\\\"}]}",
                                            "{}"}));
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

}  // namespace
}  // namespace zephyn
