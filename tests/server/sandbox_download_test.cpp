// The engine downloading its own synthetic test file: parallel ranged connections at
// different speeds, so that the fast ones take over work from the slow ones.
#include "base/files.h"
#include "server/server_fixture.h"

namespace zephyn::test {
namespace {

TEST_F(ServerTest, EngineDownloadsTheTestFileWithDynamicSplits) {
  const std::string url = origin() + "/api/sandbox-stream/Zephyn_DynamicSplit_64MB.bin?sizeMB=64";
  HttpReply created = post("/api/tasks", R"({"url":")" + url + R"(","maxConnections":8})");
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string id = json(created)["id"];

  ASSERT_TRUE(waitFor(
      [&] {
        const TaskStatus s = manager_->GetTask(id)->status;
        return s == TaskStatus::Completed || s == TaskStatus::Error;
      },
      std::chrono::seconds(120)));
  const TaskSnapshot task = *manager_->GetTask(id);
  ASSERT_EQ(task.status, TaskStatus::Completed) << task.errorMessage;
  EXPECT_EQ(task.fileName, "Zephyn_DynamicSplit_64MB.bin");
  EXPECT_EQ(task.totalSize, 64 * 1048576);
  EXPECT_GE(task.dynamicSplits, 1);
  EXPECT_EQ(task.maxConnections, 8);

  auto data = readFile(task.targetPath);
  ASSERT_TRUE(data.has_value());
  ASSERT_EQ(data->size(), 64u * 1048576);
  std::size_t wrong = 0;
  for (std::size_t x = 0; x < data->size(); ++x) {
    wrong += static_cast<unsigned char>((*data)[x]) != x % 256 ? 1 : 0;
  }
  EXPECT_EQ(wrong, 0u);
}

}  // namespace
}  // namespace zephyn::test
