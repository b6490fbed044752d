// The per-task JSON cache: what it assembles is byte for byte what a fresh encoding of a fresh
// snapshot gives, and a task's piece is made again only after that task changed.
#include <gtest/gtest.h>

#include <condition_variable>

#include "base/files.h"
#include "engine/store/state_form.h"
#include "server/endpoints.h"
#include "server/server_fixture.h"
#include "server/snapshot_cache.h"
#include "server/wire/global_snapshot.h"
#include "server/wire/task_snapshot.h"
#include "support/sandbox.h"

namespace zephyn::test {
namespace {

// Builds a stored record of 3000 bytes in three segments of 1000. A completed task has them full;
// with another status each segment holds 400 bytes and is paused.
PersistedTaskMeta storedTask(const std::string& folder, const std::string& id,
                             std::int64_t createdAt, TaskStatus status) {
  PersistedTaskMeta m;
  m.id = id;
  // The markup characters here, the Korean text and the U+2028 in the logs put JSON escaping to
  // work. The byte-for-byte test searches for this escaped "<b>&" and for the escaped U+2028, so
  // keep both.
  m.url = "http://h.test/" + id + "/<b>&.bin";
  m.fileName = id + " 파일.bin";
  m.saveDir = folder;
  m.targetPath = folder + "/" + m.fileName;
  m.partPath = m.targetPath + ".korvan.part";
  m.category = "general";
  m.totalSize = 3000;
  m.acceptRanges = true;
  m.maxConnections = 3;
  m.status = status;
  m.createdAt = createdAt;
  m.contentType = "application/octet-stream";
  m.server = "nginx";
  m.etag = "\"e1\"";
  m.dynamicSplits = 1;
  m.peakSpeedBps = 4096;
  for (std::int64_t i = 0; i < 3; ++i) {
    const bool done = status == TaskStatus::Completed;
    // For i = 1 the range is 1000 to 1999, with the position at 2000 when done, one past the end,
    // and at 1400 otherwise.
    m.segments.push_back(
        SegmentSnapshot{i + 1, i * 1000, done ? i * 1000 + 1000 : i * 1000 + 400, i * 1000 + 999, 0,
                        done ? SegmentStatus::Completed : SegmentStatus::Paused, i, i % 2});
  }
  // Must agree with the segments above: 3 times 1000, or 3 times 400.
  m.downloaded = status == TaskStatus::Completed ? 3000 : 1200;
  m.logs.push_back(LogEntry{"09:41:07.042", "info", "[대기열등록] 다운로드 큐에 등록됨 (<b>)"});
  m.logs.push_back(LogEntry{"09:41:08.100", "split", "line\u2028sep & \"quote\""});
  return m;
}

// A history of tasks in each stored status but the ones a scheduling pass would start. The
// paused one has not been probed yet, so that a run of it stays in its probe.
std::vector<PersistedTaskMeta> history(const std::string& folder) {
  std::vector<PersistedTaskMeta> tasks;
  // Creation times fall from 400 to 100, so a newest-first list shows a1, a2, a3, a4. The expected
  // identifiers in the command cases rely on that order.
  PersistedTaskMeta done = storedTask(folder, "00000000000000a1", 400, TaskStatus::Completed);
  done.completedAt = 500;
  done.expectedHash = std::string(64, 'a');
  done.checksum = ChecksumResult{std::string(64, 'a'), std::string(32, 'b'), "", true};
  tasks.push_back(done);
  PersistedTaskMeta failed = storedTask(folder, "00000000000000a2", 300, TaskStatus::Error);
  failed.errorMessage = "서버 연결 실패 <502>";
  tasks.push_back(failed);
  PersistedTaskMeta fresh = storedTask(folder, "00000000000000a3", 200, TaskStatus::Paused);
  fresh.totalSize = 0;
  fresh.downloaded = 0;
  fresh.segments.clear();
  tasks.push_back(fresh);
  PersistedTaskMeta plain = storedTask(folder, "00000000000000a4", 100, TaskStatus::Completed);
  // No expected hash is set for this task, so the verdict stays empty where a1 has true; the
  // encoder meets both forms.
  plain.checksum = ChecksumResult{std::string(64, 'c'), std::string(32, 'd'), "", std::nullopt};
  plain.completedAt = 150;
  tasks.push_back(plain);
  return tasks;
}

CreateTaskRequest pausedTask(const std::string& name) {
  CreateTaskRequest req;
  req.url = "http://h.test/" + name;
  req.fileName = name;
  req.autoStart = false;
  return req;
}

// Holds every request until its signal fires, so that runs stay where they are.
class HangingClient : public HttpClient {
 public:
  Result<std::unique_ptr<HttpResponse>> send(const HttpRequest&, std::stop_token stop) override {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    // The predicate is never true and nobody notifies, so only a stop request ends the wait. That
    // is why the mutex and the condition variable can be local, and why cancellation is the one
    // possible result.
    cv.wait(lock, stop, [] { return false; });
    return failure(Error::cancelled());
  }
};

// A manager restored from a stored history, over temporary folders, with the volume's figures
// fixed.
struct Engine {
  std::string downloads() const { return dir.file("downloads"); }
  std::string statePath() const { return dir.file("config/zephyn_state.json"); }
  void start() {
    ManagerOptions options;
    options.desktop = &desktop;
    options.clock = systemClock();
    options.configDir = dir.file("config");
    options.downloadsDir = downloads();
    options.diskSpace = [](const std::string&) { return DiskSpaceInfo{1000, 2000, "/"}; };
    options.client = std::make_shared<HangingClient>();
    options.backgroundTick = std::chrono::hours(1);
    manager = Manager::NewManager(std::move(options));
  }
  TempDir dir;
  FakeDesktop desktop;
  std::unique_ptr<Manager> manager;
};

class SnapshotCacheTest : public ::testing::Test {
 protected:
  SnapshotCacheTest() { restart(); }
  void restart() {
    cache.reset();
    f.manager.reset();  // its last save would replace the file below
    EXPECT_TRUE(makeFolders(f.dir.file("config")));
    Settings settings;
    settings.defaultSaveDir = f.downloads();
    writeWholeFile(f.statePath(), stateForm::encodeStateFile(settings, history(f.downloads())));
    f.start();
    cache = std::make_unique<SnapshotCache>(*f.manager);
  }
  // What "/api/state" gave before the cache: a fresh snapshot, encoded whole.
  std::string uncached() { return encodeCompact(wire::toJson(f.manager->GlobalSnapshot())); }
  std::map<std::string, std::shared_ptr<const TaskPiece>> pieces(const StateFrame& frame) {
    std::map<std::string, std::shared_ptr<const TaskPiece>> out;
    for (const auto& p : frame.tasks) out[p->id] = p;
    return out;
  }
  std::vector<std::string> changedIds(const StateFrame& before, const StateFrame& after) {
    auto old = pieces(before);
    std::vector<std::string> ids;
    for (const auto& p : after.tasks) {
      if (!old.contains(p->id) || old[p->id] != p) ids.push_back(p->id);
    }
    return ids;
  }

  Engine f;
  std::unique_ptr<SnapshotCache> cache;
};

TEST_F(SnapshotCacheTest, TheWholeStateIsByteForByteTheUncachedEncoding) {
  using Whole = SnapshotCache::Whole;
  // Asks for the same state in each mode, before and after an encoding has been kept, and compares
  // each answer with one fresh encoding. This needs a state that stands still for the whole call,
  // which the fixed disk figures and the long tick provide.
  auto same = [&](const char* moment) {
    SCOPED_TRACE(moment);
    const std::string expected = uncached();
    EXPECT_EQ(cache->take(Whole::ForThisCall).whole, expected);
    EXPECT_EQ(cache->take(Whole::Kept).whole, expected);  // encodes and keeps
    EXPECT_EQ(cache->take(Whole::Kept).whole, expected);  // from what it kept
    EXPECT_EQ(cache->take(Whole::ForThisCall).whole, expected);
    const SnapshotCache::Framing event{"data: ", "\n\n"};
    EXPECT_EQ(cache->take(Whole::ForThisCall, event).whole, "data: " + expected + "\n\n");
    // The unframed text was kept just above, so this fails if the cache hands out kept text
    // without regard to the framing asked for.
    EXPECT_EQ(cache->take(Whole::Kept, event).whole, "data: " + expected + "\n\n");
  };
  same("restored");
  // Makes sure the history really holds characters that need escaping; without them the
  // comparisons would prove less.
  EXPECT_TRUE(uncached().find("\\u003cb\\u003e\\u0026") != std::string::npos);
  EXPECT_TRUE(uncached().find("\\u2028") != std::string::npos);

  (void)f.manager->AddTask(pausedTask("new.zip"));
  same("after an add");
  f.manager->PauseTask("00000000000000a3");
  same("after a pause of a paused task");
  ASSERT_TRUE(f.manager->DeleteTask("00000000000000a2", false));
  same("after a delete");
  Settings s = f.manager->GetSettings();
  s.language = "en";
  f.manager->UpdateSettings(s);
  same("after a settings change");
  cache->dropKept();
  same("after the kept encodings were dropped");
  // The two are a1 and a4; a2 was deleted earlier and a3 is paused.
  EXPECT_EQ(f.manager->ClearCompleted(), 2);
  same("after clearing the completed");
  ASSERT_TRUE(f.manager->DeleteTask("00000000000000a3", false));
  // After a3 only new.zip is left. Its identifier was made by the manager, so it is looked up in
  // the snapshot.
  for (const TaskSnapshot& t : f.manager->GlobalSnapshot().tasks) {
    ASSERT_TRUE(f.manager->DeleteTask(t.id, false));
  }
  same("with no task at all");
  // An empty list has to be written as [] and not as null or a missing member.
  EXPECT_NE(uncached().find("\"tasks\":[]"), std::string::npos);
}

TEST_F(SnapshotCacheTest, TheLightEntryIsTheTaskWithoutLogsHistoryAndFinishedSegments) {
  auto frame = cache->take(SnapshotCache::Whole::No).frame;
  ASSERT_EQ(frame->tasks.size(), 4u);
  for (const auto& piece : frame->tasks) {
    SCOPED_TRACE(piece->id);
    auto task = f.manager->GetTask(piece->id);
    ASSERT_TRUE(task.has_value());
    // The expected text is the full encoding with members removed, so a field added to the task
    // encoding is expected in the light entry too.
    Json expected = wire::toJson(*task);
    expected.erase("logs");
    expected.erase("speedHistory");
    // Only a completed task loses its segments; the failed and the paused one keep theirs.
    if (task->status == TaskStatus::Completed) expected.erase("segments");
    EXPECT_EQ(piece->light, encodeCompact(expected));
  }
  // The global members are those of "/api/state" without "tasks".
  Json globals = wire::toJson(f.manager->GlobalSnapshot());
  globals.erase("tasks");
  // The globals are stored as bare members without braces, so that a task list can be joined to
  // them; the braces are added here for the comparison.
  EXPECT_EQ("{" + frame->globals + "}", encodeCompact(globals));
  // The steady globals also leave out the disk space, the figure that can move while the tasks
  // stand still.
  globals.erase("diskSpace");
  EXPECT_EQ("{" + frame->steadyGlobals + "}", encodeCompact(globals));
}

TEST_F(SnapshotCacheTest, UnchangedTasksKeepTheirPiecesFromFrameToFrame) {
  auto first = cache->take(SnapshotCache::Whole::No).frame;
  auto second = cache->take(SnapshotCache::Whole::No).frame;
  // The sequence rises with each take, even when nothing changed. The changedAt and orderChangedAt
  // marks hold sequence numbers, so a reader that remembers its last frame finds what is new by
  // comparing numbers.
  EXPECT_GT(second->sequence, first->sequence);
  EXPECT_EQ(second->orderChangedAt, first->orderChangedAt);
  EXPECT_TRUE(changedIds(*first, *second).empty());
  for (const auto& piece : second->tasks) EXPECT_LE(piece->changedAt, first->sequence);
}

struct CommandCase {
  const char* name;
  std::function<void(Manager&)> command;
  std::vector<std::string> changed;  // the pieces made again, in display order
  bool orderChanged;
};

TEST_F(SnapshotCacheTest, ACommandMakesAgainThePiecesOfTheTasksItChanged) {
  // A deletion or a clearing makes no piece again, so it shows only as a change of order. Resuming
  // a completed task changes nothing, and "resume all" touches just the failed and the paused one.
  const std::vector<CommandCase> cases = {
      {"pause of a task that is paused already",
       [](Manager& m) { m.PauseTask("00000000000000a3"); },
       {},
       false},
      {"resume of a failed task",
       [](Manager& m) { m.ResumeTask("00000000000000a2"); },
       {"00000000000000a2"},
       false},
      {"resume of a completed task",
       [](Manager& m) { m.ResumeTask("00000000000000a1"); },
       {},
       false},
      {"resume all",
       [](Manager& m) { m.ResumeAll(); },
       {"00000000000000a2", "00000000000000a3"},
       false},
      {"delete", [](Manager& m) { m.DeleteTask("00000000000000a3", false); }, {}, true},
      {"clear completed", [](Manager& m) { m.ClearCompleted(); }, {}, true},
      {"settings", [](Manager& m) { m.UpdateSettings(m.GetSettings()); }, {}, false},
  };
  for (const CommandCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Runs that start hang in their requests, so that they stay as the command left them.
    restart();
    // This first take fills the new cache, so later differences come from the command alone.
    auto before = cache->take(SnapshotCache::Whole::No).frame;
    c.command(*f.manager);
    auto after = cache->take(SnapshotCache::Whole::No).frame;
    EXPECT_EQ(changedIds(*before, *after), c.changed);
    EXPECT_EQ(after->orderChangedAt > before->sequence, c.orderChanged);
    for (const auto& piece : after->tasks) {
      const bool changed =
          std::find(c.changed.begin(), c.changed.end(), piece->id) != c.changed.end();
      // The number has to tell the same story as the pointer comparison above, since a reader may
      // hold only the sequence of its last frame.
      EXPECT_EQ(piece->changedAt > before->sequence, changed) << piece->id;
    }
  }
}

TEST_F(SnapshotCacheTest, ANewTaskGetsAPieceAndTheOrderChanges) {
  auto before = cache->take(SnapshotCache::Whole::No).frame;
  (void)f.manager->AddTask(pausedTask("new.zip"));
  auto after = cache->take(SnapshotCache::Whole::No).frame;
  ASSERT_EQ(after->tasks.size(), 5u);
  // The new task stands first in the list, and the four older pieces are carried over as they
  // were.
  EXPECT_EQ(changedIds(*before, *after), std::vector<std::string>{after->tasks[0]->id});
  EXPECT_EQ(after->orderChangedAt, after->sequence);
}

TEST_F(SnapshotCacheTest, ATaskInARunIsEncodedAgainButUnchangedBytesKeepItsPiece) {
  restart();
  f.manager->ResumeTask("00000000000000a3");  // probing, and held there by its probe
  // The run reaches its probe some time after ResumeTask returns. A frame taken earlier could
  // catch another status and differ from the next one.
  ASSERT_TRUE(waitFor(
      [&] { return f.manager->GetTask("00000000000000a3")->status == TaskStatus::Probing; }));
  auto first = cache->take(SnapshotCache::Whole::No).frame;
  auto second = cache->take(SnapshotCache::Whole::No).frame;
  // The hanging client holds the probe, so encoding the task again gives equal bytes, and the
  // older piece has to be kept.
  EXPECT_TRUE(changedIds(*first, *second).empty());
  EXPECT_EQ(second->globals, first->globals);
  EXPECT_NE(first->globals.find("\"activeTasksCount\":1"), std::string::npos);
  f.manager->PauseTask("00000000000000a3");
  auto paused = cache->take(SnapshotCache::Whole::No).frame;
  // The pause must show in the very next take, without waiting, and the active count falls from 1
  // to 0.
  EXPECT_EQ(changedIds(*second, *paused), std::vector<std::string>{"00000000000000a3"});
  EXPECT_NE(paused->globals.find("\"activeTasksCount\":0"), std::string::npos);
}

// The pieces of a long history are copied together on several threads into the same bytes.
TEST(SnapshotCacheJoin, OneThreadOrSeveralWriteTheSameBytes) {
  std::vector<std::string> texts;
  for (int i = 0; i < 1000; ++i) texts.push_back("{\"id\":\"" + std::to_string(i) + "\"}");
  // Covers an empty list, a single piece with no comma, short lists and the full thousand.
  for (std::size_t count : {0, 1, 2, 7, 1000}) {
    // The views point into `texts`, which must not grow or change while they are in use.
    const std::vector<std::string_view> pieces(texts.begin(), texts.begin() + count);
    std::string expected = "<{\"g\":1,\"tasks\":[";
    // A comma goes before each piece but the first, so two pieces give
    // <{"g":1,"tasks":[{"id":"0"},{"id":"1"}]}>.
    for (std::size_t i = 0; i < count; ++i) expected += (i ? "," : "") + texts[i];
    expected += "]}>";
    // Each count is joined with a threshold of 0 and with the cache's own, and both must give the
    // same bytes.
    for (std::size_t apartFrom : {std::size_t{0}, SnapshotCache::kJoinApartFrom}) {
      EXPECT_EQ(SnapshotCache::joinWhole("\"g\":1", pieces, {"<", ">"}, apartFrom), expected)
          << count << " " << apartFrom;
    }
  }
}

}  // namespace
}  // namespace zephyn::test
