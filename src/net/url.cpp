#include "net/url.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include "base/strings.h"

namespace zephyn {
namespace {

struct UrlHandleDeleter {
  void operator()(CURLU* h) const { curl_url_cleanup(h); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlHandleDeleter>;

std::string getPart(CURLU* h, CURLUPart part, unsigned flags = 0) {
  char* value = nullptr;
  // A part that is absent makes curl_url_get return an error code, so a missing part comes back as
  // an empty string.
  if (curl_url_get(h, part, &value, flags) != CURLUE_OK || value == nullptr) return {};
  std::string out(value);
  // The string belongs to libcurl's allocator and must go back through curl_free, after the copy.
  curl_free(value);
  return out;
}

// "scheme:" at the start of a reference, per RFC 3986; empty when there is none.
std::string schemeOf(std::string_view ref) {
  if (ref.empty() || !std::isalpha(static_cast<unsigned char>(ref[0]))) return {};
  for (size_t i = 1; i < ref.size(); ++i) {
    char c = ref[i];
    if (c == ':') return toLower(ref.substr(0, i));
    // Any other character ends the search, so the colon in "a/b:c" starts no scheme.
    // "example.com:8080/x", however, yields the scheme "example.com", because dots are allowed.
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') break;
  }
  return {};
}

Url fromHandle(CURLU* h) {
  Url url;
  url.scheme = toLower(getPart(h, CURLUPART_SCHEME));
  url.user = getPart(h, CURLUPART_USER);
  url.password = getPart(h, CURLUPART_PASSWORD);
  url.host = getPart(h, CURLUPART_HOST);
  url.port = getPart(h, CURLUPART_PORT);
  url.rawPath = getPart(h, CURLUPART_PATH);
  url.path = getPart(h, CURLUPART_PATH, CURLU_URLDECODE);
  url.rawQuery = getPart(h, CURLUPART_QUERY);
  url.fragment = getPart(h, CURLUPART_FRAGMENT);
  url.text = getPart(h, CURLUPART_URL);
  return url;
}

// `text` must start with `scheme` and a colon. "mailto:x?s=a#b" gives the path "x", the query
// "s=a" and the fragment "b"; the host stays empty.
Url opaque(std::string scheme, std::string_view text) {
  Url url;
  url.scheme = std::move(scheme);
  std::string_view rest = text.substr(url.scheme.size() + 1);
  // The fragment is cut off first, because a "?" after the "#" belongs to it and starts no query.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    url.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    url.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  url.rawPath = std::string(rest);
  // A path with a malformed escape is kept as written instead of failing the parse.
  url.path = pathUnescape(rest).value_or(std::string(rest));
  url.text = std::string(text);
  return url;
}

Result<Url> parseWith(CURLU* h, std::string_view text) {
  std::string s(text);
  // On a handle that already holds an address, libcurl resolves a relative one against it;
  // resolveReference relies on this. The flag admits schemes that libcurl cannot transfer.
  CURLUcode rc = curl_url_set(h, CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) {
    return failure(std::string("parse \"") + s + "\": " + curl_url_strerror(rc));
  }
  return fromHandle(h);
}

}  // namespace

Result<Url> parseUrl(std::string_view text) {
  std::string scheme = schemeOf(text);
  if (scheme.empty())
    return failure(std::string("parse \"") + std::string(text) + "\": missing scheme");
  // This holds for http as well: "http:x" becomes opaque with an empty host, which downloadAddress
  // then turns down.
  if (text.substr(scheme.size() + 1).substr(0, 2) != "//") return opaque(std::move(scheme), text);
  UrlHandle h(curl_url());
  return parseWith(h.get(), text);
}

Result<Url> resolveReference(const Url& base, std::string_view reference) {
  std::string scheme = schemeOf(reference);
  if (!scheme.empty()) return parseUrl(reference);
  UrlHandle h(curl_url());
  // The base is parsed again from its `text`, so a Url filled in by hand needs that field too.
  if (auto b = parseWith(h.get(), base.text); !b) return failure(b.error());
  return parseWith(h.get(), reference);
}

Result<std::string> withUserInfo(const Url& url, const std::string& user,
                                 const std::string& password) {
  UrlHandle h(curl_url());
  if (auto parsed = parseWith(h.get(), url.text); !parsed) return failure(parsed.error());
  if (curl_url_set(h.get(), CURLUPART_USER, user.c_str(), 0) != CURLUE_OK ||
      (!password.empty() &&
       curl_url_set(h.get(), CURLUPART_PASSWORD, password.c_str(), 0) != CURLUE_OK)) {
    return failure("cannot set the userinfo of \"" + url.text + "\"");
  }
  return getPart(h.get(), CURLUPART_URL);
}

std::string urlOrigin(const Url& url) {
  const std::string port = !url.port.empty()       ? url.port
                           : url.scheme == "https" ? "443"
                           : url.scheme == "http"  ? "80"
                                                   : "";
  return url.scheme + "://" + toLower(url.host) + ":" + port;
}

bool sameOrigin(const Url& a, const Url& b) {
  return urlOrigin(a) == urlOrigin(b);
}

std::string maskUrlPasswords(std::string_view text) {
  static constexpr std::string_view kMask = "***";
  std::string out;
  std::size_t copied = 0;
  for (std::size_t at = text.find("://"); at != std::string_view::npos;
       at = text.find("://", at + 3)) {
    // The authority ends at the first of these; a userinfo is what comes before its last "@".
    const std::size_t authorityStart = at + 3;
    const std::size_t authorityEnd =
        std::min(text.find_first_of("/?#\"\' \t\r\n<>", authorityStart), text.size());
    const std::string_view authority = text.substr(authorityStart, authorityEnd - authorityStart);
    const std::size_t atSign = authority.rfind('@');
    if (atSign == std::string_view::npos) continue;
    const std::size_t colon = authority.substr(0, atSign).find(':');
    if (colon == std::string_view::npos) continue;
    const std::size_t passwordStart = authorityStart + colon + 1;
    const std::size_t passwordEnd = authorityStart + atSign;
    const std::string_view password = text.substr(passwordStart, passwordEnd - passwordStart);
    if (password.empty() || password == kMask) continue;
    out.append(text.substr(copied, passwordStart - copied));
    out.append(kMask);
    copied = passwordEnd;
  }
  if (copied == 0) return std::string(text);
  out.append(text.substr(copied));
  return out;
}

QueryValues parseQuery(std::string_view rawQuery) {
  QueryValues values;
  while (!rawQuery.empty()) {
    size_t amp = rawQuery.find('&');
    std::string_view pair = rawQuery.substr(0, amp);
    rawQuery = amp == std::string_view::npos ? std::string_view() : rawQuery.substr(amp + 1);
    // A ";" anywhere in the pair, name or value, drops the whole pair.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    // Only the first "=" separates: "a&b=1=2" gives "a" with an empty value and "b" with "1=2".
    size_t eq = pair.find('=');
    auto name = queryUnescape(pair.substr(0, eq));
    auto value =
        queryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!name || !value) continue;
    values.emplace_back(std::move(*name), std::move(*value));
  }
  return values;
}

std::optional<std::string> firstQueryValue(const QueryValues& values, std::string_view name) {
  for (const auto& [k, v] : values) {
    // Unlike header names, query names must match in letter case.
    if (k == name) return v;
  }
  return std::nullopt;
}

}  // namespace zephyn
