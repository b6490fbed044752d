// A file that exists nowhere: the byte at offset x is x modulo 256, generated from one 64 KiB
// block per reply and sent at a pace that depends on where the reply starts, so that a
// segmented download of it shows connections at different speeds.
#include "server/sandbox_stream.h"

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "base/strings.h"
#include "net/http_client.h"
#include "server/endpoints.h"

namespace zephyn {
namespace {

constexpr std::string_view kPrefix = kEngineTestFilePrefix;
constexpr std::string_view kDefaultName = "Zephyn_Benchmark_64MB.bin";
constexpr std::int64_t kDefaultSizeMB = 64;
constexpr std::int64_t kMaxSizeMB = 2048;
constexpr std::int64_t kLargestOneShotReply = 16;

// Index 300 holds 44, for example. The 65536 bytes are exactly 256 periods, so the end of the
// block runs on into its beginning.
std::string contentBlock() {
  std::string block(kSandboxBlockBytes, '\0');
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i % 256);
  return block;
}

// Writes `length` bytes of the file from `start`, block by block with the pause of its band.
void writeBody(ReplyChannel& channel, std::int64_t start, std::int64_t length, std::stop_token stop,
               const Clock& clock) {
  // A tiny reply is computed directly and sent without a pause: 10 bytes from offset 250 are 250
  // to 255, then 0 to 3.
  if (length <= kLargestOneShotReply) {
    std::string bytes;
    for (std::int64_t k = 0; k < length; ++k) bytes += static_cast<char>((start + k) % 256);
    (void)channel.write(bytes);
    return;
  }
  const std::string block = contentBlock();
  const std::string_view view(block);
  // A block is a whole number of periods, so every block starts at the same index.
  const std::size_t first = static_cast<std::size_t>(start % 256);
  const std::chrono::milliseconds pacing = sandboxBlockPause(start);
  for (std::int64_t remaining = length; remaining > 0;) {
    if (stop.stop_requested()) return;
    const auto n = static_cast<std::size_t>(std::min(remaining, kSandboxBlockBytes));
    // The block is read as a ring. For a reply from offset 1000, `first` is 232: a full block goes
    // out as 65304 bytes up to the end and then 232 from the front, with no break in the sequence.
    const std::string_view head = view.substr(first, std::min(n, view.size() - first));
    if (!channel.write(head)) return;
    if (head.size() < n && !channel.write(view.substr(0, n - head.size()))) return;
    // Waits on the stop signal too, so a cancelled reply does not sit out its pause.
    if (!clock.sleepFor(stop, pacing)) return;
    remaining -= static_cast<std::int64_t>(n);
  }
}

}  // namespace

std::int64_t sandboxSizeMB(std::optional<std::string_view> sizeMB) {
  auto parsed = sizeMB ? parseInt64(*sizeMB) : std::nullopt;
  if (!parsed || *parsed < 1 || *parsed > kMaxSizeMB) return kDefaultSizeMB;
  return *parsed;
}

SandboxRange sandboxRange(std::optional<std::string_view> rangeHeader, std::int64_t total) {
  // Without a header, or with a unit other than bytes, the whole file is sent as an ordinary
  // reply.
  SandboxRange range{false, true, 0, total - 1};
  constexpr std::string_view kUnit = "bytes=";
  if (!rangeHeader || !rangeHeader->starts_with(kUnit)) return range;
  range.ranged = true;
  const std::string_view bounds = rangeHeader->substr(kUnit.size());
  if (const std::size_t dash = bounds.find('-'); dash != std::string_view::npos) {
    range.start = parseInt64(bounds.substr(0, dash)).value_or(0);
    const std::string_view last = bounds.substr(dash + 1);
    if (!last.empty()) range.end = parseInt64(last).value_or(total - 1);
  }
  // Tested before the end is cut to size: a start past the file cannot be met, while an end past
  // it can. With a total of 1048576, "bytes=1048000-2000000" becomes 1048000 to 1048575, which is
  // 576 bytes.
  if (range.start < 0 || range.start >= total || range.end < range.start) {
    range.satisfiable = false;
    return range;
  }
  range.end = std::min(range.end, total - 1);
  return range;
}

std::chrono::milliseconds sandboxBlockPause(std::int64_t start) {
  // The start of the reply fixes the pace for all of it, even when it runs on into other MiBs.
  // Starting at 0 pauses 6 ms, at 1 MiB 12 ms, at 5 MiB 22 ms. With 64 KiB per block that allows
  // at most about 10, 5 and 3 MiB/s.
  switch ((start / kMiB) % 3) {
    case 0:
      return std::chrono::milliseconds(6);
    case 1:
      return std::chrono::milliseconds(12);
    default:
      return std::chrono::milliseconds(22);
  }
}

void handleSandboxStream(const Request& request, ApiContext& ctx, ReplyChannel& channel) {
  const std::int64_t total = sandboxSizeMB(firstQueryValue(request.query, "sizeMB")) * kMiB;
  // The min() keeps substr() from throwing when the path is shorter than the prefix.
  std::string name = request.path.substr(std::min(request.path.size(), kPrefix.size()));
  if (name.empty()) name = kDefaultName;

  Reply head;
  head.headers.set("Accept-Ranges", "bytes");
  head.headers.set("Content-Type", "application/octet-stream");
  head.headers.set("Content-Disposition", fmt::format("attachment; filename=\"{}\"", name));
  head.headers.set("Server", "Zephyn-Stream/2.1");
  // The size alone identifies the content, since each byte follows from its offset; segments of
  // one size therefore fit together.
  head.headers.set("ETag", fmt::format("\"zephyn-bench-{}\"", total));
  // Answered before any Range header is read, so HEAD reports the full size with status 200.
  if (request.method == "HEAD") {
    head.contentLength = total;
    channel.send(std::move(head));
    return;
  }

  const SandboxRange range = sandboxRange(request.headers.get("Range"), total);
  if (!range.satisfiable) {
    head.status = 416;
    channel.send(std::move(head));
    return;
  }
  const std::int64_t length = range.end - range.start + 1;
  if (range.ranged) {
    head.status = 206;
    head.headers.set("Content-Range", fmt::format("bytes {}-{}/{}", range.start, range.end, total));
  }
  // With this header the channel sends a body of exactly this length instead of chunks, so
  // writeBody() must produce the same count.
  head.headers.set("Content-Length", std::to_string(length));
  if (!channel.begin(head)) return;
  writeBody(channel, range.start, length, request.cancelled, *ctx.clock);
}

}  // namespace zephyn
