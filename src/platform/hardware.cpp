// Where each platform keeps the facts the profile is built from, and the space on its volumes.
#include <sched.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <charconv>

#include "base/files.h"
#include "base/strings.h"
#include "platform/hardware.h"

namespace zephyn {
namespace {

// Accepts a number only when it fills the whole trimmed text: " 42\n" gives 42, while "42x", an
// empty text and a value too large for 64 bits give nullopt.
std::optional<std::uint64_t> parseUnsigned(std::string_view text) {
  text = trimView(text);
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// The value of the first "key : value" line of a /proc file whose key is `key`.
std::optional<std::string> procField(const std::string& text, std::string_view key) {
  std::string_view rest = text;
  while (!rest.empty()) {
    size_t eol = rest.find('\n');
    std::string_view line = rest.substr(0, eol);
    // The last line may lack a newline. Without this case npos + 1 would wrap to 0 and the loop
    // would read the same text forever.
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    // Keys are trimmed because /proc/cpuinfo pads them with tabs before the colon.
    if (trimView(line.substr(0, colon)) == key) return trim(line.substr(colon + 1));
  }
  return std::nullopt;
}

std::uint64_t memTotalBytes(const std::string& meminfo) {
  auto field = procField(meminfo, "MemTotal");  // "16303412 kB"
  if (!field) return 0;
  std::string_view value = *field;
  // The suffix has to go before parsing, which refuses trailing letters. "16303412 kB" becomes
  // 16303412, times 1024 is 16694693888 bytes; a value with no suffix is taken as bytes.
  bool inKiB = value.ends_with("kB");
  if (inKiB) value.remove_suffix(2);
  auto amount = parseUnsigned(value);
  if (!amount) return 0;
  return inKiB ? *amount * 1024 : *amount;
}

std::optional<DiskSpaceInfo> volumeOf(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return std::nullopt;
  // statvfs counts blocks in units of f_frsize; f_bsize stands in where a file system reports that
  // as zero.
  std::uint64_t unit = st.f_frsize != 0 ? st.f_frsize : st.f_bsize;
  DiskSpaceInfo info;
  // f_bavail leaves out the blocks reserved for the superuser, so this is the space an ordinary
  // process can fill.
  info.freeBytes = static_cast<std::uint64_t>(st.f_bavail) * unit;
  info.totalBytes = static_cast<std::uint64_t>(st.f_blocks) * unit;
  return info;
}

}  // namespace

std::int64_t availableLogicalProcessors() {
#ifdef __linux__
  // The affinity mask reflects limits such as taskset, which the online count below ignores. If
  // the call fails, that count is used instead.
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
#endif
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? n : 0;
}

HardwareFacts linuxHardwareFacts(const std::string& procRoot, std::int64_t logicalCores) {
  HardwareFacts facts;
  facts.logicalCores = logicalCores;
  // A file that cannot be read leaves its fact at the default, and the other one is still filled
  // in.
  if (auto meminfo = readFile(joinPath(procRoot, "meminfo"))) {
    facts.totalRamBytes = memTotalBytes(*meminfo);
  }
  if (auto cpuinfo = readFile(joinPath(procRoot, "cpuinfo"))) {
    if (auto name = procField(*cpuinfo, "model name")) facts.cpuName = *name;
  }
  return facts;
}

HardwareFacts macHardwareFacts(const ToolRunner& run, std::int64_t logicalCores) {
  HardwareFacts facts;
  facts.logicalCores = logicalCores;
  if (auto out = run({"sysctl", "-n", "hw.memsize"})) {
    facts.totalRamBytes = parseUnsigned(*out).value_or(0);
  }
  if (auto out = run({"sysctl", "-n", "machdep.cpu.brand_string"})) {
    facts.cpuName = trim(*out);
  }
  return facts;
}

HardwareFacts detectHardwareFacts() {
#ifdef __APPLE__
  return macHardwareFacts(captureToolOutput, availableLogicalProcessors());
#else
  return linuxHardwareFacts("/proc", availableLogicalProcessors());
#endif
}

DiskSpaceInfo GetDiskSpace(const std::string& path) {
  auto absolute = absolutePath(path);
  std::string target = absolute ? *absolute : "/";
  // statvfs fails for a path that does not exist yet, so the root volume answers then; if that
  // fails too, a default DiskSpaceInfo is returned.
  std::optional<DiskSpaceInfo> info = volumeOf(target);
  if (!info) info = volumeOf("/");
  if (!info) info = DiskSpaceInfo{};
  info->drive = "/";
  return *info;
}

}  // namespace zephyn
