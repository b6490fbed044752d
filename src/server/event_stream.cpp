// The live state streams: one complete message at once, then one per tick, until the client goes
// away. "/api/stream" sends the whole state every time; "/api/stream?view=changes" (the page's)
// sends what changed (change_feed.h).
#include "engine/manager.h"
#include "server/change_feed.h"
#include "server/endpoints.h"
#include "server/snapshot_broadcaster.h"
#include "server/snapshot_cache.h"
#include "server/wire/global_snapshot.h"

namespace zephyn {
namespace {

constexpr std::string_view kChangesView = "changes";

// The two newlines end the data line and add the blank line that closes a server-sent event;
// without it a client would go on waiting for the rest of the message.
constexpr SnapshotCache::Framing kEvent{"data: ", "\n\n"};
constexpr SnapshotCache::Framing kReplyLine{"", "\n"};

std::string eventOf(const std::string& json) {
  return std::string(kEvent.before) + json + std::string(kEvent.after);
}

// A missing "view", or one with another value, gets the whole state.
SnapshotBroadcaster::View viewAsked(const Request& request) {
  return firstQueryValue(request.query, "view").value_or("") == kChangesView
             ? SnapshotBroadcaster::View::Changes
             : SnapshotBroadcaster::View::Whole;
}

// The shared ticks run on their own schedule: one that falls due right after a stream's own
// first message is left out, so that messages stay about an interval apart.
class FirstTickRule {
 public:
  // To be made right before the stream's own first message. It reads the broadcaster's clock, the
  // one that stamps madeAt, so the two times can be subtracted.
  explicit FirstTickRule(const SnapshotBroadcaster& broadcaster)
      : broadcaster_(broadcaster), firstSentAt_(broadcaster.clock().now()) {}
  // Holds back at most one frame, since first_ is cleared whatever the outcome. With an interval
  // of 200 ms, a first frame made 60 ms after the stream's own message is skipped and one made
  // after 120 ms is sent.
  bool tooSoon(const SnapshotBroadcaster::Frame& frame) {
    const bool soon = first_ && frame.madeAt - firstSentAt_ < broadcaster_.interval() / 2;
    first_ = false;
    return soon;
  }

 private:
  const SnapshotBroadcaster& broadcaster_;
  Clock::TimePoint firstSentAt_;
  bool first_ = true;
};

void streamWhole(const Request& request, ApiContext& ctx, ReplyChannel& channel) {
  // Listening starts before the first message is taken, so a tick made while that message is being
  // written still counts as new. Only the latest frame is kept, so a slow client misses ticks
  // instead of queueing them.
  SnapshotBroadcaster::Listener listener(ctx.broadcaster, SnapshotBroadcaster::View::Whole);
  FirstTickRule rule(ctx.broadcaster);
  (void)channel.write(ctx.snapshots.take(SnapshotCache::Whole::Kept, kEvent).whole);
  while (auto frame = listener.next(request.cancelled)) {
    if (rule.tooSoon(*frame)) continue;
    if (!channel.write(*frame->bytes)) return;
  }
}

void streamChanges(const Request& request, ApiContext& ctx, ReplyChannel& channel) {
  SnapshotBroadcaster::Listener listener(ctx.broadcaster, SnapshotBroadcaster::View::Changes);
  FirstTickRule rule(ctx.broadcaster);
  const Clock& clock = ctx.broadcaster.clock();
  // One feed per stream, because what has changed depends on what this client was sent before.
  ChangeFeed feed;
  (void)channel.write(feed.full(*ctx.snapshots.take(SnapshotCache::Whole::No).frame, clock.now()));
  while (auto frame = listener.next(request.cancelled)) {
    // A frame skipped here never reaches the feed, so its changes go out with a later one.
    if (rule.tooSoon(*frame)) continue;
    const std::string message = feed.next(*frame->state, clock.now());
    // Nothing is written for an empty message, so during quiet ticks only request.cancelled can
    // end the stream.
    if (!message.empty() && !channel.write(message)) return;
  }
}

}  // namespace

std::string encodeStateMessage(Manager& manager) {
  return eventOf(encodeCompact(wire::toJson(manager.GlobalSnapshot())));
}

// The encoder keeps a reference to the cache, which must therefore outlive the broadcaster that
// calls it.
SnapshotBroadcaster::Encoder stateTicks(SnapshotCache& cache) {
  return [&cache](const SnapshotBroadcaster::Audience& audience) {
    SnapshotBroadcaster::Made made;
    // Also reached through the empty audience that the broadcaster passes once its last listener
    // has left.
    if (audience.whole == 0) cache.dropKept();
    if (audience.whole == 0 && audience.changes == 0) return made;
    // One take serves both views: with two whole listeners and one for changes, the text is built
    // once and shared by pointer, and the frame goes along as state.
    auto taken = cache.take(
        audience.whole > 0 ? SnapshotCache::Whole::Kept : SnapshotCache::Whole::No, kEvent);
    if (audience.whole > 0)
      made.bytes = std::make_shared<const std::string>(std::move(taken.whole));
    if (audience.changes > 0) made.state = std::move(taken.frame);
    return made;
  };
}

Reply stateReply(ApiContext& ctx) {
  Reply reply;
  reply.headers.set("Content-Type", "application/json; charset=utf-8");
  reply.body = ctx.snapshots.take(SnapshotCache::Whole::ForThisCall, kReplyLine).whole;
  return reply;
}

void handleSSEStream(const Request& request, ApiContext& ctx, ReplyChannel& channel) {
  Reply head;
  head.headers.set("Content-Type", "text/event-stream");
  head.headers.set("Cache-Control", "no-cache");
  head.headers.set("Connection", "keep-alive");
  head.headers.set("Access-Control-Allow-Origin", "*");
  // The head has no Content-Length, so the channel sends each message as a chunk that leaves at
  // once.
  if (!channel.begin(head)) return;
  if (viewAsked(request) == SnapshotBroadcaster::View::Changes) {
    streamChanges(request, ctx, channel);
  } else {
    streamWhole(request, ctx, channel);
  }
}

}  // namespace zephyn
