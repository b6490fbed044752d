#pragma once
// Whether a server's reply to a segment request may be written at the segment's offset. Pure
// functions of what was asked and what came back.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/transfer/segment.h"
#include "engine/transfer/segment_outcome.h"
#include "net/http_client.h"

namespace zephyn {

struct ContentRange {
  std::int64_t start = 0;
  std::int64_t end = 0;     // inclusive
  std::int64_t total = -1;  // -1 for "*"
};
// "bytes 0-99/1000" or "bytes 0-99/*"; nullopt for anything else.
std::optional<ContentRange> parseContentRange(std::string_view value);

// What the task knew when it sent the request.
struct SegmentRequestFacts {
  bool ranged = false;         // a "Range" header was sent
  std::int64_t offset = 0;     // the first byte asked for
  std::int64_t totalSize = 0;  // the task's size; 0 or less when unknown
  std::string etag;            // validators recorded for the resource; empty when unknown
  std::string lastModified;
};

enum class ReplyVerdict {
  Accept,           // the body holds the bytes from the requested offset on
  WrongRange,       // a partial reply for another range: a failed attempt
  RangesIgnored,    // the whole resource instead of a later range
  ResourceChanged,  // another version of the resource than the bytes already fetched: its size
                    // or its modification date differs, or (neither side having a date) its
                    // strong entity tag
};

// Judges a reply below 400. A reply to a request without "Range" is always accepted: it starts
// at the resource's first byte, and the caller asked for that.
ReplyVerdict judgeSegmentReply(const SegmentRequestFacts& facts, int status,
                               const HttpHeaders& headers, std::int64_t contentLength);

// The validator to send in "If-Range": the modification date, else a strong entity tag, else
// empty (then no "If-Range" is sent).
std::string ifRangeValidator(std::string_view etag, std::string_view lastModified);

// What a task knows of the resource that its segments' replies are judged by, and records from
// the first reply that is accepted.
struct ReplyLedger {
  std::string url;       // the task's own address
  std::string finalUrl;  // where its redirects led; empty until known
  std::int64_t totalSize = 0;
  std::string etag;
  std::string lastModified;
  bool encodingNoted = false;  // an unasked encoding is told once
};

// Null when the reply to a request sent to `asked` for the range from `from` may be written at
// the segment's offset: the ledger then holds the validators and the final address of the first
// such reply, and `note` a line for the log when the reply is encoded though nobody asked.
// Otherwise how the attempt ends.
std::optional<SegmentOutcome> admitSegmentReply(ReplyLedger& ledger, const HttpResponse& reply,
                                                const std::string& asked, bool ranged,
                                                std::int64_t from, const SegmentState& segment,
                                                std::optional<std::string>& note);

}  // namespace zephyn
