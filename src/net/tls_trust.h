#pragma once
// Which certificate authorities the client trusts, as the curl command and OpenSSL read them
// from the environment: SSL_CERT_FILE names a bundle used instead of the system's, SSL_CERT_DIR
// a hashed folder searched besides it. Verification itself never changes: a peer's certificate
// must chain to a trusted authority and name the host asked for.
#include <string>

namespace zephyn {

struct TlsTrust {
  std::string caFile;  // empty: the library's own bundle
  std::string caDir;   // empty: none besides it

  static TlsTrust fromProcess();
};

}  // namespace zephyn
