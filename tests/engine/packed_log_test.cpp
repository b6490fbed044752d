// The packed log gives back exactly the entries put in, the newest ones kept, sealed or not.
#include <gtest/gtest.h>

#include <thread>

#include "engine/store/packed_log.h"

namespace zephyn {
namespace {

LogEntry entry(int i) {
  return LogEntry{"09:41:0" + std::to_string(i % 10) + ".042", i % 2 ? "info" : "split",
                  "[분할] 세그먼트 #" + std::to_string(i) + " <b>&" + std::string(i % 3, '\0')};
}

TEST(PackedLog, GivesBackWhatWasPutInSealedOrNot) {
  std::vector<LogEntry> expected;
  PackedLog log;
  EXPECT_TRUE(log.entries().empty());
  for (int i = 0; i < 100; ++i) {
    log.append(entry(i));
    expected.push_back(entry(i));
    log.keepNewest(80);
    if (expected.size() > 80) expected.erase(expected.begin());
    if (i % 7 == 0) log.seal();  // appends after a seal go on from the same entries
    ASSERT_EQ(log.size(), expected.size());
  }
  auto same = [&](const PackedLog& l) {
    const auto got = l.entries();
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].time, expected[i].time);
      EXPECT_EQ(got[i].level, expected[i].level);
      EXPECT_EQ(got[i].message, expected[i].message);
    }
  };
  same(log);
  log.seal();
  EXPECT_TRUE(log.sealed());
  same(log);
  same(PackedLog(expected));
  log.keepNewest(3);
  expected.erase(expected.begin(), expected.end() - 3);
  same(log);
}

TEST(PackedLog, EmptyAndTinyLogsStayAsTheyAre) {
  PackedLog empty;
  empty.seal();
  EXPECT_TRUE(empty.entries().empty());
  PackedLog one(std::vector<LogEntry>{LogEntry{"", "", ""}});
  one.seal();
  ASSERT_EQ(one.entries().size(), 1u);
  EXPECT_EQ(one.entries()[0].message, "");
}

// Each thread keeps its own deflating and inflating streams: logs sealed on some threads are
// opened on others, many times over.
TEST(PackedLog, LogsSealedOnOneThreadOpenOnAnother) {
  std::vector<LogEntry> entries;
  for (int i = 0; i < 80; ++i) entries.push_back(entry(i));
  std::vector<PackedLog> logs(64);
  {
    std::vector<std::jthread> sealers;
    for (int t = 0; t < 4; ++t) {
      sealers.emplace_back([&, t] {
        for (std::size_t i = t; i < logs.size(); i += 4) {
          logs[i] = PackedLog(std::vector<LogEntry>(entries.begin(), entries.begin() + 10 + i));
          logs[i].seal();
        }
      });
    }
  }
  std::vector<std::jthread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&, t] {
      for (std::size_t i = (t + 1) % 3; i < logs.size(); i += 3) {
        ASSERT_TRUE(logs[i].sealed());
        const auto got = logs[i].entries();
        ASSERT_EQ(got.size(), 10 + i);
        EXPECT_EQ(got.back().message, entries[9 + i].message);
      }
    });
  }
}

}  // namespace
}  // namespace zephyn
