/*
 * Binds a loopback socket, then runs the accept thread and one thread per connection. serve builds
 * the shared pieces (snapshot cache, broadcaster, core) before acceptLoop starts, and acceptLoop
 * hands each socket to startConnection, which makes room, refuses or starts a thread.
 * connectionsMu_ guards the connection list and the closing of sockets, while an atomic phase
 * settles whether a waiting connection takes up a request or is evicted. The wake pipe ends the
 * waits when the server is destroyed.
 */
#include "server/loopback_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "base/strings.h"
#include "engine/manager.h"
#include "server/api_core.h"
#include "server/beast_connection.h"
#include "server/endpoints.h"
#include "server/snapshot_broadcaster.h"
#include "server/snapshot_cache.h"

namespace zephyn {
namespace {

constexpr int kDefaultEnginePort = 17890;
constexpr auto kStreamInterval = std::chrono::milliseconds(200);
constexpr auto kExitDelay = std::chrono::milliseconds(120);
// One connection in this many stays free of long-lived streams.
constexpr int kShortRequestShare = 4;
// After the process ran out of descriptors, accepting is retried after this pause.
constexpr auto kAcceptRetryPause = std::chrono::milliseconds(50);

// Adds to the status flags already set. Close-on-exec keeps a program the process starts from
// holding the descriptor open.
void setNonBlocking(int fd) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

void configureConnection(int fd) {
  setNonBlocking(fd);
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
#ifdef SO_NOSIGPIPE
  ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#endif
}

// On success the caller owns the returned descriptor. Port 0 is accepted and lets the system
// choose.
Result<int> listenOnLoopback(int port) {
  const std::string where = fmt::format("listen tcp 127.0.0.1:{}", port);
  if (port < 0 || port > 65535) return failure(where + ": invalid port");
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return failure(fmt::format("{}: socket: {}", where, std::strerror(errno)));
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, SOMAXCONN) != 0) {
    // Copied before the close, which may overwrite errno.
    const std::string reason = std::strerror(errno);
    ::close(fd);
    return failure(fmt::format("{}: bind: {}", where, reason));
  }
  setNonBlocking(fd);
  return fd;
}

// Each connection may hold three descriptors (its socket and a disconnect watcher's pipe); the
// rest of the limit stays for downloads, files and the engine's own pipes.
int connectionCap(int wanted) {
  constexpr rlim_t kReserved = 64;
  constexpr int kDescriptorsPerConnection = 3;
  constexpr int kFewest = 8;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return wanted;
  // rlim_t is unsigned, so a limit below the reserve must not be subtracted from. With 256 wanted,
  // a limit of 256 leaves 192 and allows 64 connections; a limit of 70 leaves 6, which affords 2
  // and is raised to 8.
  const rlim_t spare = limit.rlim_cur > kReserved ? limit.rlim_cur - kReserved : 0;
  const auto affordable = static_cast<long long>(spare / kDescriptorsPerConnection);
  return static_cast<int>(std::min<long long>(wanted, std::max<long long>(affordable, kFewest)));
}

int localPort(int fd) {
  sockaddr_in address{};
  socklen_t size = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) return 0;
  return ntohs(address.sin_port);
}

}  // namespace

// The last colon counts. A number above 65535 passes through here and is refused by
// listenOnLoopback, after which bindLoopback falls back to port 0.
int enginePort(const std::string& addr) {
  const std::size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return kDefaultEnginePort;
  auto port = parseInt64(std::string_view(addr).substr(colon + 1));
  if (!port || *port <= 0 || *port > INT_MAX) return kDefaultEnginePort;
  return static_cast<int>(*port);
}

Result<std::unique_ptr<ApiServer>> ApiServer::bindLoopback(int port) {
  auto fd = listenOnLoopback(port);
  if (!fd) fd = listenOnLoopback(0);
  if (!fd) return failure(fd.error());
  // The port is read back from the socket, since after the fallback it differs from the one asked
  // for.
  return std::make_unique<LoopbackServer>(*fd, localPort(*fd));
}

LoopbackServer::LoopbackServer(int listenFd, int port) : listenFd_(listenFd), port_(port) {
  if (::pipe(wake_) == 0) {
    setNonBlocking(wake_[0]);
    setNonBlocking(wake_[1]);
  }
}

LoopbackServer::~LoopbackServer() {
  // Accepting ends first, so that no connection is added while the others are being stopped. The
  // stop request alone does not interrupt poll; the byte in the pipe does, and acceptLoop leaves
  // it unread.
  acceptThread_.request_stop();
  if (wake_[1] >= 0) {
    const char byte = 1;
    (void)!::write(wake_[1], &byte, 1);
  }
  if (acceptThread_.joinable()) acceptThread_.join();
  // Splicing moves the list nodes without moving the connections, so the references their threads
  // hold stay valid while the joins happen outside the lock.
  std::list<Connection> ending;
  {
    std::lock_guard lock(connectionsMu_);
    for (Connection& c : connections_) c.thread.request_stop();
    ending.splice(ending.end(), connections_);
  }
  ending.clear();  // joins; each thread takes connectionsMu_ to close its socket
  {
    std::lock_guard lock(exitMu_);
    if (exitTimer_) (void)timer_->cancel(*exitTimer_);
    exitTimer_.reset();
  }
  // Users go before what they use: the core refers to the broadcaster and the cache, and the
  // broadcaster's ticker encodes from the cache until it is joined.
  core_.reset();
  broadcaster_.reset();
  snapshots_.reset();
  ::close(listenFd_);
  for (int fd : wake_) {
    if (fd >= 0) ::close(fd);
  }
}

std::string LoopbackServer::boundAddress() const {
  return fmt::format("127.0.0.1:{}", port_);
}

void LoopbackServer::serve(Manager& manager, Desktop& desktop, ServerOptions options) {
  if (core_) return;
  options_ = std::move(options);
  maxConnections_ = connectionCap(options_.maxConnections);
  // A cap of 256 gives 192 streams, a cap of 8 gives 6; even a cap of 1 still allows one stream.
  maxStreams_ = std::max(1, maxConnections_ - std::max(1, maxConnections_ / kShortRequestShare));
  clock_ = manager.clock();
  timer_ = &manager.timer();
  snapshots_ = std::make_unique<SnapshotCache>(manager);
  broadcaster_ =
      std::make_unique<SnapshotBroadcaster>(stateTicks(*snapshots_), kStreamInterval, clock_);
  core_ = std::make_unique<ApiCore>(ApiContext{manager, desktop, port_, *broadcaster_, *snapshots_,
                                               [this] { scheduleExit(); }, options_.probeTimeLimit,
                                               clock_});
  // Started last, because connection threads use the core, the clock and the limits without a
  // lock.
  acceptThread_ = std::jthread([this](std::stop_token stop) { acceptLoop(stop); });
}

int LoopbackServer::openConnections() const {
  std::lock_guard lock(connectionsMu_);
  int open = 0;
  for (const Connection& c : connections_) open += c.finished ? 0 : 1;
  return open;
}

int LoopbackServer::streamClients() const {
  return broadcaster_ ? broadcaster_->listeners() : 0;
}

void LoopbackServer::acceptLoop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    // The listening socket does not block, so a client that left after poll reported it only sends
    // the loop round again.
    const int fd = ::accept(listenFd_, nullptr, nullptr);
    if (fd >= 0) {
      configureConnection(fd);
      startConnection(fd);
    } else if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
      {
        std::lock_guard lock(connectionsMu_);
        (void)makeRoomLocked();
      }
      // The connection not accepted keeps the listening socket readable, so polling it again at
      // once would spin. Waiting on the pipe lets a stop cut the pause short.
      pollfd wake{wake_[0], POLLIN, 0};
      (void)::poll(&wake, 1, static_cast<int>(kAcceptRetryPause.count()));
    }
  }
}

void LoopbackServer::Connection::awaitingRequest() {
  // Stored before the phase changes, so that makeRoomLocked does not rank a newly waiting
  // connection by an old time. The exchange starts from Busy only, so an evicted connection stays
  // evicted.
  waitingSince = server->clock_->now().time_since_epoch().count();
  int busy = Busy;
  phase.compare_exchange_strong(busy, Waiting);
}

// False when an eviction got there first; of the two exchanges out of Waiting only one can
// succeed.
bool LoopbackServer::Connection::handlingRequest() {
  int waiting = Waiting;
  return phase.compare_exchange_strong(waiting, Busy);
}

bool LoopbackServer::Connection::beginStream() {
  // Counting first and undoing on refusal keeps two callers from both taking the last place. A
  // refused caller has nothing to give back through endStream.
  if (server->streams_.fetch_add(1) < server->maxStreams_) return true;
  server->streams_.fetch_sub(1);
  return false;
}

void LoopbackServer::Connection::endStream() {
  server->streams_.fetch_sub(1);
}

void LoopbackServer::startConnection(int fd) {
  std::lock_guard lock(connectionsMu_);
  // Erasing joins the thread. A finished one has already released connectionsMu_, so joining it
  // under the lock cannot deadlock.
  connections_.remove_if([](const Connection& c) { return c.finished.load(); });
  // Evicted connections whose threads are still leaving do not count, so the list may briefly be
  // longer than the cap.
  const auto live = std::count_if(connections_.begin(), connections_.end(),
                                  [](const auto& c) { return c.phase != Connection::Evicted; });
  if (live >= maxConnections_ && !makeRoomLocked()) {
    // Every connection is at work: the newcomer is told so at once, with no thread of its own.
    refuseConnection(fd, ApiCore::unreadableRequest(503));
    return;
  }
  Connection& c = connections_.emplace_back();
  c.server = this;
  c.fd = fd;
  // The newcomer starts out as Waiting and can be evicted before its first request; left at zero,
  // this time would make it look the oldest.
  c.waitingSince = clock_->now().time_since_epoch().count();
  try {
    const ConnectionLimits limits{options_.headerTimeLimit, options_.stallTimeLimit};
    // The thread may run before the assignment completes, but closeConnection waits for the lock
    // held here, so the entry cannot be marked finished too early.
    c.thread = std::jthread([this, fd, &c, limits](std::stop_token stop) {
      serveConnection(fd, wake_[0], *core_, stop, c, limits);
      closeConnection(c);
    });
  } catch (const std::system_error&) {
    ::close(fd);
    connections_.pop_back();
  }
}

bool LoopbackServer::makeRoomLocked() {
  for (;;) {
    Connection* oldest = nullptr;
    for (Connection& c : connections_) {
      if (c.finished || c.phase != Connection::Waiting) continue;
      if (oldest == nullptr || c.waitingSince < oldest->waitingSince) oldest = &c;
    }
    if (oldest == nullptr) return false;
    int waiting = Connection::Waiting;
    // The exchange fails when the connection took up a request since the scan; the search then
    // starts over.
    if (!oldest->phase.compare_exchange_strong(waiting, Connection::Evicted)) continue;
    // Its thread sees the end of the stream and leaves.
    ::shutdown(oldest->fd, SHUT_RDWR);
    return true;
  }
}

// Runs on the connection's own thread, which cannot join itself, so the entry stays listed until
// startConnection or the destructor removes it.
void LoopbackServer::closeConnection(Connection& c) {
  std::lock_guard lock(connectionsMu_);
  ::close(c.fd);
  c.fd = -1;
  c.finished = true;
}

void LoopbackServer::scheduleExit() {
  std::lock_guard lock(exitMu_);
  // Later calls leave the first timer as it is.
  if (exitTimer_) return;
  exitTimer_ = timer_->schedule(kExitDelay, [this] {
    if (options_.exitProcess) options_.exitProcess(0);
  });
}

}  // namespace zephyn
