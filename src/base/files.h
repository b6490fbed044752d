#pragma once
// File-system helpers with the system's conventions: folders 0755, files 0644, private files
// 0600; a file that must survive a crash is written beside itself and renamed over. A path that
// holds a NUL byte is refused by every helper: the system would see only the text before it,
// which names another file.
#include <sys/types.h>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zephyn {

inline constexpr mode_t kFolderMode = 0755;
inline constexpr mode_t kFileMode = 0644;
inline constexpr mode_t kPrivateFileMode = 0600;

bool containsNul(std::string_view path);

// Creates `path` and every missing parent with mode 0755.
Status makeFolders(const std::string& path);
// Whole-file read.
Result<std::string> readFile(const std::string& path);
// Creates or truncates `path` with `mode` (applied also to an existing file) and writes `data`.
Status writeFile(const std::string& path, std::string_view data, mode_t mode = kFileMode);
// What the temporary file of an atomic write adds to the name of the file it replaces.
inline constexpr std::string_view kAtomicTempSuffix = ".tmp-XXXXXX";

// Writes `data` to a temporary file beside `path` with `mode` and renames it over `path`, so
// that readers (and a restart after a crash) see either the old or the new whole file. With
// `flushToDevice` the data also survives a power loss.
Status writeFileAtomic(const std::string& path, std::string_view data, mode_t mode,
                       bool flushToDevice = true);
// The same write for data that comes in pieces: each `append` goes straight to the temporary
// file, so the whole text is never held at once. `commit` flushes and renames; a writer dropped
// (or failed) before that removes its temporary file and leaves `path` as it was. After a
// failed `append` the writer takes nothing more and `commit` gives that same failure.
class AtomicFileWriter {
 public:
  static Result<AtomicFileWriter> open(const std::string& path, mode_t mode);
  AtomicFileWriter(AtomicFileWriter&& other) noexcept;
  AtomicFileWriter& operator=(AtomicFileWriter&& other) noexcept;
  AtomicFileWriter(const AtomicFileWriter&) = delete;
  AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;
  ~AtomicFileWriter();

  Status append(std::string_view data);
  Status commit(bool flushToDevice = true);

 private:
  AtomicFileWriter(std::string path, std::string tempPath, int fd);
  void abandon();

  std::string path_;
  std::string tempPath_;
  int fd_ = -1;     // -1 once committed or abandoned
  Status outcome_;  // the first failure, kept
};

// The longest file name (in bytes) the volume holding `folder` takes; the folder need not exist
// yet (its nearest existing parent answers). 255 when nothing tells.
std::size_t fileNameLimitAt(const std::string& folder);

// False for a path that holds a NUL byte: nothing can exist there.
bool pathExists(const std::string& path);
bool isFolder(const std::string& path);
// The size of the regular file at `path` (a link is not followed); nullopt for anything else.
std::optional<std::int64_t> regularFileSize(const std::string& path);
// Removes a file; a missing file is not an error.
void removeFileQuietly(const std::string& path);

// Which file a name leads to, itself (a symbolic link is not followed).
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};
// Nullopt when nothing (or no regular file) is there.
std::optional<FileIdentity> regularFileIdentity(const std::string& path);

enum class MoveOutcome { Moved, TargetTaken };
// Gives `from` the name `to` unless something exists at `to`, which is never replaced: an
// atomic no-replace rename, else a hard link and the removal of the old name, else (a volume
// with neither) an exclusively created empty file at `to` that the rename then takes over.
Result<MoveOutcome> moveWithoutReplacing(const std::string& from, const std::string& to);
// Bytes an unprivileged writer may still put on the volume that holds `folder`.
Result<std::int64_t> freeBytesAt(const std::string& folder);

// Joins with exactly one separator; an empty side yields the other.
std::string joinPath(std::string_view a, std::string_view b);
// Lexical cleaning: repeated "/" collapse, "." elements go, ".." removes the element before it
// (never rising above the root); "" becomes ".".
std::string cleanPath(std::string_view path);
// Absolute form of `path` against the working folder, cleaned.
Result<std::string> absolutePath(const std::string& path);
// Last element and the folder above it ("/a/b.txt" -> "b.txt", "/a").
std::string baseName(std::string_view path);
std::string parentFolder(std::string_view path);

}  // namespace zephyn
