// What the page cannot do from inside a browser window: choose and open folders, tell the
// default folder, and end the engine.
#include "base/files.h"
#include "base/strings.h"
#include "engine/manager.h"
#include "base/desktop.h"
#include "platform/hardware.h"
#include "server/endpoints.h"

namespace zephyn {

// Every member of the body is optional; a blank initialDir starts the dialog in the default save
// folder.
Reply handleFolderDialog(const Request& request, ApiContext& ctx) {
  std::string initialDir;
  bool saveAsDefault = false;
  if (auto body = decodeFirstValue(request.body)) {
    JsonReader r(*body);
    r.read("initialDir", initialDir).read("saveAsDefault", saveAsDefault);
  }
  std::string start = trim(initialDir);
  if (start.empty()) start = ctx.manager.GetSettings().defaultSaveDir;

  auto chosen = ctx.desktop.PickFolderDialog(start);
  // A failed dialog and an empty choice look alike to the page: status 200 with an empty path, and
  // no setting is touched.
  if (!chosen || chosen->empty()) return jsonReply(200, keyValues({{"path", ""}}));
  if (saveAsDefault) {
    // The update takes a whole Settings value, so the current one is copied and a single member
    // changed; the others keep their values.
    Settings settings = ctx.manager.GetSettings();
    settings.defaultSaveDir = *chosen;
    (void)ctx.manager.UpdateSettings(std::move(settings));
  }
  return jsonReply(200, keyValues({{"path", *chosen}}));
}

Reply handleOpenFolderPath(const Request& request, ApiContext& ctx) {
  std::string path;
  if (auto body = decodeFirstValue(request.body)) JsonReader(*body).read("path", path);
  std::string folder = trim(path);
  // A blank path means the default save folder. The folder is created before it is opened, since
  // it may not exist yet.
  if (folder.empty()) folder = ctx.manager.GetSettings().defaultSaveDir;
  (void)makeFolders(folder);
  ctx.desktop.OpenFileDefault(folder);
  return jsonReply(200, keyValues({{"ok", true}, {"path", folder}}));
}

Reply handleDefaultFolderPath(const Request&, ApiContext&) {
  return jsonReply(200, keyValues({{"path", DefaultDownloadsDir()}}));
}

// Tasks are paused before the exit is scheduled. The exit comes shortly after the reply, which
// leaves time for the page to receive it.
Reply handleAppQuit(const Request&, ApiContext& ctx) {
  ctx.manager.PauseAll();
  ctx.scheduleExit();
  return jsonReply(200, keyValues({{"ok", true}}));
}

}  // namespace zephyn
