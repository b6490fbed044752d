/*
 * Watches a client's socket on a thread of its own while a reply is being made, and requests a
 * stop when the client hangs up or the server wakes it. The constructor starts the thread; the
 * destructor ends it through a private pipe.
 */
#include "server/disconnect_watcher.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace zephyn {
namespace {

#ifdef POLLRDHUP
constexpr short kPeerClosed = POLLRDHUP;
#else
constexpr short kPeerClosed = 0;
#endif

void watch(int fd, int wakeFd, int quitFd, std::stop_source& target) {
  short events = POLLIN | kPeerClosed;
  for (;;) {
    pollfd fds[3] = {{fd, events, 0}, {wakeFd, POLLIN, 0}, {quitFd, POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked first, so that ending the watch does not count as a disconnect.
    if (fds[2].revents != 0) return;
    const short seen = fds[0].revents;
    if (fds[1].revents != 0 || (seen & (POLLHUP | POLLERR | kPeerClosed)) != 0) {
      target.request_stop();
      return;
    }
    if ((seen & POLLIN) == 0) continue;
    char byte;
    // Peeking leaves the byte for whoever reads the next request; 0 means the client closed its
    // side.
    const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      target.request_stop();
      return;
    }
    if (n > 0) {
      // The next request has arrived; only a hang-up is of interest from now on, and where the
      // system cannot tell one apart, the watch ends here.
      if (kPeerClosed == 0) return;
      // With POLLIN kept, the unread byte would make poll return at once, forever.
      events = kPeerClosed;
    }
  }
}

}  // namespace

DisconnectWatcher::DisconnectWatcher(int fd, int wakeFd, std::stop_source target) {
  if (::pipe(quit_) != 0) {
    quit_[0] = quit_[1] = -1;
    return;
  }
  thread_ = std::jthread(
      [fd, wakeFd, quitFd = quit_[0], target]() mutable { watch(fd, wakeFd, quitFd, target); });
}

DisconnectWatcher::~DisconnectWatcher() {
  if (quit_[1] >= 0) {
    const char byte = 1;
    (void)!::write(quit_[1], &byte, 1);
  }
  // Joined before the pipe closes, so the thread never polls a closed descriptor.
  if (thread_.joinable()) thread_.join();
  for (int fd : quit_) {
    if (fd >= 0) ::close(fd);
  }
}

}  // namespace zephyn
