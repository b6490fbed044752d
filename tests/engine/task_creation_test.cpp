// Task creation: addresses as people paste them, what a failed probe leaves, and creations that
// never wait for each other's probes.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "manager_fixture.h"
#include "support/test_http_server.h"
#include "task_fixture.h"

namespace zephyn {
namespace {

using namespace std::chrono_literals;

// Calls AddTask and checks the task it returns, the one the manager lists, and the requests that
// the probe made. The default ManagerFixture has an offline client that fails its requests, which
// leaves only the address to go on; fixtures made with NewOptimizedHTTPClient() talk to a silent
// port, a refusing port or a local test server. When it probes, AddTask returns once the probe has
// ended, so tests that act on a task during the probe run the call on another thread and find the
// task in GlobalSnapshot(). The transfer runs on after that and is waited for separately.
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
    // Port 0 in the zeroed address lets the system pick a free one, and getsockname() reads it
    // back. accept() is never called: the backlog completes the connections. If one of these steps
    // fails port_ stays 0, which the user of the class has to check.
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
  // White space around the address is dropped. Spaces, and non-ASCII letters in the path, are
  // stored as percent escapes of their UTF-8 bytes, such as ü as %C3%BC, while an existing %20 is
  // not escaped twice and the host stays as typed. The name goes the other way: decoded, without
  // the fragment, and taken from file= where the query has it.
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
    // A file name is given, so the refusal can only be due to the address.
    EXPECT_FALSE(f.manager->AddTask(creating(text, "a.bin")).has_value());
  }
  EXPECT_TRUE(f.manager->GlobalSnapshot().tasks.empty());
  // The cast holds because a default fixture has the offline client. Zero requests means that the
  // text was refused before any probe.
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
  // A path of "/" holds no name, so the first six characters of the id stand in: an id starting
  // 1a2b3c gives download_1a2b3c.
  EXPECT_EQ(nameless->fileName, "download_" + nameless->id.substr(0, 6));
}

TEST(TaskCreation, NoCreationWaitsForAnothersProbe) {
  SilentListener silent;
  ASSERT_NE(silent.port(), 0);
  test::ManagerFixture f(NewOptimizedHTTPClient());

  // launch::async starts the call on its own thread; a deferred one would run only at get(), and
  // the wait below would fail. The future is declared after f and silent, so on an early return
  // its destructor waits for AddTask while both still exist.
  auto slow = std::async(std::launch::async,
                         [&] { return f.manager->AddTask(creating(silent.url("/slow.iso"))); });
  // It takes its place as the request arrives, named from its address, while it probes.
  ASSERT_TRUE(test::waitFor([&] { return f.manager->GlobalSnapshot().tasks.size() == 1; }));
  const TaskSnapshot waiting = f.manager->GlobalSnapshot().tasks.at(0);
  EXPECT_EQ(waiting.fileName, "slow.iso");

  // A later creation probes a port that refuses at once and is done before the first.
  auto fast = f.manager->AddTask(creating("http://127.0.0.1:1/fast.zip"));
  ASSERT_TRUE(fast.has_value());
  // A zero wait only asks: the first creation is still in its probe after the second has come and
  // gone.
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

TEST(TaskCreation, ARefusalThatMayPassIsAskedAgainBeforeTheTaskFails) {
  const std::string data = test::patternContent(300000, 31);
  // The probe asks with a GET and, when that is refused, a HEAD: two requests per attempt.
  struct Case {
    std::string name;
    std::function<void(test::TestHttpServer&)> serve;
    TaskStatus ends;
    std::string error;
    std::size_t probeRequests;  // GETs and HEADs before the transfer
  };
  // times counts requests and not attempts, so 4 refuses two attempts of a GET and a HEAD each.
  // The counter is in a shared_ptr because the handler is copied into the route, and its copies
  // have to count down the same number.
  const auto refusing = [&](int times, int status, std::string retryAfter = "") {
    return [=](test::TestHttpServer& server) {
      auto left = std::make_shared<std::atomic<int>>(times);
      server.route("/f.bin", [=](const test::RecordedRequest& r) {
        if (left->fetch_sub(1) > 0) {
          test::Reply reply = test::Reply::of(status, "busy");
          if (!retryAfter.empty()) reply.header("Retry-After", retryAfter);
          return reply;
        }
        test::Reply reply = test::Reply::of(200, r.method == "HEAD" ? "" : data);
        return reply.header("Accept-Ranges", "none");
      });
    };
  };
  // The expected counts follow from that: 503 twice is 2 + 2 refused and one GET answered, 5; 503
  // for ever is 14, the first attempt and six more at two requests each; 404 ends after one
  // attempt, 2. A connection closed without a reply brings no HEAD, so 1 + 1 makes 2.
  for (const Case& c : std::vector<Case>{
           {"503 twice, then the file", refusing(4, 503), TaskStatus::Completed, "", 5},
           {"429 once", refusing(2, 429), TaskStatus::Completed, "", 3},
           {"503 for ever", refusing(1000, 503), TaskStatus::Error,
            "서버 연결 실패: 서버에 오류가 발생했습니다 (HTTP 503 Service Unavailable).", 14},
           {"404 is not asked again", refusing(1000, 404), TaskStatus::Error,
            "서버 연결 실패: 서버에 파일이 없습니다 (HTTP 404 Not Found).", 2},
           {"a connection closed before the reply",
            [&](test::TestHttpServer& server) {
              // exchange(false) returns true once, so just the first request is dropped, even if
              // two arrive together.
              auto first = std::make_shared<std::atomic<bool>>(true);
              server.rawRoute(
                  "/f.bin", [=](const test::RecordedRequest&, test::RawConnection& conn) {
                    if (first->exchange(false)) return;  // closes with nothing said
                    conn.write(fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{}",
                                           data.size(), data));
                  });
            },
            TaskStatus::Completed, "", 2},
       }) {
    test::TestHttpServer server;
    c.serve(server);
    test::ManagerFixture f(NewOptimizedHTTPClient());
    auto created = f.manager->AddTask(creating(server.url("/f.bin")));
    ASSERT_TRUE(created.has_value()) << c.name;
    // The transfer may have begun by now, and its GETs are then in the list as well; a probe shows
    // as a HEAD or by its one-byte range.
    const auto requests = server.requestsFor("/f.bin");
    EXPECT_EQ(std::count_if(requests.begin(), requests.end(),
                            [](const test::RecordedRequest& r) {
                              return r.method == "HEAD" || r.header("Range") == "bytes=0-0";
                            }),
              static_cast<std::ptrdiff_t>(c.probeRequests))
        << c.name;
    ASSERT_TRUE(test::waitFor([&] {
      const TaskStatus s = f.manager->GetTask(created->id)->status;
      return s == TaskStatus::Completed || s == TaskStatus::Error;
    })) << c.name;
    const TaskSnapshot t = *f.manager->GetTask(created->id);
    EXPECT_EQ(t.status, c.ends) << c.name << ": " << t.errorMessage;
    EXPECT_EQ(t.errorMessage, c.error) << c.name;
    if (c.ends == TaskStatus::Completed) {
      EXPECT_EQ(test::readWholeFile(t.targetPath), data) << c.name;
    }
  }
}

TEST(TaskCreation, ARetryWaitsAsLongAsRetryAfterAsks) {
  test::TestHttpServer server;
  auto file = server.serveFile("/f.bin", test::patternContent(1000, 32));
  auto refusals = std::make_shared<std::atomic<int>>(2);  // the GET and the HEAD
  server.route("/busy.bin", [=](const test::RecordedRequest&) {
    // fetch_sub gives the value before the subtraction: 2 and 1 answer 503, while 0 and below
    // answer 302 and lead the probe on to /f.bin.
    test::Reply reply = test::Reply::of(refusals->fetch_sub(1) > 0 ? 503 : 302);
    if (reply.status == 503) return reply.header("Retry-After", "1");
    return reply.header("Location", "/f.bin");
  });
  test::ManagerFixture f(NewOptimizedHTTPClient());
  const auto began = std::chrono::steady_clock::now();
  auto created = f.manager->AddTask(creating(server.url("/busy.bin")));
  ASSERT_TRUE(created.has_value());
  // steady_clock is not moved by changes of the wall clock. The bound lies 100 ms below the second
  // that Retry-After asks for.
  EXPECT_GE(std::chrono::steady_clock::now() - began, 900ms);
  EXPECT_EQ(created->totalSize, 1000);
  // 1/6 is the first of six retries, which with the first attempt make the seven behind the 14
  // requests in the test above.
  EXPECT_TRUE(test::hasLog(*f.manager->GetTask(created->id), "warn",
                           "[재시도] 서버 확인 재시도 (1/6): HTTP 503"));
}

}  // namespace
}  // namespace zephyn
