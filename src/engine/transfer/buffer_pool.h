#pragma once
// The shared pool of transfer buffers: segment attempts and the digest computation borrow from
// it instead of allocating a large buffer each time.
#include <cstddef>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace zephyn {

inline constexpr std::size_t kTransferBufferSize = 131072;
// What a read gets while many buffers are out. Hundreds of connections at once would otherwise
// pin tens of MiB, and at that width the processor, not the size of a write, sets the pace.
inline constexpr std::size_t kCrowdedBufferSize = 65536;
// Buffers out at which reads start to get the smaller size: four tasks at full width.
inline constexpr std::size_t kRoomyLeases = 64;

class BufferPool {
 public:
  // A borrowed buffer, handed back when the lease ends.
  class Lease {
   public:
    Lease(BufferPool& pool, std::unique_ptr<char[]> buffer, std::size_t size)
        : pool_(&pool), buffer_(std::move(buffer)), size_(size) {}
    Lease(Lease&& other) noexcept = default;
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
      if (buffer_) pool_->giveBack(std::move(buffer_), size_);
    }
    std::span<char> span() const { return {buffer_.get(), size_}; }

   private:
    BufferPool* pool_;
    std::unique_ptr<char[]> buffer_;
    std::size_t size_;
  };

  // The process-wide pool.
  static BufferPool& shared();

  // A buffer of kTransferBufferSize, from the pool or new when the pool has none to give.
  Lease acquire();
  // A buffer for a segment's reads: kTransferBufferSize while fewer than kRoomyLeases are out,
  // else kCrowdedBufferSize.
  Lease acquireForReading();
  std::size_t idleCount();
  std::size_t leasesOut();

 private:
  Lease take(bool forReading);
  void giveBack(std::unique_ptr<char[]> buffer, std::size_t size);
  std::vector<std::unique_ptr<char[]>>& idleOf(std::size_t size);

  std::mutex mu_;
  std::vector<std::unique_ptr<char[]>> idleWhole_;
  std::vector<std::unique_ptr<char[]>> idleCrowded_;
  std::size_t out_ = 0;  // leases not yet ended
};

}  // namespace zephyn
