#include "platform/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#ifdef __APPLE__
#include <libproc.h>
#endif

#include "base/files.h"
#include "base/strings.h"
#include "platform/hardware.h"
#include "platform/process.h"

namespace zephyn {
namespace {

constexpr const char* kAppFolder = "Zephyn";
// Used as it stands when there is no home: it is relative to the working folder, and neither
// created nor joined with the app folder.
constexpr const char* kHomelessDownloads = "Downloads";

std::optional<std::string> accountHome() {
  // sysconf returns -1 when the system sets no limit, and the fixed size is used then.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  // getpwuid_r returns 0 even when the user has no entry, which shows only as a null result, so
  // both are checked.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr || *found->pw_dir == '\0') {
    return std::nullopt;
  }
  // The entry's strings point into buf, so the path must be copied before buf goes away.
  return std::string(found->pw_dir);
}

// The download folder the desktop's user-dirs name. xdg-user-dir answers the home folder itself
// when none is set, which is no download folder at all.
std::optional<std::string> xdgDownloadFolder(const std::string& home) {
  if (!findOnPath("xdg-user-dir")) return std::nullopt;
  auto out = runAndCapture({"xdg-user-dir", "DOWNLOAD"}, kToolTimeLimit, systemClock());
  if (!out) return std::nullopt;
  std::string dir = trim(*out);
  if (dir.empty() || dir.front() != '/' || cleanPath(dir) == cleanPath(home)) return std::nullopt;
  return dir;
}

// The path is returned even if the folder could not be created.
std::string createdAppFolderIn(const std::string& downloads) {
  std::string dir = joinPath(downloads, kAppFolder);
  (void)makeFolders(dir);
  return dir;
}

}  // namespace

std::optional<std::string> homeFolder() {
  if (const char* home = std::getenv("HOME"); home && *home) return std::string(home);
  return accountHome();
}

std::optional<std::string> xdgBaseFolder(const char* variable, std::string_view fallback,
                                         const std::optional<std::string>& home) {
  // The XDG rules say to ignore relative values. Testing the first character also rejects an empty
  // value, whose first character is the terminator.
  if (const char* value = std::getenv(variable); value && value[0] == '/') {
    return std::string(value);
  }
  if (!home) return std::nullopt;
  return joinPath(*home, fallback);
}

std::optional<std::string> linuxConfigFolder(const std::optional<std::string>& home) {
  return xdgBaseFolder("XDG_CONFIG_HOME", ".config", home);
}

std::optional<std::string> macConfigFolder(const std::optional<std::string>& home) {
  if (!home) return std::nullopt;
  return joinPath(*home, "Library/Application Support");
}

std::optional<std::string> userConfigFolder() {
#ifdef __APPLE__
  return macConfigFolder(homeFolder());
#else
  return linuxConfigFolder(homeFolder());
#endif
}

std::optional<std::string> executablePath() {
#ifdef __APPLE__
  char buf[PROC_PIDPATHINFO_MAXSIZE];
  int n = ::proc_pidpath(::getpid(), buf, sizeof buf);
  if (n <= 0) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
#else
  std::vector<char> buf(4096);
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  // readlink cuts a long path silently and adds no terminator. A completely filled buffer may
  // therefore hold a cut path and is refused, so at most 4095 bytes are accepted, and the length
  // comes from n.
  if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return std::nullopt;
  return std::string(buf.data(), static_cast<size_t>(n));
#endif
}

std::string linuxDownloadsDir(const std::optional<std::string>& home) {
  if (!home) return kHomelessDownloads;
  std::string downloads = xdgDownloadFolder(*home).value_or(joinPath(*home, "Downloads"));
  return createdAppFolderIn(downloads);
}

std::string macDownloadsDir(const std::optional<std::string>& home) {
  if (!home) return kHomelessDownloads;
  return createdAppFolderIn(joinPath(*home, "Downloads"));
}

std::string DefaultDownloadsDir() {
#ifdef __APPLE__
  return macDownloadsDir(homeFolder());
#else
  return linuxDownloadsDir(homeFolder());
#endif
}

std::string chooseConfigFolder(const std::string& downloadsDir) {
  // The last resort is a hidden folder inside the downloads folder, so this function gives a path
  // even when no per-user folder is known.
  if (auto base = userConfigFolder(); base && !base->empty()) return joinPath(*base, "Zephyn");
  if (const char* local = std::getenv("LOCALAPPDATA"); local && *local) {
    return joinPath(local, "Zephyn");
  }
  return joinPath(downloadsDir, ".zephyn");
}

}  // namespace zephyn
