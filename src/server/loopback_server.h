#pragma once
// The API server on the loopback address: one thread accepts connections and each connection
// is served on a thread of its own, so a request that blocks or streams holds up nothing else.
// Connections are capped: idle clients make room for new ones, and only a server whose every
// connection is busy turns a newcomer away. Destroying the server wakes every waiting
// connection and joins all threads.
#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/timer.h"
#include "server/beast_connection.h"
#include "server/server.h"

namespace zephyn {

class ApiCore;
class SnapshotBroadcaster;
class SnapshotCache;

class LoopbackServer : public ApiServer {
 public:
  // Takes the listening socket.
  LoopbackServer(int listenFd, int port);
  ~LoopbackServer() override;
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::string boundAddress() const override;
  int boundPort() const override { return port_; }
  void serve(Manager& manager, Desktop& desktop, ServerOptions options) override;

  // Connections being served at this moment.
  int openConnections() const;
  // Event streams open at this moment.
  int streamClients() const;

 private:
  // A connection's thread and where it stands: between requests it may be closed for room.
  struct Connection final : ConnectionPhase {
    enum Phase { Waiting, Busy, Evicted };
    void awaitingRequest() override;
    bool handlingRequest() override;
    bool beginStream() override;
    void endStream() override;

    LoopbackServer* server = nullptr;
    int fd = -1;  // closed under connectionsMu_, so that an eviction never meets a reused number
    std::atomic<int> phase{Waiting};
    std::atomic<std::int64_t> waitingSince{0};  // steady clock ticks
    std::atomic<bool> finished{false};
    std::jthread thread;
  };

  void acceptLoop(std::stop_token stop);
  void startConnection(int fd);
  // Closes the connection that has waited longest for its next request; false when every
  // connection is busy. Called with connectionsMu_ held.
  bool makeRoomLocked();
  void closeConnection(Connection& c);
  void scheduleExit();

  int listenFd_;
  int port_;
  int wake_[2] = {-1, -1};  // becomes readable once, when the server stops
  ServerOptions options_;
  std::shared_ptr<const Clock> clock_;  // the manager's
  Timer* timer_ = nullptr;              // the manager's
  int maxConnections_ = 0;
  int maxStreams_ = 0;  // the rest of the connections stays for short requests
  std::atomic<int> streams_{0};
  std::unique_ptr<SnapshotCache> snapshots_;
  std::unique_ptr<SnapshotBroadcaster> broadcaster_;
  std::unique_ptr<ApiCore> core_;

  mutable std::mutex connectionsMu_;
  std::list<Connection> connections_;

  std::mutex exitMu_;
  std::optional<Timer::Id> exitTimer_;  // the process ends when it fires
  std::jthread acceptThread_;
};

}  // namespace zephyn
