#pragma once
// Addresses, parsed and resolved with libcurl's URL API.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace zephyn {

struct Url {
  std::string scheme;    // lower case
  std::string user;      // of the userinfo, percent-encoded as written; empty when absent
  std::string password;  // likewise
  std::string host;      // empty for opaque addresses such as "mailto:x"
  std::string port;      // as written; empty when absent
  std::string path;      // percent-decoded
  std::string rawPath;   // as written
  std::string rawQuery;  // without the "?"
  std::string fragment;
  std::string text;  // the whole address, written out
};

// Parses an absolute address ("scheme:..." ). Any scheme is accepted; addresses of other
// schemes than http and https are kept opaque when they have no "//" authority.
Result<Url> parseUrl(std::string_view text);

// Resolves `reference` (absolute or relative) against `base`, as in RFC 3986.
Result<Url> resolveReference(const Url& base, std::string_view reference);

// `url` with the given userinfo (percent-encoded as in Url::user and Url::password).
Result<std::string> withUserInfo(const Url& url, const std::string& user,
                                 const std::string& password);

// Scheme, host (lower case) and port (the scheme's default when absent): "https://a.b:443".
std::string urlOrigin(const Url& url);
bool sameOrigin(const Url& a, const Url& b);
// The address with the userinfo's password shown as "***" ("user:***@host"); other text as it
// is. For any text: every "scheme://user:password@" in it is masked.
std::string maskUrlPasswords(std::string_view text);

using QueryValues = std::vector<std::pair<std::string, std::string>>;
// Splits a raw query at "&" and decodes names and values ("+" is a space). Pairs with a
// malformed escape or a ";" in the name are skipped.
QueryValues parseQuery(std::string_view rawQuery);
// The first value of `name`; nullopt when the name is absent.
std::optional<std::string> firstQueryValue(const QueryValues& values, std::string_view name);

}  // namespace zephyn
