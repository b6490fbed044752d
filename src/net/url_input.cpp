/*
 * Cleans up a pasted address and checks that it can be downloaded. normalizeAddress trims the
 * ends, drops tabs and line breaks, and copies scheme and authority untouched; path, query and
 * fragment are then encoded separately, since each has its own set of forbidden characters.
 * downloadAddress parses the result only to check its scheme and host, and returns the normalised
 * text itself.
 */
#include "net/url_input.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "base/strings.h"
#include "net/url.h"

namespace zephyn {
namespace {

enum class Part { Path, Query, Fragment };

// White space that pasted text brings along at its ends: ASCII controls and space, and the
// no-break, zero-width, byte-order-mark and ideographic spaces of word processors and chats.
constexpr std::string_view kPastedSpaces[] = {"\u00a0", "\u200b", "\ufeff", "\u3000"};

bool isHex(char c) {
  return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

std::string_view trimPasted(std::string_view s) {
  // Repeats until a pass removes nothing, because the kinds of space can be mixed: a no-break
  // space may hide an ordinary space behind it, which only the next pass reaches.
  for (bool changed = true; changed;) {
    changed = false;
    // Without the cast, bytes from 0x80 up could be negative where char is signed, and non-ASCII
    // text would be trimmed away as control characters.
    while (!s.empty() && static_cast<unsigned char>(s.front()) <= 0x20) {
      s.remove_prefix(1);
      changed = true;
    }
    while (!s.empty() && static_cast<unsigned char>(s.back()) <= 0x20) {
      s.remove_suffix(1);
      changed = true;
    }
    for (std::string_view space : kPastedSpaces) {
      if (s.starts_with(space)) {
        s.remove_prefix(space.size());
        changed = true;
      }
      if (s.ends_with(space)) {
        s.remove_suffix(space.size());
        changed = true;
      }
    }
  }
  return s;
}

// What browsers percent-encode in each part (the special schemes' sets).
bool mustEncode(unsigned char c, Part part) {
  if (c < 0x20 || c == 0x7f || c >= 0x80) return true;
  switch (c) {
    case ' ':
    case '"':
    case '<':
    case '>':
      return true;
    case '`':
      return part != Part::Query;
    case '{':
    case '}':
      return part == Part::Path;
    case '\'':
      return part == Part::Query;
    default:
      return false;
  }
}

void appendEncoded(std::string& out, std::string_view text, Part part) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '%') {
      // Both digits must exist inside this part. "%20" is kept, "100%" becomes "100%25" and "%2G"
      // becomes "%252G". Keeping valid escapes means that a second run does not encode them again.
      const bool escape = i + 2 < text.size() && isHex(text[i + 1]) && isHex(text[i + 2]);
      out += escape ? "%" : "%25";
    } else if (mustEncode(c, part)) {
      // Works byte by byte, so "é" in UTF-8 (C3 A9) becomes "%C3%A9".
      out += fmt::format("%{:02X}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
}

}  // namespace

std::string normalizeAddress(std::string_view text) {
  std::string compact;
  for (char c : trimPasted(text)) {
    if (c != '\t' && c != '\n' && c != '\r') compact += c;
  }
  const std::size_t schemeEnd = compact.find("://");
  // Without "://" there is no authority to find, so the text is returned trimmed but not encoded.
  if (schemeEnd == std::string::npos) return compact;

  const std::size_t authorityStart = schemeEnd + 3;
  const std::size_t authorityEnd = compact.find_first_of("/\\?#", authorityStart);
  std::string out = compact.substr(0, std::min(authorityEnd, compact.size()));
  if (authorityEnd == std::string::npos) return out;

  std::string_view rest = std::string_view(compact).substr(authorityEnd);
  const std::size_t hash = rest.find('#');
  // With no "#", `hash` is npos and substr takes everything; the same holds for `question` below.
  std::string_view beforeFragment = rest.substr(0, hash);
  const std::size_t question = beforeFragment.find('?');
  std::string path(beforeFragment.substr(0, question));
  // Only the path is changed; a backslash in the query or fragment stays one.
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  appendEncoded(out, path, Part::Path);
  if (question != std::string_view::npos) {
    out += '?';
    appendEncoded(out, beforeFragment.substr(question + 1), Part::Query);
  }
  if (hash != std::string_view::npos) {
    out += '#';
    appendEncoded(out, rest.substr(hash + 1), Part::Fragment);
  }
  return out;
}

Result<std::string> downloadAddress(std::string_view text) {
  std::string address = normalizeAddress(text);
  auto url = parseUrl(address);
  if (!url) return failure(url.error());
  if (url->scheme != "http" && url->scheme != "https") {
    return failure(fmt::format("not an http or https address: {}", quoted(address)));
  }
  // Reached by forms such as "http:x", which have the right scheme but no authority.
  if (url->host.empty()) return failure(fmt::format("no host in {}", quoted(address)));
  return address;
}

}  // namespace zephyn
