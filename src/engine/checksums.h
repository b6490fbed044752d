#pragma once
// Digests of a finished file, read once, with an optional check against an expected hash.
#include <string>
#include <string_view>

#include "base/error.h"
#include "engine/task_record.h"

namespace zephyn {

// SHA-256 and MD5 of the file, SHA-1 too when the expected hash has 40 characters. With a
// non-blank expected hash, `verified` tells whether it equals one of them (case-insensitively).
Result<ChecksumResult> ComputeFileChecksums(const std::string& path, std::string_view expectedHash);

}  // namespace zephyn
