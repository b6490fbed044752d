#include "engine/transfer/buffer_pool.h"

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
  return take(false);
}

BufferPool::Lease BufferPool::acquireForReading() {
  return take(true);
}

BufferPool::Lease BufferPool::take(bool forReading) {
  std::size_t size = kTransferBufferSize;
  {
    std::lock_guard lock(mu_);
    if (forReading && out_ >= kRoomyLeases) size = kCrowdedBufferSize;
    ++out_;
    auto& idle = idleOf(size);
    if (!idle.empty()) {
      auto buffer = std::move(idle.back());
      idle.pop_back();
      return Lease(*this, std::move(buffer), size);
    }
  }
  return Lease(*this, std::make_unique_for_overwrite<char[]>(size), size);
}

std::size_t BufferPool::idleCount() {
  std::lock_guard lock(mu_);
  return idleWhole_.size() + idleCrowded_.size();
}

std::size_t BufferPool::leasesOut() {
  std::lock_guard lock(mu_);
  return out_;
}

void BufferPool::giveBack(std::unique_ptr<char[]> buffer, std::size_t size) {
  std::lock_guard lock(mu_);
  --out_;
  auto& idle = idleOf(size);
  if (idle.size() < kMaxIdleBuffers) idle.push_back(std::move(buffer));
}

std::vector<std::unique_ptr<char[]>>& BufferPool::idleOf(std::size_t size) {
  return size == kTransferBufferSize ? idleWhole_ : idleCrowded_;
}

}  // namespace zephyn
