// The live state stream: one complete state message at once, then the shared message of every
// tick, until the client goes away.
#include "engine/manager.h"
#include "server/endpoints.h"
#include "server/snapshot_broadcaster.h"
#include "server/wire/global_snapshot.h"

namespace zephyn {

std::string encodeStateMessage(Manager& manager) {
  return "data: " + encodeCompact(wire::toJson(manager.GlobalSnapshot())) + "\n\n";
}

void handleSSEStream(const Request& request, ApiContext& ctx, ReplyChannel& channel) {
  Reply head;
  head.headers.set("Content-Type", "text/event-stream");
  head.headers.set("Cache-Control", "no-cache");
  head.headers.set("Connection", "keep-alive");
  head.headers.set("Access-Control-Allow-Origin", "*");
  if (!channel.begin(head)) return;

  SnapshotBroadcaster::Listener listener(ctx.broadcaster);
  const auto firstSentAt = ctx.broadcaster.clock().now();
  (void)channel.write(encodeStateMessage(ctx.manager));
  // The shared ticks run on their own schedule: one that falls due right after this stream's
  // own first message is left out, so that messages stay about an interval apart.
  bool first = true;
  while (auto frame = listener.next(request.cancelled)) {
    const bool tooSoon = first && frame->madeAt - firstSentAt < ctx.broadcaster.interval() / 2;
    first = false;
    if (tooSoon) continue;
    if (!channel.write(*frame->bytes)) return;
  }
}

}  // namespace zephyn
