#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

namespace zephyn {
namespace {

Error errnoError(std::string_view op, const std::string& path) {
  return Error(std::string(op) + " " + path + ": " + std::strerror(errno));
}

Status writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return failure(errnoError("write", path));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

Status makeFolders(const std::string& path) {
  if (path.empty()) return failure("mkdir: empty path");
  std::string current;
  std::string cleaned = cleanPath(path);
  size_t pos = 0;
  while (pos != std::string::npos) {
    size_t next = cleaned.find('/', pos + 1);
    current = cleaned.substr(0, next);
    pos = next;
    if (current.empty() || current == "/") continue;
    if (::mkdir(current.c_str(), kFolderMode) != 0 && errno != EEXIST) {
      return failure(errnoError("mkdir", current));
    }
  }
  if (!isFolder(cleaned)) return failure("mkdir " + cleaned + ": not a directory");
  return {};
}

Result<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failure(errnoError("open", path));
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      Error e = errnoError("read", path);
      ::close(fd);
      return failure(e);
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

Status writeFile(const std::string& path, std::string_view data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return failure(errnoError("open", path));
  (void)::fchmod(fd, mode);  // an existing file keeps its old mode otherwise
  Status written = writeAll(fd, data, path);
  if (::close(fd) != 0 && written) return failure(errnoError("close", path));
  return written;
}

Status writeFileAtomic(const std::string& path, std::string_view data, mode_t mode,
                       bool flushToDevice) {
  std::string temp = path + ".tmp-XXXXXX";
  std::vector<char> name(temp.begin(), temp.end());
  name.push_back('\0');
  int fd = ::mkstemp(name.data());
  if (fd < 0) return failure(errnoError("create temporary file for", path));
  std::string tempPath(name.data());
  (void)::fchmod(fd, mode);
  Status written = writeAll(fd, data, tempPath);
  if (written && flushToDevice && ::fsync(fd) != 0) written = failure(errnoError("fsync", tempPath));
  if (::close(fd) != 0 && written) written = failure(errnoError("close", tempPath));
  if (written && ::rename(tempPath.c_str(), path.c_str()) != 0) {
    written = failure(errnoError("rename", tempPath));
  }
  if (!written) ::unlink(tempPath.c_str());
  return written;
}

bool pathExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool isFolder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void removeFileQuietly(const std::string& path) {
  if (!path.empty()) (void)::unlink(path.c_str());
}

std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  std::string out(a);
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  while (!b.empty() && b.front() == '/') b.remove_prefix(1);
  if (out.back() != '/') out.push_back('/');
  out.append(b);
  return out;
}

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string_view::npos) next = path.size();
    std::string_view part = path.substr(pos, next - pos);
    pos = next + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.push_back('/');
    out.append(parts[i]);
  }
  if (out.empty()) out = ".";
  return out;
}

Result<std::string> absolutePath(const std::string& path) {
  if (!path.empty() && path.front() == '/') return cleanPath(path);
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) return failure("getwd: " + ec.message());
  return cleanPath(joinPath(cwd.string(), path));
}

std::string baseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string parentFolder(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

}  // namespace zephyn
