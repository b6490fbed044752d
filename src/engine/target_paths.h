#pragma once
// Choosing the file a download ends up in. A name is free when nothing exists at its path and
// no other unfinished task has claimed it, so two tasks given the same name in the same folder
// before either finishes still get distinct target and part files.
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace zephyn {

// Whether a path is claimed by another task; may be empty (then nothing is claimed).
using PathTakenFn = std::function<bool(const std::string& path)>;

// The cleaned name joined to `dir` when free (nothing at the path, nor at its part and metadata
// paths, and not claimed), else "base (n)ext" for n = 1..999, else
// "base_<unix time>ext".
std::string resolveUniqueFilePath(const std::string& dir, std::string_view name,
                                  const PathTakenFn& isClaimed = {});

// The target paths that unfinished tasks hold. Its lock is a leaf: it is taken under a task's
// lock and never calls out.
class TargetPathClaims {
 public:
  // Resolves a free path for `name` in `dir` and claims it for `owner`, releasing any earlier
  // claim of that owner.
  std::string claimUnique(const std::string& owner, const std::string& dir, std::string_view name);
  // Claims a known path (a task restored from the state file).
  void claim(const std::string& owner, const std::string& path);
  void release(const std::string& owner);

 private:
  std::mutex mu_;
  std::map<std::string, std::string> pathByOwner_;
};

}  // namespace zephyn
