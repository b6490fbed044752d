#pragma once
// A download task over a fake server whose resource and misbehaviour a test changes between
// runs, and the Manager's ways of requeueing and restoring a task.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/store/state_form.h"
#include "fake_http.h"
#include "task_fixture.h"

namespace zephyn::test {

using namespace std::chrono_literals;

inline std::string sha256Of(const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", out[i]);
  return hex;
}

// Whether the file at `path` holds exactly `want`; on a difference it tells where, not what.
inline ::testing::AssertionResult holdsExactly(const std::string& path, const std::string& want) {
  const std::string got = readWholeFile(path);
  if (got == want) return ::testing::AssertionSuccess();
  std::size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
  return ::testing::AssertionFailure() << path << " holds " << got.size() << " bytes instead of "
                                       << want.size() << ", the first difference at " << at;
}

// The bytes below its offset that a ranged request asks for again.
inline std::size_t overlapAsked(const HttpRequest& r) {
  auto range = r.headers.get("Range");
  if (!range || !range->starts_with("bytes=")) return 0;
  auto from = parseInt64(std::string_view(*range).substr(6, range->find('-') - 6)).value_or(0);
  return from > 0 ? static_cast<std::size_t>(kOverlapCheckBytes) : 0;
}

// A task over a fake server whose resource and misbehaviour the test changes between runs.
struct FakeServerDownload {
  explicit FakeServerDownload(ServedResource served, TaskShape taskShape = {})
      : res(std::move(served)), shape(std::move(taskShape)) {
    if (shape.totalSize == 0) shape.totalSize = static_cast<std::int64_t>(res.data.size());
    client = std::make_shared<FakeHttpClient>([this](const HttpRequest& r, int index) {
      Result<FakeReply> reply;
      {
        std::lock_guard lock(mu);
        reply = serve(res, r);
        // Counted in bytes written: a range that does not start at 0 first brings the bytes
        // below its offset again, for the overlap check.
        if (stallAfter) reply->stallAfter = *stallAfter + overlapAsked(r);
      }
      return tweak ? tweak(std::move(*reply), r, index) : reply;
    });
    task = makeTask(shape);
  }
  // Builds the task again before its first start, with more of its stored form or its context
  // given, as the Manager would have built it.
  void rebuild(std::function<void(PersistedTaskMeta&)> stored,
               std::function<void(TaskContext&)> context = {}) {
    task = makeTask(withMore(shape, std::move(stored), std::move(context)));
  }
  // The test ends once the run's thread has let go of the task, so that the task's end joins it
  // here: a run still ending (its digests, its thread's OpenSSL state) would race the process's
  // exit.
  ~FakeServerDownload() {
    if (task) (void)waitFor([&] { return task.use_count() == 1; }, 20s);
  }
  FakeServerDownload(const FakeServerDownload&) = delete;
  FakeServerDownload& operator=(const FakeServerDownload&) = delete;
  std::shared_ptr<DownloadTask> makeTask(TaskShape withNotes) {
    // Filled in once the task exists: the callback only runs after its start.
    auto self = std::make_shared<std::weak_ptr<DownloadTask>>();
    withNotes.context = [first = withNotes.context, notes = notes, self](TaskContext& c) {
      // Shared with the callback, which a run may still be inside when the test ends. A test's
      // own callback may wrap it.
      c.onStateChange = [notes, self] {
        auto task = self->lock();
        std::lock_guard lock(notes->mu);
        notes->statuses.push_back(task ? statusOf(*task) : TaskStatus::Queued);
      };
      if (first) first(c);
    };
    auto t = test::makeTask(dir.path(), client, withNotes);
    *self = t;
    return t;
  }
  // Waits until the task has told of `want`, the last thing a run does after a change.
  bool waitNotified(TaskStatus want) {
    return waitFor(
        [&] {
          std::lock_guard lock(notes->mu);
          return !notes->statuses.empty() && notes->statuses.back() == want;
        },
        20s);
  }
  std::vector<TaskStatus> notifications() {
    std::lock_guard lock(notes->mu);
    return notes->statuses;
  }
  void setResource(ServedResource r) {
    std::lock_guard lock(mu);
    res = std::move(r);
  }
  void setStall(std::optional<std::size_t> after) {
    std::lock_guard lock(mu);
    stallAfter = after;
  }
  // Every segment has reached its stall point.
  bool allSegmentsStalled(std::int64_t bytesEach) {
    auto s = task->Snapshot();
    if (s.segments.empty()) return false;
    for (const auto& seg : s.segments) {
      if (seg.current - seg.start < std::min(bytesEach, seg.end + 1 - seg.start)) return false;
    }
    return true;
  }
  std::string target() { return task->Snapshot().targetPath; }

  struct Notes {
    std::mutex mu;
    std::vector<TaskStatus> statuses;  // the status at each state-change call
  };
  std::shared_ptr<Notes> notes = std::make_shared<Notes>();
  TempDir dir;
  std::mutex mu;
  ServedResource res;
  std::function<Result<FakeReply>(FakeReply, const HttpRequest&, int)> tweak;
  std::optional<std::size_t> stallAfter;
  TaskShape shape;
  std::shared_ptr<FakeHttpClient> client;
  std::shared_ptr<DownloadTask> task;
};

inline void requeue(DownloadTask& task) {
  ASSERT_TRUE(task.requeue());
}

// What the Manager rebuilds from the state file after a restart.
inline std::shared_ptr<DownloadTask> restoreFrom(const PersistedTaskMeta& m,
                                                 std::shared_ptr<HttpClient> client) {
  auto json = decodeFirstValue(encodeIndented(stateForm::toJson(m)));
  EXPECT_TRUE(json);
  PersistedTaskMeta stored;
  EXPECT_TRUE(stateForm::fromJson(*json, stored));
  return std::make_shared<DownloadTask>(stored, testContext(std::move(client)));
}

}  // namespace zephyn::test
