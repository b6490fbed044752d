#pragma once
// The JSON of what the engine keeps on disk: a task's stored form (an entry of the state file,
// and the metadata file beside a part file) and the settings in the state file. Users' files
// depend on these keys: they are written here alone and never shared with the API's encoders
// (src/server/wire), so that a change to the API leaves every file on disk as it is.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "engine/settings.h"
#include "engine/task/task_record.h"

namespace zephyn::stateForm {

Json toJson(const PersistedTaskMeta& meta);
// False when a member has the wrong type.
bool fromJson(const Json& json, PersistedTaskMeta& meta);
// What every reader of a stored task does last: its status word and headers into the record.
void finishRead(PersistedTaskMeta& meta, std::string_view status, std::optional<StringMap> headers);

Json toJson(const Settings& settings);
// Reads members over `out` (absent members keep their values); false on a wrong type.
bool fromJson(const Json& json, Settings& out);

// The state file: {"settings": ..., "tasks": [...]}, indented by two spaces.
std::string encodeStateFile(const Settings& settings, const std::vector<PersistedTaskMeta>& tasks);

// The same bytes written one task at a time, so that a save never holds every task's stored form
// (and their JSON values) at once: a long history's would take several times the file's size.
class StateFileText {
 public:
  explicit StateFileText(const Settings& settings);
  void add(const PersistedTaskMeta& task);
  std::string finish() &&;

 private:
  std::string text_;
  bool anyTask_ = false;
};

// Where a streamed state file goes, piece by piece in order; a failure ends the stream.
using TextSink = std::function<Status(std::string_view piece)>;
// The stored form of the task at a place of the list; called on several threads at once.
using StoredTaskSource = std::function<PersistedTaskMeta(std::size_t index)>;

inline constexpr std::size_t kStatePieceBytes = std::size_t{2} << 20;

struct StateStreamOptions {
  std::size_t pieceBytes = kStatePieceBytes;  // what a piece aims at; a task is never cut
  unsigned encoders = 0;                      // 0: by the number of tasks and of cores
};

// The bytes of encodeStateFile for `count` tasks, handed to `out` in pieces: the tasks are
// exported and written on several threads while `out` takes the finished pieces in order, and
// only a few pieces exist at once, so a long history's save neither waits on one thread nor
// holds its whole text. Gives the first failure of `out`, after which nothing more is encoded.
Status streamStateFile(const Settings& settings, std::size_t count, const StoredTaskSource& taskAt,
                       const TextSink& out, StateStreamOptions options = {});

}  // namespace zephyn::stateForm
