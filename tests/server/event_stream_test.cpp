// The live state stream over HTTP, and the broadcaster that shares one message per tick.
#include <atomic>
#include <thread>

#include "server/endpoints.h"
#include "server/server_fixture.h"
#include "server/snapshot_broadcaster.h"
#include "support/manual_clock.h"

namespace zephyn::test {
namespace {

using std::chrono::milliseconds;

// The state carried by one event, or null when the event is not "data: <json>".
Json eventState(const std::string& event) {
  if (!event.starts_with("data: ") || event.find('\n') != std::string::npos) return nullptr;
  auto value = decodeFirstValue(std::string_view(event).substr(6));
  return value ? *value : Json();
}

struct StreamClient {
  explicit StreamClient(int port, const char* target = "/api/stream") : connection(port) {
    connection.send("GET", target);
    head = connection.readHead();
  }
  HttpTestConnection connection;
  std::optional<HttpReply> head;
};

// An engine whose clock only the test moves: the stream's ticks come when the clock says so.
class StreamClockTest : public ServerTest {
 protected:
  StreamClockTest() {
    clock_ = clock;
    backgroundTick_ = std::chrono::hours(1);
    diskSpace_ = [](const std::string&) { return DiskSpaceInfo{1000, 2000, "/"}; };
  }
  // The next tick's message, made once the clock reaches it.
  Json nextMessage(StreamClient& client) {
    EXPECT_TRUE(tickersAsleep());
    clock->advance(milliseconds(200));
    auto event = client.connection.readEvent();
    EXPECT_TRUE(event.has_value());
    return event ? eventState(*event) : Json();
  }
  // A tick that sends nothing.
  bool quietTick(StreamClient& client) {
    EXPECT_TRUE(tickersAsleep());
    clock->advance(milliseconds(200));
    return !client.connection.readEvent(milliseconds(150)).has_value();
  }
  std::vector<std::string> ids(const Json& list) {
    std::vector<std::string> out;
    for (const Json& item : list) out.push_back(item.is_string() ? item : item["id"]);
    return out;
  }
  // The background loop and the stream's ticker both wait on the clock, and so does the state
  // saver while a change waits for its turn to be written.
  bool tickersAsleep() {
    return waitFor([&] { return clock->waiting() == (manager_->stateSaveIdle() ? 2 : 3); });
  }
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
};

TEST_F(StreamClockTest, StreamSendsTheStateAtOnceThenEveryInterval) {
  StreamClient client(port());
  ASSERT_TRUE(client.head.has_value());
  EXPECT_EQ(client.head->status, 200);
  EXPECT_EQ(client.head->header("Content-Type"), "text/event-stream");
  EXPECT_EQ(client.head->header("Cache-Control"), "no-cache");
  EXPECT_EQ(client.head->header("Connection"), "keep-alive");
  EXPECT_EQ(client.head->headerCount("Access-Control-Allow-Origin"), 1);
  EXPECT_EQ(client.head->header("Access-Control-Allow-Methods"), "GET, POST, OPTIONS");

  // The first message needs no time to pass.
  auto first = client.connection.readEvent();
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(eventState(*first).contains("tasks")) << first->substr(0, 100);

  // Then one message per 200 ms of the clock.
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(tickersAsleep());
    clock->advance(milliseconds(200));
    auto event = client.connection.readEvent();
    ASSERT_TRUE(event.has_value()) << i;
    EXPECT_TRUE(eventState(*event).contains("tasks"));
  }
  // Half an interval makes no message; the other half does.
  ASSERT_TRUE(tickersAsleep());
  clock->advance(milliseconds(100));
  EXPECT_FALSE(client.connection.readEvent(milliseconds(100)).has_value());
  clock->advance(milliseconds(100));
  EXPECT_TRUE(client.connection.readEvent().has_value());
}

TEST_F(StreamClockTest, ChangeStreamSendsFullThenOnlyWhatChanged) {
  const std::string a = addPausedTask("http://127.0.0.1:9/a.bin", "a.bin");
  StreamClient client(port(), "/api/stream?view=changes");
  ASSERT_TRUE(client.head.has_value());
  EXPECT_EQ(client.head->header("Content-Type"), "text/event-stream");
  EXPECT_EQ(client.head->header("Cache-Control"), "no-cache");

  // First every global member of "/api/state", in its order, and the light entries.
  auto firstEvent = client.connection.readEvent();
  ASSERT_TRUE(firstEvent.has_value());
  const Json full = eventState(*firstEvent);
  EXPECT_EQ(full["type"], "full");
  Json state = json(get("/api/state"));
  std::vector<std::string> stateKeys{"type"}, fullKeys;
  for (const auto& [key, value] : state.items()) stateKeys.push_back(key);
  for (const auto& [key, value] : full.items()) fullKeys.push_back(key);
  EXPECT_EQ(fullKeys, stateKeys);
  ASSERT_EQ(ids(full["tasks"]), std::vector<std::string>{a});
  const Json& entry = full["tasks"][0];
  EXPECT_FALSE(entry.contains("logs"));
  EXPECT_FALSE(entry.contains("speedHistory"));
  EXPECT_TRUE(entry.contains("segments"));  // not completed
  Json item = state["tasks"][0];
  item.erase("logs");
  item.erase("speedHistory");
  EXPECT_EQ(entry, item);

  // A new task: its entry and the new order.
  const std::string b = addPausedTask("http://127.0.0.1:9/b.bin", "b.bin");
  Json added = nextMessage(client);
  EXPECT_EQ(added["type"], "changes");
  EXPECT_EQ(ids(added["tasks"]), std::vector<std::string>{b});
  EXPECT_TRUE(added["removed"].empty());
  EXPECT_EQ(ids(added["order"]), (std::vector<std::string>{b, a}));
  EXPECT_TRUE(added.contains("settings"));
  EXPECT_TRUE(added.contains("globalSpeedHistory"));

  // A command that changes nothing shows nothing; a second of nothing gives one heartbeat.
  EXPECT_EQ(post("/api/tasks/action", R"({"id":")" + a + R"(","action":"pause"})").status, 200);
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(quietTick(client)) << i;
  EXPECT_EQ(nextMessage(client), Json({{"type", "heartbeat"}}));
  EXPECT_TRUE(quietTick(client));

  // A removed task: its identifier and the new order, no entries.
  EXPECT_EQ(post("/api/tasks/action", R"({"id":")" + a + R"(","action":"delete"})").status, 200);
  Json removed = nextMessage(client);
  EXPECT_EQ(removed["type"], "changes");
  EXPECT_TRUE(removed["tasks"].empty());
  EXPECT_EQ(removed["removed"], Json::array({a}));
  EXPECT_EQ(ids(removed["order"]), std::vector<std::string>{b});

  // A change of the global members alone: no entries, no order.
  EXPECT_EQ(post("/api/settings", R"({"language":"en"})").status, 200);
  Json settings = nextMessage(client);
  EXPECT_EQ(settings["type"], "changes");
  EXPECT_EQ(settings["settings"]["language"], "en");
  EXPECT_TRUE(settings["tasks"].empty());
  EXPECT_FALSE(settings.contains("order"));

  // A reconnect starts again with a full message.
  StreamClient again(port(), "/api/stream?view=changes");
  auto restart = again.connection.readEvent();
  ASSERT_TRUE(restart.has_value());
  const Json restarted = eventState(*restart);
  EXPECT_EQ(restarted["type"], "full");
  EXPECT_EQ(ids(restarted["tasks"]), std::vector<std::string>{b});
}

TEST_F(StreamClockTest, TheWholeStreamAndTheStateAreTheUncachedEncodingByteForByte) {
  addPausedTask("http://127.0.0.1:9/<b>&.bin", "a.bin");
  addPausedTask("http://127.0.0.1:9/c.bin", "c.bin");
  const std::string expected = encodeStateMessage(*manager_);
  ASSERT_TRUE(expected.starts_with("data: "));
  EXPECT_EQ(get("/api/state").body, expected.substr(6, expected.size() - 8) + "\n");
  StreamClient client(port());
  EXPECT_EQ(client.connection.readEvent(), expected.substr(0, expected.size() - 2));
  ASSERT_TRUE(tickersAsleep());
  clock->advance(milliseconds(200));
  EXPECT_EQ(client.connection.readEvent(), expected.substr(0, expected.size() - 2));
  // Another view than the change stream is the whole stream.
  StreamClient other(port(), "/api/stream?view=whole");
  EXPECT_EQ(other.connection.readEvent(), expected.substr(0, expected.size() - 2));
}

TEST_F(ServerTest, StreamMessagesCarryMarkupEscaped) {
  // Addresses reach the engine percent-encoded; the expected digest is kept as given.
  CreateTaskRequest create;
  create.url = "http://127.0.0.1:9/a.bin";
  create.fileName = "a.bin";
  create.expectedHash = "<b>&.bin";
  create.autoStart = false;
  ASSERT_TRUE(manager_->AddTask(std::move(create)).has_value());
  StreamClient client(port());
  for (int i = 0; i < 2; ++i) {
    auto event = client.connection.readEvent();
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(event->find('<'), std::string::npos);
    EXPECT_NE(event->find("\\u003cb\\u003e\\u0026.bin"), std::string::npos);
    EXPECT_EQ(eventState(*event)["tasks"][0]["expectedHash"], "<b>&.bin");
  }
}

TEST_F(ServerTest, APasswordInAnAddressIsNeverShown) {
  const std::string id = addPausedTask("http://user:s3cret@127.0.0.1:9/a.bin", "a.bin");
  const auto shows = [](const std::string& text, const std::string& where) {
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << where << ": " << text;
    EXPECT_NE(text.find("http://user:***@127.0.0.1:9/a.bin"), std::string::npos) << where;
  };
  shows(get("/api/state").body, "/api/state");
  shows(get("/api/tasks/item?id=" + id).body, "/api/tasks/item");
  for (const char* target : {"/api/stream", "/api/stream?view=changes"}) {
    StreamClient client(port(), target);
    auto event = client.connection.readEvent();
    ASSERT_TRUE(event.has_value()) << target;
    shows(*event, target);
  }
  // The stored form keeps the address whole, so that a resume still authenticates.
  manager_->saveStateNow();
  EXPECT_NE(
      readFile(manager_->stateFilePath()).value_or("").find("http://user:s3cret@127.0.0.1:9/a.bin"),
      std::string::npos);
}

TEST_F(ServerTest, StreamEndsWhenTheClientGoesAway) {
  {
    StreamClient client(port());
    ASSERT_TRUE(client.connection.readEvent().has_value());
    EXPECT_EQ(loopback().streamClients(), 1);
  }
  EXPECT_TRUE(waitFor([&] { return loopback().streamClients() == 0; }, milliseconds(2000)));
  EXPECT_TRUE(waitFor([&] { return loopback().openConnections() == 0; }, milliseconds(2000)));
  EXPECT_EQ(get("/api/state").status, 200);
}

TEST_F(ServerTest, TwoStreamsEachReceiveTheirOwnSequence) {
  StreamClient a(port());
  StreamClient b(port());
  const std::string id = addPausedTask("http://127.0.0.1:9/a.bin", "a.bin");
  for (StreamClient* client : {&a, &b}) {
    bool seenTask = false;
    for (int i = 0; i < 4; ++i) {
      auto event = client->connection.readEvent();
      ASSERT_TRUE(event.has_value());
      const Json state = eventState(*event);
      ASSERT_TRUE(state.contains("tasks"));
      seenTask = seenTask || (!state["tasks"].empty() && state["tasks"][0]["id"] == id);
    }
    EXPECT_TRUE(seenTask);
  }
  EXPECT_EQ(loopback().streamClients(), 2);
}

TEST_F(ServerTest, HeadOfTheStreamSendsNoMessages) {
  HttpReply reply = request("HEAD", "/api/stream");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("Content-Type"), "text/event-stream");
  EXPECT_TRUE(waitFor([&] { return loopback().streamClients() == 0; }));
}

// The broadcaster on its own, with a counting encoder, on a clock the test moves.
class BroadcasterTest : public ::testing::Test {
 protected:
  // The ticker waits for listeners without the clock, and for its next tick on it.
  bool tickerAsleep() {
    return waitFor([&] { return clock->waiting() == 1; });
  }
  // A tick for the whole stream is a numbered message; one for the change stream a frame with
  // that number. A call with nobody in the audience makes nothing.
  SnapshotBroadcaster::Made encode(const SnapshotBroadcaster::Audience& audience) {
    SnapshotBroadcaster::Made made;
    if (audience.whole == 0 && audience.changes == 0) {
      ++emptyCalls;
      return made;
    }
    const int n = ++encoded;
    if (audience.whole > 0)
      made.bytes = std::make_shared<const std::string>("frame " + std::to_string(n));
    if (audience.changes > 0) {
      auto frame = std::make_shared<StateFrame>();
      frame->sequence = static_cast<std::uint64_t>(n);
      made.state = std::move(frame);
    }
    return made;
  }
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::atomic<int> encoded{0};
  std::atomic<int> emptyCalls{0};
  SnapshotBroadcaster broadcaster{[this](const auto& audience) { return encode(audience); },
                                  milliseconds(10), clock};
};

TEST_F(BroadcasterTest, EncodesOncePerTickOnlyWhileSomeoneListens) {
  clock->advance(milliseconds(50));  // nobody listens: no ticks
  EXPECT_EQ(clock->waiting(), 0);
  EXPECT_EQ(encoded, 0);
  {
    SnapshotBroadcaster::Listener a(broadcaster);
    SnapshotBroadcaster::Listener b(broadcaster);
    ASSERT_TRUE(tickerAsleep());
    clock->advance(milliseconds(10));
    auto fromA = a.next({});
    auto fromB = b.next({});
    ASSERT_TRUE(fromA && fromB);
    // One frame for the tick, and the same bytes go to every listener.
    EXPECT_EQ(fromA->sequence, 1u);
    EXPECT_EQ(fromB->sequence, 1u);
    EXPECT_EQ(fromA->bytes, fromB->bytes);
    EXPECT_EQ(*fromA->bytes, "frame 1");
    EXPECT_EQ(fromA->madeAt, clock->now());
    ASSERT_TRUE(tickerAsleep());
  }
  // Nobody listens any more: the next due tick ends the ticking instead of encoding, and the
  // encoder is told once that nobody is left.
  clock->advance(milliseconds(80));
  ASSERT_TRUE(waitFor([&] { return clock->waiting() == 0; }));
  EXPECT_EQ(encoded, 1);
  EXPECT_TRUE(waitFor([&] { return emptyCalls == 1; }));
}

TEST_F(BroadcasterTest, EachViewGetsTicksMadeForIt) {
  SnapshotBroadcaster::Listener changes(broadcaster, SnapshotBroadcaster::View::Changes);
  ASSERT_TRUE(tickerAsleep());
  clock->advance(milliseconds(10));
  auto first = changes.next({});
  ASSERT_TRUE(first && first->state);
  EXPECT_EQ(first->bytes, nullptr);  // nobody reads the whole stream: no message made for it

  // A listener of the whole stream that joins waits for a tick that carries its message.
  SnapshotBroadcaster::Listener whole(broadcaster, SnapshotBroadcaster::View::Whole);
  ASSERT_TRUE(tickerAsleep());
  clock->advance(milliseconds(10));
  auto forWhole = whole.next({});
  auto forChanges = changes.next({});
  ASSERT_TRUE(forWhole && forChanges);
  EXPECT_EQ(*forWhole->bytes, "frame 2");
  EXPECT_EQ(forChanges->state->sequence, 2u);
  EXPECT_EQ(broadcaster.listeners(), 2);
}

TEST_F(BroadcasterTest, ASlowListenerGetsTheNewestFrameNotABacklog) {
  SnapshotBroadcaster::Listener listener(broadcaster);
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(tickerAsleep());
    clock->advance(milliseconds(10));
    ASSERT_TRUE(waitFor([&] { return encoded == i + 1; }));
  }
  auto frame = listener.next({});
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->sequence, 5u);
  EXPECT_EQ(*frame->bytes, "frame 5");
  ASSERT_TRUE(tickerAsleep());
  clock->advance(milliseconds(10));
  auto following = listener.next({});
  ASSERT_TRUE(following.has_value());
  EXPECT_EQ(following->sequence, 6u);
}

TEST(BroadcasterStopTest, WaitingEndsWhenTheSignalFires) {
  SnapshotBroadcaster slow([](const auto&) { return SnapshotBroadcaster::Made{}; },
                           std::chrono::seconds(30), systemClock());
  SnapshotBroadcaster::Listener listener(slow);
  std::stop_source stop;
  std::jthread stopper([&] { stop.request_stop(); });
  EXPECT_FALSE(listener.next(stop.get_token()).has_value());
}

}  // namespace
}  // namespace zephyn::test
