#pragma once
// The one record of user preferences the engine keeps.
#include <cstdint>
#include <string>

#include "base/json.h"

namespace zephyn {

struct Settings {
  std::string defaultSaveDir;
  std::int64_t defaultConnections = 0;
  std::int64_t maxConcurrentTasks = 0;  // 0 or less counts as 4
  std::int64_t globalSpeedLimitBps = 0;  // 0: unlimited
  bool autoCategorize = true;
  bool clipboardMonitor = true;
  bool browserIntercept = true;
  bool soundEffects = true;
  bool runOnStartup = false;
  std::string theme = "black";
  std::string language = "ko";
};

inline constexpr std::int64_t kMaxConcurrentTasksSetting = 16;
inline constexpr std::int64_t kDefaultConcurrentTasks = 4;

// "white" and "light-frost" are "white"; anything else "black".
std::string normalizedTheme(const std::string& theme);
bool isSupportedLanguage(const std::string& language);

}  // namespace zephyn
