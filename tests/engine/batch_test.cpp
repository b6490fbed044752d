/*
 * Checks how a pattern with a numeric range in brackets becomes a list of addresses, and that
 * mustCompile ends the program on a bad expression. A pattern whose range cannot be used is not an
 * error: it comes back trimmed, as the single address.
 */
#include "engine/batch.h"

#include "engine/compiled_pattern.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zephyn {
namespace {

using Addresses = std::vector<std::string>;

TEST(ExpandBatchPattern, WritesEachNumberOfTheRange) {
  struct Case {
    const char* pattern;
    Addresses want;
  } cases[] = {
      {"file[01-10].zip",
       {"file01.zip", "file02.zip", "file03.zip", "file04.zip", "file05.zip", "file06.zip",
        "file07.zip", "file08.zip", "file09.zip", "file10.zip"}},
      {"file[1-10].zip",
       {"file1.zip", "file2.zip", "file3.zip", "file4.zip", "file5.zip", "file6.zip", "file7.zip",
        "file8.zip", "file9.zip", "file10.zip"}},
      {"file[0-3].zip", {"file0.zip", "file1.zip", "file2.zip", "file3.zip"}},
      // Only the start's digits set the width; a start without a leading zero pads nothing.
      {"f[1-003]", {"f1", "f2", "f3"}},
      {"f[09-11]", {"f09", "f10", "f11"}},
      {"f[0010-0011]", {"f0010", "f0011"}},
      {"  https://h/[5-5]/x  ", {"https://h/5/x"}},
      // Only the first range is expanded.
      {"a[1-2]b[3-4]", {"a1b[3-4]", "a2b[3-4]"}},
      {"a[x-2]b[3-4]", {"a[x-2]b3", "a[x-2]b4"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ExpandBatchPattern(c.pattern), c.want) << c.pattern;
}

TEST(ExpandBatchPattern, BoundsTheRangeAt501Addresses) {
  Addresses many = ExpandBatchPattern("a[1-501]");
  // Both ends count, so 1-501 gives exactly 501 addresses, the most allowed; 1-502 is among the
  // unusable ranges below.
  ASSERT_EQ(many.size(), 501u);
  EXPECT_EQ(many.front(), "a1");
  EXPECT_EQ(many.back(), "a501");

  Addresses padded = ExpandBatchPattern("img[001-100].jpg");
  ASSERT_EQ(padded.size(), 100u);
  EXPECT_EQ(padded.front(), "img001.jpg");
  EXPECT_EQ(padded[9], "img010.jpg");
  EXPECT_EQ(padded.back(), "img100.jpg");
}

TEST(ExpandBatchPattern, KeepsTheTrimmedPatternWhenTheRangeIsUnusable) {
  const char* cases[] = {
      "a[1-502]", "a[10-1]", "a[1-99999999999999999999]", "a[1 - 2]", "a[-1-2]", "plain.zip", "",
  };
  for (const char* pattern : cases) {
    // The added space and tab must be gone from the result. For the empty pattern that means a
    // list with one empty address, not an empty list.
    EXPECT_EQ(ExpandBatchPattern(std::string(" ") + pattern + "\t"), Addresses{pattern}) << pattern;
  }
}

TEST(MustCompile, StopsTheProgramOnABadPattern) {
  // The threadsafe style runs the test binary again for the dying child instead of going on in a
  // bare fork, which matters if other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The last parenthesis belongs to the raw string's delimiter, so the second group of the
  // expression is never closed and compiling it must fail.
  EXPECT_DEATH((void)mustCompile(R"(\[(\d+)-(\d+\])"), "regexp: Compile");
}

}  // namespace
}  // namespace zephyn
