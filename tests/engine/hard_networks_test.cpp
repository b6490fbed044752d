// Whole downloads over loopback, with the engine's own client, against servers and disks that
// make them hard: stalls, connections cut or limited, validators that differ for the same bytes,
// compression, bytes from the wrong place, gone files and expired links, a wrong hash, a disk
// that refuses the bytes, and TLS with a certificate made for the test.
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <csignal>
#include <functional>

#include <fmt/format.h>

#include "base/files.h"
#include "engine/store/state_form.h"
#include "engine/transfer/buffer_pool.h"
#include "fake_server_download.h"
#include "support/test_certificates.h"
#include "support/test_http_server.h"
#include "support/tls_front.h"
#include "task_fixture.h"

namespace zephyn {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t MiB = 1048576;

// One download with the engine's own client into a folder of its own. The constructor builds the
// task, rebuild() may replace it before Start(), and settles() waits for the state in which a run
// ends.
struct Download {
  Download(const std::string& url, std::int64_t size, std::int64_t connections,
           std::shared_ptr<HttpClient> httpClient = NewOptimizedHTTPClient())
      : client(std::move(httpClient)) {
    // A size of 0 means unknown, and the run then probes the server first.
    shape = {.totalSize = size, .maxConnections = connections, .url = url};
    build();
  }
  // Builds the task again before its start, with more of its stored form or its context given.
  void rebuild(std::function<void(PersistedTaskMeta&)> stored,
               std::function<void(TaskContext&)> context = {}) {
    // The widened shape is kept, so a further rebuild() adds to it instead of starting from the
    // constructor's.
    shape = test::withMore(shape, std::move(stored), std::move(context));
    build();
  }
  void build() {
    test::TaskShape withNotes = shape;
    // Weak, because the callback is part of the context given to the task: a shared pointer to the
    // task in there would keep it alive for good. It is filled in after the task is built, which
    // is early enough as nothing runs before Start().
    auto self = std::make_shared<std::weak_ptr<DownloadTask>>();
    withNotes.context = [this, first = shape.context, notified = notified, self](TaskContext& c) {
      // Long enough for a slow build's TLS handshake; the stall cases shorten it.
      c.timings.stallLimit = 10s;
      c.globalLimiter = limiter;
      // The order matters. The test's own settings come after the defaults and so win over them,
      // and the callback comes last, so that settles() works whatever a test sets.
      if (first) first(c);
      c.onStateChange = [notified, self] {
        if (auto task = self->lock()) notified->store(task->status());
      };
    };
    task = test::makeTask(dir.path(), client, withNotes);
    *self = task;
  }
  // The task has told of `want`, the last thing it does after a change; a failed run has ended
  // all its workers before.
  bool settles(TaskStatus want) {
    // Compares with the latest status told, so a status that was passed through earlier does not
    // count.
    const bool told = test::waitFor([&] { return notified->load() == want; }, 30s);
    // Cleared for a second run of the same task, which would otherwise be judged by the last word
    // of the first.
    notified->store(TaskStatus::Queued);
    return told && task->activeWorkers() == 0;
  }
  int logsStartingWith(std::string_view prefix) {
    int n = 0;
    for (const auto& e : task->Snapshot().logs) n += e.message.starts_with(prefix) ? 1 : 0;
    return n;
  }
  std::string target() { return task->Snapshot().targetPath; }

  test::TempDir dir;
  std::shared_ptr<HttpClient> client;
  // Starts without a limit. The test keeps hold of it so that it can change the limit while the
  // run is going.
  std::shared_ptr<RateLimiter> limiter = NewRateLimiter(0, systemClock());
  test::TaskShape shape;
  std::shared_ptr<DownloadTask> task;
  // Shared with the callback, which a run may still be inside when the test ends.
  std::shared_ptr<std::atomic<TaskStatus>> notified =
      std::make_shared<std::atomic<TaskStatus>>(TaskStatus::Queued);
};

TEST(HardNetworks, ServersThatMisbehaveStillGiveTheWholeFile) {
  // fault changes the resource before the task is built, setup changes the task before its start,
  // and check looks at how the file was fetched once it is known to be whole.
  struct Case {
    std::string name;
    std::int64_t size;
    std::int64_t connections;
    std::function<void(test::FileResource&)> fault;
    std::function<void(Download&)> setup;
    std::function<void(Download&, test::TestHttpServer&)> check;
  };
  const auto nothing = [](Download&) {};
  const auto shortStalls = [](Download& d) {
    // Replaces the 10 s limit, so that a silent connection is given up after 200 ms and the case
    // stays short.
    d.rebuild({}, [](TaskContext& c) { c.timings.stallLimit = 200ms; });
  };
  for (const Case& c : std::vector<Case>{
           {"a reply that stops sending", 2 * MiB, 2,
            [](test::FileResource&f) { f.stallAfter(300000); }, shortStalls,
            [](Download&d, test::TestHttpServer&) {
              // A logged retry shows that the stall was really met and that the file did not
              // simply arrive before it.
              EXPECT_GE(d.logsStartingWith("[재시도]"), 1);
            }},
           {"a reply that never sends its head", 2 * MiB, 2,
            [](test::FileResource&f) { f.stallHead(); }, shortStalls,
            [](Download&d, test::TestHttpServer&) {
              EXPECT_GE(d.logsStartingWith("[재시도]"), 1);
            }},
           {"a stall in a segment too small to split", MiB, 1,
            [](test::FileResource&f) { f.stallAfter(1000000); }, shortStalls,
            [](Download&d, test::TestHttpServer&) {
              // The reply stops at 1000000 of 1048576 bytes. The missing 48576 are fetched without
              // dividing the segment.
              EXPECT_EQ(d.task->Snapshot().dynamicSplits, 0);
            }},
           {"every reply cut after 1 MiB", 10 * MiB, 1,
            [](test::FileResource&f) { f.dropAfter(MiB, -1); }, nothing,
            [](Download&, test::TestHttpServer&server) {
              // No reply brings more than 1 MiB of the 10 MiB, so fewer than ten requests cannot
              // be enough.
              EXPECT_GE(server.requestsFor("/f.bin").size(), 10u);
            }},
           {"4 connections allowed (503), 16 asked", 12 * MiB, 16,
            [](test::FileResource&f) { f.limitConcurrent(4, 503).trickle(8 * MiB); }, nothing,
            [](Download&d, test::TestHttpServer&server) {
              // Logged once for the task, however many of the 16 connections were refused.
              EXPECT_EQ(d.logsStartingWith("[연결제한]"), 1);
              auto file = server.file("/f.bin");
              EXPECT_GT(file.requests(), file.replies());  // some were turned away
            }},
           {"4 connections allowed (429), 16 asked", 12 * MiB, 16,
            [](test::FileResource&f) { f.limitConcurrent(4, 429).trickle(8 * MiB); }, nothing,
            [](Download&d, test::TestHttpServer&) {
              // A 429 is taken as the same sign of a connection limit as a 503.
              EXPECT_EQ(d.logsStartingWith("[연결제한]"), 1);
            }},
           {"gzip for who asks, and the caller asks", 3 * MiB, 4,
            [](test::FileResource&f) { f.gzipWhenAsked(); },
            [](Download&d) {
              d.rebuild([](PersistedTaskMeta& m) {
                m.headers =
                    std::make_shared<const StringMap>(StringMap{{"Accept-Encoding", "gzip"}});
              });
            },
            [](Download&d, test::TestHttpServer&server) {
              for (const auto& r : server.requestsFor("/f.bin")) {
                // The caller's own gzip header must not get through: offsets and ranges count
                // bytes of the file itself, and pieces of a compressed body would not fit them.
                EXPECT_EQ(r.header("Accept-Encoding"), "identity");
              }
              EXPECT_EQ(d.logsStartingWith("[인코딩]"), 0);
            }},
           {"a server that compresses whatever is asked", 3 * MiB, 4,
            [](test::FileResource&f) { f.header("Content-Encoding", "gzip"); }, nothing,
            [](Download&d, test::TestHttpServer&) {
              // One warning for all the connections. The bytes are kept as they were sent, since
              // the shared check below compares the file with the served data and not with
              // something decoded from it.
              EXPECT_EQ(d.logsStartingWith("[인코딩] 서버가 요청하지 않은 인코딩(Content-Encoding: "
                                           "gzip)으로 보냈습니다."),
                        1);
            }},
           {"503 to the run's probe, twice", 0, 4,
            [](test::FileResource&f) { f.failFirst(4, 503); }, nothing,
            [](Download&d, test::TestHttpServer&) {
              // Four refused requests make only two logged retries, so each attempt at the probe
              // uses up two of them.
              EXPECT_EQ(d.logsStartingWith("[재시도] 서버 확인 재시도 ("), 2);
            }},
           {"206 with the bytes from offset 0", 3 * MiB, 4,
            [](test::FileResource&f) { f.bodyFromStart(); }, nothing,
            [](Download&d, test::TestHttpServer&) {
              // The status and size of such a reply look right, so only comparing bytes can tell
              // that it belongs elsewhere. The task then turns to a single connection, and says so
              // once.
              EXPECT_GE(d.logsStartingWith("[겹침검사]"), 1);
              EXPECT_EQ(d.logsStartingWith("[단일연결]"), 1);
            }},
       }) {
    // A new server for each case, so that faults and recorded requests do not carry over to the
    // next.
    test::TestHttpServer server;
    const std::string data = test::patternContent(static_cast<std::size_t>(c.size), 9);
    auto file = server.serveFile("/f.bin", data);
    c.fault(file);
    Download d(server.url("/f.bin"), c.size, c.connections);
    c.setup(d);
    d.task->Start();
    ASSERT_TRUE(d.settles(TaskStatus::Completed))
        << c.name << ": " << d.task->Snapshot().errorMessage;
    EXPECT_TRUE(test::holdsExactly(d.target(), data)) << c.name;
    // In the case with size 0 the resource itself is empty, so there the task has to complete with
    // an empty file.
    EXPECT_EQ(d.task->Snapshot().totalSize, c.size) << c.name;
    c.check(d, server);
  }
}

TEST(HardNetworks, RepliesThatBreakOffTheSameWayEveryTimeEndTheTask) {
  // Without ranges every attempt starts again at the first byte, so writing bytes is no sign of
  // getting further; a reply of a length that is no number must not make a file of that length.
  constexpr std::int64_t kSize = 3000000;
  const std::string data = test::patternContent(kSize, 21);
  const std::string oneMiB = data.substr(0, MiB);
  // One correct chunk of 1 MiB, its size written in hex as 100000, and then the part that is at
  // fault.
  const auto chunked = [&](std::string_view after) {
    return fmt::format("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n{:x}\r\n{}\r\n{}",
                       oneMiB.size(), oneMiB, after);
  };
  // The body is sent whole and the connection closed after it, so that the length fields are the
  // only thing out of order.
  const auto withLength = [&](std::string_view lengthFields) {
    return fmt::format("HTTP/1.1 200 OK\r\n{}\r\nConnection: close\r\n\r\n{}", lengthFields, data);
  };
  struct Case {
    std::string name;
    std::int64_t size;  // -1: the server tells none; 0: the run probes
    std::string reply;  // what the server writes, then it closes the connection
    std::string error;  // found in the task's error; empty: it completes
  };
  // In the first case 3000000 bytes are announced and 1048576 sent, which leaves the 1951424 of
  // the expected message. The last case repeats the same length in a list and is accepted, unlike
  // the two fields that differ.
  for (const Case& c : std::vector<Case>{
           {"a 200 short of its Content-Length", kSize,
            fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{}", kSize, oneMiB),
            "조기 연결 종료 (남은 바이트: 1951424)"},
           {"a chunk size of zz", -1, chunked("zz\r\n"), "서버 응답의 형식이 잘못되었습니다 ("},
           {"a chunk size that overflows", -1, chunked("FFFFFFFFFFFFFFFFFFFF\r\n"),
            "서버 응답의 형식이 잘못되었습니다 ("},
           {"a chunk size of -10", -1, chunked("-10\r\n"), "서버 응답의 형식이 잘못되었습니다 ("},
           {"no last chunk", -1, chunked(""), "조기 연결 종료: 서버가 응답을 끝까지 보내기 전에"},
           {"Content-Length: 1e3", kSize, withLength("Content-Length: 1e3"),
            "서버 응답의 형식이 잘못되었습니다 (Get \""},
           {"Content-Length: +N", kSize, withLength(fmt::format("Content-Length: +{}", kSize)),
            "invalid Content-Length \"+3000000\""},
           {"two Content-Lengths that differ", kSize,
            withLength(fmt::format("Content-Length: {}\r\nContent-Length: {}", kSize, kSize / 2)),
            "conflicting Content-Length values 3000000 and 1500000"},
           {"Content-Length: 1e3 to the run's probe", 0, withLength("Content-Length: 1e3"),
            "서버 연결 실패: "},
           {"Content-Length: N, N", 0,
            withLength(fmt::format("Content-Length: {}, {}", kSize, kSize)), ""},
       }) {
    test::TestHttpServer server;
    // Written byte for byte without looking at the request, since an ordinary route would hardly
    // produce replies this malformed.
    server.rawRoute("/f.bin", [reply = c.reply](const test::RecordedRequest&,
                                                test::RawConnection& conn) { conn.write(reply); });
    Download d(server.url("/f.bin"), c.size, 4);
    // One stream without ranges, so each attempt begins at byte 0 again.
    d.rebuild([](PersistedTaskMeta& m) { m.acceptRanges = false; });
    d.task->Start();
    if (c.error.empty()) {
      ASSERT_TRUE(d.settles(TaskStatus::Completed))
          << c.name << ": " << d.task->Snapshot().errorMessage;
      EXPECT_TRUE(test::holdsExactly(d.target(), data)) << c.name;
      continue;
    }
    ASSERT_TRUE(d.settles(TaskStatus::Error)) << c.name << ": " << d.task->Snapshot().errorMessage;
    const TaskSnapshot s = d.task->Snapshot();
    EXPECT_NE(s.errorMessage.find(c.error), std::string::npos) << c.name << ": " << s.errorMessage;
    EXPECT_FALSE(pathExists(s.targetPath)) << c.name;
    // With size 0 the probe already fails, and the count of segment attempts does not apply.
    if (c.size != 0) {
      // The first attempt and its retries. An attempt may break off a little later than the one
      // before it (the last bytes before the fault arrive with it or not), which renews them.
      const std::size_t requests = server.requestsFor("/f.bin").size();
      EXPECT_GE(requests, 1u + kMaxSegmentRetries) << c.name;
      EXPECT_LE(requests, 2u * (1u + kMaxSegmentRetries)) << c.name;
    }
  }
}

TEST(HardNetworks, CredentialsGoOnlyToTheOriginTheyWereGivenFor) {
  // Two loopback addresses stand for two hosts, so a redirect from one to the other leaves the
  // origin.
  test::TestHttpServer home("127.0.0.1");
  test::TestHttpServer other("127.0.0.2");
  const std::string data = test::patternContent(3 * MiB, 22);
  home.serveFile("/f.bin", data);
  other.serveFile("/f.bin", data);
  home.redirect("/near", "/f.bin");
  home.redirect("/far", other.url("/f.bin"));
  // Puts a user and password into the address, from which the client has to make the Authorization
  // header itself.
  const auto withUser = [&](const std::string& path) {
    return "http://user:pw@127.0.0.1:" + std::to_string(home.port()) + path;
  };
  const std::string basic = "Basic dXNlcjpwdw==";  // user:pw
  struct Case {
    std::string name;
    std::string url;
    StringMap headers;
    std::string authorization;  // what the origin must see
    bool otherHost;             // the file is fetched from the other host
  };
  for (const Case& c : std::vector<Case>{
           {"headers, to another host",
            home.url("/far"),
            {{"Authorization", "Bearer tok"},
             {"Cookie", "sid=1"},
             {"Proxy-Authorization", "Basic eA=="},
             {"Referer", "http://page.test/"}},
            "Bearer tok",
            true},
           {"headers, within the origin",
            home.url("/near"),
            {{"Authorization", "Bearer tok"},
             {"Cookie", "sid=1"},
             {"Referer", "http://page.test/"}},
            "Bearer tok",
            false},
           {"a password in the address, to another host",
            withUser("/far"),
            {{"Referer", "http://page.test/"}},
            basic,
            true},
           {"a password in the address, within the origin",
            withUser("/near"),
            {{"Referer", "http://page.test/"}},
            basic,
            false},
       }) {
    // Both servers serve all the cases, so the requests of the case before must go or they would
    // be checked against the wrong headers.
    home.clearRequests();
    other.clearRequests();
    Download d(c.url, 0, 4);  // the run's probe follows the redirect
    d.rebuild(
        [&](PersistedTaskMeta& m) { m.headers = std::make_shared<const StringMap>(c.headers); });
    d.task->Start();
    ASSERT_TRUE(d.settles(TaskStatus::Completed))
        << c.name << ": " << d.task->Snapshot().errorMessage;
    EXPECT_TRUE(test::holdsExactly(d.target(), data)) << c.name;
    const auto fileRequests = (c.otherHost ? other : home).requestsFor("/f.bin");
    // Fewer would mean that the loop below had hardly anything to check.
    EXPECT_GE(fileRequests.size(), 2u) << c.name;  // the probe's hop and the segments
    for (const auto& r : fileRequests) {
      // All three headers that carry credentials must be gone at the other host, whether they came
      // from the caller or from the address.
      if (c.otherHost) {
        EXPECT_FALSE(r.header("Authorization")) << c.name << ": " << r.rawHead;
        EXPECT_FALSE(r.header("Cookie")) << c.name << ": " << r.rawHead;
        EXPECT_FALSE(r.header("Proxy-Authorization")) << c.name << ": " << r.rawHead;
      } else {
        EXPECT_EQ(r.header("Authorization"), c.authorization) << c.name << ": " << r.rawHead;
        // Sent if and only if the case gave one.
        EXPECT_EQ(r.header("Cookie").has_value(), c.headers.contains("Cookie")) << c.name;
      }
      // No credential, so it goes along to either host.
      EXPECT_EQ(r.header("Referer"), "http://page.test/") << c.name;
    }
    // Every request to the first host, those answered with a redirect included, still carries the
    // credentials.
    for (const auto& r : home.requests()) {
      EXPECT_EQ(r.header("Authorization"), c.authorization) << c.name << ": " << r.rawHead;
    }
    // Shown masked everywhere, the probe's log line included.
    const TaskSnapshot s = d.task->Snapshot();
    std::string shown = s.url + " " + s.finalUrl;
    for (const auto& e : s.logs) shown += " " + e.message;
    // In an address the password stands between a colon and the at sign, so this finds it wherever
    // an address was shown unmasked.
    EXPECT_EQ(shown.find(":pw@"), std::string::npos) << c.name << ": " << shown;
    EXPECT_TRUE(other.requestsFor("/far").empty());
  }
}

TEST(HardNetworks, ConnectionsThatWaitHoldNoBuffers) {
  // Hundreds of slow connections would otherwise pin a transfer buffer each.
  constexpr int kConnections = 4;
  struct Case {
    std::string name;
    std::function<void(test::FileResource&, Download&)> slowDown;  // before the start
    std::function<void(Download&)> afterTheFirstBytes;
  };
  for (const Case& c : std::vector<Case>{
           {"for a server that stops sending",
            [](test::FileResource&f, Download&) { f.stallAfter(300000, kConnections); },
            [](Download&) {}},
           // The server sends at full speed, so bytes are always at hand; every read from then
           // on waits for minutes.
           {"for the bandwidth limit",
            [](test::FileResource&, Download&d) { d.limiter->SetLimit(2 * MiB); },
            [](Download&d) { d.limiter->SetLimit(1000); }},
       }) {
    // The file is large enough to be unfinished when the connections begin to wait: even at 2 MiB
    // a second, 8 MiB take about four seconds.
    test::TestHttpServer server;
    const std::int64_t size = 8 * MiB;
    auto file = server.serveFile("/f.bin", test::patternContent(static_cast<std::size_t>(size), 9));
    Download d(server.url("/f.bin"), size, kConnections);
    c.slowDown(file, d);
    d.task->Start();
    // Before the first bytes no buffer may have been lent yet, and the check below would pass
    // without showing anything.
    ASSERT_TRUE(test::waitFor([&] { return d.task->Snapshot().downloaded > 0; })) << c.name;
    c.afterTheFirstBytes(d);
    // Not for a moment between two reads: for as long as the connections wait.
    std::optional<std::chrono::steady_clock::time_point> noneHeldSince;
    // waitFor calls this again and again. A buffer seen in use sets the clock back, so only 300 ms
    // in which every look finds none will do.
    const auto noBufferHeldForAWhile = [&] {
      const auto now = std::chrono::steady_clock::now();
      // Counts the whole process, so a run left over from an earlier case would show here too.
      // That is one reason why each case waits for its pause to settle.
      if (BufferPool::shared().leasesOut() != 0) {
        noneHeldSince.reset();
      } else if (!noneHeldSince) {
        noneHeldSince = now;
      }
      return noneHeldSince && now - *noneHeldSince >= 300ms;
    };
    EXPECT_TRUE(test::waitFor(noBufferHeldForAWhile, 5s))
        << c.name << ": " << BufferPool::shared().leasesOut() << " buffers held";
    // Has to break off connections that are in the middle of waiting; settles() then also makes
    // sure that no worker is left.
    d.task->Pause();
    EXPECT_TRUE(d.settles(TaskStatus::Paused)) << c.name;
  }
}

TEST(HardNetworks, BackendsWithTheirOwnETagsResumeWhereThePauseLeftOff) {
  test::TestHttpServer server;
  const std::string data = test::patternContent(8 * MiB, 6);
  auto file = server.serveFile("/f.bin", data);
  // Each backend names the same bytes with another ETag. The slow sending makes the pause fall in
  // the middle of the file.
  file.rotateEtag().trickle(4 * MiB);
  Download d(server.url("/f.bin"), 0, 4);  // the run's probe records the validators
  d.task->Start();
  ASSERT_TRUE(test::waitFor([&] { return d.task->downloadedBytes() >= 2 * MiB; }));
  d.task->Pause();
  // Until the workers are gone the byte count may still grow, and a value read too early would
  // make the limit on refetched bytes below too loose.
  ASSERT_TRUE(test::waitFor([&] { return d.task->activeWorkers() == 0; }));
  const std::int64_t kept = d.task->downloadedBytes();
  const std::size_t before = server.requestsFor("/f.bin").size();
  // Full speed again for the second run.
  file.trickle(0);
  ASSERT_TRUE(d.task->requeue());
  d.task->Start();
  ASSERT_TRUE(d.settles(TaskStatus::Completed)) << d.task->Snapshot().errorMessage;
  EXPECT_TRUE(test::holdsExactly(d.target(), data));
  // Neither a start from the first byte nor a fall back to one connection: the differing ETags
  // must not look like a changed file.
  EXPECT_EQ(d.logsStartingWith("[재시작]"), 0);
  EXPECT_EQ(d.logsStartingWith("[단일연결]"), 0);
  // The resumed requests ask for the rest, validated by the date all backends agree on.
  const auto requests = server.requestsFor("/f.bin");
  const std::string date = requests.back().header("If-Range").value_or("");
  EXPECT_TRUE(date.ends_with(" GMT")) << date;
  std::int64_t asked = 0;
  // Begins at the first request after the pause, as the earlier ones belong to the first run.
  for (std::size_t i = before; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].header("If-Range"), date);
    const std::string range = requests[i].header("Range").value_or("");
    ASSERT_TRUE(range.starts_with("bytes=")) << range;
    const auto dash = range.find('-');
    // Both ends are included, so bytes=4096-8191 counts as 8191 - 4096 + 1 = 4096. The 6 skips
    // "bytes=".
    asked += *parseInt64(range.substr(dash + 1)) - *parseInt64(range.substr(6, dash - 6)) + 1;
  }
  // Nothing fetched twice but the 4 KiB below each resumed offset.
  EXPECT_LE(asked, 8 * MiB - kept + 4 * kOverlapCheckBytes);
}

TEST(HardNetworks, AnswersThatWillNotChangeFailAtOnce) {
  struct Case {
    std::string name;
    int status;
    std::string expectedHash;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {"404", 404, "", "세그먼트 다운로드 오류: HTTP 404"},
           {"403", 403, "", "세그먼트 다운로드 오류: HTTP 403"},
           {"410", 410, "", "세그먼트 다운로드 오류: HTTP 410"},
           {"a hash that does not match", 200, std::string(64, '0'), "해시 불일치: 기대한 해시 "},
       }) {
    test::TestHttpServer server;
    const std::string data = test::patternContent(2 * MiB, 3);
    server.serveFile("/f.bin", data);
    server.route("/gone.bin",
                 [&](const test::RecordedRequest&) { return test::Reply::of(c.status); });
    // The hash case needs a file that arrives whole, so only the others go to the address that
    // answers with their status.
    Download d(server.url(c.status == 200 ? "/f.bin" : "/gone.bin"), 2 * MiB, 4);
    d.rebuild([&](PersistedTaskMeta& m) { m.expectedHash = c.expectedHash; });
    d.task->Start();
    ASSERT_TRUE(d.settles(TaskStatus::Error)) << c.name;
    TaskSnapshot s = d.task->Snapshot();
    EXPECT_TRUE(s.errorMessage.starts_with(c.error)) << c.name << ": " << s.errorMessage;
    // Asking again would bring the same answer, so not even one retry is made.
    EXPECT_EQ(d.logsStartingWith("[재시도]"), 0) << c.name;
    if (c.status == 200) {
      // The file stays for the user to look at, with its digests.
      EXPECT_TRUE(test::holdsExactly(s.targetPath, data));
      ASSERT_TRUE(s.checksum);
      EXPECT_EQ(s.checksum->verified, false);
      // The message names the digest that was found, to hold against the expected one.
      EXPECT_NE(s.errorMessage.find(s.checksum->sha256), std::string::npos);
    } else {
      // Four segments were under way at once, and none of them asked a second time.
      EXPECT_EQ(server.requestsFor("/gone.bin").size(), 4u) << c.name;  // one per segment
      EXPECT_FALSE(pathExists(s.targetPath)) << c.name;
    }
  }
}

TEST(HardNetworks, AnExpiredSignedLinkIsResolvedAgain) {
  test::TestHttpServer server;
  const std::string data = test::patternContent(4 * MiB, 5);
  server.redirect("/start", "/s1.bin");
  // The first signed address keeps stalling, so that it is still in use when it expires.
  server.serveFile("/s1.bin", data).stallAfter(300000, -1);
  Download d(server.url("/start"), 0, 2);  // unknown size: the run's probe follows the redirect
  // The first address keeps going silent, and each silence costs only 200 ms here.
  d.rebuild({}, [](TaskContext& c) { c.timings.stallLimit = 200ms; });
  d.task->Start();
  // A reply brings at most 300000 bytes before it stalls, so this takes at least two of them.
  ASSERT_TRUE(test::waitFor([&] { return d.task->downloadedBytes() >= 600000; }));
  EXPECT_EQ(d.task->Snapshot().finalUrl, server.url("/s1.bin"));
  // The segments go straight to the address that the probe was led to.
  EXPECT_EQ(server.requestsFor("/start").size(), 1u);  // the probe alone
  // The link expires: the original address now leads to a new one.
  server.serveFile("/s2.bin", data);
  server.redirect("/start", "/s2.bin");
  // Comes last: the new file and the changed redirect must be in place before the old address
  // refuses, or a segment could ask /start again and be sent back to the dead one.
  server.route("/s1.bin", [](const test::RecordedRequest&) { return test::Reply::of(403); });
  ASSERT_TRUE(d.settles(TaskStatus::Completed)) << d.task->Snapshot().errorMessage;
  EXPECT_TRUE(test::holdsExactly(d.target(), data));
  EXPECT_EQ(d.task->Snapshot().finalUrl, server.url("/s2.bin"));
  // Shows that the address was renewed, and that the old one did not just happen to deliver the
  // rest.
  EXPECT_GE(d.logsStartingWith("[주소갱신]"), 1);
  EXPECT_LE(server.requestsFor("/start").size(), 1u + 2u);  // once more per segment at most
}

// Writes past `limit` bytes fail with EFBIG while it lives, as on a volume that cannot hold more.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t limit) {
    // By default this signal ends the process when a write passes the limit. Only when it is
    // ignored does the write return EFBIG.
    previousHandler_ = std::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &previous_);
    rlimit lowered = previous_;
    // Lowers the soft limit alone, as an unprivileged process could not raise the hard one again.
    lowered.rlim_cur = limit;
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &lowered), 0);
  }
  // The limit is lifted before the handler returns, so that no write can meet the default action
  // in between.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &previous_);
    std::signal(SIGXFSZ, previousHandler_);
  }

 private:
  rlimit previous_{};
  void (*previousHandler_)(int) = nullptr;
};

TEST(HardNetworks, ADiskThatRefusesTheBytesStopsTheTaskAtOnce) {
  struct Case {
    std::string name;
    bool ranges;
    std::size_t requests;  // before the task stops
  };
  // With ranges the full 4 MiB are reserved before anything is asked for, which fails at the 1 MiB
  // limit, so the server sees no request. The single stream makes its one request and fails at the
  // first write past 1 MiB.
  for (const Case& c : {Case{"segments: the room is reserved first", true, 0},
                        Case{"one stream: a write fails", false, 1}}) {
    test::TestHttpServer server;
    const std::string data = test::patternContent(4 * MiB, 8);
    server.serveFile("/f.bin", data);
    Download d(server.url("/f.bin"), 4 * MiB, 4);
    d.rebuild([&](PersistedTaskMeta& m) { m.acceptRanges = c.ranges; });
    {
      // Covers the first run only and must outlive it, hence settles() inside the block. The limit
      // holds for the whole process, and the second run needs it gone.
      const FileSizeLimit limit(MiB);
      d.task->Start();
      ASSERT_TRUE(d.settles(TaskStatus::Error)) << c.name;
    }
    TaskSnapshot s = d.task->Snapshot();
    EXPECT_TRUE(s.errorMessage.starts_with("디스크 쓰기 실패: ")) << s.errorMessage;
    // The system's text for EFBIG, so the message carries the real cause.
    EXPECT_NE(s.errorMessage.find("File too large"), std::string::npos) << s.errorMessage;
    EXPECT_EQ(server.requestsFor("/f.bin").size(), c.requests) << c.name;
    EXPECT_EQ(d.logsStartingWith("[재시도]"), 0) << c.name;
    // The part file and the offsets wait for a later resume.
    EXPECT_TRUE(pathExists(s.targetPath + ".korvan.part")) << c.name;
    auto meta = decodeFirstValue(test::readWholeFile(s.targetPath + ".korvan.meta"));
    ASSERT_TRUE(meta) << c.name;
    PersistedTaskMeta m;
    ASSERT_TRUE(stateForm::fromJson(*meta, m));
    // Without the segments in the stored form, a restarted program would not know which parts of
    // the file it has.
    EXPECT_FALSE(m.segments.empty()) << c.name;

    // The same task goes on once there is room, and the result must be the whole file.
    ASSERT_TRUE(d.task->requeue());
    d.task->Start();
    ASSERT_TRUE(d.settles(TaskStatus::Completed))
        << c.name << ": " << d.task->Snapshot().errorMessage;
    EXPECT_TRUE(test::holdsExactly(d.target(), data)) << c.name;
  }
}

TEST(HardNetworks, TlsWithAPrivateAuthority) {
  struct Case {
    std::string name;
    std::vector<std::string> certifiedHosts;
    bool trustTheAuthority;
    std::int64_t size;  // 0: the run probes first
    std::string error;  // empty: completes
  };
  // The error begins differently depending on who meets the certificate first: the probe when the
  // size is 0, the segments when it is known.
  for (const Case& c : std::vector<Case>{
           {"trusted through SSL_CERT_FILE", {"127.0.0.1"}, true, 0, ""},
           {"trusted, segments from the start", {"127.0.0.1"}, true, 3 * MiB, ""},
           {"an authority nobody trusts", {"127.0.0.1"}, false, 0, "서버 연결 실패: Get \""},
           {"an authority nobody trusts, segments from the start",
            {"127.0.0.1"},
            false,
            3 * MiB,
            "세그먼트 다운로드 오류: Get \""},
           {"a certificate for another host", {"other.test"}, true, 0, "서버 연결 실패: Get \""},
       }) {
    test::TestHttpServer server;
    const std::string data = test::patternContent(3 * MiB, 4);
    server.serveFile("/f.bin", data);
    const test::TestPki pki = test::makeTestPki(c.certifiedHosts);
    // Takes the TLS connections and stands before the plain server, which therefore sees only
    // requests that came through a completed handshake.
    test::TlsFront tls(server.port(), pki.serverCertPem, pki.serverKeyPem);
    test::TempDir certs;
    test::writeWholeFile(certs.file("ca.pem"), pki.caCertPem);
    std::shared_ptr<HttpClient> client;
    {
      // Set only while the client is built, so the trusted authorities have to be read at that
      // point and not when it connects later.
      test::ScopedEnv trust("SSL_CERT_FILE", c.trustTheAuthority
                                                 ? std::optional<std::string>(certs.file("ca.pem"))
                                                 : std::nullopt);
      client = NewOptimizedHTTPClient();
    }
    Download d(tls.url("/f.bin"), c.size, 4, client);
    d.task->Start();
    if (c.error.empty()) {
      ASSERT_TRUE(d.settles(TaskStatus::Completed))
          << c.name << ": " << d.task->Snapshot().errorMessage;
      EXPECT_TRUE(test::holdsExactly(d.target(), data)) << c.name;
      continue;
    }
    ASSERT_TRUE(d.settles(TaskStatus::Error)) << c.name;
    TaskSnapshot s = d.task->Snapshot();
    EXPECT_TRUE(s.errorMessage.starts_with(c.error)) << c.name << ": " << s.errorMessage;
    // The same words for an unknown authority and for a certificate made out to another host.
    EXPECT_NE(s.errorMessage.find("certificate not trusted"), std::string::npos) << s.errorMessage;
    // Another attempt would be shown the same certificate, so the first refusal is final.
    EXPECT_EQ(d.logsStartingWith("[재시도]"), 0) << c.name;
    EXPECT_FALSE(pathExists(s.targetPath)) << c.name;
    EXPECT_EQ(server.requests().size(), 0u) << c.name;  // nothing got through
  }
}

}  // namespace
}  // namespace zephyn
