/*
 * Takes the two trust settings from the process environment; an unset or blank variable becomes an
 * empty string, which selects the default.
 */
#include "net/tls_trust.h"

#include <cstdlib>

#include "base/strings.h"

namespace zephyn {
namespace {

std::string envText(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr || isBlank(value) ? std::string() : std::string(value);
}

}  // namespace

TlsTrust TlsTrust::fromProcess() {
  return TlsTrust{envText("SSL_CERT_FILE"), envText("SSL_CERT_DIR")};
}

}  // namespace zephyn
