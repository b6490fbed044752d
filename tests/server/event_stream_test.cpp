// The live state stream over HTTP, and the broadcaster that shares one message per tick.
#include <atomic>
#include <thread>

#include "server/server_fixture.h"
#include "server/snapshot_broadcaster.h"

namespace zephyn::test {
namespace {

using Clock = std::chrono::steady_clock;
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

TEST_F(ServerTest, StreamSendsTheStateAtOnceThenEveryInterval) {
  const auto start = Clock::now();
  StreamClient client(port());
  ASSERT_TRUE(client.head.has_value());
  EXPECT_EQ(client.head->status, 200);
  EXPECT_EQ(client.head->header("Content-Type"), "text/event-stream");
  EXPECT_EQ(client.head->header("Cache-Control"), "no-cache");
  EXPECT_EQ(client.head->header("Connection"), "keep-alive");
  EXPECT_EQ(client.head->headerCount("Access-Control-Allow-Origin"), 1);
  EXPECT_EQ(client.head->header("Access-Control-Allow-Methods"), "GET, POST, OPTIONS");

  auto first = client.connection.readEvent();
  const auto firstAt = Clock::now();
  ASSERT_TRUE(first.has_value());
  EXPECT_LT(firstAt - start, milliseconds(200));
  EXPECT_TRUE(eventState(*first).contains("tasks")) << first->substr(0, 100);

  constexpr int kFollowing = 5;
  for (int i = 0; i < kFollowing; ++i) {
    auto event = client.connection.readEvent();
    ASSERT_TRUE(event.has_value());
    EXPECT_TRUE(eventState(*event).contains("tasks"));
  }
  const auto average = (Clock::now() - firstAt) / kFollowing;
  EXPECT_GT(average, milliseconds(150));
  EXPECT_LT(average, milliseconds(300));
}

TEST_F(ServerTest, StreamMessagesCarryMarkupEscaped) {
  addPausedTask("http://127.0.0.1:9/<b>&.bin", "a.bin");
  StreamClient client(port());
  for (int i = 0; i < 2; ++i) {
    auto event = client.connection.readEvent();
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(event->find('<'), std::string::npos);
    EXPECT_NE(event->find("\\u003cb\\u003e\\u0026.bin"), std::string::npos);
    EXPECT_EQ(eventState(*event)["tasks"][0]["url"], "http://127.0.0.1:9/<b>&.bin");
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

// The broadcaster on its own, with a counting encoder and a short interval.
class BroadcasterTest : public ::testing::Test {
 protected:
  std::atomic<int> encoded{0};
  SnapshotBroadcaster broadcaster{[this] { return "frame " + std::to_string(++encoded); },
                                  milliseconds(10)};
};

TEST_F(BroadcasterTest, EncodesOncePerTickOnlyWhileSomeoneListens) {
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(encoded, 0);
  {
    SnapshotBroadcaster::Listener a(broadcaster);
    SnapshotBroadcaster::Listener b(broadcaster);
    auto fromA = a.next({});
    auto fromB = b.next({});
    ASSERT_TRUE(fromA && fromB);
    // The same bytes go to every listener.
    if (fromA->sequence == fromB->sequence) {
      EXPECT_EQ(fromA->bytes, fromB->bytes);
    }
    EXPECT_EQ(*fromA->bytes, "frame " + std::to_string(fromA->sequence));
  }
  const int afterLeaving = encoded;
  std::this_thread::sleep_for(milliseconds(80));
  EXPECT_LE(encoded, afterLeaving + 1);
}

TEST_F(BroadcasterTest, ASlowListenerGetsTheNewestFrameNotABacklog) {
  SnapshotBroadcaster::Listener listener(broadcaster);
  ASSERT_TRUE(waitFor([&] { return encoded >= 5; }));
  auto frame = listener.next({});
  ASSERT_TRUE(frame.has_value());
  EXPECT_GE(frame->sequence, 5u);
  auto following = listener.next({});
  ASSERT_TRUE(following.has_value());
  EXPECT_GT(following->sequence, frame->sequence);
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
