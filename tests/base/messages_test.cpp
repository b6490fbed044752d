// The catalogue of the engine's messages: what the page keys its translations by must be sound.
#include "base/messages.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

namespace zephyn {
namespace {

TEST(Messages, EveryEntryHasAUniqueIdentifierAndSlotsNumberedFromZero) {
  std::set<std::string_view> ids;
  const std::regex slot(R"(\{(\d+):([dsm])\})");
  const std::regex anyBrace(R"([{}])");
  for (const MessageEntry& e : messageCatalogue()) {
    EXPECT_TRUE(ids.insert(e.id).second) << e.id;
    EXPECT_EQ(&messageEntry(e.msg), &e) << e.id;
    std::set<int> numbers;
    const std::string korean(e.korean);
    for (std::sregex_iterator it(korean.begin(), korean.end(), slot), end; it != end; ++it) {
      numbers.insert(std::stoi((*it)[1]));
    }
    // Every brace belongs to a slot, and the slots are 0, 1, ... without a gap.
    const std::string bare = std::regex_replace(korean, slot, "");
    EXPECT_FALSE(std::regex_search(bare, anyBrace)) << e.id;
    int expected = 0;
    for (int n : numbers) EXPECT_EQ(n, expected++) << e.id;
  }
}

TEST(Messages, SlotsAreFilledWithTheValuesInOrderOfTheirNumbers) {
  EXPECT_EQ(say(Msg::LogSegmentRetry, {3, 2, 6}), "[재시도] 세그먼트 #3 재연결 시도 (2/6)...");
  EXPECT_TRUE(say(Msg::LogOverlapMismatch, {std::int64_t{8192}, std::size_t{4096}})
                  .starts_with("[겹침검사] 8192 바이트 위치 앞의 4096 바이트가 "));
  EXPECT_EQ(say(Msg::ConnectionFailed, {say(Msg::ProbeNoAnswer)}),
            "서버 연결 실패: 서버가 제한 시간 안에 응답하지 않았습니다.");
  // A value that looks like a slot is written as it is, not filled again.
  EXPECT_EQ(say(Msg::LogFailed, {"{0:s}"}), "[오류] {0:s}");
  EXPECT_EQ(text(Msg::SizeUnknown), "알 수 없음");
}

}  // namespace
}  // namespace zephyn
