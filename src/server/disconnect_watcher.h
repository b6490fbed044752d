#pragma once
// Noticing that a client went away while its request is still being handled (a probe, a page
// scan, a stream), so that the work for it stops.
#include <stop_token>
#include <thread>

namespace zephyn {

// Watches the connection `fd` on a thread of its own and fires `target` when the client closes
// it, or when `wakeFd` (the server stopping) becomes readable. Bytes of a next request sent
// ahead are left unread. Destroying the watcher ends the watch.
class DisconnectWatcher {
 public:
  DisconnectWatcher(int fd, int wakeFd, std::stop_source target);
  ~DisconnectWatcher();
  DisconnectWatcher(const DisconnectWatcher&) = delete;
  DisconnectWatcher& operator=(const DisconnectWatcher&) = delete;

 private:
  int quit_[2] = {-1, -1};  // written to end the watch
  std::jthread thread_;
};

}  // namespace zephyn
