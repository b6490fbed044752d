/*
 * Pins down how a download gets its file name and category, from raw header and address text to
 * the name put on disk. parseContentDisposition breaks the header into a type and parameters, and
 * extractFileName tries that filename first, then the final address, then the requested one, and
 * last a name built from the clock. SanitizeFileName then has its own tests for characters,
 * endings and empty results, and the extension and media type decide the category. The tests share
 * no state, and the tables print a text from the failing row so that it can be found.
 */
#include "engine/names.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "engine/content_disposition.h"

namespace zephyn {
namespace {

// Names built from the clock: prefix, Unix seconds of now, ".bin".
void expectTimeStamped(const std::string& name, const std::string& prefix) {
  // Puts the whole name into each failure below, since the assertions on their own would show only
  // true or false.
  SCOPED_TRACE(name);
  ASSERT_TRUE(name.starts_with(prefix));
  ASSERT_TRUE(name.ends_with(".bin"));
  // The 4 is the length of ".bin". For "file_1700000000.bin" the sum is 19 - 5 - 4, which leaves
  // the ten digits.
  std::string digits = name.substr(prefix.size(), name.size() - prefix.size() - 4);
  // std::stoll throws on empty text, so a name without digits has to stop here to be reported as a
  // plain failure.
  ASSERT_FALSE(digits.empty());
  // The clock may tick between building the name and reading the time here, so five seconds of
  // difference either way are accepted.
  EXPECT_NEAR(std::stoll(digits), static_cast<long long>(std::time(nullptr)), 5);
}

// The function works on bare text and knows nothing of addresses, so a query stays in the result,
// as in ".ZIP?q". A lone final dot counts as the extension ".", and the dot in "dir.v/file" does
// not count because a slash follows it.
TEST(FileExtension, IsTheLastDotAfterTheLastSlash) {
  struct Case {
    const char* text;
    const char* ext;
  } cases[] = {
      {"archive.tar.gz", ".gz"}, {"name.", "."},   {"noext", ""},
      {"dir.v/file", ""},        {"/a/b.c", ".c"}, {"https://h/x.ZIP?q", ".ZIP?q"},
  };
  for (const auto& c : cases) EXPECT_EQ(fileExtension(c.text), c.ext) << c.text;
}

// The two results that are not a piece of the path matter to callers: an empty path gives "." and
// a path of slashes alone gives "/", so neither can be taken for a real file name.
TEST(LastPathElement, IgnoresTrailingSlashes) {
  struct Case {
    const char* path;
    const char* element;
  } cases[] = {{"", "."},        {"/", "/"},        {"//", "/"}, {"/a/b.zip", "b.zip"},
               {"/dir/", "dir"}, {"plain", "plain"}};
  for (const auto& c : cases) EXPECT_EQ(lastPathElement(c.path), c.element) << c.path;
}

TEST(ContentDisposition, ParsesTypeAndParameters) {
  // One header covers several rules at once: the type and the parameter names are lower-cased, a
  // backslash inside quotes is dropped and the character after it kept, blanks before a semicolon
  // are skipped, and a single semicolon at the end is allowed.
  auto d = parseContentDisposition(R"(Attachment; FileName="my \"report\".pdf" ; size=42;)");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->type, "attachment");
  EXPECT_EQ(d->params.at("filename"), R"(my "report".pdf)");
  EXPECT_EQ(d->params.at("size"), "42");
}

TEST(ContentDisposition, DecodesExtendedValues) {
  // Expected names are UTF-8 whatever charset the header names: the one byte %E9 of iso-8859-1
  // comes out as the two bytes C3 A9. In the last row, pieces 0 and 1 end in a star and are
  // percent-decoded with the charset given in piece 0, while piece 2 has no star and is added as
  // it stands.
  struct Case {
    const char* header;
    const char* filename;
  } cases[] = {
      // The extended value wins over the plain one, whatever their order.
      {"attachment; filename=\"fallback.txt\"; filename*=UTF-8''%ED%95%9C%EA%B8%80.txt",
       "\xED\x95\x9C\xEA\xB8\x80.txt"},
      {"attachment; filename*=utf-8'ko'%ED%95%9C.txt; filename=plain.txt", "\xED\x95\x9C.txt"},
      {"attachment; filename*=iso-8859-1'en'caf%E9.txt", "caf\xC3\xA9.txt"},
      // An extended value that cannot be decoded leaves the plain one.
      {"attachment; filename=plain.txt; filename*=koi8-r''%C1.txt", "plain.txt"},
      {"attachment; filename=plain.txt; filename*=UTF-8''bad%G1.txt", "plain.txt"},
      {"attachment; filename=plain.txt; filename*=no-quotes.txt", "plain.txt"},
      // Continuations, plain and encoded.
      {"attachment; filename*0=\"long \"; filename*1=name.txt", "long name.txt"},
      {"attachment; filename*0*=UTF-8''%ED%95%9C; filename*1*=%EA%B8%80; filename*2=.txt",
       "\xED\x95\x9C\xEA\xB8\x80.txt"},
  };
  for (const auto& c : cases) {
    auto d = parseContentDisposition(c.header);
    ASSERT_TRUE(d) << c.header;
    EXPECT_EQ(d->params["filename"], c.filename) << c.header;
  }
}

TEST(ContentDisposition, RejectsBrokenSyntax) {
  // One bad spot rejects the whole header instead of giving the parameters read so far. An empty
  // parameter between two semicolons fails, though the single closing semicolon in the parsing
  // test passes. A repeated parameter fails too, as do blanks or bytes beyond ASCII in a value
  // without quotes.
  const char* cases[] = {
      "",
      "; filename=a.zip",
      "filename=a.zip",
      "attachment filename=a.zip",
      "attachment; filename=\"unterminated.zip",
      "attachment; filename=",
      "attachment; filename=a b.zip",
      "attachment; =a.zip",
      "attachment;; filename=a.zip",
      "attachment; filename=a.zip; filename=b.zip",
      "attachment; filename=r\xC3\xA9sum\xC3\xA9.pdf",
  };
  for (const char* header : cases) EXPECT_FALSE(parseContentDisposition(header)) << header;
}

HttpHeaders withDisposition(const std::string& value) {
  HttpHeaders h;
  h.add("content-disposition", value);
  return h;
}

TEST(ExtractFileName, TakesTheDispositionFirst) {
  // Even a plain filename is unescaped here: "+" turns into a space, percent escapes are decoded,
  // and a UTF-8'' prefix written inside the quotes is cut off in either case. In "100%.txt" the
  // percent sign is not followed by two hex digits, so the text stays whole.
  struct Case {
    const char* header;
    const char* name;
  } cases[] = {
      {"attachment; filename=\"a+b.zip\"", "a b.zip"},
      {"attachment; filename=\"%E2%82%AC rates.pdf\"", "\xE2\x82\xAC rates.pdf"},
      {"attachment; filename=\"UTF-8''x%20y.txt\"", "x y.txt"},
      {"attachment; filename=\"utf-8''x.txt\"", "x.txt"},
      // Text that does not unescape is kept as sent.
      {"attachment; filename=\"100%.txt\"", "100%.txt"},
      {"inline; filename=\"fallback.bin\"; filename*=UTF-8''%EC%9E%90%EB%A3%8C.zip",
       "\xEC\x9E\x90\xEB\xA3\x8C.zip"},
  };
  for (const auto& c : cases) {
    // The address ends in a usable name of its own, so a header that was passed over would show up
    // as "from-url.bin".
    EXPECT_EQ(extractFileName(withDisposition(c.header), "https://h/from-url.bin", ""), c.name)
        << c.header;
  }
}

TEST(ExtractFileName, FallsBackToTheAddressWhenTheDispositionGivesNothing) {
  // A header with no filename, one with an empty filename and one that does not parse are all
  // treated alike: none of them is an error, and the address is asked next.
  const char* headers[] = {"attachment", "attachment; filename=\"\"", "garbage; ;", "; x=1"};
  for (const char* h : headers) {
    EXPECT_EQ(extractFileName(withDisposition(h), "https://h/d/from-url.bin", ""), "from-url.bin")
        << h;
  }
}

TEST(ExtractFileName, ReadsTheAddresses) {
  // Within one address the query beats the path, and "filename" beats the other keys even when it
  // stands last; an empty value is skipped. The path is unescaped twice, so "%2541.bin" becomes
  // "%41.bin" and then "A.bin", while "%25zz.bin" stops at "%zz.bin" because the second pass
  // fails. A "+" means a space in a query but stays a plus in a path. The requested address counts
  // only when the final one yields no name.
  struct Case {
    const char* finalUrl;
    const char* requestedUrl;
    const char* name;
  } cases[] = {
      {"https://h/get.php?file=report.zip", "", "report.zip"},
      {"https://h/video.mp4?title=clip", "", "clip"},
      {"https://h/x?title=t&name=n&file=f&filename=fn", "", "fn"},
      {"https://h/x.bin?filename=&file=f+g.zip", "", "f g.zip"},
      {"https://h/x.bin?filename=", "", "x.bin"},
      {"https://h/%2541.bin", "", "A.bin"},
      {"https://h/a+b.bin", "", "a+b.bin"},
      {"https://h/%25zz.bin", "", "%zz.bin"},
      {"https://h/dir/", "", "dir"},
      {"https://h/", "https://h/requested.iso", "requested.iso"},
      {"not an address", "https://h/requested.iso", "requested.iso"},
      {"https://h/final.iso", "https://h/requested.iso", "final.iso"},
      {"https://h/", "https://h/?name=n.txt", "n.txt"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(extractFileName(HttpHeaders{}, c.finalUrl, c.requestedUrl), c.name) << c.finalUrl;
  }
}

TEST(ExtractFileName, EndsWithATimeStampedName) {
  // An address with a bare slash and one with no path at all both lack a last element, so neither
  // "/" nor "." may leak out as a name.
  expectTimeStamped(extractFileName(HttpHeaders{}, "https://h/", "https://h"), "download_");
  expectTimeStamped(extractFileName(HttpHeaders{}, "", ""), "download_");
}

TEST(SanitizeFileName, ReplacesUnsafeCharacters) {
  // Three treatments appear side by side: "?" is dropped, a double quote becomes an apostrophe,
  // and the other characters become underscores one for one. Blanks are trimmed before "?" is
  // dropped, which is why "? a ?" keeps its inner blanks as " a ".
  struct Case {
    const char* name;
    const char* safe;
  } cases[] = {
      {"  what?.txt  ", "what.txt"},
      {"a:b/c.txt", "a_b_c.txt"},
      {"<x>|y*z\\w", "_x__y_z_w"},
      {"say \"hi\".txt", "say 'hi'.txt"},
      {"? a ?", " a "},
      {"\xED\x95\x9C\tx", "\xED\x95\x9C_x"},
      {"...", "..."},
  };
  for (const auto& c : cases) EXPECT_EQ(SanitizeFileName(c.name), c.safe) << c.name;
}

// Names a hostile server sends so that what the user sees, or what the file system gets, is
// not what it seems.
TEST(SanitizeFileName, ReplacesControlHiddenAndDirectionCharacters) {
  using namespace std::string_literals;
  // The names are std::string because the first row holds a zero byte, and a plain C string would
  // end at "thesis.docx". A hidden character that is valid UTF-8 gives one underscore, however
  // many bytes it takes, but invalid UTF-8 gives one for each byte: the three bytes ED A0 80
  // become "___".
  struct Case {
    std::string name;
    std::string safe;
  } cases[] = {
      {"thesis.docx\0.iso"s, "thesis.docx_.iso"},
      {"a\nb\rc\x1b[31m.txt", "a_b_c_[31m.txt"},
      {"x\x7f\x01.bin", "x__.bin"},
      {"invoice\u202Efdp.exe", "invoice_fdp.exe"},  // would show as "invoiceexe.pdf"
      {"\u202A\u202B\u202C\u202D.txt", "____.txt"},
      {"a\u2066b\u2067c\u2068d\u2069.txt", "a_b_c_d_.txt"},
      {"zero\u200Bwidth\u200C\u200D\u200E\u200F.txt", "zero_width____.txt"},
      {"\uFEFFbom.txt", "_bom.txt"},
      {"c1\u0085\u009F.txt", "c1__.txt"},
      {"\xFF\xFEraw.bin", "__raw.bin"},       // not UTF-8
      {"\xC0\xAFover.bin", "__over.bin"},     // an overlong "/"
      {"\xED\xA0\x80sur.bin", "___sur.bin"},  // a surrogate
      {"caf\u00E9 \u65E5\u672C \U0001F600.txt", "caf\u00E9 \u65E5\u672C \U0001F600.txt"},
  };
  // The trace shows the expected form, since the raw names hold control and direction characters
  // that would garble the test output.
  for (const auto& c : cases) EXPECT_EQ(SanitizeFileName(c.name), c.safe) << c.safe;
}

TEST(SanitizeFileName, NeverNamesAFileLikeTheEnginesOwn) {
  // Only the ending counts, so "x.korvan.part.zip" passes unchanged, and the last dot alone is
  // replaced. The ending has to be checked after the other cleaning: "x.korvan.part?" turns into a
  // reserved name only once its "?" is gone.
  struct Case {
    const char* name;
    const char* safe;
  } cases[] = {
      {"x.bin.korvan.part", "x.bin.korvan_part"}, {"x.bin.korvan.meta", "x.bin.korvan_meta"},
      {"X.BIN.KORVAN.PART", "X.BIN.KORVAN_PART"},  // case-insensitive volumes
      {" .korvan.part ", ".korvan_part"},         {"x.korvan.part.zip", "x.korvan.part.zip"},
      {"x.korvan.part?", "x.korvan_part"},
  };
  for (const auto& c : cases) EXPECT_EQ(SanitizeFileName(c.name), c.safe) << c.name;
}

TEST(SanitizeFileName, NamesWhatIsLeftEmptyAfterTheClock) {
  for (const char* name : {"", "   ", "?", "..", ".", " ?? "}) {
    expectTimeStamped(SanitizeFileName(name), "file_");
  }
}

TEST(GuessExtFromMime, ComparesTheWholeLowerCasedType) {
  // A type with parameters matches nothing, so "text/html; x" gives no extension; a caller has to
  // cut the parameters off first.
  struct Case {
    const char* type;
    const char* ext;
  } cases[] = {{"IMAGE/PNG", ".png"},       {"image/gif", ""},    {"audio/mpeg", ".mp3"},
               {"application/zip", ".zip"}, {"text/html; x", ""}, {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(guessExtFromMime(c.type), c.ext) << c.type;
}

TEST(CategorizeFile, DecidesByExtensionThenMediaType) {
  // A known extension wins over the media type, so "a.zip" sent as video/mp4 is still compressed.
  // The type decides for names without an extension, and both are compared without regard to case.
  // An address is not a name here: "file.zip?x=1" has the extension ".zip?x=1", which is unknown,
  // and falls to general.
  struct Case {
    const char* name;
    const char* type;
    std::string_view category;
  } cases[] = {
      {"Movie.MKV", "", category::kVideos},
      {"archive.tar.gz", "", category::kCompressed},
      {"a.zip", "video/mp4", category::kCompressed},
      {"setup.AppImage", "", category::kPrograms},
      {"song.opus", "", category::kMusic},
      {"design.fig", "", category::kImages},
      {"book.epub", "", category::kDocuments},
      {"notes", "text/plain", category::kDocuments},
      {"blob", "application/octet-stream", category::kPrograms},
      {"blob", "application/x-msdownload", category::kPrograms},
      {"blob", "Video/Webm", category::kVideos},
      {"blob", "audio/ogg", category::kMusic},
      {"blob", "image/avif", category::kImages},
      {"blob", "application/x-gzip-compressed", category::kCompressed},
      {"blob", "application/x-tar", category::kCompressed},
      {"blob", "application/vnd.ms-document", category::kDocuments},
      {"page.html", "", category::kGeneral},
      {"dir.v/file", "", category::kGeneral},
      {"https://h/file.zip?x=1", "", category::kGeneral},
      {"name.", "", category::kGeneral},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CategorizeFile(c.name, c.type), c.category) << c.name << " " << c.type;
  }
}

}  // namespace
}  // namespace zephyn
