#include "engine/digest/digest_set.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>

namespace zephyn {
namespace {

// Up to this many bytes are digested on the caller's thread: handing them over would cost more.
inline constexpr std::int64_t kMostDigestedHere =
    2 * static_cast<std::int64_t>(kTransferBufferSize);
// The digest that the caller's thread computes (MD5, in the order of create()).
inline constexpr std::size_t kDigestedByCaller = 1;
inline constexpr auto kBlockSize = static_cast<std::int64_t>(kTransferBufferSize);
// A helper that found no room to read ahead sleeps until this many slots are free, so that it
// wakes once per few blocks rather than once per block.
inline constexpr std::uint64_t kRoomToWakeFor = DigestSet::kBlocksInFlight / 2;

// Fetched once and held for the life of the process. A context given a built-in digest such as
// EVP_sha256() fetches its implementation again on every start and drops it when freed, so runs
// on different threads would keep creating and destroying OpenSSL's shared method objects.
struct Algorithms {
  const EVP_MD* sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  const EVP_MD* md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
  const EVP_MD* sha1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
};

const Algorithms& algorithms() {
  static const Algorithms fetched;  // never freed: it lives as long as the process
  return fetched;
}

std::string hexOf(const unsigned char* bytes, unsigned int length) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 0xf]);
  }
  return out;
}

// Reads up to `length` bytes at `offset`, fewer only where the file ends.
Result<std::size_t> readFully(int fd, char* into, std::size_t length, std::int64_t offset) {
  std::size_t got = 0;
  while (got < length) {
    const ssize_t n = ::pread(fd, into + got, length - got,
                              static_cast<off_t>(offset + static_cast<std::int64_t>(got)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return failure(std::string("read: ") + std::strerror(errno));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

}  // namespace

Result<std::unique_ptr<DigestSet>> DigestSet::create(bool withSha1) {
  std::unique_ptr<DigestSet> set(new DigestSet());
  const Algorithms& fetched = algorithms();
  set->algorithms_ = {fetched.sha256, fetched.md5};
  if (withSha1) set->algorithms_.push_back(fetched.sha1);
  for (std::size_t i = 0; i < set->algorithms_.size(); ++i) {
    if (!set->algorithms_[i]) return failure("digest set-up failed");
    set->contexts_.emplace_back(EVP_MD_CTX_new());
    if (!set->contexts_.back()) return failure("digest set-up failed");
  }
  set->consumed_.assign(set->algorithms_.size(), 0);
  if (auto ready = set->reset(); !ready) return failure(ready.error());
  return set;
}

DigestSet::~DigestSet() {
  {
    std::lock_guard lock(mu_);
    quit_ = true;
  }
  helperWake_.notify_all();
  helpers_.clear();  // joins them
}

Status DigestSet::reset() {
  for (std::size_t i = 0; i < contexts_.size(); ++i) {
    if (EVP_DigestInit_ex(contexts_[i].get(), algorithms_[i], nullptr) != 1) {
      return failure("digest set-up failed");
    }
  }
  failed_ = false;
  std::lock_guard lock(mu_);
  helpersFailed_ = false;
  return {};
}

Result<std::int64_t> DigestSet::feedFromFile(int fd, std::int64_t from, std::int64_t to,
                                             const std::function<bool(std::int64_t)>& keep) {
  if (to - from <= kMostDigestedHere) return feedHere(fd, from, to, keep);
  return feedThroughHelpers(fd, from, to, keep);
}

Result<std::int64_t> DigestSet::feedHere(int fd, std::int64_t from, std::int64_t to,
                                         const std::function<bool(std::int64_t)>& keep) {
  BufferPool::Lease lease = BufferPool::shared().acquire();
  const std::span<char> buffer = lease.span();
  std::int64_t at = from;
  while (at < to) {
    const auto want = static_cast<std::size_t>(
        std::min<std::int64_t>(static_cast<std::int64_t>(buffer.size()), to - at));
    auto got = readFully(fd, buffer.data(), want, at);
    if (!got) return failure(got.error());
    if (*got == 0 || !keep(at + static_cast<std::int64_t>(*got))) break;
    for (auto& ctx : contexts_) failed_ |= EVP_DigestUpdate(ctx.get(), buffer.data(), *got) != 1;
    at += static_cast<std::int64_t>(*got);
    if (*got < want) break;
  }
  return at - from;
}

std::uint64_t DigestSet::slowestLocked() const {
  return *std::min_element(consumed_.begin(), consumed_.end());
}

// The next block's slot is free once every digest has taken in the block it held before.
bool DigestSet::mayReadLocked(std::uint64_t leastRoom) const {
  if (claimed_ >= endBlock_) return false;
  const std::uint64_t room = slowestLocked() + kBlocksInFlight - claimed_;
  return room >= std::min(leastRoom, endBlock_ - claimed_);
}

bool DigestSet::helperHasWorkLocked(std::size_t digest, std::uint64_t leastRoom) const {
  if (!feeding_ || consumed_[digest] >= endBlock_) return false;
  return readyLocked(consumed_[digest]) || mayReadLocked(leastRoom);
}

bool DigestSet::helpersDoneLocked() const {
  for (std::size_t d = 0; d < consumed_.size(); ++d) {
    if (d != kDigestedByCaller && consumed_[d] < endBlock_) return false;
  }
  return readsInFlight_ == 0;
}

// Notifies with the lock released, so that a thread woken does not block on it at once, and
// once per sleep: a thread that has been told but has not looked yet is not told again.
void DigestSet::wakeWaitersLocked(std::unique_lock<std::mutex>& lock) {
  const bool caller = callerWaiting_ && !callerTold_;
  bool helpers = false;
  if (helpersWaiting_ > 0 && !helpersTold_) {
    for (std::size_t d = 0; d < consumed_.size() && !helpers; ++d) {
      helpers = d != kDigestedByCaller && helperHasWorkLocked(d, kRoomToWakeFor);
    }
  }
  if (!caller && !helpers) return;
  callerTold_ |= caller;
  helpersTold_ |= helpers;
  lock.unlock();
  if (caller) callerWake_.notify_one();
  if (helpers) helperWake_.notify_all();
  lock.lock();
}

template <class Ready>
void DigestSet::waitAsCallerLocked(std::unique_lock<std::mutex>& lock, Ready ready) {
  callerWaiting_ = true;
  callerWake_.wait(lock, [&] {
    callerTold_ = false;
    return ready();
  });
  callerWaiting_ = false;
}

void DigestSet::readNextLocked(std::unique_lock<std::mutex>& lock) {
  const std::uint64_t block = claimed_++;
  ++readsInFlight_;
  Slot& slot = slots_[block % kBlocksInFlight];
  slot.block = kNoBlock;  // every digest has taken in the block it held
  if (!slot.lease) slot.lease.emplace(BufferPool::shared().acquire());
  const std::span<char> buffer = slot.lease->span();
  const Feed feed = feed_;
  lock.unlock();

  const std::int64_t at = feed.from + static_cast<std::int64_t>(block) * kBlockSize;
  const auto want = static_cast<std::size_t>(std::min(kBlockSize, feed.to - at));
  auto got = readFully(feed.fd, buffer.data(), want, at);
  std::size_t bytes = 0;
  bool last = true;
  if (got && *got > 0 && (*feed.keep)(at + static_cast<std::int64_t>(*got))) {
    bytes = *got;
    last = bytes < want || at + static_cast<std::int64_t>(bytes) == feed.to;
  }

  lock.lock();
  slot.bytes = bytes;
  slot.error = got ? std::nullopt : std::optional<Error>(got.error());
  slot.block = block;
  if (last && block < endBlock_) endBlock_ = block + 1;
  --readsInFlight_;
  wakeWaitersLocked(lock);
}

void DigestSet::digestLocked(std::unique_lock<std::mutex>& lock, std::size_t digest,
                             std::uint64_t block) {
  const Slot& slot = slots_[block % kBlocksInFlight];
  const char* bytes = slot.lease->span().data();
  const std::size_t length = slot.bytes;
  // The slot is not read into again until this digest has taken it in.
  lock.unlock();
  const bool ok = length == 0 || EVP_DigestUpdate(contexts_[digest].get(), bytes, length) == 1;
  lock.lock();
  helpersFailed_ |= !ok;
  consumed_[digest] = block + 1;
  wakeWaitersLocked(lock);
}

void DigestSet::helperLoop(std::size_t digest) {
  std::unique_lock lock(mu_);
  for (;;) {
    // Awake, it reads on into any free slot; asleep, it waits until several are free.
    if (!helperHasWorkLocked(digest, 1)) {
      ++helpersWaiting_;
      helperWake_.wait(lock, [&] {
        helpersTold_ = false;
        return quit_ || helperHasWorkLocked(digest, kRoomToWakeFor);
      });
      --helpersWaiting_;
    }
    if (quit_) return;
    // Its own next block first; otherwise it reads ahead, and digests what it read at once.
    const std::uint64_t next = consumed_[digest];
    if (readyLocked(next)) {
      digestLocked(lock, digest, next);
    } else {
      readNextLocked(lock);
    }
  }
}

Result<std::int64_t> DigestSet::feedThroughHelpers(int fd, std::int64_t from, std::int64_t to,
                                                   const std::function<bool(std::int64_t)>& keep) {
  if (helpers_.empty()) {
    for (std::size_t i = 0; i < contexts_.size(); ++i) {
      if (i != kDigestedByCaller) helpers_.emplace_back([this, i] { helperLoop(i); });
    }
  }
  std::unique_lock lock(mu_);
  feed_ = Feed{fd, from, to, &keep};
  for (Slot& slot : slots_) slot.block = kNoBlock;
  claimed_ = 0;
  endBlock_ = static_cast<std::uint64_t>((to - from + kBlockSize - 1) / kBlockSize);
  readsInFlight_ = 0;
  std::fill(consumed_.begin(), consumed_.end(), 0);
  feeding_ = true;
  wakeWaitersLocked(lock);

  std::int64_t fed = 0;
  std::optional<Error> readError;
  for (std::uint64_t next = 0; next < endBlock_; next = consumed_[kDigestedByCaller]) {
    if (readyLocked(next)) {
      const Slot& slot = slots_[next % kBlocksInFlight];
      fed += static_cast<std::int64_t>(slot.bytes);
      if (slot.error) readError = slot.error;
      digestLocked(lock, kDigestedByCaller, next);
    } else if (claimed_ == next && mayReadLocked(1)) {
      readNextLocked(lock);  // no helper got here first
    } else {
      waitAsCallerLocked(lock, [&] {
        return readyLocked(next) || next >= endBlock_ || (claimed_ == next && mayReadLocked(1));
      });
    }
  }
  // Every digest has taken in the same blocks, and no read still uses a buffer or `keep`.
  waitAsCallerLocked(lock, [&] { return helpersDoneLocked(); });
  feeding_ = false;
  failed_ |= helpersFailed_;
  std::vector<BufferPool::Lease> leases;
  leases.reserve(kBlocksInFlight);
  for (Slot& slot : slots_) {
    if (slot.lease) leases.push_back(std::move(*slot.lease));
    slot.lease.reset();
  }
  lock.unlock();
  leases.clear();  // back to the pool
  if (readError) return failure(*readError);
  return fed;
}

Result<DigestHex> DigestSet::finish() {
  if (failed_) return failure("digest failed");
  std::vector<std::string> hex;
  for (auto& ctx : contexts_) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx.get(), out, &length) != 1) return failure("digest failed");
    hex.push_back(hexOf(out, length));
  }
  DigestHex result{std::move(hex[0]), std::move(hex[1]), {}};
  if (hex.size() > 2) result.sha1 = std::move(hex[2]);
  return result;
}

}  // namespace zephyn
