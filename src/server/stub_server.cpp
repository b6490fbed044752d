// Placeholder until the API server lands.
#include "server/server.h"

namespace zephyn {
Result<std::unique_ptr<ApiServer>> ApiServer::bindLoopback(int) { return failure("server not available"); }
int enginePort(const std::string&) { return 17890; }
}  // namespace zephyn
