#include "engine/digest/digest_follower.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "base/files.h"
#include "engine/digest/file_digests.h"

namespace zephyn {
namespace {

// How often the follower looks for newly complete bytes: soon after it found some, less often
// the longer it finds none. The end of the download does not wait for a look (finish()).
inline constexpr std::chrono::milliseconds kFirstLook{10};
inline constexpr std::chrono::milliseconds kLongestLook{160};
// Most bytes one step reads before it looks at what the transfer told it again.
inline constexpr std::int64_t kMostPerStep = 16 * 1048576;

}  // namespace

DigestFollower::DigestFollower(std::shared_ptr<const Clock> clock, PrefixWatch& watch,
                               std::function<std::int64_t()> completePrefix,
                               std::string_view expectedHash, std::stop_token stop)
    : clock_(std::move(clock)),
      watch_(watch),
      completePrefix_(std::move(completePrefix)),
      stop_(std::move(stop)) {
  if (auto set = DigestSet::create(wantsSha1(expectedHash))) digests_ = std::move(*set);
  // What an earlier run was told concerns its own digests.
  (void)watch_.takeRewriting();
  watch_.digested.store(0);
  thread_ = std::jthread([this] { loop(stop_.token()); });
}

DigestFollower::~DigestFollower() {
  stop_.requestStop();
  if (thread_.joinable()) thread_.join();
  if (file_.fd >= 0) ::close(file_.fd);
  if (opened_) ::close(opened_->fd);
}

void DigestFollower::follow(const std::string& path) {
  // Bytes beyond what the plan keeps are fetched again.
  watch_.rewriting(completePrefix_());
  std::optional<OpenFile> opened;
  if (!containsNul(path)) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
      opened = OpenFile{fd, st.st_dev, st.st_ino};
    } else if (fd >= 0) {
      ::close(fd);
    }
  }
  {
    std::lock_guard lock(mu_);
    if (opened_) ::close(opened_->fd);
    opened_ = opened;
    // Without a descriptor of this phase's file nothing read can be trusted.
    if (!opened) unusable_ = true;
  }
  wake_.notify_all();
}

void DigestFollower::loop(std::stop_token stop) {
  auto interval = kFirstLook;
  while (!stop.stop_requested()) {
    if (step(stop)) {
      interval = kFirstLook;
      continue;
    }
    std::unique_lock lock(mu_);
    (void)clock_->waitUntil(lock, wake_, stop, clock_->now() + interval,
                            [this] { return opened_.has_value(); });
    interval = std::min(interval * 2, kLongestLook);
  }
}

bool DigestFollower::step(std::stop_token stop) {
  {
    std::lock_guard lock(mu_);
    catchUpLocked();
    if (unusable_) return false;
  }
  if (broken_ || !digests_ || file_.fd < 0) return false;
  // Asked after the rewrites were taken: it no longer counts bytes about to be written again.
  const std::int64_t prefix = std::min(completePrefix_(), position_ + kMostPerStep);
  const auto block = static_cast<std::int64_t>(kTransferBufferSize);
  // Whole blocks only: the rest waits for more bytes, or for finish().
  const std::int64_t end = position_ + std::max<std::int64_t>(prefix - position_, 0) / block * block;
  if (end <= position_) return false;
  const std::int64_t before = position_;
  const auto keep = [&](std::int64_t blockEnd) {
    return !stop.stop_requested() && !watch_.rewritingBelow(blockEnd);
  };
  if (!digestUpTo(end, keep)) broken_ = true;
  return position_ > before;
}

void DigestFollower::catchUpLocked() {
  if (opened_) {
    const OpenFile next = *opened_;
    opened_.reset();
    if (file_.fd >= 0 && next.device == file_.device && next.inode == file_.inode) {
      ::close(next.fd);
    } else {
      if (file_.fd >= 0) ::close(file_.fd);
      file_ = next;
      startOver();
    }
  }
  if (auto from = watch_.takeRewriting(); from && *from < position_) startOver();
}

void DigestFollower::startOver() {
  if (digests_ && !digests_->reset()) broken_ = true;
  position_ = 0;
  watch_.digested.store(0);
}

Status DigestFollower::digestUpTo(std::int64_t end,
                                  const std::function<bool(std::int64_t)>& keep) {
  auto fed = digests_->feedFromFile(file_.fd, position_, end, keep);
  if (!fed) return failure(fed.error());
  position_ += *fed;
  watch_.digested.store(position_);
  return {};
}

std::optional<ChecksumResult> DigestFollower::finish(const std::string& path, std::int64_t size,
                                                     std::string_view expectedHash) {
  stop_.requestStop();
  if (thread_.joinable()) thread_.join();
  std::optional<ChecksumResult> result = digestsFor(path, size, expectedHash);
  // Nothing of OpenSSL's stays in use once the run reports its end: the process may end right
  // after that, and its exit frees OpenSSL's shared state.
  digests_.reset();
  return result;
}

std::optional<ChecksumResult> DigestFollower::digestsFor(const std::string& path,
                                                         std::int64_t size,
                                                         std::string_view expectedHash) {
  {
    std::lock_guard lock(mu_);
    catchUpLocked();
    if (unusable_) return std::nullopt;
  }
  if (broken_ || !digests_ || file_.fd < 0 || digests_->withSha1() != wantsSha1(expectedHash)) {
    return std::nullopt;
  }
  // The very file at the target, with exactly the bytes the download describes.
  struct stat mine {};
  struct stat there {};
  if (containsNul(path) || ::fstat(file_.fd, &mine) != 0 || ::lstat(path.c_str(), &there) != 0 ||
      !S_ISREG(there.st_mode) || mine.st_dev != there.st_dev || mine.st_ino != there.st_ino ||
      mine.st_size != size || position_ > size) {
    return std::nullopt;
  }
  if (!digestUpTo(size, [](std::int64_t) { return true; }) || position_ != size) {
    return std::nullopt;
  }
  auto hex = digests_->finish();
  if (!hex) return std::nullopt;
  return checksumResultFor(std::move(*hex), expectedHash);
}

}  // namespace zephyn
