/*
 * Checks how links to downloadable files are picked out of a web page, from the bare scan of a
 * string up to a fetch over HTTP. The first tests hand page text and a base address to
 * scanPageLinks, or one address to IsLikelyDownloadURL, and need no network. The fixture's tests
 * put a page on a loopback server, fetch it with SniffWebpageLinks and compare the links found, so
 * the same scan is seen with redirects, error statuses, a size cap, time limits and cancellation
 * around it. A stalled server route, set up anew by the tests that need it, holds a fetch open
 * long enough to be interrupted.
 */
#include "engine/sniffer.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "support/sandbox.h"
#include "support/test_http_server.h"

namespace zephyn {
namespace {

// The path has a folder and a page name, so a relative link lands under /dir/ while one with a
// leading slash lands at the root of the host.
Url pageBase() {
  return *parseUrl("http://h.test/dir/page.html");
}

// Keeps order and repeats, so one comparison of the result checks the document order and that no
// address is listed twice.
std::vector<std::string> urlsOf(const std::vector<SniffedLink>& links) {
  std::vector<std::string> urls;
  for (const auto& l : links) urls.push_back(l.url);
  return urls;
}

TEST(ScanPageLinks, ListsFileLinksOnceInDocumentOrder) {
  const std::string page = R"(
    <a href="files/a.zip">first</a>
    <img SRC = '/img/p.PNG'>
    <a HREF="http://h.test/dir/files/a.zip">again</a>
    <a href="http://h.test/dir/files/../files/a.zip">and again</a>
    <div data-src="  //cdn.test/v/movie.MKV  "></div>
    <a href="https://other.test/setup.exe?x=1">query kept</a>
    <a href='a.zip?x=1'>another address</a>
  )";
  EXPECT_EQ(urlsOf(scanPageLinks(page, pageBase())), (std::vector<std::string>{
                                                         "http://h.test/dir/files/a.zip",
                                                         "http://h.test/img/p.PNG",
                                                         "http://cdn.test/v/movie.MKV",
                                                         "https://other.test/setup.exe?x=1",
                                                         "http://h.test/dir/a.zip?x=1",
                                                     }));
}

TEST(ScanPageLinks, LeavesOutWhatIsNotAFileLink) {
  // The trailing remarks give the reason for each group, and a bare "//" carries on the reason
  // above it. Most values name a file that would otherwise qualify, so that the stated reason is
  // what rejects them.
  const char* values[] = {
      R"(href="b.zip#part")",              // a "#" stops the match altogether
      R"(href="#top")",                    //
      R"(href="")",                        //
      R"(href="   ")",                     //
      R"(href="page.HTML")",               // pages, scripts and styles
      R"(href="x.php?file=a.zip")",        //
      R"(src="app.js")",                   //
      R"(href="s.css")",                   //
      R"(href="/download")",               // no extension
      R"(href="/files/")",                 //
      R"(href="javascript:x.zip")",        // exact prefixes
      R"(href="mailto:me@h.test/a.zip")",  //
      R"(src="data:image/png;base64,a.png")",
      R"(href="JavaScript:void(0)/x.zip")",  // other letter case: dropped by the scheme
      R"(href="ftp://h.test/f.iso")",        //
      R"(href="http:x.zip")",                // no host
      R"(href="http://[bad/x.zip")",         // does not parse
      R"(title="a.zip")",                    // not a link attribute
      R"(href=a.zip)",                       // unquoted
  };
  // Each value gets a tag and a scan of its own, so one wrongly accepted link cannot hide another,
  // and the message names the value at fault.
  for (const char* v : values) {
    EXPECT_TRUE(scanPageLinks(std::string("<a ") + v + ">", pageBase()).empty()) << v;
  }
}

// The address keeps its escapes while the names are decoded. In %2541.BIN, %25 becomes "%" and the
// resulting %41 becomes "A", so the name has been through two decodings. For what%3F.txt the two
// names differ: one has the decoded question mark, the other is without it. A slash at the end
// does not hide the name before it, and a.tar.gz has the extension gz.
TEST(ScanPageLinks, NamesTheLinkFromItsDecodedPath) {
  struct Case {
    const char* value;
    SniffedLink want;
  } cases[] = {
      {"what%3F.txt",
       {"http://h.test/dir/what%3F.txt", "what.txt", "txt", "documents", "what?.txt"}},
      {"%2541.BIN", {"http://h.test/dir/%2541.BIN", "A.BIN", "bin", "general", "A.BIN"}},
      {"/m/Song.FLAC", {"http://h.test/m/Song.FLAC", "Song.FLAC", "flac", "music", "Song.FLAC"}},
      {"a.tar.gz/", {"http://h.test/dir/a.tar.gz/", "a.tar.gz", "gz", "compressed", "a.tar.gz"}},
  };
  for (const auto& c : cases) {
    auto links = scanPageLinks(std::string("<a href=\"") + c.value + "\">", pageBase());
    // Has to stop the test on failure, since links[0] on an empty vector is undefined behaviour.
    ASSERT_EQ(links.size(), 1u) << c.value;
    const SniffedLink& got = links[0];
    // Tying the members compares the whole link in one expectation, so a wrong category cannot
    // pass behind a right address.
    EXPECT_EQ(
        std::tie(got.url, got.fileName, got.extension, got.category, got.label),
        std::tie(c.want.url, c.want.fileName, c.want.extension, c.want.category, c.want.label))
        << c.value;
  }
}

TEST(ScanPageLinks, ScansBytesInAnyCharacterSet) {
  // The lone E9 byte and the FF FE pair are not valid UTF-8, while ED 95 9C is one character in
  // it. The labels must come back with the very same bytes, neither replaced nor dropped, and the
  // stray bytes between the tags must not end the scan early.
  const std::string page = "<a href=\"caf\xE9.zip\">x</a> \xFF\xFE <a href=\"\xED\x95\x9C.pdf\">";
  auto links = scanPageLinks(page, pageBase());
  ASSERT_EQ(links.size(), 2u);
  EXPECT_EQ(links[0].label, "caf\xE9.zip");
  EXPECT_EQ(links[1].label, "\xED\x95\x9C.pdf");
}

TEST(IsLikelyDownloadURL, AcceptsWebAddressesOfDownloadFiles) {
  struct Case {
    std::string text;
    bool want;
  } cases[] = {
      {"https://h.test/file.ZIP?x=1&y=a.html#frag", true},
      {"  http://h.test/a.7z\n", true},
      {"http://h.test/a.tar.gz", true},
      {"HTTPS://h.test/b.webm", true},
      {"https://h.test/%41.iso", true},
      {"http://h/a.gz", true},
      {"https://h.test/download", false},
      {"https://h.test/page.html?f=a.zip", false},
      {"https://h.test/a.zip/", false},
      {"ftp://h.test/a.zip", false},
      {"https:///a.zip", false},
      {"http://h.test/a\n.zip", false},
      {"http://h.test/a b.zip", false},
      {"http://h.test/a\t.zip", false},
      {"h.test/a.zip", false},
      {"http:a.zip", false},
      {"x:/a.zip", false},  // short, and not http
      {"http://h.test/" + std::string(2048 - 18, 'a') + ".zip", true},
      {"http://h.test/" + std::string(2048 - 17, 'a') + ".zip", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsLikelyDownloadURL(c.text), c.want) << c.text;
}

// Against a loopback server, with the engine's client.
class SniffWebpageLinksTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so routes set by one test are not seen by the
  // next. The client is declared after the server and is therefore destroyed before it.
  test::TestHttpServer server;
  std::shared_ptr<HttpClient> client = NewOptimizedHTTPClient();
  Timer timer{systemClock()};

  // The body is moved into the handler, which reads it without changing it, so the route can
  // answer any number of requests with the same page.
  void servePage(const std::string& path, std::string body, int status = 200) {
    server.route(path, [status, body = std::move(body)](const test::RecordedRequest&) {
      return test::Reply::of(status, body).header("Content-Type", "text/html");
    });
  }
};

TEST_F(SniffWebpageLinksTest, ScansThePageItFetched) {
  // The text is a format string whose single {} takes the server's origin, known only at run time.
  // A literal brace added to this page would have to be doubled.
  servePage("/dir/page.html", fmt::format(R"(
      <a href="files/a.zip">a</a> <a href="{}/dir/files/a.zip">a again</a>
      <a href="b.zip#x">b</a> <a href="more.html">c</a> <a href="/dl">d</a>
      <a href="JavaScript:void(0)/e.zip">e</a> <img src="/p.png">)",
                                          server.origin()));
  // The empty braces make a stop token without a source, so nothing can cancel this fetch.
  auto links = SniffWebpageLinks({}, *client, server.url("/dir/page.html"), timer);
  ASSERT_TRUE(links) << links.error().message();
  // Two of the seven links stay. The relative and the absolute form of a.zip are one address, and
  // the other four fall to the "#", the page extension, the missing extension and the script
  // scheme.
  EXPECT_EQ(urlsOf(*links),
            (std::vector<std::string>{server.url("/dir/files/a.zip"), server.url("/p.png")}));

  auto request = server.lastRequest();
  ASSERT_TRUE(request);
  EXPECT_EQ(request->method, "GET");
  EXPECT_EQ(request->header("User-Agent"), std::string(kEngineUserAgent));
  EXPECT_EQ(request->header("Accept"),
            "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8");
}

// A 404 is still an answer with a page in it, so it must give links and not an error.
TEST_F(SniffWebpageLinksTest, ScansErrorPagesToo) {
  servePage("/missing", R"(<a href="/mirror/a.iso">mirror</a>)", 404);
  auto links = SniffWebpageLinks({}, *client, server.url("/missing"), timer);
  ASSERT_TRUE(links) << links.error().message();
  EXPECT_EQ(urlsOf(*links), std::vector<std::string>{server.url("/mirror/a.iso")});
}

// Resolved against the address first asked for, a.zip would become /old/a.zip and ../b.zip would
// become /b.zip. The expected addresses come from the redirect's target.
TEST_F(SniffWebpageLinksTest, ResolvesAgainstTheAddressAfterRedirects) {
  servePage("/new/dir/page", R"(<a href="a.zip">a</a> <a href="../b.zip">b</a>)");
  server.redirect("/old/page", "/new/dir/page", 301);
  auto links = SniffWebpageLinks({}, *client, server.url("/old/page"), timer);
  ASSERT_TRUE(links) << links.error().message();
  EXPECT_EQ(urlsOf(*links),
            (std::vector<std::string>{server.url("/new/dir/a.zip"), server.url("/new/b.zip")}));
}

TEST_F(SniffWebpageLinksTest, ReadsOnlyTheFirstFourMebibytes) {
  const std::string first = R"(<a href="first.zip">)";
  const std::string last = R"(<a href="last.zip">)";      // ends exactly at the cap
  const std::string beyond = R"(<a href="beyond.zip">)";  // starts at the cap
  std::string page = first;
  // The blanks make first, padding and last add up to exactly kMaxScannedPageBytes. The last link
  // thus closes on the final byte that is read, and the third begins on the first byte that is
  // not.
  page.append(kMaxScannedPageBytes - first.size() - last.size(), ' ');
  page += last + beyond;
  servePage("/big", std::move(page));
  auto links = SniffWebpageLinks({}, *client, server.url("/big"), timer);
  ASSERT_TRUE(links) << links.error().message();
  EXPECT_EQ(urlsOf(*links),
            (std::vector<std::string>{server.url("/first.zip"), server.url("/last.zip")}));
}

TEST_F(SniffWebpageLinksTest, ReportsTransportFailures) {
  auto badAddress = SniffWebpageLinks({}, *client, "not an address", timer);
  EXPECT_FALSE(badAddress);
  // The handler returns without writing anything, so the client gets no status line. That must
  // come back as an error, unlike the 404 page, which is a complete answer.
  server.rawRoute("/reset", [](const test::RecordedRequest&, test::RawConnection&) {});
  auto reset = SniffWebpageLinks({}, *client, server.url("/reset"), timer);
  EXPECT_FALSE(reset);
}

// "/stall" sends `head` and then nothing more.
void serveStalledPage(test::TestHttpServer& server, std::string head) {
  // The handler keeps its own copy of the head because it runs after this function has returned.
  // Its pause is far longer than the limits the tests set. The results are discarded because the
  // client is expected to hang up first.
  server.rawRoute("/stall", [head](const test::RecordedRequest&, test::RawConnection& conn) {
    (void)conn.write(head);
    (void)conn.pause(std::chrono::seconds(30));
  });
}
// The header promises 1000 bytes and 16 follow, so the client has to wait for the rest. Those 16
// already hold a complete link, which lets the tests show that an interrupted fetch gives an error
// and not a partial list.
constexpr const char* kStalledBody =
    "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n<a href=\"a.zip\">";

TEST_F(SniffWebpageLinksTest, StopsAtItsTimeLimit) {
  // The three heads stall the server at different stages: before the status line, among the
  // headers and in the middle of the body. The limit has to hold in each of them.
  for (std::string head : {"", "HTTP/1.1 200 OK\r\n", kStalledBody}) {
    SCOPED_TRACE(head);
    serveStalledPage(server, head);
    auto started = std::chrono::steady_clock::now();
    auto links =
        sniffWebpageLinksWithin({}, *client, server.url("/stall"), std::chrono::milliseconds(200), timer);
    ASSERT_FALSE(links);
    EXPECT_TRUE(links.error().is(ErrorKind::DeadlineExceeded)) << links.error().message();
    // The limit is 200 ms and the server pauses for 30 s. Ten seconds leaves room for a slow
    // machine and still proves that the call did not sit out the pause.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  }
}

TEST_F(SniffWebpageLinksTest, StopsWhenTheCallerDoes) {
  serveStalledPage(server, kStalledBody);
  std::stop_source caller;
  // Waits until the server has seen the request, so that the stop hits a fetch under way and not
  // one that has yet to begin. The thread is declared after the stop source it refers to, so it is
  // joined before that source goes away, also when an assertion leaves the test early.
  std::jthread canceller([&] {
    (void)test::waitFor([&] { return !server.requestsFor("/stall").empty(); });
    caller.request_stop();
  });
  auto links = SniffWebpageLinks(caller.get_token(), *client, server.url("/stall"), timer);
  ASSERT_FALSE(links);
  EXPECT_TRUE(links.error().isCancellation()) << links.error().message();
  // Being stopped by the caller and running out of time end the same wait, so the error has to
  // tell the two apart.
  EXPECT_FALSE(links.error().is(ErrorKind::DeadlineExceeded));
}

}  // namespace
}  // namespace zephyn
