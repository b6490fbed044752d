/*
 * Turns a probe's result and a sniffed link into flat JSON objects, writing each member
 * unconditionally, so that empty texts and zero numbers show up in the reply instead of being left
 * out.
 */
#include "server/wire/probe.h"

namespace zephyn::wire {

Json toJson(const ProbeResult& r) {
  Json j = Json::object();
  j["finalUrl"] = r.finalUrl;
  j["fileName"] = r.fileName;
  j["totalSize"] = r.totalSize;
  j["acceptRanges"] = r.acceptRanges;
  j["contentType"] = r.contentType;
  j["etag"] = r.etag;
  j["lastModified"] = r.lastModified;
  j["server"] = r.server;
  j["category"] = r.category;
  j["statusMessage"] = r.statusMessage;
  j["recommendedThreads"] = r.recommendedThreads;
  j["recommendationNote"] = r.recommendationNote;
  return j;
}

Json toJson(const SniffedLink& link) {
  Json j = Json::object();
  j["url"] = link.url;
  j["fileName"] = link.fileName;
  j["extension"] = link.extension;
  j["category"] = link.category;
  j["label"] = link.label;
  return j;
}

}  // namespace zephyn::wire
