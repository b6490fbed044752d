#include "net/url.h"

#include "net/http_headers.h"
#include "net/redirect_policy.h"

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

TEST(Url, PasswordsAreMaskedWhereverAnAddressIsQuoted) {
  struct Case {
    std::string text, shown;
  };
  const Case cases[] = {
      {"http://user:s3cret@h.test/f.bin", "http://user:***@h.test/f.bin"},
      {"[프로빙] 확인 중: https://a:b@h.test:8443/x?y=1 끝",
       "[프로빙] 확인 중: https://a:***@h.test:8443/x?y=1 끝"},
      // The last "@" ends the userinfo; a password may hold one unescaped.
      {"http://u:p@ss@h.test/", "http://u:***@h.test/"},
      {"Get \"http://u:pw@h.test/a\": EOF and http://v:pw2@i.test",
       "Get \"http://u:***@h.test/a\": EOF and http://v:***@i.test"},
      {"http://user@h.test/f", "http://user@h.test/f"},  // no password
      {"http://user:@h.test/f", "http://user:@h.test/f"},
      {"http://h.test/a@b:c", "http://h.test/a@b:c"},  // in the path, not the userinfo
      {"http://u:***@h.test/", "http://u:***@h.test/"},
      {"no address at all", "no address at all"},
  };
  for (const Case& c : cases) EXPECT_EQ(maskUrlPasswords(c.text), c.shown) << c.text;
}

TEST(Url, CredentialsGoOnlyToTheOriginTheyWereGivenFor) {
  struct Case {
    std::string given, target;
    bool credentials;
    std::string sent;  // the address as sent
  };
  const Case cases[] = {
      {"http://h.test/a", "http://h.test/b", true, "http://h.test/b"},
      {"http://u:p@h.test/a", "http://h.test/b", true, "http://u:p@h.test/b"},
      {"http://u:p@h.test/a", "http://H.TEST:80/b", true, "http://u:p@H.TEST:80/b"},
      {"http://u:p@h.test/a", "http://v:q@h.test/b", true, "http://v:q@h.test/b"},
      {"http://u:p@h.test/a", "http://h.test:8080/b", false, "http://h.test:8080/b"},
      {"http://u:p@h.test/a", "https://h.test/b", false, "https://h.test/b"},
      {"http://u:p@h.test/a", "http://cdn.h.test/b", false, "http://cdn.h.test/b"},
      {"http://u:p@127.0.0.1:81/a", "http://127.0.0.2:81/a", false, "http://127.0.0.2:81/a"},
  };
  for (const Case& c : cases) {
    auto given = parseUrl(c.given);
    auto target = parseUrl(c.target);
    ASSERT_TRUE(given && target) << c.target;
    const CredentialScope scope = credentialScope(*given, *target);
    EXPECT_EQ(scope.credentials, c.credentials) << c.given << " -> " << c.target;
    EXPECT_EQ(scope.url, c.sent) << c.given << " -> " << c.target;
  }
  for (std::string_view name : {"authorization", "Proxy-Authorization", "COOKIE"}) {
    EXPECT_TRUE(isCredentialHeader(name)) << name;
  }
  EXPECT_FALSE(isCredentialHeader("Referer"));
}

TEST(HttpHeaders, ContentLengthMustBeOneNumber) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> fields;
    std::optional<std::int64_t> length;  // nullopt with `usable`: none declared
    bool usable;
  };
  const Case cases[] = {
      {{{"Content-Length", "3000000"}}, 3000000, true},
      {{{"Content-Length", " 42 "}}, 42, true},
      {{{"Content-Length", "5, 5"}}, 5, true},
      {{{"Content-Length", "5"}, {"content-length", "5"}}, 5, true},
      {{}, std::nullopt, true},
      // The body's framing is the chunks: the length does not count.
      {{{"Transfer-Encoding", "chunked"}, {"Content-Length", "1e3"}}, std::nullopt, true},
      {{{"Content-Length", "1e3"}}, std::nullopt, false},
      {{{"Content-Length", "+5"}}, std::nullopt, false},
      {{{"Content-Length", "-5"}}, std::nullopt, false},
      {{{"Content-Length", ""}}, std::nullopt, false},
      {{{"Content-Length", "0x10"}}, std::nullopt, false},
      {{{"Content-Length", "5,"}}, std::nullopt, false},
      {{{"Content-Length", "99999999999999999999"}}, std::nullopt, false},
      {{{"Content-Length", "5, 3"}}, std::nullopt, false},
      {{{"Content-Length", "3000000"}, {"Content-Length", "1500000"}}, std::nullopt, false},
  };
  for (const Case& c : cases) {
    HttpHeaders headers;
    std::string shown;
    for (const auto& [name, value] : c.fields) {
      headers.add(name, value);
      shown += name + ": " + value + "; ";
    }
    auto length = declaredContentLength(headers);
    ASSERT_EQ(length.has_value(), c.usable) << shown;
    if (c.usable) {
      EXPECT_EQ(*length, c.length) << shown;
    }
  }
}

}  // namespace
}  // namespace zephyn
