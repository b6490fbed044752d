/*
 * Stateless, case-sensitive checks on preference strings: an unknown theme falls back, an unknown
 * language is only reported.
 */
#include "engine/settings.h"

namespace zephyn {

std::string normalizedTheme(const std::string& theme) {
  return (theme == "white" || theme == "light-frost") ? "white" : "black";
}

bool isSupportedLanguage(const std::string& language) {
  // Exact match only, so "EN" and "en-US" both give false.
  return language == "en" || language == "ja" || language == "ko";
}

}  // namespace zephyn
