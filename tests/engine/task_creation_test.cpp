// Task creation: addresses as people paste them, what a failed probe leaves, and creations that
// never wait for each other's probes.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include <gtest/gtest.h>

#include "manager_fixture.h"

namespace zephyn {
namespace {

using namespace std::chrono_literals;

CreateTaskRequest creating(std::string url, std::string fileName = "") {
  CreateTaskRequest req;
  req.url = std::move(url);
  req.fileName = std::move(fileName);
  return req;
}

// A loopback port whose connections the system accepts and nobody ever answers.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0 && ::listen(fd_, 16) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port_ = ntohs(addr.sin_port);
    }
  }
  ~SilentListener() { ::close(fd_); }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(TaskCreation, PastedAddressesAreStoredAsSentAndNamedFromTheirPath) {
  test::ManagerFixture f;
  struct Case {
    std::string pasted;
    std::string stored;
    std::string name;
  };
  const Case cases[] = {
      {"http://h.test/a b.zip", "http://h.test/a%20b.zip", "a b.zip"},
      {"  https://h.test/파일.pdf\n", "https://h.test/%ED%8C%8C%EC%9D%BC.pdf", "파일.pdf"},
      {"https://h.test/already%20escaped.iso", "https://h.test/already%20escaped.iso",
       "already escaped.iso"},
      {"https://h.test/clip.mp4#t=30", "https://h.test/clip.mp4#t=30", "clip.mp4"},
      {"https://h.test/get?file=report 2.docx", "https://h.test/get?file=report%202.docx",
       "report 2.docx"},
      {"https://bücher.test/Bücher.zip", "https://bücher.test/B%C3%BCcher.zip", "Bücher.zip"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pasted);
    CreateTaskRequest req = creating(c.pasted);
    req.autoStart = false;
    auto task = f.manager->AddTask(req);
    ASSERT_TRUE(task.has_value()) << task.error().message();
    EXPECT_EQ(task->url, c.stored);
    // The offline client fails every probe: the name comes from the address.
    EXPECT_EQ(task->fileName, c.name);
    EXPECT_EQ(task->status, TaskStatus::Paused);
  }
}

TEST(TaskCreation, TextThatIsNoAddressMakesNoTask) {
  test::ManagerFixture f;
  for (const char* text : {"not a url", "", "   ", "h.test/a.zip", "ftp://h.test/a.zip",
                           "file:///etc/passwd", "javascript:alert(1)", "http://"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(f.manager->AddTask(creating(text, "a.bin")).has_value());
  }
  EXPECT_TRUE(f.manager->GlobalSnapshot().tasks.empty());
  EXPECT_EQ(static_cast<test::OfflineHttpClient&>(*f.client).requests, 0);
}

TEST(TaskCreation, AFailedProbeKeepsTheAddressNameAndEndsTheTaskWithAReadableReason) {
  test::ManagerFixture f;
  auto queued = f.manager->AddTask(creating("http://h.test/files/setup.exe"));
  ASSERT_TRUE(queued.has_value());
  EXPECT_EQ(queued->fileName, "setup.exe");
  // The run would ask the server again at once: the creation's answer stands instead.
  EXPECT_EQ(queued->status, TaskStatus::Error);
  EXPECT_EQ(queued->errorMessage, "서버 연결 실패: 서버 정보를 확인할 수 없습니다.");
  EXPECT_EQ(static_cast<test::OfflineHttpClient&>(*f.client).requests, 1);  // no second probe

  CreateTaskRequest paused = creating("http://h.test/");
  paused.autoStart = false;  // its first run asks the server itself
  auto nameless = f.manager->AddTask(paused);
  ASSERT_TRUE(nameless.has_value());
  EXPECT_EQ(nameless->status, TaskStatus::Paused);
  EXPECT_EQ(nameless->fileName, "download_" + nameless->id.substr(0, 6));
}

TEST(TaskCreation, NoCreationWaitsForAnothersProbe) {
  SilentListener silent;
  ASSERT_NE(silent.port(), 0);
  test::ManagerFixture f(NewOptimizedHTTPClient());

  auto slow = std::async(std::launch::async,
                         [&] { return f.manager->AddTask(creating(silent.url("/slow.iso"))); });
  // It takes its place as the request arrives, named from its address, while it probes.
  ASSERT_TRUE(test::waitFor([&] { return f.manager->GlobalSnapshot().tasks.size() == 1; }));
  const TaskSnapshot waiting = f.manager->GlobalSnapshot().tasks.at(0);
  EXPECT_EQ(waiting.fileName, "slow.iso");

  // A later creation probes a port that refuses at once and is done before the first.
  auto fast = f.manager->AddTask(creating("http://127.0.0.1:1/fast.zip"));
  ASSERT_TRUE(fast.has_value());
  EXPECT_EQ(slow.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(fast->status, TaskStatus::Error);
  EXPECT_EQ(fast->errorMessage, "서버 연결 실패: 서버에 연결할 수 없습니다.");

  auto tasks = f.manager->GlobalSnapshot().tasks;  // newest first: arrival order is kept
  ASSERT_EQ(tasks.size(), 2u);
  EXPECT_EQ(tasks[0].id, fast->id);
  EXPECT_EQ(tasks[1].id, waiting.id);
  // The scheduler leaves a task alone while its creation probes.
  EXPECT_EQ(tasks[1].status, TaskStatus::Queued);

  // Pausing it ends that probe; it keeps its place and its name.
  EXPECT_TRUE(f.manager->PauseTask(waiting.id));
  ASSERT_EQ(slow.wait_for(30s), std::future_status::ready);
  auto ended = slow.get();
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->id, waiting.id);
  EXPECT_EQ(ended->status, TaskStatus::Paused);
  EXPECT_EQ(ended->fileName, "slow.iso");
}

TEST(TaskCreation, DeletingATaskWhileItsCreationProbesEndsTheProbeAndKeepsNothing) {
  SilentListener silent;
  test::ManagerFixture f(NewOptimizedHTTPClient());
  auto slow = std::async(std::launch::async,
                         [&] { return f.manager->AddTask(creating(silent.url("/gone.iso"))); });
  ASSERT_TRUE(test::waitFor([&] { return f.manager->GlobalSnapshot().tasks.size() == 1; }));
  const std::string id = f.manager->GlobalSnapshot().tasks.at(0).id;
  EXPECT_TRUE(f.manager->DeleteTask(id, false));
  ASSERT_EQ(slow.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(slow.get().has_value());
  EXPECT_TRUE(f.manager->GlobalSnapshot().tasks.empty());
  // Its name is free again for the next task.
  CreateTaskRequest again = creating("http://h.test/gone.iso", "gone.iso");
  again.autoStart = false;
  EXPECT_EQ(f.manager->AddTask(again)->fileName, "gone.iso");
}

}  // namespace
}  // namespace zephyn
