/*
 * Finds a name for a download, turns names into ones fit for the disk, and sorts downloads into
 * categories. A name is looked for in the response's content disposition, then in the final
 * address and the requested one, and is made up from the time when none of them gives any. That
 * result is raw text; SanitizeFileName is a separate step that rewrites it character by character.
 * A category goes by the extension first and by the media type only when no extension matches. The
 * tables are constant, and the functions keep nothing between calls.
 */
#include "engine/names.h"

#include <algorithm>
#include <array>
#include <ctime>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/strings.h"
#include "net/url.h"
#include "engine/content_disposition.h"

namespace zephyn {
namespace {

struct CategoryExtensions {
  std::string_view category;
  std::vector<std::string_view> extensions;
};

// Entries must be lower case and carry their dot, because CategorizeFile compares them with a
// lowered extension that includes it; "PDF" or "pdf" here would never match.
const std::vector<CategoryExtensions> kCategoryExtensions = {
    {category::kDocuments,
     {".md", ".txt", ".csv", ".xml", ".json", ".pdf", ".doc", ".docx", ".xls", ".xlsx", ".ppt",
      ".pptx", ".epub"}},
    {category::kVideos,
     {".ts", ".mp4", ".m4v", ".mkv", ".mov", ".avi", ".wmv", ".flv", ".webm", ".m3u8"}},
    {category::kCompressed,
     {".zip", ".rar", ".7z", ".gz", ".xz", ".bz2", ".tar", ".tgz", ".zst", ".cab"}},
    {category::kImages,
     {".jpg", ".jpeg", ".png", ".gif", ".bmp", ".ico", ".svg", ".webp", ".psd", ".ai", ".fig"}},
    {category::kPrograms,
     {".exe", ".msi", ".msix", ".apk", ".bat", ".dmg", ".pkg", ".iso", ".img", ".deb", ".rpm",
      ".appimage"}},
    {category::kMusic, {".mp3", ".m4a", ".wav", ".wma", ".ogg", ".aac", ".opus", ".flac"}},
};

// Types are compared whole and in lower case. The array's length is part of its type, so a tenth
// pair needs the 9 raised as well.
constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kExtensionByMediaType = {{
    {"image/png", ".png"},
    {"text/html", ".html"},
    {"video/mp4", ".mp4"},
    {"audio/mpeg", ".mp3"},
    {"image/jpeg", ".jpg"},
    {"image/webp", ".webp"},
    {"application/pdf", ".pdf"},
    {"application/zip", ".zip"},
    {"application/json", ".json"},
}};

// Query parameters that servers and links use to carry a file name, in order of trust.
constexpr std::array<std::string_view, 4> kNameQueryKeys = {"filename", "file", "name", "title"};

// Stands in for every character a file name must not carry.
inline constexpr char kReplacement = '_';

// Characters that change how the rest of a name is shown, or are not shown at all.
struct CodePointRange {
  // Both ends are inclusive, so a single code point is a range with equal ends.
  char32_t first;
  char32_t last;
};
constexpr std::array<CodePointRange, 7> kHiddenOrControl = {{
    {0x0080, 0x009F},  // C1 controls
    {0x061C, 0x061C},  // Arabic letter mark
    {0x200B, 0x200F},  // zero-width spaces and joiners, left-to-right and right-to-left marks
    {0x2028, 0x2029},  // line and paragraph separators
    {0x202A, 0x202E},  // bidirectional embeddings and overrides
    {0x2066, 0x2069},  // bidirectional isolates
    {0xFEFF, 0xFEFF},  // zero-width no-break space
}};

// The table starts at 0x80; SanitizeFileName handles the ASCII controls and 0x7F itself.
bool isHiddenOrControl(char32_t cp) {
  return std::any_of(kHiddenOrControl.begin(), kHiddenOrControl.end(),
                     [cp](const CodePointRange& r) { return cp >= r.first && cp <= r.last; });
}

bool isContinuation(unsigned char b) {
  return (b & 0xC0) == 0x80;
}

// Expects a sequence of two to four bytes whose shape has already been checked. The lead byte
// gives its low 5, 4 or 3 bits and each later byte six more: E2 80 8B goes from 0x2 to 0x80 to
// 0x200B, the zero-width space.
char32_t decodeUtf8(std::string_view seq) {
  const auto b0 = static_cast<unsigned char>(seq[0]);
  char32_t cp = seq.size() == 2 ? (b0 & 0x1F) : seq.size() == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (std::size_t k = 1; k < seq.size(); ++k) {
    cp = (cp << 6) | (static_cast<unsigned char>(seq[k]) & 0x3F);
  }
  return cp;
}

// The length of the well-formed UTF-8 sequence at the start of `s`, or 0 when there is none
// (overlong forms, surrogates and values past U+10FFFF included).
std::size_t utf8SequenceLength(std::string_view s) {
  // The first byte is read unconditionally, so `s` must not be empty. An ASCII byte also gives 0;
  // the caller deals with those before asking.
  const auto b0 = static_cast<unsigned char>(s[0]);
  std::size_t length = 0;
  char32_t min = 0;
  // 0xC0 and 0xC1 could only begin overlong forms of ASCII, so two-byte leads start at 0xC2.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
    min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    length = 3;
    min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < length) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    if (!isContinuation(static_cast<unsigned char>(s[k]))) return 0;
  }
  const char32_t cp = decodeUtf8(s.substr(0, length));
  // The lead byte alone does not rule out every bad value: E0 80 80 decodes to 0, below the
  // minimum of 0x800, ED A0 80 to the surrogate 0xD800, and F4 90 80 80 to 0x110000.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return length;
}

// A download must never be named like another's part or metadata file, which it would take
// over (and which the other task would then move or remove).
void disguiseEngineSuffix(std::string& name) {
  const std::string lower = toLower(name);
  for (std::string_view suffix : {kPartFileSuffix, kMetaFileSuffix}) {
    if (lower.ends_with(suffix)) {
      // Only the last dot changes, so "a.korvan.part" becomes "a.korvan_part". The comparison
      // ignores case, while the name keeps its own.
      name[name.rfind('.')] = kReplacement;
      return;
    }
  }
}

long long unixNow() {
  return static_cast<long long>(std::time(nullptr));
}

bool containsAny(std::string_view s, std::initializer_list<std::string_view> needles) {
  for (std::string_view n : needles) {
    if (s.find(n) != std::string_view::npos) return true;
  }
  return false;
}

std::string nameFromDisposition(const HttpHeaders& headers) {
  auto header = headers.get("Content-Disposition");
  if (!header) return {};
  auto disposition = parseContentDisposition(*header);
  if (!disposition) return {};
  auto it = disposition->params.find("filename");
  if (it == disposition->params.end() || it->second.empty()) return {};
  std::string_view name = it->second;
  // Some servers put the extended form's prefix into the plain parameter.
  if (name.starts_with("UTF-8''")) name.remove_prefix(7);
  if (name.starts_with("utf-8''")) name.remove_prefix(7);
  auto unescaped = queryUnescape(name);
  // A value that does not unescape, or unescapes to nothing, is still a name the server gave, so
  // it is kept as it stands.
  if (!unescaped || unescaped->empty()) return std::string(name);
  return std::move(*unescaped);
}

std::string nameFromUrl(const std::string& text) {
  auto url = parseUrl(text);
  if (!url) return {};
  QueryValues query = parseQuery(url->rawQuery);
  // A query value wins over the path: "/get.php?file=a.zip" gives "a.zip", not "get.php". Empty
  // values are passed over.
  for (std::string_view key : kNameQueryKeys) {
    auto value = firstQueryValue(query, key);
    if (value && !value->empty()) return std::move(*value);
  }
  // The element is cut out before it is unescaped, so an escaped slash does not split the name.
  std::string element = lastPathElement(url->path);
  if (element == "/" || element == ".") return {};
  auto unescaped = pathUnescape(element);
  if (!unescaped || unescaped->empty()) return element;
  return std::move(*unescaped);
}

}  // namespace

std::string fileExtension(std::string_view text) {
  // Scans from the right and gives up at the first slash: "a/b.tar.gz" gives ".gz", and "a.b/c"
  // gives nothing.
  for (size_t i = text.size(); i > 0 && text[i - 1] != '/'; --i) {
    if (text[i - 1] == '.') return std::string(text.substr(i - 1));
  }
  return {};
}

std::string lastPathElement(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // The stripping above leaves one slash standing, so "///" ends up here as the root, while
  // "/a/b//" goes on as "/a/b" and gives "b".
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string extractFileName(const HttpHeaders& responseHeaders, const std::string& finalUrl,
                            const std::string& requestedUrl) {
  if (std::string name = nameFromDisposition(responseHeaders); !name.empty()) return name;
  // Each address is tried in full, query and path, before the next, so a path name in the final
  // address beats a query name in the requested one.
  for (const std::string* url : {&finalUrl, &requestedUrl}) {
    if (std::string name = nameFromUrl(*url); !name.empty()) return name;
  }
  return fmt::format("{}{}.bin", kPlaceholderNamePrefix, unixNow());
}

std::string SanitizeFileName(std::string_view name) {
  std::string out;
  const std::string_view text = trimView(name);
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead >= 0x80) {
      const std::size_t length = utf8SequenceLength(text.substr(i));
      if (length == 0) {
        // Only the offending byte is replaced and skipped, so reading resumes at the very next
        // byte and a valid character there survives.
        out.push_back(kReplacement);
        ++i;
        continue;
      }
      if (isHiddenOrControl(decodeUtf8(text.substr(i, length)))) {
        out.push_back(kReplacement);
      } else {
        out.append(text.substr(i, length));
      }
      i += length;
      continue;
    }
    const char c = text[i++];
    switch (c) {
      case '<':
      case '>':
      case ':':
      case '/':
      case '\\':
      case '|':
      case '*':
        out.push_back('_');
        break;
      case '"':
        out.push_back('\'');
        break;
      // A question mark is dropped rather than replaced, so a name can shrink, even to nothing.
      case '?':
        break;
      default:
        out.push_back(lead < 0x20 || lead == 0x7f ? kReplacement : c);
    }
  }
  // Must run on the finished text: dropping the question mark from "a.korvan.pa?rt" is what
  // produces the reserved suffix.
  disguiseEngineSuffix(out);
  if (out.empty() || out == "." || out == "..") return fmt::format("file_{}.bin", unixNow());
  return out;
}

std::string guessExtFromMime(std::string_view mediaType) {
  // The match is exact, so parameters such as "; charset=utf-8" have to be removed by the caller.
  const std::string type = toLower(mediaType);
  for (const auto& [mime, ext] : kExtensionByMediaType) {
    if (type == mime) return std::string(ext);
  }
  return {};
}

std::string CategorizeFile(std::string_view nameOrUrl, std::string_view mediaType) {
  const std::string ext = toLower(fileExtension(nameOrUrl));
  for (const auto& [cat, extensions] : kCategoryExtensions) {
    for (std::string_view e : extensions) {
      if (ext == e) return std::string(cat);
    }
  }
  // Reached when the extension is missing or in no list. The major type is tested first, then
  // fragments anywhere in the type: "application/gzip" contains "zip" and counts as compressed.
  const std::string type = toLower(mediaType);
  if (type.starts_with("video/")) return std::string(category::kVideos);
  if (type.starts_with("audio/")) return std::string(category::kMusic);
  if (type.starts_with("image/")) return std::string(category::kImages);
  if (containsAny(type, {"zip", "compressed", "tar"})) return std::string(category::kCompressed);
  if (containsAny(type, {"pdf", "document", "text/"})) return std::string(category::kDocuments);
  // A plain "application/octet-stream" lands here, so unlabelled binary data without a known
  // extension is filed under programs.
  if (containsAny(type, {"executable", "msdownload", "octet-stream"})) {
    return std::string(category::kPrograms);
  }
  return std::string(category::kGeneral);
}

}  // namespace zephyn
