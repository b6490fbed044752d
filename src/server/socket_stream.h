#pragma once
// Blocking reads and writes over a non-blocking socket, as Beast's synchronous stream: each
// wait happens in poll, so that a time limit or the server's wake-up ends it. Included only by
// the server's sources (it carries Beast).
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <optional>

#include "server/beast_includes.h"

namespace zephyn {

// Socket deadlines are real time: they bound what a peer may cost, not what the engine does.
using SocketClock = std::chrono::steady_clock;

inline constexpr std::size_t kMaxGatheredBuffers = 16;
#ifdef MSG_NOSIGNAL
inline constexpr int kSendFlags = MSG_NOSIGNAL;
#else
inline constexpr int kSendFlags = 0;
#endif

inline boost::system::error_code lastSocketError() {
  return boost::system::error_code(errno, boost::system::system_category());
}

class SocketStream {
 public:
  SocketStream(int fd, int wakeFd) : fd_(fd), wakeFd_(wakeFd) {}
  void setDeadline(std::optional<SocketClock::time_point> deadline) { deadline_ = deadline; }
  // Each single wait for the socket also ends after this long: a peer that takes no bytes
  // (or sends none) for that long is given up.
  void setStallLimit(std::optional<std::chrono::milliseconds> limit) { stall_ = limit; }

  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers, boost::system::error_code& ec) {
    ec = {};
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::mutable_buffer buffer(*it);
      if (buffer.size() == 0) continue;
      for (;;) {
        const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
        if (n > 0) return static_cast<std::size_t>(n);
        if (n == 0) {
          ec = boost::asio::error::eof;
          return 0;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
          ec = lastSocketError();
          return 0;
        }
        if (!waitUntilReady(POLLIN, ec)) return 0;
      }
    }
    return 0;
  }

  template <class ConstBufferSequence>
  std::size_t write_some(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
    ec = {};
    iovec pieces[kMaxGatheredBuffers];
    std::size_t count = 0;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers) && count < kMaxGatheredBuffers; ++it) {
      boost::asio::const_buffer buffer(*it);
      if (buffer.size() == 0) continue;
      pieces[count++] = iovec{const_cast<void*>(buffer.data()), buffer.size()};
    }
    if (count == 0) return 0;
    msghdr message{};
    message.msg_iov = pieces;
    message.msg_iovlen = count;
    for (;;) {
      const ssize_t n = ::sendmsg(fd_, &message, kSendFlags);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        ec = lastSocketError();
        return 0;
      }
      if (!waitUntilReady(POLLOUT, ec)) return 0;
    }
  }

  // The throwing forms that Beast's stream concepts ask for; the adapter uses the others.
  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers) {
    boost::system::error_code ec;
    const std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  template <class ConstBufferSequence>
  std::size_t write_some(const ConstBufferSequence& buffers) {
    boost::system::error_code ec;
    const std::size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  bool waitUntilReady(short events, boost::system::error_code& ec) {
    std::optional<SocketClock::time_point> limit = deadline_;
    if (stall_) {
      const auto stalled = SocketClock::now() + *stall_;
      limit = limit ? std::min(*limit, stalled) : stalled;
    }
    for (;;) {
      int timeout = -1;
      if (limit) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(*limit - SocketClock::now()).count();
        if (left <= 0) {
          ec = boost::asio::error::timed_out;
          return false;
        }
        timeout = static_cast<int>(std::min<long long>(left, INT_MAX));
      }
      pollfd fds[2] = {{fd_, events, 0}, {wakeFd_, POLLIN, 0}};
      const int ready = ::poll(fds, 2, timeout);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) {
        ec = lastSocketError();
        return false;
      }
      if (ready == 0) continue;  // the deadline check above reports it
      if (fds[1].revents != 0) {
        ec = boost::asio::error::operation_aborted;
        return false;
      }
      return true;  // ready, or an error that the next call reports
    }
  }

  int fd_;
  int wakeFd_;
  std::optional<SocketClock::time_point> deadline_;
  std::optional<std::chrono::milliseconds> stall_;
};

}  // namespace zephyn
