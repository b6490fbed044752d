#pragma once
// Digests a part file while it is being downloaded: a thread of the run's own reads the part
// that is complete from the file's first byte as it grows (from the page cache, through a
// descriptor of its own) and feeds it to the digests, so that little is left to digest once the
// last byte is in. It never takes a lock that a segment worker waits for.
//
// Bytes it has read may be written again: a phase of the run may start over (the resource
// changed, the part file was cut or replaced), or a stream without ranges restarts from its
// first byte. The transfer tells it so through the task's PrefixWatch before the first such
// write, and it starts over from the file's first byte. A result is given only for the very
// file at the target with exactly its size; otherwise the run reads the finished file whole.
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "base/clock.h"
#include "base/stop_wait.h"
#include "engine/digest/digest_set.h"
#include "engine/task/task_record.h"
#include "engine/transfer/written_prefix.h"

namespace zephyn {

class DigestFollower {
 public:
  // `completePrefix` tells how many bytes from the file's start are complete now; it is asked
  // from the follower's thread. The follower stops when `stop` fires.
  DigestFollower(std::shared_ptr<const Clock> clock, PrefixWatch& watch,
                 std::function<std::int64_t()> completePrefix, std::string_view expectedHash,
                 std::stop_token stop);
  ~DigestFollower();
  DigestFollower(const DigestFollower&) = delete;
  DigestFollower& operator=(const DigestFollower&) = delete;

  // A transfer phase is about to start writing into the part file at `path`; what the plan
  // keeps of it is complete now. Call before the phase's workers start.
  void follow(const std::string& path);
  // Every byte is in and the file lies at `path`: digests what is left and returns the result
  // for `expectedHash`, or nothing when the digests cannot stand for that file.
  std::optional<ChecksumResult> finish(const std::string& path, std::int64_t size,
                                       std::string_view expectedHash);

 private:
  struct OpenFile {
    int fd = -1;
    dev_t device = 0;
    ino_t inode = 0;
  };
  void loop(std::stop_token stop);
  // Digests what became complete since the last step; false when nothing was worth reading.
  bool step(std::stop_token stop);
  // Takes a file that follow() opened and the rewrites told meanwhile; with the lock held.
  void catchUpLocked();
  void startOver();
  Status digestUpTo(std::int64_t end, const std::function<bool(std::int64_t)>& keep);
  // finish() once the thread has ended.
  std::optional<ChecksumResult> digestsFor(const std::string& path, std::int64_t size,
                                           std::string_view expectedHash);

  const std::shared_ptr<const Clock> clock_;
  PrefixWatch& watch_;
  const std::function<std::int64_t()> completePrefix_;
  std::unique_ptr<DigestSet> digests_;  // null when they could not be set up

  // Owned by the follower's thread, and by finish() once that thread has ended.
  OpenFile file_;
  std::int64_t position_ = 0;  // bytes from the file's start in the digests
  bool broken_ = false;        // a read or digest failed: only a whole read can tell

  std::mutex mu_;
  std::condition_variable_any wake_;
  std::optional<OpenFile> opened_;  // from follow(), for the thread to take
  bool unusable_ = false;           // follow() could not open the part file

  ChildStopSource stop_;
  std::jthread thread_;  // last: ended before the rest goes
};

}  // namespace zephyn
