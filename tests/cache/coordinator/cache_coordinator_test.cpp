/*
 * Tests coordinator construction and its small helpers. It covers probe order and replay window
 * from the group specs, replay-token capping, and rejection messages from both MakeCoordinator and
 * the direct constructor. It also checks storage-key limits, geometry checks against an
 * already-registered pool, GroupAllocator's kernel page ids, expiry counts in GroupGeometry,
 * BlockTable::EvictToNull, and the fatal paths. Errors are compared by exact text through
 * ErrorText, so each parameterised case also fixes which check fires first.
 */
#include "cache/coordinator/cache_coordinator.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "coordinator_test_support.h"
#include "test_support/error_text.h"

namespace vantrel {
namespace {

using testing::ErrorText;

TEST(CacheCoordinator, ProbeOrderListsPrefixClosedGroupsFirstAndSkipsReplayable) {
  // Groups 1 and 3 are full attention, group 0 is a plain sliding window and group 2 a replayable
  // one. The expected order puts the full-attention groups first, then the window, and leaves out
  // the replayable group.
  CoordinatorFixture f(
      {SlidingSpec(16, 1024), FullSpec(16), SlidingSpec(16, 4096, true), FullSpec(32)}, 64, 4, -1);
  EXPECT_EQ(f.coordinator.probeOrder(), (std::vector<std::size_t>{1, 3, 0}));
  // The replay window equals the window of the one replayable group.
  EXPECT_EQ(f.coordinator.replayWindow(), 4096);
}

TEST(CacheCoordinator, ReplayTokensFollowLargestReplayableWindow) {
  CoordinatorFixture f({SlidingSpec(16, 512, true), SlidingSpec(16, 2048, true), FullSpec(16)}, 64,
                       4, -1);
  // Under the largest replayable window of 2048, 1000 hit tokens pass unchanged while 3000 are
  // capped to 2048.
  EXPECT_EQ(f.coordinator.ReplayTokens(1000), 1000);
  EXPECT_EQ(f.coordinator.ReplayTokens(3000), 2048);
  EXPECT_EQ(ErrorText([&] { f.coordinator.ReplayTokens(-1); }), "hit tokens must be non-negative");
  CoordinatorFixture none({FullSpec(16)}, 64, 4, -1);
  // With no replayable group, no tokens are replayed.
  EXPECT_EQ(none.coordinator.ReplayTokens(5000), 0);
}

struct ConstructionCase {
  const char* name;
  std::vector<CacheGroupSpec> specs;
  int32_t prefix_granularity;
  // Exact error text the construction is expected to throw.
  const char* message;
};

class CoordinatorConstructionTest : public ::testing::TestWithParam<ConstructionCase> {};

TEST_P(CoordinatorConstructionTest, RejectsWithMessage) {
  const ConstructionCase& c = GetParam();
  std::vector<int> packings;
  for (const CacheGroupSpec& s : c.specs) {
    // A non-positive packing is replaced by 1 so the pool can be built and the spec's own check
    // reports the error.
    packings.push_back(s.cache_blocks_per_lcm_block > 0 ? s.cache_blocks_per_lcm_block : 1);
  }
  // An empty spec list still needs a pool, so a single group of packing 1 is used.
  BlockPool device(2, packings.empty() ? std::vector<int>{1} : packings);
  EXPECT_EQ(ErrorText([&] {
              MakeCoordinator(c.specs, c.prefix_granularity, device, false, nullptr, false);
            }),
            c.message);
}

INSTANTIATE_TEST_SUITE_P(
    Errors, CoordinatorConstructionTest,
    ::testing::Values(
        ConstructionCase{"no_specs", {}, 64, "MakeCoordinator requires at least one spec"},
        ConstructionCase{"granularity", {FullSpec(16)}, 0, "prefix_granularity must be > 0"},
        ConstructionCase{
            "packing", {FullSpec(16, 0)}, 64, "cache_blocks_per_lcm_block must be > 0"},
        ConstructionCase{"divisor",
                         {FullSpec(48)},
                         64,
                         "group block_granularity must be a positive divisor of the prefix "
                         "granularity"},
        ConstructionCase{"shards",
                         {FullSpec(16, 4, 3)},
                         64,
                         "shard_count must be positive and divide parent packing"},
        ConstructionCase{"replayable_full",
                         {CacheGroupSpec{AttnKind::kFullAttention, 0, true, 1, 16, 1}},
                         64,
                         "a replayable group must be a sliding window"},
        ConstructionCase{
            "window", {SlidingSpec(16, 0)}, 64, "sliding window group requires a positive window"}),
    [](const auto& info) { return std::string(info.param.name); });

// Groups handed to the constructor as MakeCoordinator would build them, with the allocator
// fields overridable so that the constructor's own cross-checks can be reached.
struct DirectGroup {
  CacheGroupSpec spec;
  // Defaults match what MakeCoordinator would give a single group 0: packing 1 and one shard.
  uint32_t allocator_group = 0;
  int32_t allocator_packing = 1;
  int32_t allocator_shards = 1;
};

struct DirectCase {
  const char* name;
  std::vector<DirectGroup> groups;
  int32_t prefix_granularity;
  const char* message;
};

class CoordinatorConstructorTest : public ::testing::TestWithParam<DirectCase> {};

// Each case breaks one check and also one that would fire later, so the expected message shows
// which check runs first. For example, in the first case the granularity is 0 and the allocator
// group is 3, and the granularity error wins.
TEST_P(CoordinatorConstructorTest, CrossChecksGroupsInOrder) {
  const DirectCase& c = GetParam();
  std::vector<int> packings;
  std::vector<CacheGroup> groups;
  for (const DirectGroup& g : c.groups) {
    packings.push_back(g.spec.cache_blocks_per_lcm_block);
    groups.push_back(CacheGroup{
        g.spec, GroupAllocator(g.allocator_packing, g.allocator_group, g.allocator_shards),
        MakePrefixMatcher(g.spec), PrefixCacheIndex(g.allocator_group)});
  }
  // The pool takes the spec packings, so only the allocator fields differ from what the specs say.
  BlockPool device(2, packings);
  EXPECT_EQ(ErrorText([&] {
              CacheCoordinator(std::move(groups), c.prefix_granularity, device, false, nullptr,
                               false);
            }),
            c.message);
}

INSTANTIATE_TEST_SUITE_P(
    Errors, CoordinatorConstructorTest,
    ::testing::Values(DirectCase{"granularity_before_groups",
                                 {{FullSpec(16), 3, 1, 1}},
                                 0,
                                 "coordinator needs positive prefix_granularity"},
                      DirectCase{"group_id_before_divisor",
                                 {{FullSpec(16), 0, 1, 1}, {FullSpec(48), 2, 1, 1}},
                                 64,
                                 "cache group id must equal its group index"},
                      DirectCase{"divisor_before_packing",
                                 {{FullSpec(48, 2), 0, 1, 1}},
                                 64,
                                 "group block_granularity must be a positive divisor of the prefix "
                                 "granularity"},
                      DirectCase{"packing_before_shards",
                                 {{FullSpec(16, 4, 2), 0, 2, 1}},
                                 64,
                                 "group allocator packing must match its group spec"},
                      DirectCase{"shards",
                                 {{FullSpec(16, 4, 2), 0, 4, 1}},
                                 64,
                                 "group allocator shard count must match its group spec"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CacheCoordinator, StorageKeyLimitAndSwitches) {
  // A host of 10 LCM blocks with packings 1 and 4 is expected to give a limit of 50, which matches
  // 10 x (1 + 4). A zero-block host is still expected to give 1.
  CoordinatorFixture f({FullSpec(16, 1), FullSpec(16, 4)}, 64, 4, 10, true, true);
  EXPECT_TRUE(f.coordinator.storageKeysEnabled());
  EXPECT_TRUE(f.coordinator.hostWriteThrough());
  EXPECT_EQ(f.coordinator.storageKeyLimit(), 50u);
  CoordinatorFixture empty_host({FullSpec(16, 1), FullSpec(16, 4)}, 64, 4, 0, true);
  EXPECT_EQ(empty_host.coordinator.storageKeyLimit(), 1u);
  // Storage keys and write-through are requested but reported off, and the limit is 0, when there
  // is no host pool.
  CoordinatorFixture no_host({FullSpec(16)}, 64, 4, -1, true, true);
  EXPECT_FALSE(no_host.coordinator.storageKeysEnabled());
  EXPECT_FALSE(no_host.coordinator.hostWriteThrough());
  EXPECT_EQ(no_host.coordinator.storageKeyLimit(), 0u);
}

TEST(CacheCoordinator, ChangedGeometryAgainstPoolIsRejected) {
  // The pool already holds group 0 with a geometry that differs from the spec's, so building a
  // coordinator over it is refused.
  BlockPool device(2, {4});
  device.RegisterGroup(0, 4, 2);
  EXPECT_EQ(ErrorText([&] {
              const std::vector<CacheGroupSpec> specs{FullSpec(16, 4, 4)};
              MakeCoordinator(specs, 64, device, false, nullptr, false);
            }),
            "cache group geometry changed after registration");
}

TEST(GroupAllocator, KernelPageIds) {
  // Packing 4, group 0, one shard, in the order the direct-constructor test passes them.
  const GroupAllocator allocator(4, 0, 1);
  // The ids follow (lcm - 1) x 4 + slot + 1, so {1, 0} is 1, {1, 3} is 4, {2, 0} is 5 and {3, 2}
  // is 2 x 4 + 2 + 1 = 11.
  EXPECT_EQ(allocator.ResolveCacheBlockId({1, 0}), 1);
  EXPECT_EQ(allocator.ResolveCacheBlockId({1, 3}), 4);
  EXPECT_EQ(allocator.ResolveCacheBlockId({2, 0}), 5);
  EXPECT_EQ(allocator.ResolveCacheBlockId({3, 2}), 11);
  // LCM ids start at 1, and slots must stay in 0 to 3 for packing 4.
  EXPECT_EQ(ErrorText([&] { allocator.ResolveCacheBlockId({0, 0}); }), "LCM block id must be > 0");
  EXPECT_EQ(ErrorText([&] {
              allocator.ResolveCacheBlockId({1, 4});
            }),
            "cache block slot is out of range");
  EXPECT_EQ(ErrorText([&] {
              allocator.ResolveCacheBlockId({1, -1});
            }),
            "cache block slot is out of range");
  // (536870912 - 1) x 4 + 2 + 1 is the largest id that fits; one slot more does not.
  EXPECT_EQ(allocator.ResolveCacheBlockId({536870912, 2}), 2147483647);
  EXPECT_EQ(ErrorText([&] {
              allocator.ResolveCacheBlockId({536870912, 3});
            }),
            "kernel page id exceeds int32 range");
}

struct ExpiryCase {
  CacheGroupSpec spec;
  int32_t tokens;
  int32_t expected;
};

TEST(GroupGeometry, ExpiredBlocksAt) {
  const std::vector<ExpiryCase> cases = {
      // Window 8, page 4: first kept token is tokens - 7; whole pages before it expire.
      {SlidingSpec(4, 8), 7, 0},
      {SlidingSpec(4, 8), 8, 0},
      {SlidingSpec(4, 8), 11, 1},
      {SlidingSpec(4, 8), 12, 1},
      {SlidingSpec(4, 8), 15, 2},
      // State groups keep a window of 2 tokens: only the latest checkpoint page.
      {StateSpec(4), 1, 0},
      {StateSpec(4), 5, 1},
      {StateSpec(4), 9, 2},
      {FullSpec(4), 1000, 0},
  };
  const GroupGeometry geometry(4);
  // Window 8 at 11 tokens keeps tokens 4 onward, so only page 0 (tokens 0 to 3) has fully expired
  // and the count is 1. At 15 tokens it keeps tokens 8 onward, so pages 0 and 1 expire. A state
  // group at 9 tokens keeps tokens 8 and 9, so again pages 0 and 1 expire.
  for (const ExpiryCase& c : cases) {
    EXPECT_EQ(geometry.ExpiredBlocksAt(c.spec, c.tokens), c.expected) << c.tokens;
  }
  EXPECT_EQ(ErrorText([&] { geometry.ExpiredBlocksAt(SlidingSpec(4, 0), 5); }),
            "retention window must be > 0");
  // Both a zero window and a zero granularity are rejected with their own messages.
  EXPECT_EQ(ErrorText([] { GroupGeometry bad(0); }), "block_granularity must be > 0");
}

TEST(BlockTable, EvictToNullMovesTheHandleOut) {
  BlockPool pool(2, {1});
  BlockTable table;
  table.blocks = pool.AcquireBlocks(0, 2, {});
  // The handle moves out to the caller; the slot becomes null and the table keeps its size.
  CacheBlockRef out = table.EvictToNull(1);
  EXPECT_TRUE(out);
  EXPECT_FALSE(table.blocks[1]);
  EXPECT_EQ(table.blocks.size(), 2u);
  EXPECT_EQ(ErrorText([&] { table.EvictToNull(-1); }), "EvictToNull index out of range");
  EXPECT_EQ(ErrorText([&] { table.EvictToNull(2); }), "EvictToNull index out of range");
}

TEST(GroupGeometryDeathTest, UnknownAttnKindIsFatal) {
  const GroupGeometry geometry(4);
  CacheGroupSpec spec = FullSpec(4);
  // An enum value the retention policy has no branch for takes the fatal path.
  spec.kind = static_cast<AttnKind>(3);
  EXPECT_DEATH(geometry.ExpiredBlocksAt(spec, 16), "unknown AttnKind in retention policy");
}

TEST(CacheCoordinatorDeathTest, HostTierWithoutHostPoolIsFatal) {
  // Host size -1 builds no host pool, so asking for the host tier's pool aborts.
  CoordinatorFixture f({FullSpec(16)}, 64, 2, -1);
  EXPECT_DEATH(f.coordinator.tierPool<CacheTier::kHost>(), "Host cache tier is not configured");
}

}  // namespace
}  // namespace vantrel
