#include "engine/transfer/buffer_pool.h"

#include <gtest/gtest.h>

#include <vector>

namespace zephyn {
namespace {

TEST(BufferPool, ReadsGetSmallerBuffersOnlyWhileManyAreOut) {
  BufferPool pool;
  std::vector<BufferPool::Lease> reads;
  for (std::size_t i = 0; i < kRoomyLeases; ++i) reads.push_back(pool.acquireForReading());
  for (const auto& lease : reads) EXPECT_EQ(lease.span().size(), kTransferBufferSize);

  auto crowded = pool.acquireForReading();
  EXPECT_EQ(crowded.span().size(), kCrowdedBufferSize);
  // A digest block is always whole: its reads are laid out in blocks of that size.
  auto digest = pool.acquire();
  EXPECT_EQ(digest.span().size(), kTransferBufferSize);
  EXPECT_EQ(pool.leasesOut(), kRoomyLeases + 2);

  reads.clear();
  EXPECT_EQ(pool.leasesOut(), 2u);
  EXPECT_EQ(pool.acquireForReading().span().size(), kTransferBufferSize);
  EXPECT_GE(pool.idleCount(), kRoomyLeases);  // kept for the next reads, not freed
}

TEST(BufferPool, AReturnedBufferIsLentAgainAtItsOwnSize) {
  BufferPool pool;
  std::vector<BufferPool::Lease> reads;
  for (std::size_t i = 0; i <= kRoomyLeases; ++i) reads.push_back(pool.acquireForReading());
  const char* crowdedBuffer = reads.back().span().data();
  reads.pop_back();
  // Out again at the crowded size, the same buffer: the pool never lends a small one as whole.
  auto again = pool.acquireForReading();
  EXPECT_EQ(again.span().size(), kCrowdedBufferSize);
  EXPECT_EQ(again.span().data(), crowdedBuffer);
  reads.clear();
  auto whole = pool.acquireForReading();
  EXPECT_EQ(whole.span().size(), kTransferBufferSize);
  EXPECT_NE(whole.span().data(), crowdedBuffer);
}

}  // namespace
}  // namespace zephyn
