// The live state stream over HTTP, and the broadcaster that shares one message per tick.
#include <atomic>
#include <thread>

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
  explicit StreamClient(int port) : connection(port) {
    connection.send("GET", "/api/stream");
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
  }
  // The background loop and the stream's ticker both wait on the clock.
  bool tickersAsleep() {
    return waitFor([&] { return clock->waiting() == 2; });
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
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::atomic<int> encoded{0};
  SnapshotBroadcaster broadcaster{[this] { return "frame " + std::to_string(++encoded); },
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
  // Nobody listens any more: the next due tick ends the ticking instead of encoding.
  clock->advance(milliseconds(80));
  ASSERT_TRUE(waitFor([&] { return clock->waiting() == 0; }));
  EXPECT_EQ(encoded, 1);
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
  SnapshotBroadcaster slow([] { return std::string("x"); }, std::chrono::seconds(30));
  SnapshotBroadcaster::Listener listener(slow);
  std::stop_source stop;
  std::jthread stopper([&] { stop.request_stop(); });
  EXPECT_FALSE(listener.next(stop.get_token()).has_value());
}

}  // namespace
}  // namespace zephyn::test
