/*
 * Keeps idle libcurl handles so that a later exchange with the same origin can reuse an open
 * connection. acquire() moves a slot out of the idle list and release() appends it with a new
 * timestamp, so a slot is either idle here or owned by one caller. Expired slots are swept only
 * during those two calls; no timer runs. The idle list has one mutex, while the DNS and TLS
 * session data shared by the slots has separate locks that curl takes through callbacks.
 */
#include <algorithm>

#include "net/curl_exchange.h"

namespace zephyn::curl {

namespace {
// Room for what one call of the body callback hands over beyond the reader's buffer (16 KiB,
// libcurl's usual piece; a larger one grows it once).
constexpr std::size_t kOverflowReserve = 16 * 1024;
}  // namespace

Slot::Slot() : easy(curl_easy_init()), multi(curl_multi_init()) {
  overflow.reserve(kOverflowReserve);
  // One connection per slot, used by one transfer at a time: never multiplexed.
  curl_multi_setopt(multi, CURLMOPT_PIPELINING, long{CURLPIPE_NOTHING});
  curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 1L);
}

Slot::~Slot() {
  curl_easy_cleanup(easy);
  curl_multi_cleanup(multi);
}

SlotPool::SlotPool(PoolLimits limits) : limits_(limits), share_(curl_share_init()) {
  // The plus turns the lambda into a plain function pointer, which a variadic call needs. Shared
  // and exclusive access take the same lock.
  curl_share_setopt(
      share_, CURLSHOPT_LOCKFUNC, +[](CURL*, curl_lock_data data, curl_lock_access, void* self) {
        static_cast<SlotPool*>(self)->lock(data);
      });
  curl_share_setopt(
      share_, CURLSHOPT_UNLOCKFUNC,
      +[](CURL*, curl_lock_data data, void* self) { static_cast<SlotPool*>(self)->unlock(data); });
  curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

SlotPool::~SlotPool() {
  idle_.clear();  // the handles refer to the share
  curl_share_cleanup(share_);
}

void SlotPool::lock(curl_lock_data data) {
  shareLocks_[data].lock();
}
void SlotPool::unlock(curl_lock_data data) {
  shareLocks_[data].unlock();
}

// The caller must hold mutex_. Moving slots out leaves nulls, which the erase removes while
// keeping the oldest-first order.
std::vector<std::unique_ptr<Slot>> SlotPool::takeExpiredLocked(SteadyClock::time_point now) {
  std::vector<std::unique_ptr<Slot>> expired;
  auto stale = [&](const std::unique_ptr<Slot>& s) {
    return now - s->idleSince > limits_.idleTimeout;
  };
  for (auto& s : idle_) {
    if (stale(s)) expired.push_back(std::move(s));
  }
  std::erase(idle_, nullptr);
  return expired;
}

std::unique_ptr<Slot> SlotPool::acquire(const std::string& origin) {
  // Declared before the guard, so it is destroyed after the mutex is released.
  std::vector<std::unique_ptr<Slot>> closing;  // closed outside the lock
  std::lock_guard lock(mutex_);
  closing = takeExpiredLocked(SteadyClock::now());
  busy_.fetch_add(1, std::memory_order_relaxed);
  auto pick = [&](auto matches) -> std::unique_ptr<Slot> {
    // Searches from the newest, whose connection is the least likely to have been closed by the
    // server.
    for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
      if (matches(**it)) {
        auto slot = std::move(*it);
        // A reverse iterator's base() points one element further on, hence the step to reach the
        // slot just emptied.
        idle_.erase(std::next(it).base());
        return slot;
      }
    }
    return nullptr;
  };
  if (auto slot = pick([&](const Slot& s) { return s.origin == origin; })) return slot;
  // Slots kept for another origin are left alone.
  if (auto slot = pick([](const Slot& s) { return s.origin.empty(); })) return slot;
  return std::make_unique<Slot>();
}

void SlotPool::release(std::unique_ptr<Slot> slot) {
  std::vector<std::unique_ptr<Slot>> closing;
  std::lock_guard lock(mutex_);
  auto now = SteadyClock::now();
  closing = takeExpiredLocked(now);
  busy_.fetch_sub(1, std::memory_order_relaxed);
  slot->idleSince = now;
  auto sameOrigin = std::count_if(idle_.begin(), idle_.end(),
                                  [&](const auto& s) { return s->origin == slot->origin; });
  // Dropping one slot makes room under both limits: at 64 idle for an origin, its oldest goes and
  // the count stays 64.
  if (static_cast<std::size_t>(sameOrigin) >= limits_.idlePerOrigin) {
    auto oldest = std::find_if(idle_.begin(), idle_.end(),
                               [&](const auto& s) { return s->origin == slot->origin; });
    closing.push_back(std::move(*oldest));
    idle_.erase(oldest);
  } else if (idle_.size() >= limits_.idleTotal) {
    closing.push_back(std::move(idle_.front()));
    idle_.erase(idle_.begin());
  }
  idle_.push_back(std::move(slot));
}

}  // namespace zephyn::curl
