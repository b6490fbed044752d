#pragma once
// Digests of a finished file, read once, with an optional check against an expected hash.
#include <string>
#include <string_view>

#include "base/error.h"
#include "engine/digest/digest_set.h"
#include "engine/task/task_record.h"

namespace zephyn {

// SHA-256 and MD5 of the file, SHA-1 too when the expected hash has 40 characters. With a
// non-blank expected hash, `verified` tells whether it equals one of them (case-insensitively).
Result<ChecksumResult> ComputeFileChecksums(const std::string& path, std::string_view expectedHash);

// Whether the expected hash asks for SHA-1 too: 40 characters once trimmed.
bool wantsSha1(std::string_view expectedHash);
// The result for a file's digests, checked against the expected hash when there is one.
ChecksumResult checksumResultFor(DigestHex digests, std::string_view expectedHash);

}  // namespace zephyn
