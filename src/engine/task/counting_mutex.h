#pragma once
// A read-write lock that counts its exclusive holds. Whoever changes what it guards holds it
// exclusively, so the count moves with every change, and a view made of the guarded state can be
// kept for as long as the count stays where it was when the view was begun.
#include <atomic>
#include <cstdint>
#include <shared_mutex>

namespace zephyn {

class CountingSharedMutex {
 public:
  void lock() { mu_.lock(); }
  bool try_lock() { return mu_.try_lock(); }
  // Counted while still held: a reader that sees the new count and then takes the lock sees
  // the change.
  void unlock() {
    holds_.fetch_add(1);
    mu_.unlock();
  }
  void lock_shared() { mu_.lock_shared(); }
  bool try_lock_shared() { return mu_.try_lock_shared(); }
  void unlock_shared() { mu_.unlock_shared(); }

  // Read it before taking the lock for a view.
  std::uint64_t holds() const { return holds_.load(); }
  // A change made without the lock (after it is made).
  void count() { holds_.fetch_add(1); }

 private:
  std::shared_mutex mu_;
  std::atomic<std::uint64_t> holds_{0};
};

}  // namespace zephyn
