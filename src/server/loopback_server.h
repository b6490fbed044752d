#pragma once
// The API server on the loopback address: one thread accepts connections and each connection
// is served on a thread of its own, so a request that blocks or streams holds up nothing else.
// Destroying the server wakes every waiting connection and joins all threads.
#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "server/server.h"

namespace zephyn {

class ApiCore;
class SnapshotBroadcaster;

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
  struct Connection {
    std::jthread thread;
    std::atomic<bool> finished{false};
  };

  void acceptLoop(std::stop_token stop);
  void startConnection(int fd);
  void scheduleExit();

  int listenFd_;
  int port_;
  int wake_[2] = {-1, -1};  // becomes readable once, when the server stops
  ServerOptions options_;
  std::unique_ptr<SnapshotBroadcaster> broadcaster_;
  std::unique_ptr<ApiCore> core_;

  mutable std::mutex connectionsMu_;
  std::list<Connection> connections_;

  std::mutex exitMu_;
  std::jthread exitThread_;
  std::jthread acceptThread_;
};

}  // namespace zephyn
