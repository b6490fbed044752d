#pragma once
// Certificates made when a test runs: a certificate authority of its own and a server
// certificate it signs, so that TLS tests need no files and no network.
//
//   TestPki pki = makeTestPki({"127.0.0.1", "localhost"});
//   test::writeWholeFile(dir.file("ca.pem"), pki.caCertPem);   // what a client trusts
//   TlsFront tls(server.port(), pki.serverCertPem, pki.serverKeyPem);
#include <string>
#include <vector>

namespace zephyn::test {

struct TestPki {
  std::string caCertPem;
  std::string serverCertPem;
  std::string serverKeyPem;
};

// `hosts` become the server certificate's subject alternative names: IP addresses as such,
// everything else as DNS names. Valid from an hour ago for a day. Throws when OpenSSL fails.
TestPki makeTestPki(const std::vector<std::string>& hosts);

// The name under which a hashed certificate folder (SSL_CERT_DIR, "openssl rehash") holds the
// certificate: its subject's hash, ".0".
std::string hashedCertificateName(const std::string& certPem);

}  // namespace zephyn::test
