#include "engine/sniffer.h"

#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <unordered_set>

#include "base/stop_wait.h"
#include "base/strings.h"
#include "engine/compiled_pattern.h"
#include "engine/names.h"

namespace zephyn {
namespace {

// The value must run from quote to quote without a '#', so href="a.zip#top" gives no match at all,
// and neither does an unquoted value.
const std::unique_ptr<const RE2> kLinkAttribute =
    mustCompile(R"RE((?i)(?:href|src|data-src)\s*=\s*["']([^"'#]+)["'])RE");

constexpr std::string_view kPageAccept =
    "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8";
constexpr std::size_t kReadChunk = 64 * 1024;

constexpr std::array<std::string_view, 3> kSkippedPrefixes = {"javascript:", "mailto:", "data:"};
// A page scan drops these and accepts any other extension, whereas the clipboard check accepts
// just the list below. Both lists are lower case with the dot, because isOneOf compares exactly.
constexpr std::array<std::string_view, 8> kPageExtensions = {".html", ".htm", ".php", ".asp",
                                                             ".aspx", ".jsp", ".css", ".js"};
constexpr std::array<std::string_view, 30> kDownloadExtensions = {
    ".7z",  ".gz",  ".xz",  ".zip", ".rar",  ".tar",  ".tgz",  ".bz2",  ".exe",  ".msi",
    ".apk", ".dmg", ".iso", ".img", ".deb",  ".rpm",  ".pdf",  ".mp3",  ".mp4",  ".m4a",
    ".wav", ".avi", ".mov", ".mkv", ".docx", ".xlsx", ".pptx", ".epub", ".flac", ".webm"};
constexpr std::size_t kMinClipboardUrl = 10;
constexpr std::size_t kMaxClipboardUrl = 2048;

template <std::size_t N>
bool isOneOf(std::string_view s, const std::array<std::string_view, N>& set) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

bool isWebAddress(const Url& url) {
  return (url.scheme == "http" || url.scheme == "https") && !url.host.empty();
}

// A cancellation that our own time limit caused is reported as the limit.
Error explain(Error error, const DeadlineStop& deadline, const std::stop_token& caller) {
  // When the caller has asked to stop as well, the cancellation stands, even if the limit has also
  // run out.
  if (error.isCancellation() && deadline.expired() && !caller.stop_requested()) {
    return Error::deadlineExceeded();
  }
  return error;
}

// Reaching `cap` is not an error: the text so far is returned, perhaps cut in mid-tag. With 10 KiB
// left below the cap, the last read asks for 10 KiB rather than 64.
Result<std::string> readAtMost(HttpResponse& response, std::size_t cap) {
  std::string body;
  while (body.size() < cap) {
    const std::size_t have = body.size();
    const std::size_t want = std::min(kReadChunk, cap - have);
    body.resize(have + want);
    BodyRead r = response.read(std::span<char>(body.data() + have, want));
    body.resize(have + r.bytes);
    if (r.error && !r.error->is(ErrorKind::EndOfStream)) return failure(*r.error);
    if (r.endOfStream || r.error) break;
  }
  return body;
}

std::optional<SniffedLink> fileLink(std::string_view value, const Url& base,
                                    const std::unordered_set<std::string>& listed) {
  value = trimView(value);
  if (value.empty()) return std::nullopt;
  for (std::string_view prefix : kSkippedPrefixes) {
    if (value.starts_with(prefix)) return std::nullopt;
  }
  auto resolved = resolveReference(base, value);
  if (!resolved || !isWebAddress(*resolved)) return std::nullopt;
  // Compared after resolving, so a relative and an absolute spelling of one address count as the
  // same link.
  if (listed.contains(resolved->text)) return std::nullopt;

  std::string name = lastPathElement(resolved->path);
  // A name such as "a%20b.ZIP" becomes "a b.ZIP", giving the extension "zip"; one that does not
  // decode, or decodes to nothing, is kept as written.
  if (auto decoded = pathUnescape(name); decoded && !decoded->empty()) name = std::move(*decoded);
  const std::string ext = toLower(fileExtension(name));
  if (ext.empty() || isOneOf(ext, kPageExtensions)) return std::nullopt;

  return SniffedLink{.url = resolved->text,
                     .fileName = SanitizeFileName(name),
                     .extension = ext.substr(1),
                     .category = CategorizeFile(name, ""),
                     .label = name};
}

}  // namespace

std::vector<SniffedLink> scanPageLinks(std::string_view pageText, const Url& base) {
  std::vector<SniffedLink> links;
  std::unordered_set<std::string> listed;
  re2::StringPiece rest(pageText.data(), pageText.size());
  re2::StringPiece value;
  while (RE2::FindAndConsume(&rest, *kLinkAttribute, &value)) {
    auto link = fileLink(std::string_view(value.data(), value.size()), base, listed);
    if (!link) continue;
    // Copied into the set first, since the move below may empty the link.
    listed.insert(link->url);
    links.push_back(std::move(*link));
  }
  return links;
}

Result<std::vector<SniffedLink>> sniffWebpageLinksWithin(std::stop_token stop, HttpClient& client,
                                                         const std::string& pageUrl,
                                                         std::chrono::milliseconds limit,
                                                         Timer& timer) {
  if (auto parsed = parseUrl(pageUrl); !parsed) return failure(parsed.error());
  HttpRequest request;
  request.url = pageUrl;
  request.headers.set("User-Agent", kEngineUserAgent);
  request.headers.set("Accept", kPageAccept);

  DeadlineStop deadline(stop, limit, timer);
  auto response = client.send(request, deadline.token());
  if (!response) return failure(explain(response.error(), deadline, stop));
  auto base = parseUrl((*response)->finalUrl);
  if (!base) return failure(base.error());
  auto text = readAtMost(**response, kMaxScannedPageBytes);
  if (!text) return failure(explain(text.error(), deadline, stop));
  return scanPageLinks(*text, *base);
}

Result<std::vector<SniffedLink>> SniffWebpageLinks(std::stop_token stop, HttpClient& client,
                                                   const std::string& pageUrl, Timer& timer) {
  return sniffWebpageLinksWithin(std::move(stop), client, pageUrl, kPageScanTimeLimit, timer);
}

bool IsLikelyDownloadURL(std::string_view text) {
  text = trimView(text);
  if (text.size() < kMinClipboardUrl || text.size() > kMaxClipboardUrl) return false;
  if (text.find_first_of(" \t\r\n") != std::string_view::npos) return false;
  auto url = parseUrl(text);
  if (!url || !isWebAddress(*url)) return false;
  // A path of "/a.zip" passes whatever the query holds; "/get?f=a.zip" does not, since its path
  // has no extension.
  return isOneOf(toLower(fileExtension(url->path)), kDownloadExtensions);
}

}  // namespace zephyn
