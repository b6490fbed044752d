/*
 * Turns byte counts and possibly blank strings into display text, keeping no state between calls.
 */
#include "engine/task/log_text.h"
#include "base/messages.h"

#include <fmt/format.h>

#include "base/strings.h"

namespace zephyn {

std::string formatBytesSimple(std::int64_t bytes) {
  if (bytes < 0) return std::string(text(Msg::SizeUnknown));
  if (bytes < 1024) return fmt::format("{} B", bytes);
  static constexpr char kUnits[] = {'K', 'M', 'G', 'T', 'P', 'E'};
  // The unit follows the integer quotient, so 1048575 stays "1024.00 KB".
  std::int64_t divisor = 1024;
  std::int64_t quotient = bytes / 1024;
  std::size_t unit = 0;
  // The largest 64-bit count stops at 'E' with quotient 7 and divisor 2^60, so the divisor cannot
  // overflow.
  while (quotient >= 1024 && unit + 1 < sizeof kUnits) {
    divisor *= 1024;
    quotient /= 1024;
    ++unit;
  }
  return fmt::format("{:.2f} {}B", static_cast<double>(bytes) / static_cast<double>(divisor),
                     kUnits[unit]);
}

// Text that passes keeps its surrounding white space; the fallback is not checked, so it may
// itself be blank.
std::string nonEmpty(std::string_view text, std::string_view fallback) {
  return isBlank(text) ? std::string(fallback) : std::string(text);
}

}  // namespace zephyn
