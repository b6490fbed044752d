#pragma once
// The digests of one byte stream (SHA-256 and MD5, SHA-1 when asked), fed from a file. MD5, the
// slowest where SHA has hardware help, runs on the caller's thread and does nothing else while
// the others keep up: each other digest runs on a thread of its own that reads the next blocks
// into a few buffers from the shared pool and digests each one at once, while it is still in its
// core's cache. The stream costs the time of MD5 alone. MD5 never waits for a sleeping thread:
// a block that no one has begun to read when MD5 gets to it, MD5 reads itself.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <openssl/evp.h>

#include "base/error.h"
#include "engine/transfer/buffer_pool.h"

namespace zephyn {

struct DigestHex {
  std::string sha256;
  std::string md5;
  std::string sha1;  // empty when not computed
};

class DigestSet {
 public:
  static Result<std::unique_ptr<DigestSet>> create(bool withSha1);
  ~DigestSet();
  DigestSet(const DigestSet&) = delete;
  DigestSet& operator=(const DigestSet&) = delete;

  bool withSha1() const { return contexts_.size() > 2; }
  // Feeds bytes [from, to) of `fd`. A block that has been read goes to the digests only when
  // `keep(offset after the block)` holds; otherwise feeding stops before it. `keep` is asked
  // once per block read, on any of the set's threads and in no particular order, and may be
  // asked about blocks beyond one it refused. Returns the bytes fed: fewer than asked when the
  // file ends first or `keep` refused.
  Result<std::int64_t> feedFromFile(int fd, std::int64_t from, std::int64_t to,
                                    const std::function<bool(std::int64_t)>& keep);
  // Back to the digests of no input.
  Status reset();
  // Lower-case hexadecimal text of each digest; the set takes no more input afterwards.
  Result<DigestHex> finish();

  // Blocks in flight at once, each one pool buffer: read ahead of MD5 and not yet taken in by
  // every digest. Enough that a reader that wakes late has not let MD5 run dry.
  static constexpr std::size_t kBlocksInFlight = 6;

 private:
  struct CtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
  };
  using Ctx = std::unique_ptr<EVP_MD_CTX, CtxFree>;
  static constexpr std::uint64_t kNoBlock = std::numeric_limits<std::uint64_t>::max();
  // Block b of a feed starts b pool buffers after its first byte and lies in slot
  // b % kBlocksInFlight.
  struct Slot {
    std::uint64_t block = kNoBlock;  // set once the block has been read
    std::size_t bytes = 0;
    std::optional<Error> error;  // the read failed: the feed ends here with this error
    std::optional<BufferPool::Lease> lease;
  };
  struct Feed {
    int fd = -1;
    std::int64_t from = 0;
    std::int64_t to = 0;
    const std::function<bool(std::int64_t)>* keep = nullptr;
  };

  DigestSet() = default;
  Result<std::int64_t> feedHere(int fd, std::int64_t from, std::int64_t to,
                                const std::function<bool(std::int64_t)>& keep);
  Result<std::int64_t> feedThroughHelpers(int fd, std::int64_t from, std::int64_t to,
                                          const std::function<bool(std::int64_t)>& keep);
  void helperLoop(std::size_t digest);

  // With mu_ held.
  bool readyLocked(std::uint64_t block) const {
    return slots_[block % kBlocksInFlight].block == block;
  }
  std::uint64_t slowestLocked() const;
  bool mayReadLocked(std::uint64_t leastRoom) const;
  bool helperHasWorkLocked(std::size_t digest, std::uint64_t leastRoom) const;
  bool helpersDoneLocked() const;
  // Reads the next unread block into its slot; the lock is released meanwhile.
  void readNextLocked(std::unique_lock<std::mutex>& lock);
  // Feeds a block that has been read to one digest; the lock is released meanwhile.
  void digestLocked(std::unique_lock<std::mutex>& lock, std::size_t digest, std::uint64_t block);
  void wakeWaitersLocked(std::unique_lock<std::mutex>& lock);
  template <class Ready>
  void waitAsCallerLocked(std::unique_lock<std::mutex>& lock, Ready ready);

  std::vector<const EVP_MD*> algorithms_;
  std::vector<Ctx> contexts_;
  bool failed_ = false;  // a digest refused input: the result would be wrong

  std::mutex mu_;
  std::condition_variable helperWake_;  // helpers wait for a block to digest or room to read
  std::condition_variable callerWake_;  // the caller waits for a block, or for the feed's end
  bool feeding_ = false;
  Feed feed_;
  Slot slots_[kBlocksInFlight];
  std::uint64_t claimed_ = 0;   // blocks whose read has begun
  std::uint64_t endBlock_ = 0;  // blocks that count: lowered by the first that ends the feed
  int readsInFlight_ = 0;
  std::vector<std::uint64_t> consumed_;  // per digest: blocks taken in
  int helpersWaiting_ = 0;
  bool callerWaiting_ = false;
  bool helpersTold_ = false;  // woken and not yet looked: telling them again wakes no one new
  bool callerTold_ = false;
  bool helpersFailed_ = false;
  bool quit_ = false;
  std::vector<std::jthread> helpers_;  // one per digest but MD5, started when first needed
};

}  // namespace zephyn
