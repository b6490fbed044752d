/*
 * Parses the header in two stages. The first walks a view from front to back, with each helper
 * cutting off what it consumed, and collects the parameters under their names as written, stars
 * included. The second runs once all of them are known, because continuation pieces may come in
 * any order and an extended value must win over a plain one wherever it stands. A syntax error
 * rejects the whole header, while a failed decoding drops just that value.
 */
#include "engine/content_disposition.h"

#include <cstddef>
#include <optional>

#include "base/strings.h"

namespace zephyn {
namespace {

using RawParams = std::map<std::string, std::string>;

// The star, the apostrophe and the percent sign count as token characters, so a name such as
// filename* and its encoded value are each taken in one piece.
bool isTokenChar(char c) {
  static constexpr std::string_view kSpecials = "()<>@,;:\\\"/[]?=";
  auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7f && kSpecials.find(c) == std::string_view::npos;
}

void skipBlanks(std::string_view& s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
}

// Gives an empty token and leaves the view alone when the first character does not fit; callers
// must check for that.
std::string_view takeToken(std::string_view& s) {
  size_t n = 0;
  while (n < s.size() && isTokenChar(s[n])) ++n;
  std::string_view token = s.substr(0, n);
  s.remove_prefix(n);
  return token;
}

// A quoted string (a backslash quotes the next character) or a token.
std::optional<std::string> takeValue(std::string_view& s) {
  if (s.empty() || s.front() != '"') {
    std::string_view token = takeToken(s);
    if (token.empty()) return std::nullopt;
    return std::string(token);
  }
  std::string out;
  for (size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      s.remove_prefix(i + 1);
      return out;
    }
    if (c == '\r' || c == '\n') return std::nullopt;
    if (c == '\\') {
      // A backslash as the last character has nothing to quote, so the string counts as unclosed.
      if (++i == s.size()) break;
      c = s[i];
    }
    out.push_back(c);
  }
  return std::nullopt;  // no closing quote
}

// Each byte is its own code point, and those from 0x80 up need two bytes in UTF-8: 0xE9 becomes
// 0xC3 0xA9.
std::string latin1ToUtf8(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back(static_cast<char>(0xc0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
    }
  }
  return out;
}

// Percent-decodes `s` and converts it from `charset` to UTF-8.
std::optional<std::string> decodeInCharset(std::string_view s, std::string_view charset) {
  auto bytes = pathUnescape(s);
  if (!bytes) return std::nullopt;
  std::string cs = toLower(charset);
  if (cs == "utf-8" || cs == "us-ascii") return bytes;
  if (cs == "iso-8859-1") return latin1ToUtf8(*bytes);
  return std::nullopt;
}

// The encoded part is a view into the string that was split, so that string must outlive it.
struct ExtendedValue {
  std::string charset;
  std::string_view encoded;
};

// charset'language'percent-encoded-text
std::optional<ExtendedValue> splitExtended(std::string_view v) {
  size_t first = v.find('\'');
  // The charset is required, but the language between the apostrophes may be empty.
  if (first == std::string_view::npos || first == 0) return std::nullopt;
  size_t second = v.find('\'', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  return ExtendedValue{std::string(v.substr(0, first)), v.substr(second + 1)};
}

std::optional<std::string> decodeExtended(std::string_view v) {
  auto ext = splitExtended(v);
  if (!ext) return std::nullopt;
  return decodeInCharset(ext->encoded, ext->charset);
}

const std::string* find(const RawParams& raw, const std::string& key) {
  auto it = raw.find(key);
  return it == raw.end() ? nullptr : &it->second;
}

// name*0, name*1*, ...: plain pieces are taken as written, encoded ones in the charset that
// the first encoded piece names.
std::optional<std::string> joinContinuations(const RawParams& raw, const std::string& base) {
  std::string joined;
  std::string charset;
  bool any = false;
  // Counting stops at the first missing number: with pieces 0 and 2 present, just piece 0 is used.
  for (int n = 0;; ++n) {
    std::string piece = base + "*" + std::to_string(n);
    if (const std::string* v = find(raw, piece)) {
      joined += *v;
    } else if (const std::string* enc = find(raw, piece + "*")) {
      std::string_view text = *enc;
      // Only piece 0 carries the charset prefix. If piece 0 is plain, later encoded pieces are
      // decoded as us-ascii.
      if (n == 0) {
        auto ext = splitExtended(text);
        if (!ext) return std::nullopt;
        charset = ext->charset;
        text = ext->encoded;
      }
      auto decoded = decodeInCharset(text, charset.empty() ? "us-ascii" : charset);
      if (!decoded) return std::nullopt;
      joined += *decoded;
    } else {
      break;
    }
    any = true;
  }
  if (!any) return std::nullopt;
  return joined;
}

std::map<std::string, std::string> decodeParams(const RawParams& raw) {
  std::map<std::string, std::string> params;
  for (const auto& [name, value] : raw) {
    if (name.find('*') == std::string::npos) params[name] = value;
  }
  // Runs after the plain values are in place so that it can overwrite them. Several pieces of one
  // name repeat the same join with the same result.
  for (const auto& [name, value] : raw) {
    size_t star = name.find('*');
    if (star == std::string::npos) continue;
    std::string base = name.substr(0, star);
    std::optional<std::string> decoded;
    // The single extended form takes precedence: when it is present but cannot be decoded, the
    // numbered pieces are not tried.
    if (const std::string* single = find(raw, base + "*")) {
      decoded = decodeExtended(*single);
    } else {
      decoded = joinContinuations(raw, base);
    }
    if (decoded) params[base] = std::move(*decoded);
  }
  return params;
}

}  // namespace

std::optional<ContentDisposition> parseContentDisposition(std::string_view header) {
  std::string_view s = header;
  skipBlanks(s);
  std::string_view type = takeToken(s);
  if (type.empty()) return std::nullopt;

  RawParams raw;
  for (;;) {
    skipBlanks(s);
    if (s.empty()) break;
    // An unquoted value ends at a blank, so "filename=a b.txt" stops here at the b and is
    // rejected.
    if (s.front() != ';') return std::nullopt;
    s.remove_prefix(1);
    skipBlanks(s);
    if (s.empty()) break;  // a trailing ";"
    std::string name = toLower(takeToken(s));
    if (name.empty()) return std::nullopt;
    skipBlanks(s);
    if (s.empty() || s.front() != '=') return std::nullopt;
    s.remove_prefix(1);
    skipBlanks(s);
    auto value = takeValue(s);
    if (!value) return std::nullopt;
    // A repeated parameter is accepted if its value is identical; two different values leave no
    // way to choose, so the header is rejected.
    auto [it, inserted] = raw.emplace(name, *value);
    if (!inserted && it->second != *value) return std::nullopt;
  }
  return ContentDisposition{toLower(type), decodeParams(raw)};
}

}  // namespace zephyn
