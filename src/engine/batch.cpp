/*
 * Turns a pattern into a list of addresses by counting through its first numbered range and
 * putting each number between the text before and after it. A later range is kept as written.
 */
#include "engine/batch.h"

#include <fmt/format.h>

#include "base/strings.h"
#include "engine/compiled_pattern.h"

namespace zephyn {
namespace {

const std::unique_ptr<const RE2> kNumberedRange = mustCompile(R"(\[(\d+)-(\d+)\])");

std::string_view viewOf(const re2::StringPiece& piece) {
  return {piece.data(), piece.size()};
}

}  // namespace

std::vector<std::string> ExpandBatchPattern(std::string_view pattern) {
  const std::string text = trim(pattern);
  re2::StringPiece groups[3];
  if (!kNumberedRange->Match(text, 0, text.size(), RE2::UNANCHORED, groups, 3)) return {text};

  const std::string_view startDigits = viewOf(groups[1]);
  const auto start = parseInt64(startDigits);
  const auto end = parseInt64(viewOf(groups[2]));
  // The span is the difference of the bounds, so [0-500] passes and gives 501 addresses. Both
  // bounds are plain digits, so the subtraction cannot overflow.
  if (!start || !end || *end < *start || *end - *start > kMaxBatchSpan) return {text};

  const size_t matchAt = static_cast<size_t>(groups[0].data() - text.data());
  const std::string_view before = std::string_view(text).substr(0, matchAt);
  const std::string_view after = std::string_view(text).substr(matchAt + groups[0].size());
  // The start alone sets the padding: [08-10] gives 08, 09, 10, while [8-10] gives 8, 9, 10.
  const bool zeroPadded = startDigits.size() > 1 && startDigits.front() == '0';
  const size_t width = zeroPadded ? startDigits.size() : 0;

  std::vector<std::string> addresses;
  addresses.reserve(static_cast<size_t>(*end - *start + 1));
  for (long long n = *start; n <= *end; ++n) {
    addresses.push_back(fmt::format("{}{:0{}}{}", before, n, width, after));
  }
  return addresses;
}

}  // namespace zephyn
