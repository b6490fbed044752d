#include "engine/buffer_pool.h"

namespace zephyn {
namespace {

// Enough for several busy tasks; buffers beyond it are freed rather than hoarded.
inline constexpr std::size_t kMaxIdleBuffers = 64;

}  // namespace

BufferPool& BufferPool::shared() {
  // Never destroyed: a digest pass may still be running while the process exits.
  static BufferPool* pool = new BufferPool;
  return *pool;
}

BufferPool::Lease BufferPool::acquire() {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      auto buffer = std::move(idle_.back());
      idle_.pop_back();
      return Lease(*this, std::move(buffer));
    }
  }
  return Lease(*this, std::make_unique_for_overwrite<char[]>(kTransferBufferSize));
}

std::size_t BufferPool::idleCount() {
  std::lock_guard lock(mu_);
  return idle_.size();
}

void BufferPool::giveBack(std::unique_ptr<char[]> buffer) {
  std::lock_guard lock(mu_);
  if (idle_.size() < kMaxIdleBuffers) idle_.push_back(std::move(buffer));
}

}  // namespace zephyn
