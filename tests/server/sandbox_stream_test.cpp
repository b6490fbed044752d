// The synthetic test file: size, ranges, content, headers and pacing.
#include "server/sandbox_stream.h"
#include "server/server_fixture.h"

namespace zephyn::test {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Bytes [start, start + length) of the file.
std::string fileBytes(std::int64_t start, std::int64_t length) {
  // Each byte is its absolute offset modulo 256, so the content shows where a range was cut:
  // offset 1000 holds 1000 - 3 * 256 = 232. A shift by a multiple of 256 would go unnoticed.
  std::string out;
  for (std::int64_t x = start; x < start + length; ++x) out += static_cast<char>(x % 256);
  return out;
}

TEST(SandboxSizeTest, WholeMebibytesFromOneTo2048ElseTheDefault) {
  struct Case {
    std::optional<std::string_view> text;
    std::int64_t mb;
  };
  // Values out of range are not clamped: 2049 gives the default of 64, not 2048. The same holds
  // for fractions, negative numbers and numbers too large to store, while a leading plus sign is
  // accepted.
  for (const Case& c :
       {Case{std::nullopt, 64}, Case{"", 64}, Case{"x", 64}, Case{"0", 64}, Case{"-1", 64},
        Case{"4096", 64}, Case{"2049", 64}, Case{"1.5", 64}, Case{"99999999999999999999", 64},
        Case{"1", 1}, Case{"2048", 2048}, Case{"+3", 3}, Case{"256", 256}}) {
    SCOPED_TRACE(c.text.value_or("(absent)"));
    EXPECT_EQ(sandboxSizeMB(c.text), c.mb);
  }
}

TEST(SandboxRangeTest, OnlyTheFirstAndLastByteFormIsUnderstood) {
  constexpr std::int64_t kOne = kMiB;
  struct Case {
    std::optional<std::string_view> header;
    std::int64_t total;
    bool ranged;
    bool satisfiable;
    std::int64_t start;
    std::int64_t end;
  };
  // A side that is missing or not a number takes its default, 0 for the start and total - 1 for
  // the end, and an end past the file is cut to total - 1. So "bytes=-500" means bytes 0 to 500
  // here, not the last 500, and a list of ranges yields the whole file. An unknown unit, or
  // "Bytes" with a capital, counts as no range at all.
  for (const Case& c : {
           Case{std::nullopt, kOne, false, true, 0, kOne - 1},
           Case{"items=0-5", kOne, false, true, 0, kOne - 1},
           Case{"Bytes=0-5", kOne, false, true, 0, kOne - 1},
           Case{"bytes=0-99", kOne, true, true, 0, 99},
           Case{"bytes=1048576-", 2 * kOne, true, true, kOne, 2 * kOne - 1},
           Case{"bytes=1000-99999", 64 * kOne, true, true, 1000, 99999},
           Case{"bytes=10-12", kOne, true, true, 10, 12},
           Case{"bytes=1048000-99999999", kOne, true, true, 1048000, kOne - 1},
           Case{"bytes=-500", kOne, true, true, 0, 500},
           Case{"bytes=0-5,10-20", kOne, true, true, 0, kOne - 1},
           Case{"bytes=x-5", kOne, true, true, 0, 5},
           Case{"bytes=7", kOne, true, true, 0, kOne - 1},
           Case{"bytes=", kOne, true, true, 0, kOne - 1},
           Case{"bytes=1048576-", kOne, true, false, 0, 0},
           Case{"bytes=2000000-2000001", kOne, true, false, 0, 0},
           Case{"bytes=5-4", kOne, true, false, 0, 0},
           Case{"bytes=--5", kOne, true, false, 0, 0},
       }) {
    SCOPED_TRACE(c.header.value_or("(none)"));
    const SandboxRange r = sandboxRange(c.header, c.total);
    EXPECT_EQ(r.ranged, c.ranged);
    EXPECT_EQ(r.satisfiable, c.satisfiable);
    // For a range that cannot be met the zeros in the table are only fillers, so start and end are
    // not compared.
    if (c.satisfiable) {
      EXPECT_EQ(r.start, c.start);
      EXPECT_EQ(r.end, c.end);
    }
  }
}

TEST(SandboxPacingTest, PauseDependsOnTheMebibyteWhereTheReplyStarts) {
  struct Case {
    std::int64_t start;
    int ms;
  };
  // The pause repeats every three mebibytes: 6, 12, then 22 ms. Offset 5 MiB + 7 lies in mebibyte
  // 5, and 5 % 3 = 2 gives 22; for 64 MiB, 64 % 3 = 1 gives 12. The last byte of a mebibyte still
  // belongs to it.
  for (const Case& c : {Case{0, 6}, Case{kMiB - 1, 6}, Case{kMiB, 12}, Case{2 * kMiB, 22},
                        Case{3 * kMiB, 6}, Case{5 * kMiB + 7, 22}, Case{64 * kMiB, 12}}) {
    SCOPED_TRACE(c.start);
    EXPECT_EQ(sandboxBlockPause(c.start), milliseconds(c.ms));
  }
}

TEST_F(ServerTest, SandboxHeadersOnEveryReply) {
  // Uses its own connection so that only the head and a first piece of the 64 MiB body have to be
  // read.
  HttpTestConnection connection(port());
  ASSERT_TRUE(connection.send("GET", "/api/sandbox-stream/Zephyn_DynamicSplit_64MB.bin"));
  auto head = connection.readHead();
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("Content-Length"), "67108864");
  EXPECT_EQ(head->header("ETag"), "\"zephyn-bench-67108864\"");
  EXPECT_EQ(head->header("Content-Disposition"),
            "attachment; filename=\"Zephyn_DynamicSplit_64MB.bin\"");
  EXPECT_EQ(head->header("Accept-Ranges"), "bytes");
  EXPECT_EQ(head->header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(head->header("Server"), "Zephyn-Stream/2.1");
  EXPECT_EQ(head->header("Access-Control-Allow-Origin"), "*");
  // Reads across several blocks of 65536 bytes, so a pattern that restarted wrongly at a block
  // border would show.
  EXPECT_EQ(connection.readBytes(300000), fileBytes(0, 300000));
  // A client that leaves stops the reply.
  connection.close();
  EXPECT_TRUE(waitFor([&] { return loopback().openConnections() == 0; }));

  // A file of 1 MiB ends at offset 1048575, so this range starts just past it. Unlike the embedded
  // files, the 416 reply here names no size in Content-Range.
  HttpReply refused = get("/api/sandbox-stream/?sizeMB=1", {{"Range", "bytes=1048576-"}});
  EXPECT_EQ(refused.status, 416);
  EXPECT_EQ(refused.body, "");
  EXPECT_FALSE(refused.header("Content-Range").has_value());
  EXPECT_EQ(refused.header("ETag"), "\"zephyn-bench-1048576\"");
  // With no name in the path a fixed default is used; its "64MB" does not follow sizeMB=1.
  EXPECT_EQ(refused.header("Content-Disposition"),
            "attachment; filename=\"Zephyn_Benchmark_64MB.bin\"");

  // HEAD ignores the range and reports the length of the whole file with status 200.
  HttpReply head1 = request("HEAD", "/api/sandbox-stream/h.bin?sizeMB=1", {{"Range", "bytes=0-9"}});
  EXPECT_EQ(head1.status, 200);
  EXPECT_EQ(head1.header("Content-Length"), "1048576");
  EXPECT_EQ(head1.body, "");
}

TEST_F(ServerTest, SandboxRangesCarryTheBytesOfTheirOffsets) {
  struct Case {
    std::string target;
    std::string range;
    int status;
    std::int64_t start;
    std::int64_t length;
    std::string contentRange;
  };
  // The length is end - start + 1: 1000-99999 gives 99000 bytes. In the fifth row the end is cut
  // to 1048575, which leaves 576. The last row has an unknown unit, so it gets the whole file with
  // 200 and no Content-Range, written as an empty string in the table.
  for (const Case& c : {
           Case{"/api/sandbox-stream/a.bin?sizeMB=1", "bytes=0-99", 206, 0, 100,
                "bytes 0-99/1048576"},
           Case{"/api/sandbox-stream/a.bin", "bytes=1000-99999", 206, 1000, 99000,
                "bytes 1000-99999/67108864"},
           Case{"/api/sandbox-stream/a.bin?sizeMB=1", "bytes=10-12", 206, 10, 3,
                "bytes 10-12/1048576"},
           Case{"/api/sandbox-stream/a.bin?sizeMB=2", "bytes=1048576-1179647", 206, 1048576, 131072,
                "bytes 1048576-1179647/2097152"},
           Case{"/api/sandbox-stream/a.bin?sizeMB=1", "bytes=1048000-99999999", 206, 1048000, 576,
                "bytes 1048000-1048575/1048576"},
           Case{"/api/sandbox-stream/a.bin?sizeMB=1", "chunks=0-5", 200, 0, 1048576, ""},
       }) {
    SCOPED_TRACE(c.target + " " + c.range);
    HttpReply reply = get(c.target, {{"Range", c.range}});
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.header("Content-Length"), std::to_string(c.length));
    EXPECT_EQ(reply.header("Content-Range").value_or(""), c.contentRange);
    EXPECT_EQ(reply.body.size(), static_cast<std::size_t>(c.length));
    // Compared inside EXPECT_TRUE so that a mismatch does not print bodies of up to a megabyte.
    EXPECT_TRUE(reply.body == fileBytes(c.start, c.length));
  }
}

TEST_F(ServerTest, SandboxNamesAreTakenFromThePathButCannotAddHeaders) {
  struct Case {
    std::string target;
    std::string disposition;
  };
  // The name is everything after the prefix, decoded, slashes included. The escaped CR and LF each
  // turn into a space, which gives the two spaces after "x"; left as they are, they would end the
  // header and start a new one.
  for (const Case& c :
       {Case{"/api/sandbox-stream/dir/x.iso?sizeMB=1", "attachment; filename=\"dir/x.iso\""},
        Case{"/api/sandbox-stream/a%20b.bin", "attachment; filename=\"a b.bin\""},
        Case{"/api/sandbox-stream/x%0d%0aX-Injected:%201",
             "attachment; filename=\"x  X-Injected: 1\""}}) {
    SCOPED_TRACE(c.target);
    // A POST with a body is answered with the same bytes as a GET.
    HttpReply reply = request("POST", c.target, {{"Range", "bytes=0-1"}}, "ignored body");
    EXPECT_EQ(reply.status, 206);
    EXPECT_EQ(reply.header("Content-Disposition"), c.disposition);
    EXPECT_FALSE(reply.header("X-Injected").has_value());
    EXPECT_EQ(reply.body, fileBytes(0, 2));
  }
}

TEST_F(ServerTest, SandboxConnectionIsReusedAfterACompleteReply) {
  HttpTestConnection connection(port());
  // The second reply can be parsed only if the first ended exactly at its announced length and the
  // server kept the connection open.
  for (const char* range : {"bytes=0-65535", "bytes=100-199"}) {
    ASSERT_TRUE(connection.send("GET", "/api/sandbox-stream/k.bin?sizeMB=1", {{"Range", range}}));
    auto reply = connection.readReply();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 206);
  }
}

TEST_F(ServerTest, SandboxRepliesArePacedByTheirBand) {
  constexpr int kBlocks = 10;
  std::vector<Clock::duration> durations;
  // Bands 0, 1 and 2 start at 0, 1 and 2 MiB and so have pauses of 6, 12 and 22 ms. Ten blocks are
  // 655360 bytes, so each range stays within its mebibyte.
  for (std::int64_t band : {0, 1, 2}) {
    const std::int64_t start = band * kMiB;
    const std::string range =
        "bytes=" + std::to_string(start) + "-" + std::to_string(start + kBlocks * 65536 - 1);
    const auto began = Clock::now();
    HttpReply reply = get("/api/sandbox-stream/p.bin?sizeMB=4", {{"Range", range}});
    durations.push_back(Clock::now() - began);
    ASSERT_EQ(reply.status, 206);
    EXPECT_TRUE(reply.body == fileBytes(start, kBlocks * 65536));
    // The pause after the last block comes after the client has the whole body.
    EXPECT_GE(durations.back(), (kBlocks - 1) * sandboxBlockPause(start)) << band;
  }
  // Compares only the fastest band with the slowest, where the gap is widest and timing noise
  // matters least.
  EXPECT_LT(durations[0], durations[2]);
}

}  // namespace
}  // namespace zephyn::test
