#pragma once
// Every endpoint of the local API, by group. A plain endpoint turns a request into one reply; a
// streaming endpoint writes its reply through the channel for as long as it runs.
#include <string>

#include "server/api_core.h"
#include "server/snapshot_broadcaster.h"

namespace zephyn {

// Tasks, probe, page scan, settings, hardware, clipboard (task_endpoints.cpp).
Reply handleState(const Request& request, ApiContext& ctx);
Reply handleTasks(const Request& request, ApiContext& ctx);
Reply handleTaskItem(const Request& request, ApiContext& ctx);
Reply handleBatchTasks(const Request& request, ApiContext& ctx);
Reply handleTaskAction(const Request& request, ApiContext& ctx);
Reply handleProbe(const Request& request, ApiContext& ctx);
Reply handleSniff(const Request& request, ApiContext& ctx);
Reply handleSettings(const Request& request, ApiContext& ctx);
Reply handleHardware(const Request& request, ApiContext& ctx);
Reply handleDismissClipboard(const Request& request, ApiContext& ctx);

// Browsers (browser_endpoints.cpp).
Reply handleBrowserPing(const Request& request, ApiContext& ctx);
Reply handleBrowserIntercept(const Request& request, ApiContext& ctx);
Reply handleBrowserBookmarkletAdd(const Request& request, ApiContext& ctx);
Reply handleRegisterProtocol(const Request& request, ApiContext& ctx);
Reply handleOpenExtensionFolder(const Request& request, ApiContext& ctx);
Reply handleLaunchHoverWidget(const Request& request, ApiContext& ctx);
Reply handleWindowControl(const Request& request, ApiContext& ctx);

// Desktop (desktop_endpoints.cpp).
Reply handleFolderDialog(const Request& request, ApiContext& ctx);
Reply handleOpenFolderPath(const Request& request, ApiContext& ctx);
Reply handleDefaultFolderPath(const Request& request, ApiContext& ctx);
Reply handleAppQuit(const Request& request, ApiContext& ctx);

// Streams (event_stream.cpp, sandbox_stream.cpp).
// "data: <state as compact JSON>" and a blank line, encoded whole from a fresh snapshot.
std::string encodeStateMessage(Manager& manager);
// The streams' ticks, assembled from the cache's pieces.
SnapshotBroadcaster::Encoder stateTicks(SnapshotCache& cache);
// "/api/state", assembled from the cache's pieces.
Reply stateReply(ApiContext& ctx);
void handleSSEStream(const Request& request, ApiContext& ctx, ReplyChannel& channel);
void handleSandboxStream(const Request& request, ApiContext& ctx, ReplyChannel& channel);

// The embedded interface files (static_files.cpp).
Reply serveStaticFile(const Request& request);

}  // namespace zephyn
