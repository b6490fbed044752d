#pragma once
// What a reply of status 400 or more means for a segment's next attempt, and the pause that a
// server asks for in "Retry-After". Pure functions of the reply.
#include <chrono>
#include <optional>
#include <string_view>

#include "base/clock.h"

namespace zephyn {

enum class ErrorStatus {
  Retry,            // worth another attempt (408, 425, 500 ...)
  Refused,          // this connection was turned away (429, 503): others may get through
  Permanent,        // asking again gets the same answer (400, 401, 403, 404, 405, 410, 451, and
                    // 416 for a range of a fresh plan)
  ResourceChanged,  // 416 for a range the stored offsets asked for: the file is shorter now
};
// `resumed`: the range comes from segments stored by an earlier run.
ErrorStatus classifyErrorStatus(int status, bool resumed);

// The answers of an expired signed link at the address a redirect led to: 401, 403, 404, 410.
bool looksGone(int status);

// The statuses whose "Retry-After" the next attempt waits for: 408, 425, 429 and 5xx.
bool honoursRetryAfter(int status);

// The longest wait a "Retry-After" may impose.
inline constexpr std::chrono::milliseconds kMaxRetryAfter{60000};

// The wait a "Retry-After" value asks for: delta seconds, or an HTTP date (IMF-fixdate, RFC 850
// or asctime form) less `now`; never negative and at most kMaxRetryAfter. nullopt when the
// value is neither.
std::optional<std::chrono::milliseconds> retryAfterWait(std::string_view value,
                                                        Clock::WallTime now);

}  // namespace zephyn
