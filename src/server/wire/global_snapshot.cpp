/*
 * Builds the JSON of the engine's state from the inside out: the hardware profile and the disk
 * figures become nested objects, while settings and tasks come from their own encoders.
 * globalMembersJson makes everything but the task list. The full encoder starts from that object
 * and adds the tasks, so both results share one set of members.
 */
#include "server/wire/global_snapshot.h"

#include "server/wire/settings.h"
#include "server/wire/task_snapshot.h"

namespace zephyn::wire {

Json toJson(const HardwareProfile& p) {
  Json j = Json::object();
  j["cpuName"] = p.cpuName;
  j["logicalCores"] = p.logicalCores;
  j["totalRamBytes"] = p.totalRamBytes;
  j["availRamBytes"] = p.availRamBytes;
  j["totalRamGB"] = p.totalRamGB;
  j["tierLabel"] = p.tierLabel;
  j["recommendedConnections"] = p.recommendedConnections;
  j["recommendedConcurrent"] = p.recommendedConcurrent;
  j["maxRecommendedConns"] = p.maxRecommendedConns;
  j["recommendationReason"] = p.recommendationReason;
  return j;
}

Json toJson(const DiskSpaceInfo& d) {
  Json j = Json::object();
  j["freeBytes"] = d.freeBytes;
  j["totalBytes"] = d.totalBytes;
  j["drive"] = d.drive;
  return j;
}

Json globalMembersJson(const GlobalStateSnapshot& g) {
  Json j = Json::object();
  j["totalSpeedBps"] = g.totalSpeedBps;
  j["peakGlobalSpeedBps"] = g.peakGlobalSpeedBps;
  j["activeTasksCount"] = g.activeTasksCount;
  j["activeWorkersCount"] = g.activeWorkersCount;
  j["globalSpeedHistory"] = g.globalSpeedHistory;
  // Left out when empty, like "stateError" below, so a reader must take a missing member as no
  // text.
  if (!g.detectedClipboard.empty()) j["detectedClipboard"] = g.detectedClipboard;
  j["browserInterceptCount"] = g.browserInterceptCnt;
  j["protocolRegistered"] = g.protocolRegistered;
  j["extensionDir"] = g.extensionDir;
  if (!g.stateError.empty()) j["stateError"] = g.stateError;
  j["hardware"] = toJson(g.hardware);
  j["diskSpace"] = toJson(g.diskSpace);
  j["settings"] = toJson(g.settings);
  return j;
}

Json toJson(const GlobalStateSnapshot& g) {
  Json j = globalMembersJson(g);
  Json tasks = Json::array();
  // This toJson picks the whole form, so each task brings its logs and speed history.
  for (const TaskSnapshot& t : g.tasks) tasks.push_back(toJson(t));
  j["tasks"] = std::move(tasks);
  return j;
}

}  // namespace zephyn::wire
