#include "engine/digest_set.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>

namespace zephyn {
namespace {

// Up to this many bytes are digested on the caller's thread: handing them over would cost more.
inline constexpr std::int64_t kMostDigestedHere = 2 * static_cast<std::int64_t>(kTransferBufferSize);
// The digest that the reading thread computes itself (MD5, in the order of create()).
inline constexpr std::size_t kDigestedByReader = 1;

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
    const ssize_t n =
        ::pread(fd, into + got, length - got, static_cast<off_t>(offset + static_cast<std::int64_t>(got)));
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
  // Never waited for: the reader is done with a block once it has handed it over.
  set->consumed_[kDigestedByReader] = std::numeric_limits<std::uint64_t>::max();
  if (auto ready = set->reset(); !ready) return failure(ready.error());
  return set;
}

DigestSet::~DigestSet() {
  {
    std::lock_guard lock(mu_);
    quit_ = true;
  }
  blockReady_.notify_all();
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

void DigestSet::waitForDigestsLocked(std::unique_lock<std::mutex>& lock, std::uint64_t blocks) {
  readerWants_ = blocks;
  readerWaiting_ = true;
  slotFree_.wait(lock, [&] { return slowestLocked() >= blocks; });
  readerWaiting_ = false;
}

std::uint64_t DigestSet::slowestLocked() const {
  return *std::min_element(consumed_.begin(), consumed_.end());
}

void DigestSet::helperLoop(std::size_t digest) {
  for (;;) {
    std::uint64_t first = 0;
    std::uint64_t end = 0;
    {
      std::unique_lock lock(mu_);
      ++helpersWaiting_;
      blockReady_.wait(lock, [&] { return quit_ || consumed_[digest] < published_; });
      --helpersWaiting_;
      if (quit_) return;
      first = consumed_[digest];
      end = published_;
    }
    // The reader fills a slot again only once every digest has taken in its block.
    bool ok = true;
    for (std::uint64_t b = first; b < end; ++b) {
      const std::span<const char> bytes = slots_[b % kBlocksInFlight].bytes;
      ok &= EVP_DigestUpdate(contexts_[digest].get(), bytes.data(), bytes.size()) == 1;
    }
    bool wakeReader = false;
    {
      std::lock_guard lock(mu_);
      helpersFailed_ |= !ok;
      consumed_[digest] = end;
      wakeReader = readerWaiting_ && slowestLocked() >= readerWants_;
    }
    if (wakeReader) slotFree_.notify_one();
  }
}

Result<std::int64_t> DigestSet::feedThroughHelpers(int fd, std::int64_t from, std::int64_t to,
                                                   const std::function<bool(std::int64_t)>& keep) {
  if (helpers_.empty()) {
    for (std::size_t i = 0; i < contexts_.size(); ++i) {
      if (i != kDigestedByReader) helpers_.emplace_back([this, i] { helperLoop(i); });
    }
  }
  EVP_MD_CTX* const here = contexts_[kDigestedByReader].get();
  // Handed back to the pool only after the digests have taken in every block.
  std::array<std::optional<BufferPool::Lease>, kBlocksInFlight> leases;
  std::optional<Error> readError;
  std::int64_t at = from;
  bool ended = false;
  while (at < to && !ended) {
    // Blocks are read and handed over a batch at a time, into slots the digests are done with.
    const std::uint64_t base = published_;  // only this thread changes it
    if (base + kBlocksPerWake > kBlocksInFlight) {
      const std::uint64_t needed = base + kBlocksPerWake - kBlocksInFlight;
      if (std::unique_lock lock(mu_); slowestLocked() < needed) waitForDigestsLocked(lock, needed);
    }
    std::array<Block, kBlocksPerWake> batch;
    std::size_t count = 0;
    while (count < kBlocksPerWake && at < to && !ended) {
      const std::size_t slot = (base + count) % kBlocksInFlight;
      if (!leases[slot]) leases[slot].emplace(BufferPool::shared().acquire());
      const std::span<char> buffer = leases[slot]->span();
      const auto want = static_cast<std::size_t>(
          std::min<std::int64_t>(static_cast<std::int64_t>(buffer.size()), to - at));
      auto got = readFully(fd, buffer.data(), want, at);
      if (!got) readError = got.error();
      if (!got || *got == 0 || !keep(at + static_cast<std::int64_t>(*got))) {
        ended = true;
        break;
      }
      batch[count++] = Block{buffer.first(*got)};
      at += static_cast<std::int64_t>(*got);
      ended = *got < want;
    }
    if (count == 0) break;
    bool wakeHelpers = false;
    {
      std::lock_guard lock(mu_);
      for (std::size_t i = 0; i < count; ++i) slots_[(base + i) % kBlocksInFlight] = batch[i];
      published_ += count;
      wakeHelpers = helpersWaiting_ > 0;
    }
    if (wakeHelpers) blockReady_.notify_all();
    for (std::size_t i = 0; i < count; ++i) {
      failed_ |= EVP_DigestUpdate(here, batch[i].bytes.data(), batch[i].bytes.size()) != 1;
    }
  }
  {
    std::unique_lock lock(mu_);
    waitForDigestsLocked(lock, published_);
    failed_ |= helpersFailed_;
  }
  if (readError) return failure(*readError);
  return at - from;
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
