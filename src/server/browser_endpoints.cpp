// What browsers call: the connector's liveness check and hand-over, the bookmarklet page, the
// URL-scheme registration, the connector folder and new add-download windows.
#include "base/messages.h"
#include "base/strings.h"
#include "engine/manager.h"
#include "net/url_input.h"
#include "server/endpoints.h"
#include "server/wire/task_snapshot.h"

namespace zephyn {
namespace {

constexpr std::string_view kEngineVersion = "2.1.0";

constexpr std::string_view kBookmarkletPage = R"(<!DOCTYPE html>
<html lang="ko">
<head>
<meta charset="utf-8">
<title>Zephyn</title>
<style>
html, body { margin: 0; height: 100%; }
body { background: #161618; color: #F5F5F7; font-family: -apple-system, BlinkMacSystemFont, sans-serif; display: flex; align-items: center; justify-content: center; min-height: 100vh; }
.card { padding: 24px 32px; border-radius: 14px; background: #1C1C1E; border: 1px solid rgba(255, 255, 255, 0.1); text-align: center; }
.card p { color: #98989D; font-size: 13px; }
</style>
</head>
<body>
<div class="card">
<h3>{heading}</h3>
<p>{closing}</p>
</div>
<script>setTimeout(function () { window.close(); }, 700);</script>
</body>
</html>
)";

Reply confirmationPage(std::string_view heading) {
  std::string page(kBookmarkletPage);
  page.replace(page.find("{heading}"), std::string_view("{heading}").size(), heading);
  page.replace(page.find("{closing}"), std::string_view("{closing}").size(),
               text(Msg::TabClosesSoon));
  Reply reply;
  reply.headers.set("Content-Type", "text/html; charset=utf-8");
  reply.body = std::move(page);
  return reply;
}

// Sends the tab on to `location` for this request only (never cached as a move).
Reply seeOther(const std::string& location) {
  // A 303 makes the browser fetch the new address with GET, whatever method the first request
  // used.
  Reply reply;
  reply.status = 303;
  reply.headers.set("Location", location);
  reply.headers.set("Cache-Control", "no-store");
  return reply;
}

// One download as a client hands it over; readHandOver fills it from the JSON body.
struct HandOver {
  std::string url;
  std::string fileName;
  std::string referer;
  std::string cookie;
  std::string userAgent;
  std::int64_t totalSize = 0;
  std::string source;
  // True asks for the task to be added at once, without the confirmation window.
  bool direct = false;
};

// False when the body yields no JSON value or the reader reports an error; out is not to be used
// then.
bool readHandOver(const Request& request, HandOver& out) {
  auto body = decodeFirstValue(request.body);
  if (!body) return false;
  JsonReader r(*body);
  r.read("url", out.url).read("fileName", out.fileName).read("referer", out.referer);
  r.read("cookie", out.cookie).read("userAgent", out.userAgent).read("totalSize", out.totalSize);
  r.read("source", out.source).read("direct", out.direct);
  return r.ok();
}

// Only values that were given become headers, so a hand-over with just a referer yields a map
// holding Referer alone and no empty Cookie or User-Agent.
SharedHeaders handOverHeaders(const HandOver& h) {
  auto headers = std::make_shared<StringMap>();
  if (!h.referer.empty()) (*headers)["Referer"] = h.referer;
  if (!h.cookie.empty()) (*headers)["Cookie"] = h.cookie;
  if (!h.userAgent.empty()) (*headers)["User-Agent"] = h.userAgent;
  return headers;
}

// The message comes from the desktop call that failed; "ok" is false so that a page can test the
// same member as in a successful reply.
Reply desktopFailure(const Error& error) {
  return jsonReply(500, keyValues({{"error", error.message()}, {"ok", false}}));
}

}  // namespace

Reply handleBrowserPing(const Request&, ApiContext& ctx) {
  return jsonReply(200, keyValues({{"browserIntercept", ctx.manager.GetSettings().browserIntercept},
                                   {"online", true},
                                   {"version", std::string(kEngineVersion)}}));
}

Reply handleBrowserIntercept(const Request& request, ApiContext& ctx) {
  HandOver h;
  if (!readHandOver(request, h) || !downloadAddress(h.url))
    return jsonError(400, text(Msg::InvalidHandOver));
  // A foreign page may ask for the confirmation window, never for a download without one.
  if (h.direct && request.crossSite) return jsonError(403, kOriginRefused);
  ctx.manager.IncrementBrowserIntercept();
  if (!h.direct) {
    auto opened = ctx.desktop.ShowAddDownloadDialog(ctx.port, h.url, h.referer, h.cookie,
                                                    h.userAgent, h.fileName);
    if (opened) {
      return jsonReply(200, keyValues({{"dialogOpened", true}, {"ok", true}, {"url", h.url}}));
    }
    if (request.crossSite) return desktopFailure(opened.error());
  }
  CreateTaskRequest create;
  create.url = h.url;
  create.fileName = h.fileName;
  create.machineConnections = true;
  create.headers = handOverHeaders(h);
  create.totalSize = h.totalSize;
  create.source = h.source.empty() ? std::string(text(Msg::SourceBrowser)) : h.source;
  auto task = ctx.manager.AddTask(std::move(create));
  if (!task) return jsonError(400, text(Msg::InvalidHandOver));
  return jsonReply(201, wire::toJson(*task));
}

Reply handleBrowserBookmarkletAdd(const Request& request, ApiContext& ctx) {
  const std::string url = trim(firstQueryValue(request.query, "url").value_or(""));
  const std::string referer = trim(firstQueryValue(request.query, "referer").value_or(""));
  auto address = downloadAddress(url);
  if (!address) return confirmationPage(text(Msg::WindowOpened));
  ctx.manager.IncrementBrowserIntercept();
  if (ctx.desktop.ShowAddDownloadDialog(ctx.port, *address, referer, "", "", "")) {
    return confirmationPage(text(Msg::WindowOpened));
  }
  // Without a window, a foreign page's tab becomes the add-download form, where the user
  // confirms; the engine's own clients get the download added at once.
  if (request.crossSite) return seeOther("/?url=" + queryEscape(*address));
  CreateTaskRequest create;
  create.url = *address;
  if (!referer.empty())
    create.headers = std::make_shared<const StringMap>(StringMap{{"Referer", referer}});
  create.source = std::string(text(Msg::SourceBookmarklet));
  if (!ctx.manager.AddTask(std::move(create))) return confirmationPage(text(Msg::WindowOpened));
  return confirmationPage(text(Msg::TaskAdded));
}

Reply handleRegisterProtocol(const Request&, ApiContext& ctx) {
  const Status registered = ctx.desktop.RegisterBrowserProtocol();
  // Refreshed after the attempt, and also when it failed, so "registered" in either reply tells
  // the state found now rather than the outcome of this call.
  const bool status = ctx.manager.RefreshProtocolStatus();
  if (!registered) {
    return jsonReply(
        500, keyValues(
                 {{"error", registered.error().message()}, {"ok", false}, {"registered", status}}));
  }
  return jsonReply(200, keyValues({{"ok", true}, {"registered", status}}));
}

Reply handleOpenExtensionFolder(const Request&, ApiContext& ctx) {
  const std::string dir = ctx.manager.ExtensionDir();
  ctx.desktop.OpenFileDefault(dir);
  return jsonReply(200, keyValues({{"ok", true}, {"path", dir}}));
}

// The body is optional: without a readable one the window opens with empty fields for the user to
// fill in.
Reply handleLaunchHoverWidget(const Request& request, ApiContext& ctx) {
  std::string url, referer, fileName;
  if (auto body = decodeFirstValue(request.body)) {
    JsonReader r(*body);
    r.read("url", url).read("referer", referer).read("fileName", fileName);
  }
  auto opened = ctx.desktop.ShowAddDownloadDialog(ctx.port, url, referer, "", "", fileName);
  if (!opened) return desktopFailure(opened.error());
  return jsonReply(200, keyValues({{"ok", true}}));
}

// The engine's window is a browser window it does not control: every action only answers.
Reply handleWindowControl(const Request& request, ApiContext&) {
  std::string action;
  auto body = decodeFirstValue(request.body);
  // The reader may touch the body only when a value was decoded. A missing body or a reader error
  // ends in 400, while the action's text has no influence on the reply.
  bool ok = body.has_value();
  if (ok) {
    JsonReader r(*body);
    r.read("action", action);
    ok = r.ok();
  }
  return jsonReply(ok ? 200 : 400, keyValues({{"ok", ok}}));
}

}  // namespace zephyn
