#include "engine/store/state_form.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>

namespace zephyn::stateForm {
namespace {

Json headersJson(const SharedHeaders& headers) {
  if (!headers) return nullptr;
  Json out = Json::object();
  for (const auto& [k, v] : *headers) out[k] = v;  // ascending key order, as a map writes
  return out;
}

bool readChecksum(const Json& json, std::optional<ChecksumResult>& out) {
  ChecksumResult c;
  JsonReader r(json);
  r.read("sha256", c.sha256).read("md5", c.md5).read("sha1", c.sha1).read("verified", c.verified);
  if (!r.ok()) return false;
  out = c;
  return true;
}

bool readSegments(const Json& json, std::vector<SegmentSnapshot>& out) {
  if (!json.is_array()) return false;
  std::vector<SegmentSnapshot> segments;
  for (const Json& item : json) {
    SegmentSnapshot s;
    std::string status;
    JsonReader r(item);
    r.read("id", s.id).read("start", s.start).read("current", s.current).read("end", s.end);
    r.read("speedBps", s.speedBps).read("status", status).read("retries", s.retries);
    r.read("generation", s.generation);
    if (!r.ok()) return false;
    s.status = parseSegmentStatus(status).value_or(SegmentStatus::Streaming);
    segments.push_back(s);
  }
  out = std::move(segments);
  return true;
}

bool readLogs(const Json& json, std::vector<LogEntry>& out) {
  if (!json.is_array()) return false;
  std::vector<LogEntry> logs;
  for (const Json& item : json) {
    LogEntry e;
    JsonReader r(item);
    r.read("time", e.time).read("level", e.level).read("message", e.message);
    if (!r.ok()) return false;
    logs.push_back(std::move(e));
  }
  out = std::move(logs);
  return true;
}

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

template <class T, class Encode>
Json listJson(const std::vector<T>& items, Encode encode) {
  Json out = Json::array();
  for (const T& item : items) out.push_back(encode(item));
  return out;
}

}  // namespace

Json toJson(const PersistedTaskMeta& m) {
  Json j = Json::object();
  j["id"] = m.id;
  j["url"] = m.url;
  j["finalUrl"] = m.finalUrl;
  j["fileName"] = m.fileName;
  j["saveDir"] = m.saveDir;
  j["targetPath"] = m.targetPath;
  j["partPath"] = m.partPath;
  j["category"] = m.category;
  j["totalSize"] = m.totalSize;
  j["downloaded"] = m.downloaded;
  j["acceptRanges"] = m.acceptRanges;
  j["maxConnections"] = m.maxConnections;
  j["headers"] = headersJson(m.headers);
  j["expectedHash"] = m.expectedHash;
  j["checksum"] = m.checksum ? checksumJson(*m.checksum) : Json(nullptr);
  j["contentType"] = m.contentType;
  j["server"] = m.server;
  j["etag"] = m.etag;
  if (!m.lastModified.empty()) j["lastModified"] = m.lastModified;
  j["status"] = toString(m.status);
  j["errorMessage"] = m.errorMessage;
  j["createdAt"] = m.createdAt;
  j["completedAt"] = m.completedAt;
  j["dynamicSplits"] = m.dynamicSplits;
  j["peakSpeedBps"] = m.peakSpeedBps;
  j["segments"] = listJson(m.segments, segmentJson);
  j["logs"] = listJson(m.logs, logJson);
  return j;
}

bool fromJson(const Json& json, PersistedTaskMeta& m) {
  std::string status;
  std::optional<StringMap> headers;
  JsonReader r(json);
  r.read("id", m.id).read("url", m.url).read("finalUrl", m.finalUrl);
  r.read("fileName", m.fileName).read("saveDir", m.saveDir).read("targetPath", m.targetPath);
  r.read("partPath", m.partPath).read("category", m.category).read("totalSize", m.totalSize);
  r.read("downloaded", m.downloaded).read("acceptRanges", m.acceptRanges);
  r.read("maxConnections", m.maxConnections).read("headers", headers);
  r.read("expectedHash", m.expectedHash);
  r.readWith("checksum", [&](const Json& v) { return readChecksum(v, m.checksum); });
  r.read("contentType", m.contentType).read("server", m.server).read("etag", m.etag);
  r.read("lastModified", m.lastModified).read("status", status);
  r.read("errorMessage", m.errorMessage).read("createdAt", m.createdAt);
  r.read("completedAt", m.completedAt).read("dynamicSplits", m.dynamicSplits);
  r.read("peakSpeedBps", m.peakSpeedBps);
  r.readWith("segments", [&](const Json& v) { return readSegments(v, m.segments); });
  r.readWith("logs", [&](const Json& v) { return readLogs(v, m.logs); });
  if (!r.ok()) return false;
  finishRead(m, status, std::move(headers));
  return true;
}

void finishRead(PersistedTaskMeta& m, std::string_view status, std::optional<StringMap> headers) {
  if (headers) m.headers = std::make_shared<const StringMap>(std::move(*headers));
  // A status this engine never writes comes back as "paused": the user decides what follows.
  m.status = parseTaskStatus(status).value_or(TaskStatus::Paused);
  // So does an active one (written by an older engine, or by hand): no run exists for it, and
  // it must not hold a place among the running tasks. Whether its bytes are all in decides how
  // it resumes, not this status.
  if (isActive(m.status)) m.status = TaskStatus::Paused;
}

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

bool fromJson(const Json& json, Settings& s) {
  JsonReader r(json);
  r.read("defaultSaveDir", s.defaultSaveDir).read("defaultConnections", s.defaultConnections);
  r.read("maxConcurrentTasks", s.maxConcurrentTasks);
  r.read("globalSpeedLimitBps", s.globalSpeedLimitBps);
  r.read("autoCategorize", s.autoCategorize).read("clipboardMonitor", s.clipboardMonitor);
  r.read("browserIntercept", s.browserIntercept).read("soundEffects", s.soundEffects);
  r.read("runOnStartup", s.runOnStartup).read("theme", s.theme).read("language", s.language);
  return r.ok();
}

std::string encodeStateFile(const Settings& settings, const std::vector<PersistedTaskMeta>& tasks) {
  Json list = Json::array();
  for (const PersistedTaskMeta& task : tasks) list.push_back(toJson(task));
  Json root = Json::object();
  root["settings"] = toJson(settings);
  root["tasks"] = std::move(list);
  return encodeIndented(root);
}

namespace {

// A value's indented text placed `depth` levels in: every line after the first moves right.
void appendNested(std::string& out, const Json& value, int depth) {
  const std::string text = encodeIndented(value);
  const std::string indent(static_cast<std::size_t>(depth) * 2, ' ');
  std::size_t from = 0;
  for (std::size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', from)) {
    out.append(text, from, nl + 1 - from);
    out += indent;
    from = nl + 1;
  }
  out.append(text, from, std::string::npos);
}

// An object's members laid out as encodeIndented lays them out, for an object `depth` levels in
// (its members one level deeper), written straight into the text: a long history's saves would
// otherwise spend most of their time building JSON values.
class IndentedMembers {
 public:
  IndentedMembers(std::string& out, int depth) : out_(out), depth_(depth) {}
  std::string& key(std::string_view name) {
    open();
    out_ += '"';
    out_ += name;
    out_ += "\": ";
    return out_;
  }
  // A member whose name comes from outside (a header's).
  std::string& escapedKey(std::string_view name) {
    open();
    appendJsonString(out_, name);
    out_ += ": ";
    return out_;
  }
  void text(std::string_view name, std::string_view value) { appendJsonString(key(name), value); }
  void number(std::string_view name, std::int64_t value) { key(name) += std::to_string(value); }
  void boolean(std::string_view name, bool value) { key(name) += value ? "true" : "false"; }
  int inner() const { return depth_ + 1; }
  void end() {
    if (first_) {
      out_ += "{}";
      return;
    }
    out_ += '\n';
    out_.append(static_cast<std::size_t>(depth_) * 2, ' ');
    out_ += '}';
  }

 private:
  void open() {
    out_ += first_ ? "{\n" : ",\n";
    first_ = false;
    out_.append(static_cast<std::size_t>(depth_ + 1) * 2, ' ');
  }

  std::string& out_;
  const int depth_;
  bool first_ = true;
};

template <class T, class Write>
void indentedList(std::string& out, int depth, const std::vector<T>& items, Write write) {
  if (items.empty()) {
    out += "[]";
    return;
  }
  out += "[\n";
  const std::string indent(static_cast<std::size_t>(depth + 1) * 2, ' ');
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ",\n";
    out += indent;
    write(out, depth + 1, items[i]);
  }
  out += '\n';
  out.append(static_cast<std::size_t>(depth) * 2, ' ');
  out += ']';
}

void writeSegment(std::string& out, int depth, const SegmentSnapshot& s) {
  IndentedMembers m(out, depth);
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

void writeLog(std::string& out, int depth, const LogEntry& e) {
  IndentedMembers m(out, depth);
  m.text("time", e.time);
  m.text("level", e.level);
  m.text("message", e.message);
  m.end();
}

void writeTask(std::string& out, int depth, const PersistedTaskMeta& t) {
  IndentedMembers m(out, depth);
  m.text("id", t.id);
  m.text("url", t.url);
  m.text("finalUrl", t.finalUrl);
  m.text("fileName", t.fileName);
  m.text("saveDir", t.saveDir);
  m.text("targetPath", t.targetPath);
  m.text("partPath", t.partPath);
  m.text("category", t.category);
  m.number("totalSize", t.totalSize);
  m.number("downloaded", t.downloaded);
  m.boolean("acceptRanges", t.acceptRanges);
  m.number("maxConnections", t.maxConnections);
  if (t.headers) {
    IndentedMembers h(m.key("headers"), m.inner());
    for (const auto& [name, value] : *t.headers) appendJsonString(h.escapedKey(name), value);
    h.end();
  } else {
    m.key("headers") += "null";
  }
  m.text("expectedHash", t.expectedHash);
  if (t.checksum) {
    IndentedMembers c(m.key("checksum"), m.inner());
    c.text("sha256", t.checksum->sha256);
    c.text("md5", t.checksum->md5);
    if (!t.checksum->sha1.empty()) c.text("sha1", t.checksum->sha1);
    if (t.checksum->verified) c.boolean("verified", *t.checksum->verified);
    c.end();
  } else {
    m.key("checksum") += "null";
  }
  m.text("contentType", t.contentType);
  m.text("server", t.server);
  m.text("etag", t.etag);
  if (!t.lastModified.empty()) m.text("lastModified", t.lastModified);
  m.text("status", toString(t.status));
  m.text("errorMessage", t.errorMessage);
  m.number("createdAt", t.createdAt);
  m.number("completedAt", t.completedAt);
  m.number("dynamicSplits", t.dynamicSplits);
  m.number("peakSpeedBps", t.peakSpeedBps);
  indentedList(m.key("segments"), m.inner(), t.segments, writeSegment);
  indentedList(m.key("logs"), m.inner(), t.logs, writeLog);
  m.end();
}

// Where a task of the list stands: in the root's "tasks".
constexpr int kTaskDepth = 2;

std::string stateFileHead(const Settings& settings) {
  std::string head = "{\n  \"settings\": ";
  appendNested(head, toJson(settings), 1);
  head += ",\n  \"tasks\": [";
  return head;
}

std::string_view stateFileTail(bool anyTask) {
  return anyTask ? "\n  ]\n}" : "]\n}";
}

void appendTask(std::string& out, std::size_t index, const PersistedTaskMeta& task) {
  out += index > 0 ? ",\n    " : "\n    ";
  writeTask(out, kTaskDepth, task);
}

// Few tasks are written on the saving thread alone: threads would cost more than they save.
constexpr std::size_t kTasksPerEncoder = 64;
constexpr unsigned kMaxEncoders = 8;
// Pieces that may wait for the writer, per encoder: enough to keep both sides busy.
constexpr std::size_t kPiecesPerEncoder = 2;
// Tasks in a piece until the size of a task is known.
constexpr std::size_t kFirstPieceTasks = 8;
// A piece's tasks at most, whatever their size: a long history's entries make pieces of about
// 2 MiB from about 110 tasks.
constexpr std::size_t kMaxPieceTasks = 128;

unsigned encoderCount(std::size_t count, unsigned asked) {
  if (asked > 0) return asked;
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  return static_cast<unsigned>(
      std::clamp<std::size_t>(std::min(cores, count / kTasksPerEncoder), 1, kMaxEncoders));
}

// The pieces of the task list. Pieces are claimed in order (so the lowest one not yet written is
// always being encoded), and at most `maxHeld_` are claimed and not yet written: their buffers,
// reused from piece to piece, are all the memory a save takes.
class TaskPieces {
 public:
  TaskPieces(std::size_t count, const StoredTaskSource& taskAt, StateStreamOptions options)
      : count_(count),
        taskAt_(taskAt),
        pieceBytes_(std::max<std::size_t>(options.pieceBytes, 1)),
        encoders_(encoderCount(count, options.encoders)),
        maxHeld_(encoders_ * kPiecesPerEncoder) {}

  Status writeAll(const TextSink& out) {
    if (encoders_ == 1) return writeAlone(out);
    Status written;
    {
      std::vector<std::jthread> pool;
      for (unsigned i = 0; i < encoders_; ++i) pool.emplace_back([this] { encode(); });
      written = writeInOrder(out);
      {
        std::lock_guard lock(mu_);
        ended_ = true;  // after a failure, the encoders stop claiming
      }
      room_.notify_all();
    }
    return written;
  }

 private:
  struct Piece {
    std::uint64_t seq = 0;
    std::size_t from = 0;
    std::size_t to = 0;
  };

  // Under `mu_` while encoders run.
  std::optional<Piece> claim() {
    if (next_ >= count_) return std::nullopt;
    // Sized by the piece finished last (the list's neighbourhood), growing at most twofold and
    // never past a bound: short new tasks at the head must not size pieces of long old ones.
    std::size_t tasks = kFirstPieceTasks;
    if (lastTasks_ > 0) {
      const std::size_t fit = pieceBytes_ * lastTasks_ / std::max<std::size_t>(lastBytes_, 1);
      tasks = std::clamp<std::size_t>(fit, 1, std::min(2 * lastTasks_, kMaxPieceTasks));
    }
    Piece p{claimed_++, next_, std::min(count_, next_ + tasks)};
    next_ = p.to;
    return p;
  }

  void noteFinished(const Piece& p, const std::string& text) {
    lastTasks_ = p.to - p.from;
    lastBytes_ = text.size();
  }

  void fill(const Piece& p, std::string& text) const {
    text.clear();
    for (std::size_t i = p.from; i < p.to; ++i) appendTask(text, i, taskAt_(i));
  }

  Status writeAlone(const TextSink& out) {
    std::string text;
    for (;;) {
      std::optional<Piece> p = claim();
      if (!p) return {};
      fill(*p, text);
      noteFinished(*p, text);
      if (Status written = out(text); !written) return written;
    }
  }

  void encode() {
    std::string text;
    for (;;) {
      std::optional<Piece> p;
      {
        std::unique_lock lock(mu_);
        room_.wait(lock, [&] { return ended_ || held_ < maxHeld_; });
        if (ended_) return;
        p = claim();
        if (!p) return;
        ++held_;
        if (!spare_.empty()) {
          text = std::move(spare_.back());
          spare_.pop_back();
        }
      }
      fill(*p, text);
      {
        std::lock_guard lock(mu_);
        noteFinished(*p, text);
        done_.emplace(p->seq, std::move(text));
      }
      text = {};
      finished_.notify_all();
    }
  }

  Status writeInOrder(const TextSink& out) {
    for (std::uint64_t seq = 0;; ++seq) {
      std::string text;
      {
        std::unique_lock lock(mu_);
        finished_.wait(lock,
                       [&] { return done_.contains(seq) || (next_ >= count_ && seq >= claimed_); });
        auto it = done_.find(seq);
        if (it == done_.end()) return {};  // every piece is written
        text = std::move(it->second);
        done_.erase(it);
      }
      Status written = out(text);
      {
        std::lock_guard lock(mu_);
        --held_;
        spare_.push_back(std::move(text));
      }
      room_.notify_one();
      if (!written) return written;
    }
  }

  const std::size_t count_;
  const StoredTaskSource& taskAt_;
  const std::size_t pieceBytes_;
  const unsigned encoders_;
  const std::size_t maxHeld_;

  std::mutex mu_;  // guards what follows; never held while a task is exported or text written
  std::condition_variable room_;      // a piece was written: another may be claimed
  std::condition_variable finished_;  // a piece was encoded
  std::size_t next_ = 0;              // the first task not yet claimed
  std::uint64_t claimed_ = 0;         // pieces claimed
  std::size_t held_ = 0;              // claimed and not yet written
  std::size_t lastTasks_ = 0;         // the piece finished last: its tasks and their text's size
  std::size_t lastBytes_ = 0;
  bool ended_ = false;
  std::map<std::uint64_t, std::string> done_;
  std::vector<std::string> spare_;
};

}  // namespace

StateFileText::StateFileText(const Settings& settings) : text_(stateFileHead(settings)) {}

void StateFileText::add(const PersistedTaskMeta& task) {
  appendTask(text_, anyTask_ ? 1 : 0, task);
  anyTask_ = true;
}

std::string StateFileText::finish() && {
  text_ += stateFileTail(anyTask_);
  return std::move(text_);
}

Status streamStateFile(const Settings& settings, std::size_t count, const StoredTaskSource& taskAt,
                       const TextSink& out, StateStreamOptions options) {
  if (Status written = out(stateFileHead(settings)); !written) return written;
  TaskPieces pieces(count, taskAt, options);
  if (Status written = pieces.writeAll(out); !written) return written;
  return out(stateFileTail(count > 0));
}

}  // namespace zephyn::stateForm
