// What a task's segment attempts read of it and tell it: the facts of an attempt, the replies
// it admits, ranges handed back and taken over, the overlap check, and the bytes it writes.
// Bytes below an offset that another segment is still fetching are checked at the final move.
#include <algorithm>
#include <array>
#include <mutex>

#include "base/messages.h"
#include "base/strings.h"
#include "engine/task/log_text.h"
#include "engine/task/task.h"
#include "engine/transfer/overlap_check.h"
#include "engine/transfer/segment_reply.h"
#include "net/redirect_policy.h"
#include "net/url.h"

namespace zephyn {

AttemptTools DownloadTask::attemptTools(const PartFile& part) const {
  return AttemptTools{*context_.client,
                      part,
                      context_.globalLimiter.get(),
                      context_.taskLimiter.get(),
                      *context_.clock,
                      context_.timings};
}

AttemptFacts DownloadTask::attemptFacts() const {
  std::shared_lock lock(mu_);
  AttemptFacts facts;
  facts.url = record_.url;
  facts.address = record_.finalUrl.empty() ? record_.url : record_.finalUrl;
  facts.requestUrl = facts.address;
  if (auto given = parseUrl(record_.url)) {
    if (auto target = parseUrl(facts.address)) {
      const CredentialScope scope = credentialScope(*given, *target);
      if (scope.url != target->text) facts.requestUrl = scope.url;
      facts.credentials = scope.credentials;
    }
  }
  facts.acceptRanges = record_.acceptRanges;
  facts.resumed = resumedPhase_;
  facts.headers = headers_;
  facts.etag = record_.etag;
  facts.lastModified = lastModified_;
  return facts;
}

void DownloadTask::log(std::string_view level, std::string message) {
  addLog(level, std::move(message));
}

void DownloadTask::startingOver(SegmentState& segment) {
  downloaded_.fetch_sub(segment.contributedBytes());
  segment.current.store(segment.start);
  digestWatch_.rewriting(segment.start);
}

void DownloadTask::wrote(std::int64_t bytes) {
  downloaded_.fetch_add(bytes);
}

void DownloadTask::delivering(bool streaming) {
  deliveringAttempts_.fetch_add(streaming ? 1 : -1);
}

bool DownloadTask::handBack(SegmentState& segment) {
  std::unique_lock lock(mu_);
  // Without a streaming connection there is no one to hand the range to: the segment keeps its
  // retries.
  if (deliveringAttempts_.load() == 0) return false;
  book_.park(segment);
  if (!connectionLimitNoted_) {
    connectionLimitNoted_ = true;
    appendLogLocked(loglevel::kWarn, say(Msg::LogConnectionLimit));
  }
  return true;
}

std::shared_ptr<SegmentState> DownloadTask::tryStealSegmentWork() {
  std::unique_lock lock(mu_);
  SegmentBook::Work work = book_.takeWork(record_.acceptRanges, record_.totalSize);
  if (work.split) {
    ++record_.dynamicSplits;
    appendLogLocked(loglevel::kSplit,
                    say(Msg::LogSplit, {work.segment->id, work.split->victimId,
                                        formatBytesSimple(work.split->bytesLeft)}));
  }
  return work.segment;
}

SegmentList DownloadTask::takeParkedSegments() {
  std::unique_lock lock(mu_);
  return book_.takeParked();
}

std::optional<SegmentOutcome> DownloadTask::checkOverlap(const PartFile& file, std::int64_t at,
                                                         std::span<const char> bytes) {
  if (bytes.empty()) return std::nullopt;
  {
    std::unique_lock lock(mu_);
    if (!book_.holds(at, at + static_cast<std::int64_t>(bytes.size()))) {
      book_.awaitOverlap(at, bytes);
      return std::nullopt;
    }
  }
  std::optional<std::string> note;
  auto mismatch = compareOverlap(file, at, bytes, note);
  if (note) addLog(loglevel::kWarn, std::move(*note));
  return mismatch;
}

bool DownloadTask::settleOverlapChecks(const PartFile& file) {
  std::vector<SegmentBook::PendingOverlap> pending;
  {
    std::unique_lock lock(mu_);
    pending = book_.takePendingOverlaps();
  }
  for (const SegmentBook::PendingOverlap& check : pending) {
    std::optional<std::string> note;
    if (compareOverlap(file, check.at, check.bytes, note)) {
      if (note) addLog(loglevel::kWarn, std::move(*note));
      return false;
    }
  }
  return true;
}

void DownloadTask::finalAddressGone(const std::string& address, int status) {
  {
    std::unique_lock lock(mu_);
    // Another worker may have found the next one already.
    if (record_.finalUrl != address) return;
    record_.finalUrl.clear();
    appendLogLocked(loglevel::kWarn, say(Msg::LogAddressRenewed, {status, record_.url}));
  }
}

// Under the task's lock, so that two workers' first replies are compared with each other too;
// the first reply's validators and final address are recorded for the others, and for a resume.
std::optional<SegmentOutcome> DownloadTask::admitReply(const HttpResponse& reply,
                                                       const std::string& asked, bool ranged,
                                                       std::int64_t from, SegmentState& seg) {
  std::unique_lock lock(mu_);
  ReplyLedger ledger{record_.url,  record_.finalUrl, record_.totalSize,
                     record_.etag, lastModified_,    encodingNoted_};
  std::optional<std::string> note;
  auto refused = admitSegmentReply(ledger, reply, asked, ranged, from, seg, note);
  if (refused) return refused;
  record_.finalUrl = std::move(ledger.finalUrl);
  record_.etag = std::move(ledger.etag);
  lastModified_ = std::move(ledger.lastModified);
  encodingNoted_ = ledger.encodingNoted;
  if (note) appendLogLocked(loglevel::kWarn, std::move(*note));
  return std::nullopt;
}

}  // namespace zephyn
