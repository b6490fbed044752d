// The engine's global view: the background loop (speed history, peak, clipboard watch) and the
// snapshot of everything the interface shows.
#include "base/strings.h"
#include "engine/manager.h"
#include "engine/sniffer.h"

namespace zephyn {

void Manager::backgroundLoop(std::stop_token stop) {
  // An address already on the clipboard when the engine starts is never offered.
  std::string lastClipboard = trim(desktop_->ReadClipboardText());
  // The first tick comes one interval after start, so the text read above is the baseline the
  // ticks compare with. With a 1 s interval, a tick due at 10 that only begins at 13.5 sets the
  // next to max(11, 13.5) = 13.5: one catch-up tick instead of three.
  auto next = clock_->now() + backgroundTickInterval_;
  while (clock_->sleepUntil(stop, next)) {
    // Ticks that fell due during a slow tick are dropped, not piled up.
    next = std::max(next + backgroundTickInterval_, clock_->now());
    backgroundTick(lastClipboard);
  }
}

void Manager::backgroundTick(std::string& lastClipboard) {
  bool watchClipboard = false;
  std::int64_t sum = 0;
  {
    std::shared_lock lock(mu_);
    watchClipboard = settings_.clipboardMonitor;
    for (const auto& [id, task] : tasks_) sum += task->speedBps();
  }
  {
    std::unique_lock lock(mu_);
    globalSpeedHistory_.push_back(sum);
    if (globalSpeedHistory_.size() > kGlobalHistorySamples) {
      globalSpeedHistory_.erase(globalSpeedHistory_.begin(),
                                globalSpeedHistory_.end() - kGlobalHistorySamples);
    }
    if (sum > peakGlobalSpeed_) peakGlobalSpeed_ = sum;
  }
  if (!watchClipboard) return;
  std::string text = trim(desktop_->ReadClipboardText());
  if (text.empty() || text == lastClipboard) return;
  lastClipboard = text;
  if (!IsLikelyDownloadURL(text)) return;
  std::unique_lock lock(mu_);
  for (const auto& [id, task] : tasks_) {
    if (task->url() == text) return;
  }
  detectedClipboard_ = text;
}

void GlobalStateSnapshot::count(TaskStatus status, std::int64_t speedBps,
                                std::int64_t activeWorkers) {
  // A speed or worker count still held by a task that is not active stays out of the totals.
  if (!isActive(status)) return;
  ++activeTasksCount;
  totalSpeedBps += speedBps;
  activeWorkersCount += activeWorkers;
}

RegistryView Manager::View() {
  RegistryView view;
  GlobalStateSnapshot& g = view.globals;
  {
    std::shared_lock lock(mu_);
    {
      std::lock_guard cached(orderCacheMu_);
      if (!displayOrder_ || displayOrderAt_ != orderRevision_) {
        auto order = std::make_shared<DisplayOrder>();
        order->reserve(taskOrder_.size());
        for (const std::string& id : taskOrder_) {
          if (auto it = tasks_.find(id); it != tasks_.end()) order->push_back({id, it->second});
        }
        displayOrder_ = std::move(order);
        displayOrderAt_ = orderRevision_;
      }
      view.order = displayOrder_;
      view.orderRevision = orderRevision_;
    }
    view.tasks.reserve(view.order->size());
    for (const OrderedTask& entry : *view.order) {
      // The revision first: a change after this read makes the next view differ.
      const std::uint64_t revision = entry.task->revision();
      view.tasks.push_back(TaskInOrder{&entry, revision, entry.task->runInProgress()});
    }
    g.settings = settings_;
    g.globalSpeedHistory = globalSpeedHistory_;
    g.peakGlobalSpeedBps = peakGlobalSpeed_;
    g.detectedClipboard = detectedClipboard_;
    g.browserInterceptCnt = browserInterceptCnt_;
    g.protocolRegistered = protocolRegistered_;
    g.extensionDir = extensionDir_;
  }
  g.stateError = saver_->error();
  g.hardware = hardware_;
  if (diskSpace_) g.diskSpace = diskSpace_(g.settings.defaultSaveDir);
  return view;
}

GlobalStateSnapshot Manager::GlobalSnapshot() {
  // Only the globals are moved out below; the view keeps the order that its task entries point
  // into.
  RegistryView view = View();
  GlobalStateSnapshot g = std::move(view.globals);
  g.tasks.reserve(view.tasks.size());
  for (const TaskInOrder& entry : view.tasks) {
    g.tasks.push_back(entry.task().Snapshot());
    const TaskSnapshot& s = g.tasks.back();
    // The totals come from the very snapshots returned, so they agree with the task list even when
    // tasks change meanwhile.
    g.count(s.status, s.speedBps, s.activeWorkers);
  }
  return g;
}

}  // namespace zephyn
