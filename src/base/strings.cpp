/*
 * Text helpers that work byte by byte with ASCII rules, keep no state between calls and ignore the
 * locale. Case changes and comparisons go through the same two letter functions, and both percent
 * decoders share one routine that differs only in how it treats "+". The functions returning a
 * view point into the caller's text, so that text must outlive the result; the others build a new
 * string.
 */
#include "base/strings.h"

#include <fmt/format.h>
#include <charconv>

namespace zephyn {
namespace {

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
// ASCII cases lie 32 apart: 'A' is 65, 'a' is 97. Bytes from 0x80 up pass unchanged, so UTF-8 text
// stays intact.
char lowerAscii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}
char upperAscii(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
}

// Gives 0 to 15, or -1 for a byte that is no hex digit, which unescape() takes as malformed input.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> unescape(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must be present: "%4" has size 2, and 0 + 2 >= 2 rejects it before s[2] is
      // read.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexValue(s[i + 1]);
      int lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      // Skips the two digits; the loop's own step passes the "%". Decoded bytes are not looked at
      // again, so "%2541" gives "%41".
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

// For text that is all white space the first loop brings b up to e, the second does nothing, and
// the view is empty.
std::string_view trimView(std::string_view s) {
  size_t b = 0;
  size_t e = s.size();
  while (b < e && isSpace(s[b])) ++b;
  while (e > b && isSpace(s[e - 1])) --e;
  return s.substr(b, e - b);
}

bool isBlank(std::string_view s) {
  return trimView(s).empty();
}

std::string toLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lowerAscii(c);
  return out;
}

std::string toUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = upperAscii(c);
  return out;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  }
  return true;
}

bool startsWithIgnoreCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && equalsIgnoreCase(s.substr(0, prefix.size()), prefix);
}

std::string canonicalHeaderKey(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = upper ? upperAscii(c) : lowerAscii(c);
    // The next letter is raised only after a dash, and others are lowered, so "ETAG" becomes
    // "Etag".
    upper = (c == '-');
  }
  return out;
}

std::string queryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Room for the worst case, in which every byte turns into three.
  out.reserve(s.size() * 3);
  // Unsigned, because a negative char would give a negative index into kHex. Byte 0xC3 gives
  // indexes 12 and 3, hence "%C3".
  for (unsigned char c : s) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '_' || c == '.' || c == '~';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::optional<std::string> queryUnescape(std::string_view s) {
  return unescape(s, true);
}
std::optional<std::string> pathUnescape(std::string_view s) {
  return unescape(s, false);
}

std::string quoted(std::string_view s) {
  std::string out = "\"";
  // Unsigned, so that bytes from 0x80 up don't count as below 0x20: UTF-8 passes through as it is,
  // while byte 0x1b becomes \x1b.
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out += '"';
  return out;
}

// A single pass over the input, so the "&" of an entity just written is not escaped again.
std::string escapeMarkup(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// The first byte sets how many bytes follow and which range the second may have; later ones need
// only 0x80 to 0xBF. The narrowed ranges rule out overlong forms (after E0 and F0), surrogates
// (after ED) and values past U+10FFFF (after F4). `p` must lie before `end`, as *p is read at
// once.
std::size_t utf8SequenceLength(const unsigned char* p, const unsigned char* end) {
  const unsigned char c = *p;
  std::size_t extra = 0;
  unsigned char low = 0x80, high = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    extra = 1;
  } else if (c == 0xE0) {
    extra = 2, low = 0xA0;
  } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
    extra = 2;
  } else if (c == 0xED) {
    extra = 2, high = 0x9F;
  } else if (c == 0xF0) {
    extra = 3, low = 0x90;
  } else if (c >= 0xF1 && c <= 0xF3) {
    extra = 3;
  } else if (c == 0xF4) {
    extra = 3, high = 0x8F;
  } else {
    return 0;
  }
  // The distance counts the first byte too: E2 82 at the end of the text has 2 bytes left and
  // needs 3, so 2 <= 2 gives 0.
  if (static_cast<std::size_t>(end - p) <= extra) return 0;
  if (p[1] < low || p[1] > high) return 0;
  for (std::size_t i = 2; i <= extra; ++i) {
    if (p[i] < 0x80 || p[i] > 0xBF) return 0;
  }
  return extra + 1;
}

std::optional<long long> parseInt64(std::string_view s) {
  // from_chars takes a leading '-' but no '+', so the plus is dropped here; a lone "+" is then
  // empty and rejected.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  long long value = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // The pointer check refuses trailing text such as "12x"; the error code covers overflow and text
  // without digits.
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return value;
}

std::string_view utf8Prefix(std::string_view s, std::size_t maxBytes) {
  if (s.size() <= maxBytes) return s;
  // s[cut] is in range because s is longer than maxBytes here. With bytes 61 C3 A9 and a limit of
  // 2, s[2] is a continuation byte, so the cut moves back to 1 and only "a" remains.
  std::size_t cut = maxBytes;
  // Back to the first byte of the sequence the cut would fall into.
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return s.substr(0, cut);
}

}  // namespace zephyn
