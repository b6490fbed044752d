/*
 * Decides whether the body of a reply may be written at a segment's offset. parseContentRange
 * reads the range the server claims to send, judgeSegmentReply weighs it with the status, length
 * and validators against what was asked, and ifRangeValidator picks the validator that goes out
 * with a request. All three are tested as functions of their arguments, without a transfer.
 */
#include "engine/transfer/segment_reply.h"

#include <gtest/gtest.h>

namespace zephyn {
namespace {

TEST(SegmentReplyTest, ParseContentRange) {
  auto r = parseContentRange("bytes 100-199/1000");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->start, 100);
  EXPECT_EQ(r->end, 199);
  EXPECT_EQ(r->total, 1000);
  // The unit is matched without regard to case, and a total given as an asterisk is reported as -1
  // instead of making the header invalid.
  auto open = parseContentRange("Bytes 0-9/*");
  ASSERT_TRUE(open);
  EXPECT_EQ(open->total, -1);
  // A header is rejected as a whole when any part is wrong: a missing range or total, an end
  // before the start, a unit other than bytes, a position that is not a number, or an end of 99 in
  // a resource of 50 bytes.
  for (const char* bad : {"", "bytes */1000", "bytes 10-5/100", "items 0-1/2", "bytes 0-99/50",
                          "bytes x-9/10", "bytes 0-9"}) {
    EXPECT_FALSE(parseContentRange(bad)) << bad;
  }
}

TEST(SegmentReplyTest, OnlyRepliesThatStartAtTheRequestedOffsetAreWritten) {
  struct Case {
    std::string name;
    SegmentRequestFacts facts;
    int status;
    std::vector<std::pair<std::string, std::string>> headers;
    std::int64_t contentLength;
    ReplyVerdict want;
  };
  // The values are whether a Range was sent, the offset asked for, the expected total size, then
  // the known entity tag and modification date, where an empty string means none is known.
  const SegmentRequestFacts at500{true, 500, 1000, "", ""};
  const SegmentRequestFacts at0{true, 0, 1000, "", ""};
  const SegmentRequestFacts tagged{true, 500, 1000, "\"v1\"", "Mon, 01 Jan 2024 00:00:00 GMT"};
  const SegmentRequestFacts tagOnly{true, 500, 1000, "\"v1\"", ""};
  const SegmentRequestFacts unranged{false, 0, 1000, "\"v1\"", ""};
  // Several cases fix which evidence wins. Size comes first for a 200: 2000 bytes against 1000
  // means a changed resource, while the right size at offset 500 only means that the range was
  // ignored. Dates outrank tags, so equal dates accept a different tag. Strong tags decide only
  // when neither side has a date, and a date on one side alone is not enough to reject the reply.
  for (const Case& c : std::vector<Case>{
           {"partial reply for the asked range",
            at500,
            206,
            {{"Content-Range", "bytes 500-999/1000"}},
            500,
            ReplyVerdict::Accept},
           {"partial reply for another offset",
            at500,
            206,
            {{"Content-Range", "bytes 0-499/1000"}},
            500,
            ReplyVerdict::WrongRange},
           {"partial reply without Content-Range", at500, 206, {}, 500, ReplyVerdict::WrongRange},
           {"partial reply of another size",
            at500,
            206,
            {{"Content-Range", "bytes 500-999/2000"}},
            500,
            ReplyVerdict::ResourceChanged},
           {"whole resource for a later range", at500, 200, {}, 1000, ReplyVerdict::RangesIgnored},
           {"whole resource for a range from 0", at0, 200, {}, 1000, ReplyVerdict::Accept},
           {"whole resource of another size", at500, 200, {}, 2000, ReplyVerdict::ResourceChanged},
           {"same entity tag",
            tagged,
            206,
            {{"ETag", "\"v1\""}, {"Content-Range", "bytes 500-999/1000"}},
            500,
            ReplyVerdict::Accept},
           {"another backend's tag, the same date",
            tagged,
            206,
            {{"ETag", "\"b2\""},
             {"Last-Modified", "Mon, 01 Jan 2024 00:00:00 GMT"},
             {"Content-Range", "bytes 500-999/1000"}},
            500,
            ReplyVerdict::Accept},
           {"another tag, no date in the reply",
            tagged,
            206,
            {{"ETag", "\"v2\""}, {"Content-Range", "bytes 500-999/1000"}},
            500,
            ReplyVerdict::Accept},
           {"other modification date",
            tagged,
            206,
            {{"Last-Modified", "Tue, 02 Jan 2024 00:00:00 GMT"},
             {"Content-Range", "bytes 500-999/1000"}},
            500,
            ReplyVerdict::ResourceChanged},
           {"other strong tag where neither side has a date",
            tagOnly,
            206,
            {{"ETag", "\"v2\""}, {"Content-Range", "bytes 500-999/1000"}},
            500,
            ReplyVerdict::ResourceChanged},
           {"other strong tag, If-Range answered whole",
            tagOnly,
            200,
            {{"ETag", "\"v2\""}},
            1000,
            ReplyVerdict::ResourceChanged},
           {"weak tags are never compared",
            tagOnly,
            206,
            {{"ETag", "W/\"v2\""}, {"Content-Range", "bytes 500-999/1000"}},
            500,
            ReplyVerdict::Accept},
           {"a date on one side only",
            tagOnly,
            206,
            {{"ETag", "\"v2\""},
             {"Last-Modified", "Mon, 01 Jan 2024 00:00:00 GMT"},
             {"Content-Range", "bytes 500-999/1000"}},
            500,
            ReplyVerdict::Accept},
           {"whole reply for a later range, dates agree",
            tagged,
            200,
            {{"ETag", "\"v2\""}, {"Last-Modified", "Mon, 01 Jan 2024 00:00:00 GMT"}},
            1000,
            ReplyVerdict::RangesIgnored},
           {"no validators in the reply",
            tagged,
            206,
            {{"Content-Range", "bytes 500-999/1000"}},
            500,
            ReplyVerdict::Accept},
           {"no Range sent", unranged, 200, {{"ETag", "\"v2\""}}, 5, ReplyVerdict::Accept},
       }) {
    // The reply's headers are built afresh for each case, so a validator from one case cannot
    // reach the next.
    HttpHeaders h;
    for (const auto& [k, v] : c.headers) h.add(k, v);
    EXPECT_EQ(judgeSegmentReply(c.facts, c.status, h, c.contentLength), c.want) << c.name;
  }
}

TEST(SegmentReplyTest, IfRangeUsesTheDateElseAStrongTag) {
  EXPECT_EQ(ifRangeValidator("\"abc\"", "Mon, 01 Jan 2024 00:00:00 GMT"),
            "Mon, 01 Jan 2024 00:00:00 GMT");
  // A date made only of spaces counts as missing, so the strong tag is used in its place.
  EXPECT_EQ(ifRangeValidator("\"abc\"", " "), "\"abc\"");
  EXPECT_EQ(ifRangeValidator("W/\"abc\"", "Mon, 01 Jan 2024 00:00:00 GMT"),
            "Mon, 01 Jan 2024 00:00:00 GMT");
  // If-Range needs a strong validator, so a weak tag without a date yields an empty string and not
  // the tag.
  EXPECT_EQ(ifRangeValidator("W/\"abc\"", ""), "");
  EXPECT_EQ(ifRangeValidator("", ""), "");
}

}  // namespace
}  // namespace zephyn
