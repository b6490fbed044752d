/*
 * Compares the string and path helpers with fixed results. They work on text alone, so no test
 * needs a file on disk.
 */
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/strings.h"

namespace zephyn {
namespace {

TEST(Strings, CanonicalHeaderKeys) {
  EXPECT_EQ(canonicalHeaderKey("content-disposition"), "Content-Disposition");
  EXPECT_EQ(canonicalHeaderKey("X-FORWARDED-FOR"), "X-Forwarded-For");
  EXPECT_EQ(canonicalHeaderKey("etag"), "Etag");
}

TEST(Strings, QueryEscapingRoundTrips) {
  // Escaping goes byte by byte: é is two bytes in UTF-8 and becomes %C3%A9, while a space becomes
  // a plus sign.
  EXPECT_EQ(queryEscape("a b&c=d/é~-_."), "a+b%26c%3Dd%2F%C3%A9~-_.");
  EXPECT_EQ(queryUnescape("a+b%26c"), "a b&c");
  // In a path the plus sign stands for itself; only the query form turns it into a space.
  EXPECT_EQ(pathUnescape("a+b%41"), "a+bA");
  EXPECT_FALSE(queryUnescape("bad%2"));
  EXPECT_FALSE(queryUnescape("bad%zz"));
}

TEST(Strings, QuotedEscapesQuotesBackslashesAndControls) {
  EXPECT_EQ(quoted("a\"b\\c\nd\x01"), "\"a\\\"b\\\\c\\nd\\x01\"");
}

TEST(Paths, CleanAndJoin) {
  struct Case {
    std::string in, out;
  };
  // A ".." with nothing left to cancel is dropped at the root but kept in a relative path: in
  // "a/../../b" the first one removes "a" and the second stays, giving "../b".
  const Case cases[] = {{"", "."},          {"/", "/"},       {"//a//b/", "/a/b"},
                        {"/a/./b/../c", "/a/c"}, {"/../x", "/x"}, {"a/../../b", "../b"}};
  for (const Case& c : cases) EXPECT_EQ(cleanPath(c.in), c.out) << c.in;
  EXPECT_EQ(joinPath("/a/", "/b"), "/a/b");
  EXPECT_EQ(joinPath("", "b"), "b");
  EXPECT_EQ(baseName("/a/b.txt"), "b.txt");
  EXPECT_EQ(parentFolder("/a/b.txt"), "/a");
  EXPECT_EQ(parentFolder("/b.txt"), "/");
}

}  // namespace
}  // namespace zephyn
