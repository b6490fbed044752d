// Read-only delivery of the interface files carried inside the executable, with single byte
// ranges and entity tags so that a browser may resume or revalidate them.
#include <cstdint>
#include <optional>

#include <fmt/format.h>

#include "base/embedded.h"
#include "base/strings.h"
#include "server/endpoints.h"

namespace zephyn {
namespace {

// Answers a request for an interface file out of the data embedded in the executable.
// serveStaticFile maps the path to a name, looks it up and tags the content, then decides in a
// fixed order: a matching If-None-Match ends in 304, a usable Range in 206 or 416, and anything
// else in the whole file. The helpers keep no state, so the tag is worked out again for each file
// found. Range bounds are inclusive, and a start beyond the end means that the range cannot be
// met.
struct ContentTypeRule {
  std::string_view extension;
  std::string_view type;
};

// Extensions are in lower case because the name is lowered before the comparison. The dot belongs
// to the entry: it keeps "app.mjs" from matching ".js".
constexpr ContentTypeRule kContentTypes[] = {
    {".html", "text/html; charset=utf-8"},
    {".htm", "text/html; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".json", "application/json"},
    {".map", "application/json"},
    {".webmanifest", "application/manifest+json"},
    {".txt", "text/plain; charset=utf-8"},
    {".svg", "image/svg+xml"},
    {".ico", "image/x-icon"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},
    {".webp", "image/webp"},
    {".woff2", "font/woff2"},
    {".woff", "font/woff"},
    {".ttf", "font/ttf"},
    {".otf", "font/otf"},
    {".wav", "audio/wav"},
    {".mp3", "audio/mpeg"},
    {".wasm", "application/wasm"},
};

std::string_view contentTypeFor(std::string_view name) {
  const std::string lower = toLower(name);
  for (const ContentTypeRule& rule : kContentTypes) {
    if (std::string_view(lower).ends_with(rule.extension)) return rule.type;
  }
  return "application/octet-stream";
}

// A strong tag from the content (FNV-1a), so that it changes exactly when the file does.
std::string entityTag(std::string_view data) {
  std::uint64_t hash = 14695981039346656037ull;
  // Read as unsigned, so that a byte above 127 is not sign-extended into the upper bits of the
  // hash.
  for (unsigned char c : data) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  // The quotes are part of the tag, as the request headers carry it. The length follows in hex: a
  // file of 255 bytes ends in "-ff".
  return fmt::format("\"{:016x}-{:x}\"", hash, data.size());
}

struct ByteRange {
  std::int64_t start = 0;
  std::int64_t end = 0;  // inclusive
};

// One "bytes=" range against a file of `size` bytes. nullopt: serve the whole file (no range,
// several ranges or a malformed one); a range with start > end: not satisfiable.
std::optional<ByteRange> requestedRange(std::string_view header, std::int64_t size) {
  constexpr std::string_view kUnit = "bytes=";
  if (!header.starts_with(kUnit)) return std::nullopt;
  std::string_view bounds = trimView(header.substr(kUnit.size()));
  if (bounds.find(',') != std::string_view::npos) return std::nullopt;
  const std::size_t dash = bounds.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view first = trimView(bounds.substr(0, dash));
  const std::string_view last = trimView(bounds.substr(dash + 1));
  const ByteRange unsatisfiable{1, 0};
  // No first bound means the last N bytes: "bytes=-500" of 1000 gives 500 to 999, and of 300 the
  // whole 0 to 299.
  if (first.empty()) {
    auto suffix = parseInt64(last);
    if (!suffix || *suffix < 0 || last.starts_with('+')) return std::nullopt;
    if (*suffix == 0 || size == 0) return unsatisfiable;
    return ByteRange{size - std::min<std::int64_t>(*suffix, size), size - 1};
  }
  auto start = parseInt64(first);
  if (!start || *start < 0 || first.starts_with('+')) return std::nullopt;
  std::int64_t end = size - 1;
  if (!last.empty()) {
    auto parsed = parseInt64(last);
    if (!parsed || *parsed < 0 || last.starts_with('+')) return std::nullopt;
    // An end past the file is cut to its last byte: "bytes=900-5000" of 1000 gives 900 to 999.
    end = std::min<std::int64_t>(*parsed, size - 1);
    if (*parsed < *start) return unsatisfiable;
  }
  // Also catches an empty file, where even start 0 is out of range.
  if (*start >= size) return unsatisfiable;
  return ByteRange{*start, end};
}

// Weak comparison against a comma-separated list: a W/ prefix is ignored, and "*" matches whatever
// the tag.
bool tagMatches(std::string_view header, std::string_view tag) {
  std::string_view rest = header;
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    std::string_view item = trimView(rest.substr(0, comma));
    if (item.starts_with("W/")) item.remove_prefix(2);
    if (item == "*" || item == tag) return true;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

Reply serveStaticFile(const Request& request) {
  if (request.path == "/index.html") return redirect(locationFor("/", request.rawQuery));
  const std::string_view name = request.path == "/" ? std::string_view("index.html")
                                                    : std::string_view(request.path).substr(1);
  const EmbeddedFile* file =
      name.empty() || name.ends_with('/') ? nullptr : findEmbedded(embedded::uiFiles(), name);
  if (file == nullptr) return notFound();

  const auto size = static_cast<std::int64_t>(file->data.size());
  const std::string tag = entityTag(file->data);
  Reply reply;
  reply.headers.set("Accept-Ranges", "bytes");
  reply.headers.set("ETag", tag);
  // The interface acts on the engine with every click: no other page may frame it.
  reply.headers.set("X-Frame-Options", "DENY");
  reply.headers.set("Content-Security-Policy", "frame-ancestors 'none'");
  // Comes before the range, so a browser that holds the current file gets no body even when it
  // asks for a part.
  if (auto match = request.headers.get("If-None-Match"); match && tagMatches(*match, tag)) {
    reply.status = 304;
    return reply;
  }
  reply.headers.set("Content-Type", contentTypeFor(name));

  std::optional<ByteRange> range;
  if (auto header = request.headers.get("Range")) {
    auto ifRange = request.headers.get("If-Range");
    // The tag must match exactly here, W/ included. Another tag or a date leaves `range` empty,
    // and the whole file is sent rather than a part that may not fit what the client holds.
    if (!ifRange || trimView(*ifRange) == tag) range = requestedRange(*header, size);
  }
  if (!range) {
    reply.body = std::string(file->data);
    return reply;
  }
  if (range->start > range->end) {
    // Replaces the whole reply along with the headers set so far, so Content-Range has to be set
    // after it.
    reply = plainText(416, "invalid range: failed to overlap\n");
    reply.headers.set("Content-Range", fmt::format("bytes */{}", size));
    return reply;
  }
  reply.status = 206;
  reply.headers.set("Content-Range", fmt::format("bytes {}-{}/{}", range->start, range->end, size));
  // The end is inclusive, hence the 1: 500 to 999 is 500 bytes.
  reply.body = std::string(file->data.substr(range->start, range->end - range->start + 1));
  return reply;
}

}  // namespace zephyn
