// Moving one segment's bytes from the server into the part file: one attempt over one
// connection, and the retries around it.
#include <chrono>

#include <fmt/format.h>

#include "base/strings.h"
#include "engine/buffer_pool.h"
#include "engine/segment_reply.h"
#include "engine/task.h"

namespace zephyn {
namespace {

// Per-segment speeds are measured over windows of at least this long, not per read.
inline constexpr std::chrono::milliseconds kSpeedWindow{250};

// What an attempt reads of the task when it starts.
struct AttemptFacts {
  std::string address;
  bool acceptRanges = false;
  SharedHeaders headers;
  std::string etag;
  std::string lastModified;
};

HttpRequest buildSegmentRequest(const AttemptFacts& facts, std::int64_t offset, std::int64_t end) {
  HttpRequest request;
  request.method = "GET";
  request.url = facts.address;
  request.headers.set("User-Agent", kEngineUserAgent);
  request.headers.set("Accept", "*/*");
  if (facts.headers) {
    for (const auto& [name, value] : *facts.headers) {
      if (isBlank(name) || isBlank(value)) continue;
      request.headers.set(canonicalHeaderKey(trimView(name)), value);
    }
  }
  if (facts.acceptRanges && end >= 0) {
    request.headers.set("Range", fmt::format("bytes={}-{}", offset, end));
    // A changed resource then comes back whole instead of as a range of the new version.
    if (auto validator = ifRangeValidator(facts.etag, facts.lastModified); !validator.empty()) {
      request.headers.set("If-Range", validator);
    }
  }
  return request;
}

// What a failed step of an attempt means: the signal may have aborted it in its own words.
SegmentOutcome failedStep(const Error& error, const std::stop_token& stop) {
  if (error.isCancellation() || stop.stop_requested()) return SegmentOutcome::cancelled();
  return SegmentOutcome::failed(error);
}

}  // namespace

SegmentOutcome DownloadTask::downloadSegment(std::stop_token stop, const PartFile& file,
                                             SegmentState& segment) {
  for (int attempt = 0;; ++attempt) {
    if (stop.stop_requested()) return SegmentOutcome::cancelled();
    if (segment.isFinished()) return SegmentOutcome::finished();
    if (attempt > 0) {
      segment.retries.store(attempt);
      segment.setStatus(SegmentStatus::Retrying);
      addLog(loglevel::kWarn, fmt::format("[재시도] 세그먼트 #{} 재연결 시도 ({}/{})...",
                                          segment.id, attempt, kMaxSegmentRetries));
      if (!clock->sleepFor(stop, retryDelay(timings, attempt))) {
        return SegmentOutcome::cancelled();
      }
    }
    segment.setStatus(SegmentStatus::Streaming);
    SegmentOutcome once = streamSegmentOnce(stop, file, segment);
    if (once.kind() != SegmentOutcome::Kind::Failed) return once;
    if (stop.stop_requested()) return SegmentOutcome::cancelled();
    if (attempt == kMaxSegmentRetries) {
      return SegmentOutcome::failed(Error::wrapping(
          fmt::format("세그먼트 #{} 최대 재시도 초과: {}", segment.id, once.error().message()),
          once.error()));
    }
  }
}

SegmentOutcome DownloadTask::streamSegmentOnce(std::stop_token stop, const PartFile& file,
                                               SegmentState& segment) {
  if (segment.isFinished()) return SegmentOutcome::finished();
  AttemptFacts facts;
  {
    std::shared_lock lock(mu);
    facts.address = record.finalUrl.empty() ? record.url : record.finalUrl;
    facts.acceptRanges = record.acceptRanges;
    facts.headers = headers;
    facts.etag = record.etag;
    facts.lastModified = lastModified;
  }
  const bool ranged = facts.acceptRanges && segment.end.load() >= 0;
  // A request without "Range" is answered from the resource's first byte, so the segment starts
  // over too.
  if (!ranged && segment.current.load() > segment.start) {
    downloaded.fetch_sub(segment.contributedBytes());
    segment.current.store(segment.start);
    digestWatch.rewriting(segment.start);
  }
  const std::int64_t offset = segment.current.load();
  const std::int64_t end = segment.end.load();

  auto sent = client->send(buildSegmentRequest(facts, offset, end), stop);
  if (!sent) return failedStep(sent.error(), stop);
  std::unique_ptr<HttpResponse> reply = std::move(*sent);
  if (reply->status >= 400)
    return SegmentOutcome::failed(Error(fmt::format("HTTP {}", reply->status)));
  if (auto refused = acceptReply(*reply, ranged, offset, segment)) return *refused;

  BufferPool::Lease lease = BufferPool::shared().acquire();
  const std::span<char> buffer = lease.span();
  auto windowStart = clock->now();
  std::int64_t windowBytes = 0;
  for (;;) {
    if (stop.stop_requested()) return SegmentOutcome::cancelled();
    if (segment.isFinished()) return SegmentOutcome::finished();

    BodyRead got = reply->read(buffer);
    if (got.bytes > 0) {
      // A split may have lowered the end meanwhile.
      const std::int64_t e = segment.end.load();
      const std::int64_t c = segment.current.load();
      auto n = static_cast<std::int64_t>(got.bytes);
      if (e >= 0) {
        const std::int64_t remaining = e - c + 1;
        if (remaining <= 0) return SegmentOutcome::finished();
        n = std::min(n, remaining);
      }
      if (globalLimiter) {
        if (auto waited = globalLimiter->Wait(stop, n); !waited) {
          return failedStep(waited.error(), stop);
        }
      }
      if (taskLimiter) {
        if (auto waited = taskLimiter->Wait(stop, n); !waited) {
          return failedStep(waited.error(), stop);
        }
      }
      if (auto written = file.writeAt(buffer.first(static_cast<std::size_t>(n)), c); !written) {
        // Bytes already written are gone from the file: the run gets them back first.
        if (const PartFileDamage damage = file.damage(); damage != PartFileDamage::None) {
          return SegmentOutcome::startOver(restartFor(damage), written.error());
        }
        return failedStep(written.error(), stop);
      }
      // Only after the write: a saved offset never claims bytes the file does not hold.
      segment.current.fetch_add(n);
      downloaded.fetch_add(n);

      windowBytes += n;
      const auto now = clock->now();
      if (now - windowStart >= kSpeedWindow) {
        const double seconds = std::chrono::duration<double>(now - windowStart).count();
        segment.speedBps.store(
            static_cast<std::int64_t>(static_cast<double>(windowBytes) / seconds));
        windowStart = now;
        windowBytes = 0;
      }
      if (e >= 0 && e < c + n) return SegmentOutcome::finished();
    }
    const bool endOfStream =
        got.endOfStream || (got.error && got.error->is(ErrorKind::EndOfStream));
    if (got.error && !endOfStream) return failedStep(*got.error, stop);
    if (endOfStream) {
      const std::int64_t e = segment.end.load();
      const std::int64_t c = segment.current.load();
      if (e < 0 || c > e) return SegmentOutcome::finished();
      return SegmentOutcome::failed(
          Error(fmt::format("조기 연결 종료 (남은 바이트: {})", e - c + 1)));
    }
  }
}

// Checks the reply against what was asked and what the task already holds, under the task's
// lock so that two workers' first replies are compared with each other too; the first reply's
// validators are recorded for the others, and for a resume.
std::optional<SegmentOutcome> DownloadTask::acceptReply(const HttpResponse& reply, bool ranged,
                                                        std::int64_t offset, SegmentState& seg) {
  std::unique_lock lock(mu);
  const SegmentRequestFacts facts{ranged, offset, record.totalSize, record.etag, lastModified};
  const auto wrongRange = [&] {
    return Error(fmt::format("요청한 범위와 다른 응답 (HTTP {}, Content-Range: {})", reply.status,
                             reply.headers.get("Content-Range").value_or("-")));
  };
  switch (judgeSegmentReply(facts, reply.status, reply.headers, reply.contentLength)) {
    case ReplyVerdict::WrongRange:
      return SegmentOutcome::failed(wrongRange());
    case ReplyVerdict::RangesIgnored:
      return SegmentOutcome::startOver(TransferRestart::RangesIgnored, wrongRange());
    case ReplyVerdict::ResourceChanged:
      return SegmentOutcome::startOver(TransferRestart::ResourceChanged, wrongRange());
    case ReplyVerdict::Accept:
      break;
  }
  // One whole reply is one version: its declared length is the resource's length. A longer one
  // than the size the run was given room for is never written.
  const bool whole = !ranged && seg.start == 0 && reply.contentLength >= 0 && seg.end.load() >= 0;
  if (whole && reply.contentLength > seg.end.load() + 1) {
    return SegmentOutcome::failed(
        Error(fmt::format("응답 크기({} 바이트)가 파일 크기({} 바이트)보다 큽니다",
                          reply.contentLength, seg.end.load() + 1)));
  }
  if (record.etag.empty()) record.etag = trim(reply.headers.get("ETag").value_or(""));
  if (lastModified.empty()) lastModified = trim(reply.headers.get("Last-Modified").value_or(""));
  if (whole && reply.contentLength < seg.end.load() + 1) {
    seg.end.store(reply.contentLength - 1);
    if (record.totalSize > 0) record.totalSize = reply.contentLength;
  }
  return std::nullopt;
}

}  // namespace zephyn
