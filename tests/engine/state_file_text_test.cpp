// The state file written one task at a time is byte for byte the file encoded whole.
#include <gtest/gtest.h>

#include "engine/stored_form.h"

namespace zephyn {
namespace {

PersistedTaskMeta task(const std::string& id, bool full) {
  PersistedTaskMeta m;
  m.id = id;
  m.url = "http://h.test/<a>&\u2028" + id;
  m.fileName = id + " 파일.bin";
  m.status = TaskStatus::Completed;
  if (!full) return m;
  m.headers = std::make_shared<const StringMap>(StringMap{{"Cookie", "a=b\nc"}});
  m.checksum = ChecksumResult{"s", "m", "", true};
  m.segments = {SegmentSnapshot{1, 0, 10, 9, 0, SegmentStatus::Completed, 0, 0}};
  m.logs = {LogEntry{"09:41:07.042", "info", "line \"one\"\n"}, LogEntry{"", "", ""}};
  return m;
}

TEST(StateFileText, IsTheWholeEncodingByteForByte) {
  Settings settings;
  settings.defaultSaveDir = "/tmp/다운로드";
  for (std::size_t count : {0, 1, 3}) {
    std::vector<PersistedTaskMeta> tasks;
    for (std::size_t i = 0; i < count; ++i) tasks.push_back(task("t" + std::to_string(i), i != 1));
    stored::StateFileText text(settings);
    for (const PersistedTaskMeta& t : tasks) text.add(t);
    EXPECT_EQ(std::move(text).finish(), stored::encodeStateFile(settings, tasks)) << count;
  }
}

}  // namespace
}  // namespace zephyn
