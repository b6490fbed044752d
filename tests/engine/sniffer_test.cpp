#include "engine/sniffer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zephyn {
namespace {

Url pageBase() {
  return *parseUrl("http://h.test/dir/page.html");
}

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
  for (const char* v : values) {
    EXPECT_TRUE(scanPageLinks(std::string("<a ") + v + ">", pageBase()).empty()) << v;
  }
}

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
    ASSERT_EQ(links.size(), 1u) << c.value;
    EXPECT_EQ(toJson(links[0]), toJson(c.want)) << c.value;
  }
}

TEST(ScanPageLinks, ScansBytesInAnyCharacterSet) {
  const std::string page = "<a href=\"caf\xE9.zip\">x</a> \xFF\xFE <a href=\"\xED\x95\x9C.pdf\">";
  auto links = scanPageLinks(page, pageBase());
  ASSERT_EQ(links.size(), 2u);
  EXPECT_EQ(links[0].label, "caf\xE9.zip");
  EXPECT_EQ(links[1].label, "\xED\x95\x9C.pdf");
}

TEST(SniffedLink, WritesItsKeysInFieldOrder) {
  SniffedLink link{"http://h/a.zip", "a.zip", "zip", "compressed", "a.zip"};
  EXPECT_EQ(encodeCompact(toJson(link)),
            R"({"url":"http://h/a.zip","fileName":"a.zip","extension":"zip",)"
            R"("category":"compressed","label":"a.zip"})");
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

}  // namespace
}  // namespace zephyn
