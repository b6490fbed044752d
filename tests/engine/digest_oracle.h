#pragma once
// What OpenSSL says the digests of some bytes are, for comparing the engine's with.
#include <openssl/evp.h>

#include <string>

#include <fmt/format.h>

#include "base/files.h"
#include "engine/task/task_record.h"

namespace zephyn::test {

inline std::string opensslHex(const EVP_MD* md, const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, md, nullptr);
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", out[i]);
  return hex;
}

// Whether the digests are those of exactly `data` (SHA-1 too when they carry one).
inline ::testing::AssertionResult digestsOf(const ChecksumResult& sums, const std::string& data) {
  const std::string sha256 = opensslHex(EVP_sha256(), data);
  const std::string md5 = opensslHex(EVP_md5(), data);
  const std::string sha1 = sums.sha1.empty() ? "" : opensslHex(EVP_sha1(), data);
  if (sums.sha256 == sha256 && sums.md5 == md5 && sums.sha1 == sha1) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure()
         << "digests of other bytes than the " << data.size() << " given: sha256 " << sums.sha256
         << " instead of " << sha256 << ", md5 " << sums.md5 << " instead of " << md5;
}

}  // namespace zephyn::test
