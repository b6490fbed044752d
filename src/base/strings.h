#pragma once
// Small text helpers shared by every module.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zephyn {

// Trims Unicode-agnostic ASCII white space (space, \t, \n, \v, \f, \r) from both ends.
std::string_view trimView(std::string_view s);
inline std::string trim(std::string_view s) {
  return std::string(trimView(s));
}
bool isBlank(std::string_view s);

std::string toLower(std::string_view s);
std::string toUpper(std::string_view s);
bool equalsIgnoreCase(std::string_view a, std::string_view b);
bool startsWithIgnoreCase(std::string_view s, std::string_view prefix);

// "content-disposition" -> "Content-Disposition".
std::string canonicalHeaderKey(std::string_view name);

// Query-component encoding: letters, digits and "-_.~" stay, space becomes "+",
// every other byte "%XX" (upper-case hex).
std::string queryEscape(std::string_view s);
// Decodes "%XX" and turns "+" into a space; nullopt for a malformed "%" sequence.
std::optional<std::string> queryUnescape(std::string_view s);
// Decodes "%XX", keeps "+"; nullopt for a malformed "%" sequence.
std::optional<std::string> pathUnescape(std::string_view s);

// A double-quoted string in which '"' and '\' get a backslash and control characters are
// written as \n, \t, \r or \xNN.
std::string quoted(std::string_view s);

// Text safe inside HTML or XML markup: & < > " ' become entity references.
std::string escapeMarkup(std::string_view s);

// The length of the well-formed UTF-8 sequence that starts with the non-ASCII byte at `p` (no
// overlong forms, no surrogates, nothing past U+10FFFF), or 0 when it is not one.
std::size_t utf8SequenceLength(const unsigned char* p, const unsigned char* end);
// The longest start of `s` of at most `maxBytes` bytes that cuts no UTF-8 sequence in two.
std::string_view utf8Prefix(std::string_view s, std::size_t maxBytes);

// Parses a whole decimal integer (optional leading '-' or '+'); nullopt otherwise or on overflow.
std::optional<long long> parseInt64(std::string_view s);

}  // namespace zephyn
