#pragma once
// Serving one accepted connection: requests are read and replies written on the calling
// thread, one after another, for as long as the client keeps the connection.
#include <chrono>
#include <stop_token>

namespace zephyn {

class ApiCore;
struct Reply;

struct ConnectionLimits {
  // From the first wait for a request head to its last byte.
  std::chrono::milliseconds headerTime{10000};
  // A write or a body read that makes no progress for this long ends the connection.
  std::chrono::milliseconds stallTime{10000};
};

// What the server learns of a connection between requests: one that waits for its next
// request head holds no work, and the server may close it to make room.
class ConnectionPhase {
 public:
  virtual ~ConnectionPhase() = default;
  virtual void awaitingRequest() = 0;
  // A whole request head has arrived. False when the server closed the connection meanwhile.
  virtual bool handlingRequest() = 0;
  // A reply that lasts as long as its client stays (an event stream, the test file) begins or
  // ends. False when such replies already hold their share of the connections, so that they
  // never leave short requests without room.
  virtual bool beginStream() = 0;
  virtual void endStream() = 0;
};

// Serves `fd` (a non-blocking socket) until the client or the server ends the connection; the
// caller closes it. Every wait also ends when `wakeFd` becomes readable, which the server uses
// to stop.
void serveConnection(int fd, int wakeFd, ApiCore& core, std::stop_token stop,
                     ConnectionPhase& phase, const ConnectionLimits& limits);

// Answers a connection that the server has no room for with `reply`, without waiting, and
// closes it.
void refuseConnection(int fd, const Reply& reply);

}  // namespace zephyn
