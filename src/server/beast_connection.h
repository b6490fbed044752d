#pragma once
// Serving one accepted connection: requests are read and replies written on the calling
// thread, one after another, for as long as the client keeps the connection.
#include <stop_token>

namespace zephyn {

class ApiCore;

// Takes `fd` (a non-blocking socket) and closes it at the end. Every wait also ends when
// `wakeFd` becomes readable, which the server uses to stop.
void serveConnection(int fd, int wakeFd, ApiCore& core, std::stop_token stop);

}  // namespace zephyn
