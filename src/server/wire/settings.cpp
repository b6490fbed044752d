/*
 * Maps the settings to JSON and back under the same eleven names, so a setting added to one
 * function needs its line in the other.
 */
#include "server/wire/settings.h"

namespace zephyn::wire {

Json toJson(const Settings& s) {
  Json j = Json::object();
  j["defaultSaveDir"] = s.defaultSaveDir;
  j["defaultConnections"] = s.defaultConnections;
  j["maxConcurrentTasks"] = s.maxConcurrentTasks;
  j["globalSpeedLimitBps"] = s.globalSpeedLimitBps;
  j["autoCategorize"] = s.autoCategorize;
  j["clipboardMonitor"] = s.clipboardMonitor;
  j["browserIntercept"] = s.browserIntercept;
  j["soundEffects"] = s.soundEffects;
  j["runOnStartup"] = s.runOnStartup;
  j["theme"] = s.theme;
  j["language"] = s.language;
  return j;
}

// Pass the current settings in to get a partial update: {"theme":"dark"} changes the theme and
// keeps the other ten. No range is checked here.
bool fromJson(const Json& json, Settings& s) {
  JsonReader r(json);
  r.read("defaultSaveDir", s.defaultSaveDir).read("defaultConnections", s.defaultConnections);
  r.read("maxConcurrentTasks", s.maxConcurrentTasks);
  r.read("globalSpeedLimitBps", s.globalSpeedLimitBps);
  r.read("autoCategorize", s.autoCategorize).read("clipboardMonitor", s.clipboardMonitor);
  r.read("browserIntercept", s.browserIntercept).read("soundEffects", s.soundEffects);
  r.read("runOnStartup", s.runOnStartup).read("theme", s.theme).read("language", s.language);
  // One verdict covers all the reads above.
  return r.ok();
}

}  // namespace zephyn::wire
