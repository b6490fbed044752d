#include "engine/target_paths.h"

#include <sys/stat.h>

#include <cerrno>
#include <ctime>

#include <fmt/format.h>

#include "base/files.h"
#include "engine/names.h"

namespace zephyn {
namespace {

inline constexpr int kMaxNumberedCandidates = 999;

// Only a path where the status query reports "nothing here" is free; other errors count as taken.
bool nothingExistsAt(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// A target is free only with its part and metadata files: another task's leftovers there would
// otherwise be taken over, moved or removed.
bool nothingExistsFor(const std::string& target) {
  return nothingExistsAt(target) && nothingExistsAt(target + std::string(kPartFileSuffix)) &&
         nothingExistsAt(target + std::string(kMetaFileSuffix));
}

}  // namespace

std::string resolveUniqueFilePath(const std::string& dir, std::string_view name,
                                  const PathTakenFn& isClaimed) {
  const std::string clean = SanitizeFileName(name);
  std::string first = joinPath(dir, clean);
  // No file can exist there, and every file operation refuses such a path.
  if (containsNul(dir)) return first;
  auto isFree = [&](const std::string& path) {
    return nothingExistsFor(path) && !(isClaimed && isClaimed(path));
  };
  if (isFree(first)) return first;

  const size_t dot = clean.rfind('.');
  const std::string base = dot == std::string::npos ? clean : clean.substr(0, dot);
  const std::string ext = dot == std::string::npos ? "" : clean.substr(dot);
  for (int n = 1; n <= kMaxNumberedCandidates; ++n) {
    std::string candidate = joinPath(dir, fmt::format("{} ({}){}", base, n, ext));
    if (isFree(candidate)) return candidate;
  }
  return joinPath(dir,
                  fmt::format("{}_{}{}", base, static_cast<long long>(std::time(nullptr)), ext));
}

std::string TargetPathClaims::claimUnique(const std::string& owner, const std::string& dir,
                                          std::string_view name) {
  std::lock_guard lock(mu_);
  pathByOwner_.erase(owner);
  std::string path = resolveUniqueFilePath(dir, name, [this](const std::string& p) {
    for (const auto& [o, claimed] : pathByOwner_) {
      if (claimed == p) return true;
    }
    return false;
  });
  pathByOwner_[owner] = path;
  return path;
}

void TargetPathClaims::claim(const std::string& owner, const std::string& path) {
  std::lock_guard lock(mu_);
  pathByOwner_[owner] = path;
}

void TargetPathClaims::release(const std::string& owner) {
  std::lock_guard lock(mu_);
  pathByOwner_.erase(owner);
}

}  // namespace zephyn
