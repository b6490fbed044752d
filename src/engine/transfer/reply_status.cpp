#include "engine/transfer/reply_status.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "base/strings.h"

namespace zephyn {
namespace {

constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Reads fields of a date text from left to right; any mismatch makes it fail for good.
class DateReader {
 public:
  explicit DateReader(std::string_view text) : rest_(text) {}

  bool ok() const { return ok_; }
  bool done() const { return ok_ && rest_.empty(); }
  DateReader& skipWord() {
    const auto end = std::find_if(rest_.begin(), rest_.end(), [](char c) {
      return !std::isalpha(static_cast<unsigned char>(c));
    });
    if (end == rest_.begin()) ok_ = false;
    rest_.remove_prefix(static_cast<std::size_t>(end - rest_.begin()));
    return *this;
  }
  DateReader& literal(std::string_view text) {
    if (!rest_.starts_with(text)) ok_ = false;
    if (ok_) rest_.remove_prefix(text.size());
    return *this;
  }
  DateReader& spaces() {
    if (rest_.empty() || rest_.front() != ' ') ok_ = false;
    while (!rest_.empty() && rest_.front() == ' ') rest_.remove_prefix(1);
    return *this;
  }
  DateReader& number(int digitsMin, int digitsMax, int& out) {
    int n = 0;
    out = 0;
    while (n < digitsMax && n < static_cast<int>(rest_.size()) &&
           std::isdigit(static_cast<unsigned char>(rest_[static_cast<std::size_t>(n)]))) {
      out = out * 10 + (rest_[static_cast<std::size_t>(n)] - '0');
      ++n;
    }
    if (n < digitsMin) ok_ = false;
    rest_.remove_prefix(static_cast<std::size_t>(n));
    return *this;
  }
  DateReader& month(int& out) {
    const std::string_view name = rest_.substr(0, 3);
    const auto it = std::find(kMonths.begin(), kMonths.end(), name);
    if (it == kMonths.end()) ok_ = false;
    out = static_cast<int>(it - kMonths.begin()) + 1;
    if (ok_) rest_.remove_prefix(3);
    return *this;
  }
  DateReader& clock(int& h, int& m, int& s) {
    return number(2, 2, h).literal(":").number(2, 2, m).literal(":").number(2, 2, s);
  }

 private:
  std::string_view rest_;
  bool ok_ = true;
};

struct DateFields {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

std::optional<DateFields> parseHttpDate(std::string_view text) {
  DateFields f;
  // Sun, 06 Nov 1994 08:49:37 GMT
  DateReader imf(text);
  imf.skipWord().literal(",").spaces().number(2, 2, f.day).spaces().month(f.month).spaces();
  imf.number(4, 4, f.year).spaces().clock(f.hour, f.minute, f.second).spaces().literal("GMT");
  if (imf.done()) return f;
  // Sunday, 06-Nov-94 08:49:37 GMT
  DateReader rfc850(text);
  rfc850.skipWord().literal(",").spaces().number(2, 2, f.day).literal("-").month(f.month);
  rfc850.literal("-").number(2, 2, f.year).spaces().clock(f.hour, f.minute, f.second);
  rfc850.spaces().literal("GMT");
  if (rfc850.done()) {
    f.year += f.year < 70 ? 2000 : 1900;
    return f;
  }
  // Sun Nov  6 08:49:37 1994
  DateReader asc(text);
  asc.skipWord().spaces().month(f.month).spaces().number(1, 2, f.day).spaces();
  asc.clock(f.hour, f.minute, f.second).spaces().number(4, 4, f.year);
  if (asc.done()) return f;
  return std::nullopt;
}

std::optional<Clock::WallTime> wallTimeOf(const DateFields& f) {
  using namespace std::chrono;
  const year_month_day date{year{f.year}, month{static_cast<unsigned>(f.month)},
                            day{static_cast<unsigned>(f.day)}};
  if (!date.ok() || f.hour > 23 || f.minute > 59 || f.second > 60) return std::nullopt;
  const sys_seconds at = sys_days{date} + hours{f.hour} + minutes{f.minute} + seconds{f.second};
  return time_point_cast<Clock::WallTime::duration>(at);
}

}  // namespace

ErrorStatus classifyErrorStatus(int status, bool resumed) {
  switch (status) {
    case 400:
    case 401:
    case 403:
    case 404:
    case 405:
    case 410:
    case 451:
      return ErrorStatus::Permanent;
    case 416:
      return resumed ? ErrorStatus::ResourceChanged : ErrorStatus::Permanent;
    case 429:
    case 503:
      return ErrorStatus::Refused;
    default:
      return ErrorStatus::Retry;
  }
}

bool looksGone(int status) {
  return status == 401 || status == 403 || status == 404 || status == 410;
}

bool honoursRetryAfter(int status) {
  return status == 408 || status == 425 || status == 429 || (status >= 500 && status <= 599);
}

std::optional<std::chrono::milliseconds> retryAfterWait(std::string_view value,
                                                        Clock::WallTime now) {
  using namespace std::chrono;
  value = trimView(value);
  if (value.empty()) return std::nullopt;
  if (std::all_of(value.begin(), value.end(),
                  [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
    // Long digit strings would overflow; they mean "a long time" all the same.
    if (value.size() > 6) return kMaxRetryAfter;
    return std::min<milliseconds>(seconds(parseInt64(value).value_or(0)), kMaxRetryAfter);
  }
  auto fields = parseHttpDate(value);
  if (!fields) return std::nullopt;
  auto at = wallTimeOf(*fields);
  if (!at) return std::nullopt;
  const auto wait = duration_cast<milliseconds>(*at - now);
  return std::clamp(wait, milliseconds(0), kMaxRetryAfter);
}

}  // namespace zephyn
