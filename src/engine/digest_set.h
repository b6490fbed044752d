#pragma once
// The digests of one byte stream (SHA-256 and MD5, SHA-1 when asked), fed from a file. The
// caller's thread reads blocks into a few buffers from the shared pool and digests MD5 itself;
// every other digest runs on a thread of its own over the same blocks. The stream costs the time
// of MD5 alone rather than the sum of all of them, and MD5, the slowest where SHA has hardware
// help, never waits for a thread to wake: the others are faster and catch up from the blocks
// read ahead.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <openssl/evp.h>

#include "base/error.h"
#include "engine/buffer_pool.h"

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
  // `keep(offset after the block)` holds; otherwise feeding stops before it. Returns the bytes
  // fed: fewer than asked when the file ends first or `keep` refused.
  Result<std::int64_t> feedFromFile(int fd, std::int64_t from, std::int64_t to,
                                    const std::function<bool(std::int64_t)>& keep);
  // Back to the digests of no input.
  Status reset();
  // Lower-case hexadecimal text of each digest; the set takes no more input afterwards.
  Result<DigestHex> finish();

  // Blocks read ahead of the slowest helper digest, each one pool buffer: enough that a
  // helper that wakes late still catches up without holding the reader back.
  static constexpr std::size_t kBlocksInFlight = 12;
  // Blocks are read and handed over this many at a time, so that the threads wake once per
  // batch rather than once per block.
  static constexpr std::size_t kBlocksPerWake = 4;

 private:
  struct CtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
  };
  using Ctx = std::unique_ptr<EVP_MD_CTX, CtxFree>;
  struct Block {
    std::span<const char> bytes;
  };

  DigestSet() = default;
  Result<std::int64_t> feedHere(int fd, std::int64_t from, std::int64_t to,
                                const std::function<bool(std::int64_t)>& keep);
  Result<std::int64_t> feedThroughHelpers(int fd, std::int64_t from, std::int64_t to,
                                          const std::function<bool(std::int64_t)>& keep);
  void helperLoop(std::size_t digest);
  std::uint64_t slowestLocked() const;
  void waitForDigestsLocked(std::unique_lock<std::mutex>& lock, std::uint64_t blocks);

  std::vector<const EVP_MD*> algorithms_;
  std::vector<Ctx> contexts_;
  bool failed_ = false;  // a digest refused input: the result would be wrong

  // The blocks handed over so far, block i in slot i % kBlocksInFlight.
  std::mutex mu_;
  std::condition_variable blockReady_;  // helpers wait for the next block
  std::condition_variable slotFree_;    // the reader waits for a slot, or for the end
  Block slots_[kBlocksInFlight];
  std::uint64_t published_ = 0;
  std::vector<std::uint64_t> consumed_;  // per helper digest: blocks taken in
  int helpersWaiting_ = 0;
  bool readerWaiting_ = false;
  std::uint64_t readerWants_ = 0;  // the reader waits until every digest has taken in this many
  bool helpersFailed_ = false;
  bool quit_ = false;
  std::vector<std::jthread> helpers_;  // one per digest but MD5, started when first needed
};

}  // namespace zephyn
