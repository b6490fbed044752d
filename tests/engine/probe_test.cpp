/*
 * Runs ProbeURL with the real HTTP client against a local test server, then checks both the result
 * and the requests the server recorded. A probe starts with a GET for a single byte, follows
 * redirects, and turns to HEAD when the GET is refused or leaves the size open. The cases cover
 * those paths, the naming of files from the reply, the caller's headers, and how time limits and
 * cancellation are told apart. The server's record covers a whole test, so counts of requests
 * include earlier probes in the same test.
 */
#include "engine/probe.h"

#include <gtest/gtest.h>

#include <chrono>

#include "engine/names.h"
#include "support/test_http_server.h"

namespace zephyn {
namespace {

using namespace std::chrono_literals;
using test::RecordedRequest;
using test::Reply;
using test::TestHttpServer;

class ProbeTest : public ::testing::Test {
 protected:
  // The options hold a pointer to the fixture's hardware profile, which outlives the call. Leaving
  // timeLimit out keeps its default.
  Result<ProbeResult> probe(const std::string& path, const StringMap& headers = {}) {
    return ProbeURL({}, *client, server.url(path), headers,
                    {.clock = systemClock(), .hardware = &hardware});
  }
  // A failed probe is reported but does not end the test: the caller gets an empty result, and its
  // own expectations still run.
  ProbeResult probeOk(const std::string& path, const StringMap& headers = {}) {
    auto r = probe(path, headers);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : ProbeResult{};
  }
  std::vector<RecordedRequest> requestsBy(const std::string& method) {
    std::vector<RecordedRequest> out;
    for (auto& r : server.requests()) {
      if (r.method == method) out.push_back(r);
    }
    return out;
  }

  TestHttpServer server;
  std::shared_ptr<HttpClient> client = NewOptimizedHTTPClient();
  const HardwareProfile hardware = profileFromFacts({8, 16ULL << 30, "Test CPU"});
};

TEST_F(ProbeTest, AsksForOneByteAndReportsTheRangedFile) {
  server.serveFile("/files/setup.exe", test::patternContent(1048576))
      .contentType("application/x-msdownload")
      .header("Server", "fixture/1.0");
  server.redirect("/latest", "/files/setup.exe");
  ProbeResult r = probeOk("/latest");

  EXPECT_EQ(r.finalUrl, server.url("/files/setup.exe"));
  EXPECT_EQ(r.fileName, "setup.exe");
  // The body asked for is one byte long, so the full size has to come from the total in the 206
  // reply's Content-Range.
  EXPECT_EQ(r.totalSize, 1048576);
  EXPECT_TRUE(r.acceptRanges);
  EXPECT_EQ(r.contentType, "application/x-msdownload");
  EXPECT_EQ(r.etag, server.file("/files/setup.exe").currentEtag());
  EXPECT_FALSE(r.lastModified.empty());
  EXPECT_EQ(r.server, "fixture/1.0");
  EXPECT_EQ(r.category, "programs");
  EXPECT_EQ(r.statusMessage, "206 Partial Content");
  // The expected advice is computed from the same profile and size, so this checks that the probe
  // passes both on, not what the numbers are.
  ThreadRecommendation expected = recommendationFor(hardware, 1048576);
  EXPECT_EQ(r.recommendedThreads, expected.count);
  EXPECT_EQ(r.recommendationNote, expected.note);

  // One ranged GET answered with 206 is the whole probe.
  auto seen = server.requestsFor("/files/setup.exe");
  // Only requests for the final path are counted; the one to /latest is separate. The Range header
  // checked below therefore survived the redirect.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].header("Range"), "bytes=0-0");
  EXPECT_EQ(seen[0].header("Accept"), "*/*");
  EXPECT_EQ(seen[0].header("User-Agent"), std::string(kEngineUserAgent));
}

TEST_F(ProbeTest, FindsTheSizeWhereTheServerTellsIt) {
  // A total of "*" leaves the size to the HEAD fallback.
  server.serveFile("/star.bin", test::patternContent(7777)).unknownTotal();
  ProbeResult star = probeOk("/star.bin");
  EXPECT_EQ(star.totalSize, 7777);
  EXPECT_TRUE(star.acceptRanges);
  auto heads = requestsBy("HEAD");
  // This must be read before the probes below, since the record is never reset within the test.
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_EQ(heads[0].headers.size(), 2u);  // Host and the engine's agent only
  EXPECT_EQ(heads[0].header("User-Agent"), std::string(kEngineUserAgent));

  // A server that ignores Range: the whole body's length, but one connection.
  server.serveFile("/plain.bin", test::patternContent(5000)).ignoreRange();
  ProbeResult plain = probeOk("/plain.bin");
  EXPECT_EQ(plain.totalSize, 5000);
  EXPECT_FALSE(plain.acceptRanges);
  // Without ranges the file cannot be split, so the hardware profile plays no part in this count.
  EXPECT_EQ(plain.recommendedThreads, 1);
  EXPECT_EQ(plain.recommendationNote, "단일 스트림 서버이므로 1 스레드로 연결됩니다.");
  EXPECT_EQ(plain.statusMessage, "200 OK");

  // Ranges announced but no size anywhere: no range support, the recommendation for -1.
  server.route("/endless", [](const RecordedRequest&) {
    Reply reply = Reply::of(200, "stream");
    reply.header("Accept-Ranges", "bytes");
    // Without a Content-Length, the end of the reply is known only when the connection closes, so
    // the server gives no size to report.
    reply.contentLength = false;
    return reply;
  });
  ProbeResult endless = probeOk("/endless");
  EXPECT_EQ(endless.totalSize, -1);
  EXPECT_FALSE(endless.acceptRanges);
  ThreadRecommendation unknown = recommendationFor(hardware, -1);
  EXPECT_EQ(endless.recommendedThreads, unknown.count);
  EXPECT_EQ(endless.recommendationNote, unknown.note);
}

TEST_F(ProbeTest, RetriesRefusedGetsWithHead) {
  // Refuses GET and answers HEAD, so the tag and the size of 4096 found below can only come from
  // the retry.
  server.route("/guarded", [](const RecordedRequest& r) {
    if (r.method == "GET") return Reply::of(403, "no");
    return Reply::of(200).header("Content-Length", "4096").header("ETag", "\"head\"");
  });
  server.route("/missing", [](const RecordedRequest&) { return Reply::of(404, "gone"); });

  ProbeResult r = probeOk("/guarded", {{"X-Blank", "  "}, {"x-token", "t"}});
  EXPECT_EQ(r.statusMessage, "200 OK");
  EXPECT_EQ(r.etag, "\"head\"");
  EXPECT_EQ(r.totalSize, 4096);

  auto gets = requestsBy("GET");
  auto heads = requestsBy("HEAD");
  ASSERT_EQ(gets.size(), 1u);
  ASSERT_EQ(heads.size(), 1u);
  // A blank extra header goes only with the HEAD retry, which carries no Range or Accept.
  EXPECT_FALSE(gets[0].header("X-Blank"));
  EXPECT_EQ(gets[0].header("X-Token"), "t");
  // The raw text of the request shows that the header line was sent even though its value is
  // blank.
  EXPECT_NE(heads[0].rawHead.find("\r\nX-Blank:"), std::string::npos);
  EXPECT_EQ(heads[0].header("X-Token"), "t");
  EXPECT_FALSE(heads[0].header("Range"));
  EXPECT_FALSE(heads[0].header("Accept"));

  auto missing = probe("/missing");
  ASSERT_FALSE(missing);
  // Here HEAD is refused as well, so the probe fails with the status in its message.
  EXPECT_EQ(missing.error().message(), "HTTP 404 (404 Not Found)");
}

TEST_F(ProbeTest, ExtraHeadersReplaceTheProbesOwn) {
  server.serveFile("/f.bin", test::patternContent(100));
  // The lower-case names must still match the probe's own headers. The counts of 1 below show that
  // each was replaced and not sent twice.
  probeOk("/f.bin", {{"range", "bytes=5-9"}, {"user-agent", "Browser/1"}, {"accept", "x/y"}});
  auto seen = server.lastRequest();
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->header("Range"), "bytes=5-9");
  EXPECT_EQ(seen->header("User-Agent"), "Browser/1");
  EXPECT_EQ(seen->header("Accept"), "x/y");
  EXPECT_EQ(seen->headerCount("User-Agent"), 1);
  EXPECT_EQ(seen->headerCount("Range"), 1);
}

TEST_F(ProbeTest, NamesFilesFromTheReply) {
  // The path has no extension, so .pdf is added from the content type, whose charset parameter is
  // dropped first.
  server.serveFile("/report", "%PDF").contentType("application/pdf; charset=binary");
  ProbeResult pdf = probeOk("/report");
  EXPECT_EQ(pdf.fileName, "report.pdf");
  EXPECT_EQ(pdf.contentType, "application/pdf");
  EXPECT_EQ(pdf.category, "documents");

  // The name in Content-Disposition wins over the path's "dl". The expected value goes through
  // SanitizeFileName because a colon may not stay in a file name.
  server.serveFile("/dl", "x").contentDisposition("attachment; filename=\"a:b.zip\"");
  ProbeResult zip = probeOk("/dl");
  EXPECT_EQ(zip.fileName, SanitizeFileName("a:b.zip"));
  EXPECT_EQ(zip.category, "compressed");
}

TEST_F(ProbeTest, FailsOnTransportErrorsAndTime) {
  // Nothing is expected to listen on port 1 of the local machine, so the connection is refused at
  // once. That must not look like a cancellation.
  auto refused = ProbeURL({}, *client, "http://127.0.0.1:1/x", {}, {.clock = systemClock()});
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().isCancellation());

  auto bad = ProbeURL({}, *client, "ftp://127.0.0.1/x", {}, {.clock = systemClock()});
  ASSERT_FALSE(bad);

  // The headers come after 10 s but the limit is 200 ms. Returning within 5 s shows that the limit
  // ended the wait, with room for a slow machine.
  server.serveFile("/slow", "x").delayHeaders(10s);
  auto started = std::chrono::steady_clock::now();
  auto late =
      ProbeURL({}, *client, server.url("/slow"), {}, {.timeLimit = 200ms, .clock = systemClock()});
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().is(ErrorKind::DeadlineExceeded));
  EXPECT_FALSE(late.error().isCancellation());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);

  std::stop_source stopped;
  // The stop is requested before the call, so the outcome does not depend on timing. It must be
  // reported as a cancellation, unlike the passed deadline above.
  stopped.request_stop();
  auto cancelled =
      ProbeURL(stopped.get_token(), *client, server.url("/slow"), {}, {.clock = systemClock()});
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().isCancellation());
}

TEST_F(ProbeTest, ARedirectWithoutLocationIsAFailureNotAnEmptyFile) {
  // A 302 without a Location leads nowhere. Taken as a final answer, its empty body would pass for
  // a file of no bytes.
  server.route("/moved", [](const RecordedRequest&) { return Reply::of(302); });
  auto r = probe("/moved");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "Get \"" + server.url("/moved") + "\": redirect 302 Found without a Location");
  // No HEAD retry: the answer was not a refusal.
  EXPECT_EQ(server.requestsFor("/moved").size(), 1u);
}

}  // namespace
}  // namespace zephyn
