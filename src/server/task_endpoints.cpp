// The interface's view of and control over the engine: state, tasks, probe, page scan,
// settings, hardware and the clipboard offer.
#include <climits>

#include "base/messages.h"
#include "base/strings.h"
#include "engine/batch.h"
#include "engine/manager.h"
#include "engine/probe.h"
#include "engine/probe_failure.h"
#include "engine/sniffer.h"
#include "net/url_input.h"
#include "server/endpoints.h"
#include "server/wire/create_task.h"
#include "server/wire/global_snapshot.h"
#include "server/wire/probe.h"
#include "server/wire/settings.h"
#include "server/wire/task_snapshot.h"

namespace zephyn {
namespace {

// A failure carries no reply of its own, since each handler words its 400 differently.
Result<Json> bodyValue(const Request& request) {
  return decodeFirstValue(request.body);
}

// Headers left out of the body reach the probe as an empty map.
struct ProbeBody {
  std::string url;
  std::optional<StringMap> headers;
};

struct BatchBody {
  std::vector<std::string> urls;
  std::string pattern;
  std::string saveDir;
  std::int64_t maxConnections = 0;
  std::optional<StringMap> headers;
};

// deleteFiles stays false unless the body sets it, so a plain delete passes false to DeleteTask.
struct ActionBody {
  std::string id;
  std::string action;
  bool deleteFiles = false;
};

// Every member empty, false or 0: a member missing from the body reaches the update that way.
Settings blankSettings() {
  Settings s;
  s.autoCategorize = s.clipboardMonitor = s.browserIntercept = s.soundEffects = false;
  s.runOnStartup = false;
  s.theme.clear();
  s.language.clear();
  return s;
}

// Addresses from the pattern come first, then those of the list in the order given. A list entry
// may itself be a pattern and yield several addresses; blank entries are skipped and duplicates
// are kept.
std::vector<std::string> batchAddresses(const BatchBody& body) {
  std::vector<std::string> addresses;
  if (!isBlank(body.pattern)) addresses = ExpandBatchPattern(body.pattern);
  for (const std::string& entry : body.urls) {
    const std::string trimmed = trim(entry);
    if (trimmed.empty()) continue;
    for (std::string& address : ExpandBatchPattern(trimmed))
      addresses.push_back(std::move(address));
  }
  return addresses;
}

// A decimal size; not a number counts as 0, beyond the 64-bit range as the nearest limit.
std::int64_t sizeParameter(std::string_view text) {
  std::string_view digits = text;
  const bool negative = digits.starts_with('-');
  if (negative || digits.starts_with('+')) digits.remove_prefix(1);
  // Only one sign was removed, so "--5" still holds a non-digit and counts as 0, as do "12a" and a
  // lone "-".
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return 0;
  // Parsed with its sign. What gets this far is a sign at most and digits, so a failure is taken
  // as out of range: twenty nines give LLONG_MAX, and with a minus LLONG_MIN.
  if (auto value = parseInt64(text)) return *value;
  return negative ? LLONG_MIN : LLONG_MAX;
}

// Results of the manager's calls are dropped, so the caller learns nothing of whether the action
// took effect. An unknown action falls through all branches and does nothing.
void performAction(const ActionBody& body, ApiContext& ctx) {
  Manager& m = ctx.manager;
  const std::string& a = body.action;
  if (a == "open" || a == "reveal") {
    auto task = m.GetTask(body.id);
    // A task that is gone, or has no target path yet, leaves nothing to open.
    if (!task || task->targetPath.empty()) return;
    if (a == "open") {
      ctx.desktop.OpenFileDefault(task->targetPath);
    } else {
      ctx.desktop.ShowInExplorer(task->targetPath);
    }
  } else if (a == "pause") {
    (void)m.PauseTask(body.id);
  } else if (a == "resume") {
    (void)m.ResumeTask(body.id);
  } else if (a == "delete") {
    (void)m.DeleteTask(body.id, body.deleteFiles);
  } else if (a == "pause-all") {
    m.PauseAll();
  } else if (a == "resume-all") {
    m.ResumeAll();
  } else if (a == "clear-completed") {
    (void)m.ClearCompleted();
  } else if (a == "open-default-dir") {
    ctx.desktop.OpenFileDefault(m.GetSettings().defaultSaveDir);
  }
}

// Must name the same actions as the branches of performAction. A name only there would be refused
// with 400; a name only here would be answered with ok and do nothing.
bool isKnownAction(std::string_view action) {
  for (std::string_view known : {"open", "reveal", "pause", "resume", "delete", "pause-all",
                                 "resume-all", "clear-completed", "open-default-dir"}) {
    if (action == known) return true;
  }
  return false;
}

}  // namespace

Reply handleState(const Request&, ApiContext& ctx) {
  return stateReply(ctx);
}

Reply handleTasks(const Request& request, ApiContext& ctx) {
  CreateTaskRequest create;
  auto body = bodyValue(request);
  if (!body || !wire::fromJson(*body, create) || isBlank(create.url))
    return jsonError(400, text(Msg::InvalidUrl));
  auto task = ctx.manager.AddTask(std::move(create));
  if (!task) return jsonError(400, text(Msg::InvalidUrl));
  return jsonReply(201, wire::toJson(*task));
}

Reply handleTaskItem(const Request& request, ApiContext& ctx) {
  // A missing id and a blank one both end up empty and get 400; 404 is kept for an id that names
  // no task.
  const std::string id = trim(firstQueryValue(request.query, "id").value_or(""));
  if (id.empty()) return jsonError(400, "missing id");
  auto task = ctx.manager.GetTask(id);
  if (!task) return jsonError(404, "not found");
  return jsonReply(200, wire::toJson(*task));
}

Reply handleBatchTasks(const Request& request, ApiContext& ctx) {
  BatchBody batch;
  auto body = bodyValue(request);
  if (!body) return jsonError(400, text(Msg::InvalidRequest));
  JsonReader r(*body);
  r.read("urls", batch.urls).read("pattern", batch.pattern).read("saveDir", batch.saveDir);
  r.read("maxConnections", batch.maxConnections).read("headers", batch.headers);
  if (!r.ok()) return jsonError(400, text(Msg::InvalidRequest));

  SharedHeaders headers;
  if (batch.headers) headers = std::make_shared<const StringMap>(*batch.headers);
  const std::vector<std::string> addresses = batchAddresses(batch);
  // One address that is none refuses the whole batch, before any task is made.
  for (const std::string& address : addresses) {
    if (!downloadAddress(address)) return jsonError(400, text(Msg::InvalidUrl));
  }
  std::int64_t added = 0;
  for (const std::string& address : addresses) {
    CreateTaskRequest create;
    create.url = address;
    create.saveDir = batch.saveDir;
    create.maxConnections = batch.maxConnections;
    create.headers = headers;
    if (ctx.manager.AddTask(std::move(create))) ++added;
  }
  return jsonReply(201, keyValues({{"added", added}}));
}

Reply handleTaskAction(const Request& request, ApiContext& ctx) {
  ActionBody action;
  auto body = bodyValue(request);
  if (!body) return jsonError(400, "Invalid JSON");
  JsonReader r(*body);
  r.read("id", action.id).read("action", action.action).read("deleteFiles", action.deleteFiles);
  if (!r.ok()) return jsonError(400, "Invalid JSON");
  // Has to come before performAction, which would pass over an unknown name in silence.
  if (!isKnownAction(action.action)) return jsonError(400, "Unknown action");
  performAction(action, ctx);
  return jsonReply(200, keyValues({{"ok", true}}));
}

Reply handleProbe(const Request& request, ApiContext& ctx) {
  ProbeBody probe;
  auto body = bodyValue(request);
  if (!body) return jsonError(400, text(Msg::InvalidUrl));
  JsonReader r(*body);
  r.read("url", probe.url).read("headers", probe.headers);
  if (!r.ok() || isBlank(probe.url)) return jsonError(400, text(Msg::InvalidUrl));
  auto address = downloadAddress(probe.url);
  if (!address) return jsonError(400, text(Msg::InvalidUrl));

  // The probe keeps its own time limit, so that running out reads as such in the reply.
  ProbeOptions options;
  options.timeLimit = ctx.probeTimeLimit;
  options.hardware = &ctx.manager.hardware();
  options.clock = ctx.clock;
  auto result = ProbeURL(request.cancelled, *ctx.manager.HTTPClient(), *address,
                         probe.headers.value_or(StringMap{}), options);
  if (!result) return jsonError(502, readableProbeFailure(result.error()));
  return jsonReply(200, wire::toJson(*result));
}

Reply handleSniff(const Request& request, ApiContext& ctx) {
  std::string url;
  auto body = bodyValue(request);
  if (!body) return jsonError(400, text(Msg::InvalidPage));
  JsonReader r(*body);
  r.read("url", url);
  if (!r.ok() || isBlank(url)) return jsonError(400, text(Msg::InvalidPage));

  auto links =
      SniffWebpageLinks(request.cancelled, *ctx.manager.HTTPClient(), trim(url),
                        ctx.manager.timer());
  if (!links) return jsonError(502, links.error().message());
  Json list = nullptr;
  for (const SniffedLink& link : *links) list.push_back(wire::toJson(link));
  return jsonReply(200, keyValues({{"links", std::move(list)}}));
}

Reply handleSettings(const Request& request, ApiContext& ctx) {
  // Any method other than GET is taken as an update.
  if (request.method == "GET") return jsonReply(200, wire::toJson(ctx.manager.GetSettings()));
  // The body is read over blank values, not over the current settings, so a client has to send
  // every member it wants to keep. The reply shows what UpdateSettings returned, which the client
  // can take over.
  Settings update = blankSettings();
  auto body = bodyValue(request);
  if (!body || !wire::fromJson(*body, update)) return jsonError(400, "Invalid settings");
  return jsonReply(200, wire::toJson(ctx.manager.UpdateSettings(std::move(update))));
}

Reply handleHardware(const Request& request, ApiContext& ctx) {
  // Without a size the text is empty and counts as 0, so the recommendation is then made for size
  // 0 rather than refused.
  const std::int64_t size = sizeParameter(firstQueryValue(request.query, "size").value_or(""));
  const HardwareProfile& hardware = ctx.manager.hardware();
  const ThreadRecommendation rec = recommendationFor(hardware, size);
  return jsonReply(200, keyValues({{"hardware", wire::toJson(hardware)},
                                   {"recommendedThreads", rec.count},
                                   {"recommendationNote", rec.note}}));
}

Reply handleDismissClipboard(const Request&, ApiContext& ctx) {
  ctx.manager.DismissClipboard();
  return jsonReply(200, keyValues({{"ok", true}}));
}

}  // namespace zephyn
