// One connection of the change stream on frames made by hand: what each message carries, and
// when nothing is sent, a heartbeat once a second.
#include <gtest/gtest.h>

#include "base/json.h"
#include "server/change_feed.h"

namespace zephyn::test {
namespace {

using std::chrono::milliseconds;

// A frame built from "id:version" entries; a piece's bytes are {"id":..,"v":..}, and it counts as
// changed in the frame given with it.
struct PieceSpec {
  // Goes into the piece's bytes as it stands, without JSON escaping.
  std::string id;
  int version;
  // The sequence of the frame in which the piece last changed. It counts only the first time an
  // "id:version" pair is used; later frames reuse the stored piece and ignore the value given with
  // them.
  std::uint64_t changedAt;
};

// Builds frames that share unchanged pieces: a piece is made once for its "id:version" and the
// same pointer goes into each later frame that names it.
class Frames {
 public:
  // The order of the pieces is the display order. orderChangedAt is the sequence of the frame in
  // which that order last changed, so it may be lower than sequence. The disk text is a bare JSON
  // value, while clip is placed between quotes.
  std::shared_ptr<StateFrame> make(std::uint64_t sequence, std::vector<PieceSpec> pieces,
                                   std::uint64_t orderChangedAt, std::string disk = "1",
                                   std::string clip = "") {
    auto frame = std::make_shared<StateFrame>();
    frame->sequence = sequence;
    frame->orderChangedAt = orderChangedAt;
    // The steady part leaves the disk figure out and globals holds both, so a move of the disk
    // figure alone can be told apart from other changes of the globals.
    frame->steadyGlobals = "\"clip\":\"" + clip + "\"";
    frame->globals = frame->steadyGlobals + ",\"disk\":" + disk;
    for (const PieceSpec& p : pieces) {
      const std::string key = p.id + ":" + std::to_string(p.version);
      auto& piece = pieces_[key];
      // The lookup above inserts an empty pointer for a new key, so an empty one means first use.
      if (!piece) {
        piece = std::make_shared<const TaskPiece>(
            TaskPiece{p.id, "{\"id\":\"" + p.id + "\",\"v\":" + std::to_string(p.version) + "}",
                      p.changedAt});
      }
      frame->tasks.push_back(piece);
    }
    return frame;
  }

 private:
  std::map<std::string, std::shared_ptr<const TaskPiece>> pieces_;
};

// Checks the framing of one event and decodes its JSON. The checks are EXPECT because ASSERT
// cannot be used in a function that returns a value; text that does not decode gives a null value.
Json messageOf(const std::string& event) {
  EXPECT_TRUE(event.starts_with("data: ")) << event;
  EXPECT_TRUE(event.ends_with("\n\n")) << event;
  // The prefix "data: " is six characters long. The two closing newlines stay in the text given to
  // the decoder.
  auto value = decodeFirstValue(std::string_view(event).substr(6));
  return value ? *value : Json();
}

std::vector<std::string> idsOf(const Json& tasks) {
  std::vector<std::string> ids;
  for (const Json& t : tasks) ids.push_back(t["id"]);
  return ids;
}

class ChangeFeedTest : public ::testing::Test {
 protected:
  // Time is passed in by hand, so no test here has to wait for a second to go by.
  Clock::TimePoint at(int ms) { return Clock::TimePoint{} + milliseconds(ms); }
  Frames frames;
  ChangeFeed feed;
};

TEST_F(ChangeFeedTest, TheFirstMessageIsFullWithEveryTaskInOrder) {
  // Both pieces changed before frame 3, at 1 and 2, yet a full message must carry them.
  auto frame = frames.make(3, {{"b", 1, 1}, {"a", 1, 2}}, 2);
  const Json m = messageOf(feed.full(*frame, at(0)));
  EXPECT_EQ(m["type"], "full");
  EXPECT_EQ(m["clip"], "");
  EXPECT_EQ(m["disk"], 1);
  EXPECT_EQ(idsOf(m["tasks"]), (std::vector<std::string>{"b", "a"}));
  // The task list of a full message already gives the order, and there is nothing earlier to
  // remove from.
  EXPECT_FALSE(m.contains("removed"));
  EXPECT_FALSE(m.contains("order"));
}

struct ChangeCase {
  const char* name;
  std::vector<PieceSpec> next;  // the second frame (sequence 2); the first is b:1, a:1
  // Chooses the orderChangedAt of the second frame: 2 when true, 1 when false.
  bool orderChanged;
  std::vector<std::string> tasks;
  std::vector<std::string> removed;
  // No value means that the member must be absent from the message, which is not the same as an
  // empty list.
  std::optional<std::vector<std::string>> order;
};

TEST_F(ChangeFeedTest, LaterMessagesCarryExactlyWhatChanged) {
  const std::vector<ChangeCase> cases = {
      {"one task changed", {{"b", 2, 2}, {"a", 1, 1}}, false, {"b"}, {}, std::nullopt},
      {"two changed, display order kept",
       {{"b", 2, 2}, {"a", 2, 2}},
       false,
       {"b", "a"},
       {},
       std::nullopt},
      {"a new task",
       {{"c", 1, 2}, {"b", 1, 1}, {"a", 1, 1}},
       true,
       {"c"},
       {},
       std::vector<std::string>{"c", "b", "a"}},
      {"a task removed", {{"a", 1, 1}}, true, {}, {"b"}, std::vector<std::string>{"a"}},
      {"added and removed at once",
       {{"c", 1, 2}, {"a", 1, 1}},
       true,
       {"c"},
       {"b"},
       std::vector<std::string>{"c", "a"}},
      {"moved", {{"a", 1, 1}, {"b", 1, 1}}, true, {}, {}, std::vector<std::string>{"a", "b"}},
      // Something came and went between two messages: the order is as sent.
      {"order touched, same order", {{"b", 1, 1}, {"a", 1, 1}}, true, {}, {}, std::nullopt},
  };
  for (const ChangeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new feed for each case, since a feed remembers what it sent last. The frames are shared
    // between cases, so a given "id:version" must have the same changedAt in all of them.
    ChangeFeed one;
    (void)one.full(*frames.make(1, {{"b", 1, 1}, {"a", 1, 1}}, 1), at(0));
    // The first message was made from frame 1, so only marks above 1 count as changes: a piece
    // marked 2 is sent and one marked 1 is not.
    const std::string event = one.next(*frames.make(2, c.next, c.orderChanged ? 2 : 1), at(200));
    // Stops here on an empty event, because messageOf would throw when it cuts off the prefix.
    ASSERT_FALSE(event.empty());
    const Json m = messageOf(event);
    EXPECT_EQ(m["type"], "changes");
    EXPECT_EQ(m["clip"], "");  // the global members travel whole
    EXPECT_EQ(idsOf(m["tasks"]), c.tasks);
    // The removed list is present even when it is empty, unlike the order.
    EXPECT_EQ(m["removed"].get<std::vector<std::string>>(), c.removed);
    if (c.order) {
      EXPECT_EQ(m["order"].get<std::vector<std::string>>(), *c.order);
    } else {
      EXPECT_FALSE(m.contains("order"));
    }
  }
}

TEST_F(ChangeFeedTest, AChangedTaskCarriesItsNewEntry) {
  (void)feed.full(*frames.make(1, {{"a", 1, 1}}, 1), at(0));
  const Json m = messageOf(feed.next(*frames.make(2, {{"a", 7, 2}}, 1), at(200)));
  ASSERT_EQ(m["tasks"].size(), 1u);
  EXPECT_EQ(m["tasks"][0]["v"], 7);
}

TEST_F(ChangeFeedTest, NothingChangedGivesAHeartbeatOnceASecond) {
  (void)feed.full(*frames.make(1, {{"a", 1, 1}}, 1), at(0));
  std::vector<std::string> sent;
  // Ticks are 200 ms apart. The fifth falls at 1000 ms, one second after the full message, and the
  // tenth at 2000 ms, one second after the first heartbeat.
  for (int tick = 1; tick <= 10; ++tick) {
    const std::string event = feed.next(
        *frames.make(static_cast<std::uint64_t>(tick) + 1, {{"a", 1, 1}}, 1), at(200 * tick));
    sent.push_back(event.empty() ? "-" : messageOf(event)["type"].get<std::string>());
  }
  EXPECT_EQ(sent, (std::vector<std::string>{"-", "-", "-", "-", "heartbeat", "-", "-", "-", "-",
                                            "heartbeat"}));
  // The second is counted from the last message at 2000 ms, and the jump in sequence from 11 to 20
  // makes no difference.
  EXPECT_EQ(feed.next(*frames.make(20, {{"a", 1, 1}}, 1), at(3000)),
            "data: {\"type\":\"heartbeat\"}\n\n");
}

TEST_F(ChangeFeedTest, AChangeOfTheGlobalsAloneIsSentAtOnce) {
  (void)feed.full(*frames.make(1, {{"a", 1, 1}}, 1), at(0));
  // Only clip differs, and both change marks stay at 1. The message leaves at 200 ms instead of
  // waiting for the second to end.
  const Json m =
      messageOf(feed.next(*frames.make(2, {{"a", 1, 1}}, 1, "1", "http://x/f.zip"), at(200)));
  EXPECT_EQ(m["type"], "changes");
  EXPECT_EQ(m["clip"], "http://x/f.zip");
  EXPECT_TRUE(m["tasks"].empty());
  EXPECT_TRUE(m["removed"].empty());
}

TEST_F(ChangeFeedTest, TheVolumesFiguresAloneTravelInPlaceOfAHeartbeat) {
  (void)feed.full(*frames.make(1, {{"a", 1, 1}}, 1), at(0));
  std::vector<std::string> sent;
  // The figure runs from 101 to 106. The fifth tick, at 1000 ms, sends the current 105 and not the
  // four values before it; that message starts a new second, so the sixth tick is silent.
  for (int tick = 1; tick <= 6; ++tick) {
    const std::string disk = std::to_string(100 + tick);  // moves at every tick
    const std::string event = feed.next(
        *frames.make(static_cast<std::uint64_t>(tick) + 1, {{"a", 1, 1}}, 1, disk), at(200 * tick));
    sent.push_back(event.empty() ? "-"
                                 : messageOf(event)["type"].get<std::string>() + " " +
                                       messageOf(event)["disk"].dump());
  }
  EXPECT_EQ(sent, (std::vector<std::string>{"-", "-", "-", "-", "changes 105", "-"}));
}

TEST_F(ChangeFeedTest, AConnectionThatMissedFramesGetsEveryChangeSince) {
  (void)feed.full(*frames.make(1, {{"b", 1, 1}, {"a", 1, 1}}, 1), at(0));
  // Frames 2 to 4 were made while this connection was busy; b changed in 2, a in 4.
  const Json m = messageOf(feed.next(*frames.make(5, {{"b", 2, 2}, {"a", 2, 4}}, 1), at(800)));
  // The marks 2 and 4 are both compared with the last sequence sent, 1. A comparison with the
  // frame just before would lose the change of b.
  EXPECT_EQ(idsOf(m["tasks"]), (std::vector<std::string>{"b", "a"}));
}

TEST_F(ChangeFeedTest, FramesOlderThanTheLastMessageArePassedOver) {
  (void)feed.full(*frames.make(5, {{"a", 2, 5}}, 1), at(0));
  // Two seconds have passed, so a heartbeat would be due, but an older frame, or the same one
  // again, gives nothing at all.
  EXPECT_EQ(feed.next(*frames.make(4, {{"a", 1, 4}}, 1), at(2000)), "");
  EXPECT_EQ(feed.next(*frames.make(5, {{"a", 2, 5}}, 1), at(2000)), "");
}

TEST_F(ChangeFeedTest, IdentifiersAreWrittenAsJsonStrings) {
  (void)feed.full(*frames.make(1, {{"a\"<", 1, 1}}, 1), at(0));
  // The second frame has no pieces, so the identifier in this message can only come from what the
  // feed remembers.
  const std::string event = feed.next(*frames.make(2, {}, 2), at(200));
  // The sign must be written as an escape, and decoding must give the identifier back unchanged.
  EXPECT_EQ(event.find('<'), std::string::npos);
  EXPECT_EQ(messageOf(event)["removed"], Json::array({"a\"<"}));
}

}  // namespace
}  // namespace zephyn::test
