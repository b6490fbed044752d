/*
 * Encodes a task as a JSON value in two forms, a whole one and a light one without the bulky
 * lists. toJson and toLightJson only choose the form; taskJson writes the common members and then
 * branches, with small encoders for the nested objects. The text writer in task_text.cpp has to
 * give the same bytes, so names, order and conditions must change in both places together.
 */
#include "server/wire/task_snapshot.h"

#include <vector>

namespace zephyn::wire {

namespace {

Json logJson(const LogEntry& e) {
  Json j = Json::object();
  j["time"] = e.time;
  j["level"] = e.level;
  j["message"] = e.message;
  return j;
}

Json checksumJson(const ChecksumResult& c) {
  Json j = Json::object();
  j["sha256"] = c.sha256;
  j["md5"] = c.md5;
  if (!c.sha1.empty()) j["sha1"] = c.sha1;
  // The optional keeps "no verdict" apart from a negative one: false is written, an unset value
  // leaves the member out.
  if (c.verified) j["verified"] = *c.verified;
  return j;
}

Json segmentJson(const SegmentSnapshot& s) {
  Json j = Json::object();
  j["id"] = s.id;
  j["start"] = s.start;
  j["current"] = s.current;
  j["end"] = s.end;
  j["speedBps"] = s.speedBps;
  j["status"] = toString(s.status);
  j["retries"] = s.retries;
  j["generation"] = s.generation;
  return j;
}

// An empty vector gives [], not null.
template <class T, class Encode>
Json listJson(const std::vector<T>& items, Encode encode) {
  Json out = Json::array();
  for (const T& item : items) out.push_back(encode(item));
  return out;
}

enum class Form { Whole, Light };

Json taskJson(const TaskSnapshot& s, Form form) {
  Json j = Json::object();
  j["id"] = s.id;
  j["url"] = s.url;
  j["finalUrl"] = s.finalUrl;
  j["fileName"] = s.fileName;
  j["saveDir"] = s.saveDir;
  j["targetPath"] = s.targetPath;
  j["category"] = s.category;
  j["totalSize"] = s.totalSize;
  j["downloaded"] = s.downloaded;
  j["progress"] = s.progress;
  j["speedBps"] = s.speedBps;
  j["peakSpeedBps"] = s.peakSpeedBps;
  j["avgSpeedBps"] = s.avgSpeedBps;
  j["etaSeconds"] = s.etaSeconds;
  j["status"] = toString(s.status);
  if (!s.errorMessage.empty()) j["errorMessage"] = s.errorMessage;
  j["acceptRanges"] = s.acceptRanges;
  j["maxConnections"] = s.maxConnections;
  j["activeWorkers"] = s.activeWorkers;
  j["dynamicSplits"] = s.dynamicSplits;
  j["contentType"] = s.contentType;
  j["server"] = s.server;
  j["etag"] = s.etag;
  if (!s.expectedHash.empty()) j["expectedHash"] = s.expectedHash;
  if (s.checksum) j["checksum"] = checksumJson(*s.checksum);
  j["createdAt"] = s.createdAt;
  // Zero stands for no completion time and is left out rather than sent as a date.
  if (s.completedAt != 0) j["completedAt"] = s.completedAt;
  if (form == Form::Light) {
    // A completed task's light form therefore ends with its times.
    if (s.status != TaskStatus::Completed) j["segments"] = listJson(s.segments, segmentJson);
    return j;
  }
  j["speedHistory"] = s.speedHistory;
  j["segments"] = listJson(s.segments, segmentJson);
  j["logs"] = listJson(s.logs, logJson);
  return j;
}

}  // namespace

Json toJson(const TaskSnapshot& s) {
  return taskJson(s, Form::Whole);
}

Json toLightJson(const TaskSnapshot& s) {
  return taskJson(s, Form::Light);
}

}  // namespace zephyn::wire
