/*
 * Tests CacheBlockRef, a counted handle to one pool page. Copies share the count, moves carry it
 * over, and the page returns to its pool when the last handle lets go. The fixture keeps two pools
 * of four LCM blocks, each packing two pages, so that ownership can be told apart. The tests cover
 * counts across copies and moves, self-assignment, assignment releasing the old page, that an LCM
 * block is queued as free only at its last release, that every page comes back after random
 * holding, and aborts inside the internal control block.
 */
#include "cache/core/cache_block_ref.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <utility>

#include "cache/core/block_pool.h"

namespace vantrel {
namespace {

class CacheBlockRefTest : public ::testing::Test {
 protected:
  // Takes one group-0 page and moves its ref out of the returned vector, so the vector holds no
  // second count.
  CacheBlockRef Acquire(BlockPool& pool) { return std::move(pool.AcquireBlocks(0, 1, {})[0]); }

  BlockPool device_{4, {2}};
  BlockPool host_{4, {2}};
};

TEST_F(CacheBlockRefTest, CountsFollowCopiesAndMoves) {
  CacheBlockRef empty;
  EXPECT_EQ(empty.use_count(), 0u);
  EXPECT_FALSE(empty);
  CacheBlockRef a = Acquire(device_);
  EXPECT_EQ(a.use_count(), 1u);
  CacheBlockRef b = a;
  EXPECT_EQ(a.use_count(), 2u);
  EXPECT_EQ(b.use_count(), 2u);
  CacheBlockRef c = std::move(b);
  // The moved-from ref is empty, and the count stays at 2 because ownership only changed hands.
  EXPECT_FALSE(b);
  EXPECT_EQ(c.use_count(), 2u);
  c.reset();
  EXPECT_EQ(a.use_count(), 1u);
  // Only a's page remains in the two-slot block, so group 0 has one free slot.
  EXPECT_EQ(std::as_const(device_).placement(0).free_slots, 1u);
}

TEST_F(CacheBlockRefTest, SelfAssignmentKeepsThePage) {
  CacheBlockRef a = Acquire(device_);
  CacheBlockRef& alias = a;
  // Assigning a ref to itself, by copy or by move, must neither drop the page nor change the
  // count.
  a = alias;
  EXPECT_EQ(a.use_count(), 1u);
  a = std::move(alias);
  EXPECT_TRUE(a);
  EXPECT_EQ(a.use_count(), 1u);
}

TEST_F(CacheBlockRefTest, MoveAssignReleasesOldPageFirst) {
  CacheBlockRef a = Acquire(device_);
  CacheBlockRef b = Acquire(device_);
  const CacheBlockLocation old = a->location();
  a = std::move(b);
  // When a takes b's page, its old page has no other holder and is freed.
  EXPECT_FALSE(device_.lcmBlock(old.lcm_block_id).occupied[static_cast<size_t>(old.slot)]);
  EXPECT_EQ(a.use_count(), 1u);
}

TEST_F(CacheBlockRefTest, CopyAssignAndSwap) {
  CacheBlockRef a = Acquire(device_);
  CacheBlockRef b = Acquire(device_);
  const CacheBlockLocation la = a->location();
  const CacheBlockLocation lb = b->location();
  a.swap(b);
  EXPECT_EQ(a->location(), lb);
  EXPECT_EQ(b->location(), la);
  // a now shares b's page at la, and the page at lb is freed because no other ref holds it.
  a = b;  // drops the page at lb
  EXPECT_EQ(a.use_count(), 2u);
  EXPECT_FALSE(device_.lcmBlock(lb.lcm_block_id).occupied[static_cast<size_t>(lb.slot)]);
}

TEST_F(CacheBlockRefTest, OwnershipDistinguishesPools) {
  CacheBlockRef d = Acquire(device_);
  CacheBlockRef h = Acquire(host_);
  EXPECT_TRUE(d.IsOwnedBy(device_));
  EXPECT_FALSE(d.IsOwnedBy(host_));
  EXPECT_TRUE(h.IsOwnedBy(host_));
  // A default ref has no page, so no pool owns it.
  EXPECT_FALSE(CacheBlockRef().IsOwnedBy(device_));
  EXPECT_EQ(d->pool(), &device_);
}

TEST_F(CacheBlockRefTest, LastReleaseQueuesTheLcmBlockAtTheBack) {
  // Two pages fill block 1, leaving blocks 2 to 4 in the queue.
  std::vector<CacheBlockRef> pages = device_.AcquireBlocks(0, 2, {});
  CacheBlockRef copy = pages[1];
  // `copy` still holds slot 1, so block 1 is not queued yet.
  pages.clear();
  EXPECT_EQ(device_.freeParentQueue(), (std::deque<int32_t>{2, 3, 4}));
  copy.reset();
  EXPECT_EQ(device_.freeParentQueue(), (std::deque<int32_t>{2, 3, 4, 1}));
  // Four empty blocks at two slots each give 8.
  EXPECT_EQ(device_.availableBlocks(0, 2), 8u);
}

TEST_F(CacheBlockRefTest, EveryPageReturnsAfterRandomHolding) {
  std::vector<CacheBlockRef> held;
  for (int round = 0; round < 20; ++round) {
    // Each round acquires 1 to 3 pages and stores each twice, once as a copy and once moved. Every
    // fourth round drops the oldest half.
    auto refs = device_.AcquireBlocks(0, 1 + round % 3, {});
    for (auto& r : refs) {
      held.push_back(r);
      held.push_back(std::move(r));
    }
    if (round % 4 == 3) {
      held.erase(held.begin(), held.begin() + static_cast<long>(held.size() / 2));
    }
  }
  held.clear();
  EXPECT_EQ(device_.NumEmptyLcmBlocks(), 4);
  // With every block empty, no bound block of group 0 is left, so the pool has no free slots to
  // report.
  EXPECT_EQ(std::as_const(device_).placement(0).free_slots, 0u);
}

TEST(CacheBlockRefDeathTest, BlockWithoutPoolIsFatal) {
  // A control initialised with a null pool aborts when released.
  EXPECT_DEATH(
      {
        internal_cache_block_ref::CacheBlockControl control;
        control.init(nullptr, CacheBlockLocation{1, 0});
        control.release();
      },
      "CacheBlock requires a live BlockPool");
  // A control that was never retained cannot be released.
  EXPECT_DEATH(
      {
        internal_cache_block_ref::CacheBlockControl control;
        control.release();
      },
      "CacheBlockControl release requires a live reference");
  // Retaining a fresh control, which has no live reference yet, also aborts.
  EXPECT_DEATH(
      {
        internal_cache_block_ref::CacheBlockControl control;
        control.retain();
      },
      "cannot retain a destroyed or saturated CacheBlockControl");
}

}  // namespace
}  // namespace vantrel
