#pragma once
// Small texts for a task's log lines.
#include <cstdint>
#include <string>
#include <string_view>

namespace zephyn {

// "알 수 없음" for negative counts, "512 B" below 1 KiB, else "1.50 KB", "3.00 GB", ...
std::string formatBytesSimple(std::int64_t bytes);

// `text` when it has a character other than white space, otherwise `fallback`.
std::string nonEmpty(std::string_view text, std::string_view fallback);

}  // namespace zephyn
