// Trusting a private certificate authority the way the curl command does, through SSL_CERT_FILE
// or SSL_CERT_DIR, against a TLS server on loopback whose certificates the test makes.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "base/files.h"
#include "net/http_client.h"
#include "support/sandbox.h"
#include "support/test_certificates.h"
#include "support/test_http_server.h"
#include "support/tls_front.h"

namespace zephyn {
namespace {

struct TlsRig {
  explicit TlsRig(std::vector<std::string> hosts = {"127.0.0.1", "localhost"})
      : pki(test::makeTestPki(hosts)), tls(server.port(), pki.serverCertPem, pki.serverKeyPem) {
    server.serveFile("/f.bin", content);
    test::writeWholeFile(dir.file("ca.pem"), pki.caCertPem);
    EXPECT_TRUE(makeFolders(dir.file("certs")));
    test::writeWholeFile(dir.file("certs/" + test::hashedCertificateName(pki.caCertPem)),
                         pki.caCertPem);
  }
  // A GET of the file with a client made under the given environment.
  Result<std::string> fetch(std::optional<std::string> certFile,
                            std::optional<std::string> certDir) {
    test::ScopedEnv file("SSL_CERT_FILE", std::move(certFile));
    test::ScopedEnv folder("SSL_CERT_DIR", std::move(certDir));
    auto client = NewOptimizedHTTPClient();
    HttpRequest request;
    request.url = tls.url("/f.bin");
    auto reply = client->send(request, {});
    if (!reply) return failure(reply.error());
    std::string body;
    std::vector<char> buffer(65536);
    for (;;) {
      BodyRead r = (*reply)->read(buffer);
      body.append(buffer.data(), r.bytes);
      if (r.error) return failure(*r.error);
      if (r.endOfStream) return body;
    }
  }

  // The order matters: tls is built from the server's port and from pki, so both must be declared
  // before it. `content` is ready before the constructor body serves it.
  test::TempDir dir;
  test::TestHttpServer server;
  test::TestPki pki;
  test::TlsFront tls;
  const std::string content = test::patternContent(300000, 3);
};

TEST(TlsTrust, APrivateAuthorityIsTrustedThroughTheEnvironmentOnly) {
  TlsRig b;
  struct Case {
    std::string name;
    std::optional<std::string> certFile;
    std::optional<std::string> certDir;
    bool trusted;
  };
  for (const Case& c : std::vector<Case>{
           {"SSL_CERT_FILE names the authority", b.dir.file("ca.pem"), std::nullopt, true},
           {"SSL_CERT_DIR holds it", std::nullopt, b.dir.file("certs"), true},
           {"the system's authorities alone", std::nullopt, std::nullopt, false},
           {"a bundle without it", "/dev/null", std::nullopt, false},
       }) {
    auto got = b.fetch(c.certFile, c.certDir);
    if (c.trusted) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, b.content) << c.name;
      continue;
    }
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(got.error().is(ErrorKind::CertificateRejected)) << c.name;
    EXPECT_NE(got.error().message().find("certificate not trusted"), std::string::npos)
        << got.error().message();
  }
  EXPECT_GE(b.tls.handshakes(), 2);
}

TEST(TlsTrust, ATrustedAuthorityStillHasToNameTheHost) {
  TlsRig b({"other.test"});
  auto got = b.fetch(b.dir.file("ca.pem"), std::nullopt);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(ErrorKind::CertificateRejected));
  EXPECT_NE(got.error().message().find("127.0.0.1"), std::string::npos) << got.error().message();
  EXPECT_EQ(b.server.requests().size(), 0u);
}

}  // namespace
}  // namespace zephyn
