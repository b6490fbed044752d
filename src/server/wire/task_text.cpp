/*
 * Writes a task's JSON by appending to a string the caller owns, after whatever it already holds.
 * Members looks after the braces, commas and keys of one object, and key() hands the string back
 * so that the value can follow at once. appendTask picks the members by form, using appendList for
 * arrays. Names, order and conditions have to match taskJson in task_snapshot.cpp.
 */
#include "server/wire/task_text.h"

#include <charconv>

#include "base/json.h"

namespace zephyn::wire {
namespace {

void appendInt(std::string& out, std::int64_t value) {
  // The longest value, -9223372036854775808, takes 20 characters, so the conversion fits and its
  // error code can be ignored. No terminating zero is written; the end pointer bounds the text.
  char buffer[24];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  (void)ec;
  out.append(buffer, end);
}

// Goes through Json so that a double gets the very digits the built value would show.
void appendDouble(std::string& out, double value) {
  out += Json(value).dump();
}

// Writes "key": members one after another, with the commas between them.
class Members {
 public:
  // The brace opens here, but no destructor closes it: end() must be called once, after the last
  // member.
  explicit Members(std::string& out) : out_(out) { out_ += '{'; }
  void end() { out_ += '}'; }
  // Names are not escaped, so pass plain literals. After {"id":"a" a call with "url" appends
  // ,"url": and leaves the value to the caller.
  std::string& key(std::string_view name) {
    if (!first_) out_ += ',';
    first_ = false;
    out_ += '"';
    out_ += name;
    out_ += "\":";
    return out_;
  }
  void text(std::string_view name, std::string_view value) { appendStringText(key(name), value); }
  void number(std::string_view name, std::int64_t value) { appendInt(key(name), value); }
  void boolean(std::string_view name, bool value) { key(name) += value ? "true" : "false"; }

 private:
  std::string& out_;
  bool first_ = true;
};

void appendSegment(std::string& out, const SegmentSnapshot& s) {
  Members m(out);
  m.number("id", s.id);
  m.number("start", s.start);
  m.number("current", s.current);
  m.number("end", s.end);
  m.number("speedBps", s.speedBps);
  m.text("status", toString(s.status));
  m.number("retries", s.retries);
  m.number("generation", s.generation);
  m.end();
}

void appendLog(std::string& out, const LogEntry& e) {
  Members m(out);
  m.text("time", e.time);
  m.text("level", e.level);
  m.text("message", e.message);
  m.end();
}

// The values 5 and 7 give [5,7]; an empty vector gives [].
template <class T, class Append>
void appendList(std::string& out, const std::vector<T>& items, Append append) {
  out += '[';
  bool first = true;
  for (const T& item : items) {
    if (!first) out += ',';
    first = false;
    append(out, item);
  }
  out += ']';
}

enum class Form { Whole, Light };

void appendTask(std::string& out, const TaskSnapshot& s, Form form) {
  Members m(out);
  m.text("id", s.id);
  m.text("url", s.url);
  m.text("finalUrl", s.finalUrl);
  m.text("fileName", s.fileName);
  m.text("saveDir", s.saveDir);
  m.text("targetPath", s.targetPath);
  m.text("category", s.category);
  m.number("totalSize", s.totalSize);
  m.number("downloaded", s.downloaded);
  appendDouble(m.key("progress"), s.progress);
  m.number("speedBps", s.speedBps);
  m.number("peakSpeedBps", s.peakSpeedBps);
  m.number("avgSpeedBps", s.avgSpeedBps);
  m.number("etaSeconds", s.etaSeconds);
  m.text("status", toString(s.status));
  if (!s.errorMessage.empty()) m.text("errorMessage", s.errorMessage);
  m.boolean("acceptRanges", s.acceptRanges);
  m.number("maxConnections", s.maxConnections);
  m.number("activeWorkers", s.activeWorkers);
  m.number("dynamicSplits", s.dynamicSplits);
  m.text("contentType", s.contentType);
  m.text("server", s.server);
  m.text("etag", s.etag);
  if (!s.expectedHash.empty()) m.text("expectedHash", s.expectedHash);
  if (s.checksum) {
    // The nested object counts its own commas. The outer one must stay unused until c.end(), since
    // both append to the same string.
    Members c(m.key("checksum"));
    c.text("sha256", s.checksum->sha256);
    c.text("md5", s.checksum->md5);
    if (!s.checksum->sha1.empty()) c.text("sha1", s.checksum->sha1);
    if (s.checksum->verified) c.boolean("verified", *s.checksum->verified);
    c.end();
  }
  m.number("createdAt", s.createdAt);
  if (s.completedAt != 0) m.number("completedAt", s.completedAt);
  // Segments are dropped only for a completed task in the light form.
  const bool segments = form == Form::Whole || s.status != TaskStatus::Completed;
  if (form == Form::Whole) appendList(m.key("speedHistory"), s.speedHistory, appendInt);
  if (segments) appendList(m.key("segments"), s.segments, appendSegment);
  if (form == Form::Whole) appendList(m.key("logs"), s.logs, appendLog);
  m.end();
}

}  // namespace

void appendStringText(std::string& out, std::string_view text) {
  appendJsonString(out, text);
}

void appendWholeText(std::string& out, const TaskSnapshot& snapshot) {
  appendTask(out, snapshot, Form::Whole);
}

void appendLightText(std::string& out, const TaskSnapshot& snapshot) {
  appendTask(out, snapshot, Form::Light);
}

}  // namespace zephyn::wire
