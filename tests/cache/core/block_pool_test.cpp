/*
 * Tests BlockPool, which hands out page slots inside LCM blocks and binds each LCM block to one
 * group. Once the last page of a block is released, the block goes to the back of a
 * first-in-first-out free queue. The placement tests pin the choice order: a partly used block,
 * fullest first, is used before a new one is opened, and per-shard loads steer which slot is
 * taken, with a slot's shard being the slot number modulo the shard count. The other tests cover
 * all-or-nothing capacity, groups sharing one pool, directed acquisition from an empty parent, the
 * exact error messages for bad arguments, and aborts on broken bookkeeping.
 */
#include "cache/core/block_pool.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "test_support/error_text.h"

namespace vantrel {
namespace {

using testing::ErrorText;
using Loc = CacheBlockLocation;

// Maps each held ref to its location, so that whole placement sequences compare at once.
std::vector<Loc> Locations(const std::vector<CacheBlockRef>& refs) {
  std::vector<Loc> out;
  for (const CacheBlockRef& ref : refs) {
    out.push_back(ref->location());
  }
  return out;
}

struct PlacementCase {
  const char* name;
  int packing;
  int shards;
  // Pages acquired one call at a time, each with the given loads (empty for none).
  std::vector<std::vector<int>> calls;
  std::vector<Loc> expected;
};

class PlacementTest : public ::testing::TestWithParam<PlacementCase> {};

TEST_P(PlacementTest, PlacesPagesInOrder) {
  const PlacementCase& c = GetParam();
  // Four LCM blocks and one group. LCM block ids start at 1, which is why the expected locations
  // begin at {1, 0}.
  BlockPool pool(4, {c.packing});
  pool.RegisterGroup(0, c.packing, c.shards);
  std::vector<CacheBlockRef> held;
  for (const std::vector<int>& loads : c.calls) {
    // Each page stays held in `held`, so its slot remains occupied when the later calls choose
    // their slots.
    auto refs = pool.AcquireBlocks(0, 1, loads);
    ASSERT_EQ(refs.size(), 1u);
    held.push_back(std::move(refs[0]));
  }
  EXPECT_EQ(Locations(held), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, PlacementTest,
    ::testing::Values(
        // Packing 4: one block filled slot by slot before the next opens.
        PlacementCase{
            "fill_then_open", 4, 1, {{}, {}, {}, {}, {}}, {{1, 0}, {1, 1}, {1, 2}, {1, 3}, {2, 0}}},
        // Packing 1: every page opens the next LCM block.
        PlacementCase{"packing_one", 1, 1, {{}, {}, {}}, {{1, 0}, {2, 0}, {3, 0}}},
        // Two shards, fresh pool: loads (2, 1) open a block at slot 1 (least loaded shard).
        PlacementCase{"new_block_least_loaded_shard", 4, 2, {{2, 1}}, {{1, 1}}},
        // Loads steer within a partly used block: shard 1 is lighter, so its slot wins.
        PlacementCase{
            "loads_pick_shard", 4, 2, {{0, 0}, {0, 5}, {5, 0}}, {{1, 0}, {1, 2}, {1, 1}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BlockPool, MultiPageLoadsAlternateShards) {
  BlockPool pool(2, {4});
  pool.RegisterGroup(0, 4, 2);
  const std::vector<int> loads{0, 0};
  // With equal loads of zero, the three pages land in slots 0, 1 and 2 of one block, alternating
  // shards 0, 1, 0.
  auto refs = pool.AcquireBlocks(0, 3, loads);
  EXPECT_EQ(Locations(refs), (std::vector<Loc>{{1, 0}, {1, 1}, {1, 2}}));
}

TEST(BlockPool, FullestPartialBlockFirstWhateverItsId) {
  BlockPool pool(2, {4});
  // No group is registered here, yet group 0 is still usable in this pool.
  auto a = pool.AcquireBlocks(0, 4, {});  // block 1 full
  auto b = pool.AcquireBlocks(0, 1, {});  // block 2: one page
  ASSERT_EQ(b[0]->location(), (Loc{2, 0}));
  // Dropping the last ref frees slot 3 of block 1, which leaves three pages there against the
  // single page in block 2.
  a.pop_back();  // block 1: three pages
  auto c = pool.AcquireBlocks(0, 1, {});
  EXPECT_EQ(c[0]->location(), (Loc{1, 3}));
}

TEST(BlockPool, PartlyUsedBlockBeatsLighterShardWithoutOne) {
  BlockPool pool(2, {4});
  pool.RegisterGroup(0, 4, 2);
  // Four pages fill block 1, and erasing the third ref frees slot 2, which belongs to shard 0.
  auto refs = pool.AcquireBlocks(0, 4, {});
  // Keep only slot 2 free: shard 0 has a free slot, shard 1 none.
  refs.erase(refs.begin() + 2);
  const std::vector<int> loads{1, 0};
  // Loads (1, 0) favour shard 1, but only shard 0 has a free slot in a partly used block. That
  // block still wins over opening a new one.
  auto next = pool.AcquireBlocks(0, 1, loads);
  EXPECT_EQ(next[0]->location(), (Loc{1, 2}));
}

TEST(BlockPool, FreeQueueIsFirstInFirstOut) {
  BlockPool pool(4, {2});
  auto first = pool.AcquireBlocks(0, 2, {});
  auto second = pool.AcquireBlocks(0, 2, {});
  // The queue starts as 1 to 4. The two calls bind blocks 1 and 2, leaving 3 and 4 queued.
  EXPECT_EQ(pool.freeParentQueue(), (std::deque<int32_t>{3, 4}));
  first.clear();
  second.clear();
  EXPECT_EQ(pool.freeParentQueue(), (std::deque<int32_t>{3, 4, 1, 2}));
  // The front of the queue is block 3, not the more recently freed block 1.
  auto again = pool.AcquireBlocks(0, 1, {});
  EXPECT_EQ(again[0]->location(), (Loc{3, 0}));
}

TEST(BlockPool, CapacityIsAllOrNothingAndGroupsShareLcmBlocks) {
  BlockPool pool(3, {4, 2});
  // Group 0 packs 4 pages per block, so 5 pages fill block 1 and take one slot of block 2.
  auto a = pool.AcquireBlocks(0, 5, {});  // two LCM blocks for group 0
  // The 3 free slots in block 2 plus 4 slots for the one empty LCM block give 7.
  EXPECT_EQ(pool.availableBlocks(0, 4), 3u + 4u);
  EXPECT_EQ(pool.availableBlocks(1, 2), 2u);
  // Group 1 can only use empty block 3, which holds 2 of its pages. A request for 3 fails whole
  // and leaves block 3 empty.
  EXPECT_TRUE(pool.AcquireBlocks(1, 3, {}).empty());
  EXPECT_EQ(pool.NumEmptyLcmBlocks(), 1);
  auto b = pool.AcquireBlocks(1, 2, {});
  EXPECT_EQ(Locations(b), (std::vector<Loc>{{3, 0}, {3, 1}}));
  EXPECT_EQ(pool.lcmBlock(3).group, 1u);
  EXPECT_TRUE(pool.lcmBlock(3).bound);
  EXPECT_EQ(pool.availableBlocks(1, 2), 0u);
  // Zero pages returns an empty result.
  EXPECT_TRUE(pool.AcquireBlocks(0, 0, {}).empty());
}

TEST(BlockPool, ZeroBlocksPoolIsValid) {
  BlockPool pool(0, {1, 4});
  EXPECT_TRUE(pool.AcquireBlocks(0, 1, {}).empty());
  EXPECT_EQ(pool.NumLcmBlocks(), 0);
}

TEST(BlockPool, DirectedEmptyParent) {
  BlockPool pool(3, {4});
  // Asking block 1 for up to 10 pages yields only its 4 slots.
  auto refs = pool.AcquireUpToBlocksFromEmptyParent(0, 1, 10);
  EXPECT_EQ(Locations(refs), (std::vector<Loc>{{1, 0}, {1, 1}, {1, 2}, {1, 3}}));
  // A maximum of 0 returns nothing without any checks failing, even for block 2.
  EXPECT_TRUE(pool.AcquireUpToBlocksFromEmptyParent(0, 2, 0).empty());
  EXPECT_EQ(ErrorText([&] { pool.AcquireUpToBlocksFromEmptyParent(0, 1, 1); }),
            "directed Host parent must be empty");
  // Block 2, not block 3, is at the front of the free queue.
  EXPECT_EQ(ErrorText([&] { pool.AcquireUpToBlocksFromEmptyParent(0, 3, 1); }),
            "directed Host parent must be the next free parent");
  auto two = pool.AcquireUpToBlocksFromEmptyParent(0, 2, 2);
  EXPECT_EQ(Locations(two), (std::vector<Loc>{{2, 0}, {2, 1}}));
  // Block 2 now holds two pages, so the next ordinary acquisition fills its slot 2.
  auto next = pool.AcquireBlocks(0, 1, {});
  EXPECT_EQ(next[0]->location(), (Loc{2, 2}));
}

TEST(BlockPool, PreconditionMessages) {
  EXPECT_EQ(ErrorText([] { BlockPool pool(-1, {1}); }), "num_lcm_blocks must be >= 0");
  EXPECT_EQ(ErrorText([] { BlockPool pool(1, {0}); }), "slots_per_parent must be > 0");
  // Two LCM blocks of 1073741824 pages make 2147483648 pages, one more than int32 can hold.
  EXPECT_EQ(ErrorText([] { BlockPool pool(2, {1073741824}); }),
            "group cache page count exceeds int32 range");
  BlockPool pool(2, {4, 1});
  // A shard count of 3 does not divide the packing of 4.
  EXPECT_EQ(ErrorText([&] { pool.RegisterGroup(0, 4, 3); }),
            "shard_count must be positive and divide parent packing");
  // The packing passed here must match the 4 given to the constructor for group 0.
  EXPECT_EQ(ErrorText([&] { pool.RegisterGroup(0, 2, 1); }),
            "cache group packing changed after construction");
  // Registering the same geometry twice is accepted. A different shard count afterwards is
  // rejected.
  pool.RegisterGroup(0, 4, 2);
  pool.RegisterGroup(0, 4, 2);
  EXPECT_EQ(ErrorText([&] { pool.RegisterGroup(0, 4, 4); }),
            "cache group geometry changed after registration");
  pool.RegisterGroup(1, 1, 1);
  const std::vector<int> two{0, 0};
  // Group 1 was registered with one shard, so a vector of two loads does not match.
  EXPECT_EQ(ErrorText([&] { pool.AcquireBlocks(1, 1, two); }),
            "allocation loads must match the registered shard_count");
  const std::vector<int> negative{0, -1};
  EXPECT_EQ(ErrorText([&] { pool.AcquireBlocks(0, 1, negative); }),
            "allocation bucket loads must be non-negative");
  // The pool has two LCM blocks, so id 3 is out of range.
  EXPECT_EQ(ErrorText([&] { pool.lcmBlock(3); }), "LCM block id out of range");
  // Asking for group 0's availability with packing 8 fails, since the group packs 4.
  EXPECT_EQ(ErrorText([&] { pool.availableBlocks(0, 8); }),
            "cache group packing changed after construction");
}

TEST(BlockPool, LcmBlockCheckNamesTheHeaderAndTheSignature) {
  BlockPool pool(1, {1});
  std::string text;
  try {
    pool.lcmBlock(0);
  } catch (const std::runtime_error& e) {
    text = e.what();
  }
  // rfind with position 0 checks that the message starts with this text.
  EXPECT_EQ(text.rfind("LCM block id out of range at ", 0), 0u) << text;
  EXPECT_NE(text.find("cache/core/block_pool.h:"), std::string::npos) << text;
  const std::string signature =
      " in const vantrel::BlockPool::LcmBlock& vantrel::BlockPool::lcmBlock(int32_t) const";
  EXPECT_TRUE(text.ends_with(signature)) << text;
}

// One LCM block of 2147483647 pages is exactly the int32 maximum, so the constructor accepts it.
TEST(BlockPool, LargestPageCountInInt32RangeIsAccepted) {
  // One LCM block of 2147483647 pages: every kernel page id still fits in int32.
  EXPECT_EQ(ErrorText([] { BlockPool pool(1, {2147483647}); }), "no exception");
}

TEST(BlockPoolDeathTest, BookkeepingFaultsAreFatal) {
  // Releasing a slot that was never acquired aborts.
  EXPECT_DEATH(
      {
        BlockPool pool(1, {1});
        pool.Release({1, 0});
      },
      "CacheBlock location has invalid slot");
  // The pool has only LCM block 1, so block 2 does not exist.
  EXPECT_DEATH(
      {
        BlockPool pool(1, {1});
        pool.Release({2, 0});
      },
      "CacheBlock location has invalid LCM block id");
  EXPECT_DEATH(
      {
        BlockPool pool(1, {1});
        std::as_const(pool).placement(3);
      },
      "group id has no placement in this pool");
  // The pool is destroyed while `refs` still holds a page, and that aborts the process.
  EXPECT_DEATH(
      {
        auto pool = std::make_unique<BlockPool>(1, std::vector<int>{1});
        auto refs = pool->AcquireBlocks(0, 1, {});
        pool.reset();
      },
      "BlockPool destroyed with live block references");
}

}  // namespace
}  // namespace vantrel
