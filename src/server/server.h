#pragma once
// The local API server: routing, access rules, JSON replies and the embedded interface, served
// on the loopback address. Beast and Asio stay inside src/server's sources.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"

namespace zephyn {

class Manager;
class Desktop;

struct ServerOptions {
  // Ends the process (the quit endpoint); tests replace it.
  std::function<void(int status)> exitProcess;
  // How long a probe of an address may take.
  std::chrono::milliseconds probeTimeLimit{12000};
  // Connections open at once. Beyond it the client that waits longest for its next request is
  // closed to make room; when every connection is busy, the newcomer gets 503.
  int maxConnections = 256;
  // From the first wait for a request head to its last byte; also how long a kept-alive
  // connection may stay idle.
  std::chrono::milliseconds headerTimeLimit{10000};
  // A reply write (or a body read) that makes no progress for this long drops the connection,
  // so a client that stops reading a stream frees its thread and its buffers.
  std::chrono::milliseconds stallTimeLimit{10000};
};

class ApiServer {
 public:
  // Binds 127.0.0.1:<port>; when that fails, a port chosen by the system. The error is the
  // second bind's.
  static Result<std::unique_ptr<ApiServer>> bindLoopback(int port);
  virtual ~ApiServer() = default;

  // "127.0.0.1:<bound port>".
  virtual std::string boundAddress() const = 0;
  virtual int boundPort() const = 0;
  // Starts serving on threads of its own; returns at once. Requests run concurrently: a
  // handler that blocks or streams occupies only its own request.
  virtual void serve(Manager& manager, Desktop& desktop, ServerOptions options) = 0;
};

// The port of "host:port"; 17890 when there is no ":" or the port is not a positive number.
int enginePort(const std::string& addr);

}  // namespace zephyn
