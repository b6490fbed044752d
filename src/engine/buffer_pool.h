#pragma once
// The shared pool of 128 KiB transfer buffers: segment attempts and the digest computation
// borrow from it instead of allocating a large buffer each time.
#include <cstddef>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace zephyn {

inline constexpr std::size_t kTransferBufferSize = 131072;

class BufferPool {
 public:
  // A borrowed buffer, handed back when the lease ends.
  class Lease {
   public:
    Lease(BufferPool& pool, std::unique_ptr<char[]> buffer)
        : pool_(&pool), buffer_(std::move(buffer)) {}
    Lease(Lease&& other) noexcept = default;
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
      if (buffer_) pool_->giveBack(std::move(buffer_));
    }
    std::span<char> span() const { return {buffer_.get(), kTransferBufferSize}; }

   private:
    BufferPool* pool_;
    std::unique_ptr<char[]> buffer_;
  };

  // The process-wide pool.
  static BufferPool& shared();

  // A buffer from the pool, or a new one when the pool has none to give.
  Lease acquire();
  std::size_t idleCount();

 private:
  void giveBack(std::unique_ptr<char[]> buffer);

  std::mutex mu_;
  std::vector<std::unique_ptr<char[]>> idle_;
};

}  // namespace zephyn
