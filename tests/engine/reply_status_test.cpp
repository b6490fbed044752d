/*
 * Turns values from a server's error reply into decisions and checks each against a table. Header
 * text goes to retryAfterWait together with a fixed wall time, and status codes go to
 * classifyErrorStatus and honoursRetryAfter. The functions are called directly with plain values,
 * so no clock runs and no connection is needed.
 */
#include "engine/transfer/reply_status.h"

#include <gtest/gtest.h>

namespace zephyn {
namespace {

using namespace std::chrono_literals;

TEST(ReplyStatusTest, RetryAfterInEveryFormAServerMaySend) {
  // Sun, 06 Nov 1994 08:49:07 GMT
  const Clock::WallTime now{std::chrono::seconds(784111747)};
  struct Case {
    std::string value;
    std::optional<std::chrono::milliseconds> wait;
  };
  // An unusable value gives nullopt, which is not the same as the 0 ms of a date already past.
  // Waits stop at 60000 ms, so 61 seconds and a number too large for 64 bits give the same result.
  for (const Case& c : std::vector<Case>{
           {"0", 0ms},
           {" 12 ", 12000ms},
           {"61", 60000ms},
           {"99999999999999999999", 60000ms},
           {"Sun, 06 Nov 1994 08:49:37 GMT", 30000ms},
           {"Sunday, 06-Nov-94 08:49:37 GMT", 30000ms},
           {"Sun Nov  6 08:49:37 1994", 30000ms},
           {"Sun, 06 Nov 1994 08:00:00 GMT", 0ms},
           {"Sun, 06 Nov 1994 10:00:00 GMT", 60000ms},
           {"", std::nullopt},
           {"-5", std::nullopt},
           {"1.5", std::nullopt},
           {"soon", std::nullopt},
           {"Sun, 31 Feb 1994 08:49:37 GMT", std::nullopt},
           {"Sun, 06 Nov 1994 08:49:37 CET", std::nullopt},
       }) {
    EXPECT_EQ(retryAfterWait(c.value, now), c.wait) << c.value;
  }
}

TEST(ReplyStatusTest, WhichAnswersAreWorthAnotherAttempt) {
  for (int status : {400, 401, 403, 404, 405, 410, 451}) {
    EXPECT_EQ(classifyErrorStatus(status, false), ErrorStatus::Permanent) << status;
    EXPECT_EQ(classifyErrorStatus(status, true), ErrorStatus::Permanent) << status;
  }
  EXPECT_EQ(classifyErrorStatus(416, false), ErrorStatus::Permanent);
  // Of the codes tried with both flag values, only 416 changes its answer.
  EXPECT_EQ(classifyErrorStatus(416, true), ErrorStatus::ResourceChanged);
  for (int status : {429, 503}) EXPECT_EQ(classifyErrorStatus(status, false), ErrorStatus::Refused);
  for (int status : {408, 409, 425, 500, 502, 504, 599}) {
    EXPECT_EQ(classifyErrorStatus(status, false), ErrorStatus::Retry) << status;
  }
  for (int status : {408, 425, 429, 500, 503, 599}) EXPECT_TRUE(honoursRetryAfter(status));
  // 409 is worth a retry, yet its Retry-After is not honoured, so the two functions must not share
  // one list of codes.
  for (int status : {404, 409, 416, 600}) EXPECT_FALSE(honoursRetryAfter(status));
}

}  // namespace
}  // namespace zephyn
