#pragma once
// A task's log: timestamped lines with a level, the newest 80 kept.
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace zephyn {

namespace loglevel {
inline constexpr std::string_view kInfo = "info";
inline constexpr std::string_view kWarn = "warn";
inline constexpr std::string_view kError = "error";
inline constexpr std::string_view kSuccess = "success";
inline constexpr std::string_view kSplit = "split";
}  // namespace loglevel

inline constexpr std::size_t kMaxLogEntries = 80;

struct LogEntry {
  std::string time;  // local "HH:MM:SS.mmm"
  std::string level;
  std::string message;
};

// A wall-clock moment in the log's form, local time, as in 09:41:07.042.
std::string logTimeText(std::chrono::system_clock::time_point when);

}  // namespace zephyn
