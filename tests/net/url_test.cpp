/*
 * Checks that parseUrl splits addresses into decoded and raw parts, and that resolveReference
 * combines a parsed base with a reference into a new absolute address.
 */
#include "net/url.h"

#include <gtest/gtest.h>

namespace zephyn {
namespace {

TEST(Url, ParsesAbsoluteAddresses) {
  auto u = parseUrl("HTTPS://Example.com:8443/dir/a%20b.zip?x=1&y=two+words#frag");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->port, "8443");
  // The path is available decoded and as written. The raw query keeps its "+", which becomes a
  // space only when parseQuery decodes it.
  EXPECT_EQ(u->path, "/dir/a b.zip");
  EXPECT_EQ(u->rawPath, "/dir/a%20b.zip");
  EXPECT_EQ(u->rawQuery, "x=1&y=two+words");
  EXPECT_EQ(firstQueryValue(parseQuery(u->rawQuery), "y"), "two words");
  EXPECT_FALSE(firstQueryValue(parseQuery(u->rawQuery), "z"));
}

TEST(Url, KeepsOtherSchemesAndRejectsRelativeText) {
  auto mail = parseUrl("mailto:someone@example.com");
  ASSERT_TRUE(mail);
  EXPECT_EQ(mail->scheme, "mailto");
  EXPECT_TRUE(mail->host.empty());
  EXPECT_FALSE(parseUrl("just/a/path"));
}

TEST(Url, ResolvesReferences) {
  // The last segment, page.html, gives way to a relative path, and "../" also removes "b". A
  // reference with only a query keeps the page and replaces "q=1", and one starting with "//"
  // takes over just the scheme.
  auto base = parseUrl("http://h.test/a/b/page.html?q=1");
  ASSERT_TRUE(base);
  struct Case {
    std::string ref, expected;
  };
  const Case cases[] = {
      {"file.zip", "http://h.test/a/b/file.zip"},
      {"../up.zip", "http://h.test/a/up.zip"},
      {"/root.zip", "http://h.test/root.zip"},
      {"https://other.test/x.zip", "https://other.test/x.zip"},
      {"//cdn.test/y.zip", "http://cdn.test/y.zip"},
      {"?only=query", "http://h.test/a/b/page.html?only=query"},
  };
  for (const Case& c : cases) {
    auto r = resolveReference(*base, c.ref);
    ASSERT_TRUE(r) << c.ref;
    EXPECT_EQ(r->text, c.expected) << c.ref;
  }
  // Resolving succeeds for schemes other than HTTP too and gives the scheme in lower case, so a
  // caller has to check it before following the link.
  auto js = resolveReference(*base, "JavaScript:alert(1)");
  ASSERT_TRUE(js);
  EXPECT_EQ(js->scheme, "javascript");
}

}  // namespace
}  // namespace zephyn
