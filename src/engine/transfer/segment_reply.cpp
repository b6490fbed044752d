#include "engine/transfer/segment_reply.h"

#include "base/messages.h"
#include "base/strings.h"

namespace zephyn {
namespace {

bool isWeakTag(std::string_view tag) {
  return tag.starts_with("W/");
}

std::string_view headerText(const HttpHeaders& headers, std::string_view name,
                            std::string& storage) {
  storage = headers.get(name).value_or("");
  return trimView(storage);
}

// Load-balanced servers give the same bytes different entity tags from backend to backend, so a
// tag counts only where no modification date can speak: a date that differs is a change, and
// tags are compared only when neither side has a date, and only strong ones.
bool validatorsDiffer(const SegmentRequestFacts& facts, const HttpHeaders& headers) {
  std::string dateStorage;
  std::string tagStorage;
  const std::string_view date = headerText(headers, "Last-Modified", dateStorage);
  const std::string_view knownDate = trimView(facts.lastModified);
  if (!date.empty() && !knownDate.empty()) return date != knownDate;
  if (!date.empty() || !knownDate.empty()) return false;
  const std::string_view tag = headerText(headers, "ETag", tagStorage);
  const std::string_view knownTag = trimView(facts.etag);
  if (tag.empty() || knownTag.empty() || isWeakTag(tag) || isWeakTag(knownTag)) return false;
  return tag != knownTag;
}

}  // namespace

std::optional<ContentRange> parseContentRange(std::string_view value) {
  value = trimView(value);
  if (!startsWithIgnoreCase(value, "bytes ")) return std::nullopt;
  value = trimView(value.substr(6));
  const size_t dash = value.find('-');
  const size_t slash = value.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || dash > slash) {
    return std::nullopt;
  }
  auto start = parseInt64(value.substr(0, dash));
  auto end = parseInt64(value.substr(dash + 1, slash - dash - 1));
  if (!start || !end || *start < 0 || *end < *start) return std::nullopt;
  ContentRange range{*start, *end, -1};
  std::string_view total = value.substr(slash + 1);
  if (total != "*") {
    auto t = parseInt64(total);
    if (!t || *t <= *end) return std::nullopt;
    range.total = *t;
  }
  return range;
}

ReplyVerdict judgeSegmentReply(const SegmentRequestFacts& facts, int status,
                               const HttpHeaders& headers, std::int64_t contentLength) {
  if (!facts.ranged) return ReplyVerdict::Accept;
  if (validatorsDiffer(facts, headers)) return ReplyVerdict::ResourceChanged;
  if (status == 206) {
    auto range = headers.get("Content-Range");
    auto parsed = range ? parseContentRange(*range) : std::nullopt;
    if (!parsed || parsed->start != facts.offset) return ReplyVerdict::WrongRange;
    if (parsed->total >= 0 && facts.totalSize > 0 && parsed->total != facts.totalSize) {
      return ReplyVerdict::ResourceChanged;
    }
    return ReplyVerdict::Accept;
  }
  // The whole resource came back.
  if (contentLength >= 0 && facts.totalSize > 0 && contentLength != facts.totalSize) {
    return ReplyVerdict::ResourceChanged;
  }
  return facts.offset == 0 ? ReplyVerdict::Accept : ReplyVerdict::RangesIgnored;
}

std::string ifRangeValidator(std::string_view etag, std::string_view lastModified) {
  // The date first: backends that disagree on tags agree on it, and answer the range.
  if (!isBlank(lastModified)) return std::string(trimView(lastModified));
  if (!isBlank(etag) && !isWeakTag(trimView(etag))) return std::string(trimView(etag));
  return {};
}

std::optional<SegmentOutcome> admitSegmentReply(ReplyLedger& ledger, const HttpResponse& reply,
                                                const std::string& asked, bool ranged,
                                                std::int64_t from, const SegmentState& seg,
                                                std::optional<std::string>& note) {
  const SegmentRequestFacts facts{ranged, from, ledger.totalSize, ledger.etag, ledger.lastModified};
  const auto wrongRange = [&] {
    return Error(
        say(Msg::WrongRange, {reply.status, reply.headers.get("Content-Range").value_or("-")}));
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
  // than the size the run was given room for is never written, and a shorter one means another
  // version than the one the size came from.
  const bool whole = !ranged && seg.start == 0 && reply.contentLength >= 0 && seg.end.load() >= 0;
  if (whole && reply.contentLength > seg.end.load() + 1) {
    return SegmentOutcome::failed(
        Error(say(Msg::ReplyLonger, {reply.contentLength, seg.end.load() + 1})));
  }
  if (whole && reply.contentLength < seg.end.load() + 1) {
    return SegmentOutcome::startOver(
        TransferRestart::ResourceChanged,
        Error(say(Msg::ReplyShorter, {reply.contentLength, seg.end.load() + 1})));
  }
  if (ledger.etag.empty()) ledger.etag = trim(reply.headers.get("ETag").value_or(""));
  if (ledger.lastModified.empty()) {
    ledger.lastModified = trim(reply.headers.get("Last-Modified").value_or(""));
  }
  // Later attempts go straight to where the redirects led.
  if (ledger.finalUrl.empty() && asked == ledger.url && !reply.finalUrl.empty()) {
    ledger.finalUrl = reply.finalUrl;
  }
  if (auto coding = reply.headers.get("Content-Encoding");
      coding && !isBlank(*coding) && !equalsIgnoreCase(trimView(*coding), "identity") &&
      !ledger.encodingNoted) {
    ledger.encodingNoted = true;
    note = say(Msg::LogEncoding, {trim(*coding)});
  }
  return std::nullopt;
}

}  // namespace zephyn
