// Placeholder until the transfer engine lands: tasks stay queued, nothing is downloaded.
#include <mutex>

#include "engine/task.h"

namespace zephyn {

DownloadTask::~DownloadTask() = default;

void DownloadTask::Start() {}

void DownloadTask::Pause() {
  {
    // The inner block ends this hold before addLog runs, since addLog locks mu itself;
    // saveMetaFile and the callback also run after it.
    std::unique_lock lock(mu);
    if (status != TaskStatus::Running && status != TaskStatus::Probing &&
        status != TaskStatus::Queued) {
      // A task in any other status gets no log line, metadata write or callback.
      return;
    }
    status = TaskStatus::Paused;
  }
  addLog(loglevel::kWarn, "[일시정지] 다운로드가 일시정지되었습니다. (세그먼트 오프셋 안전 저장됨)");
  saveMetaFile();
  if (onStateChange) onStateChange();
}

// A negative limit becomes 0, as in SetLimit.
RateLimiter::RateLimiter(std::int64_t limit) : limit_(limit < 0 ? 0 : limit) {}
void RateLimiter::SetLimit(std::int64_t limit) { limit_.store(limit < 0 ? 0 : limit); }
Status RateLimiter::Wait(std::stop_token, std::int64_t) { return {}; }

}  // namespace zephyn
