/*
 * Checks that MakeSpecsFromConfig turns each configured cache group into one CacheGroupSpec, in
 * configuration order. The kind comes from retention and family, and a window survives only for
 * sliding-window groups. Replayable, packing, granularity and shard count are carried over, and
 * the numeric values of AttnKind are pinned.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <vector>

#include "scheduler/operations/cache.h"
#include "scheduler/scheduler_config.h"

namespace vantrel {

// Lets gtest print specs readably on a mismatch, with kind shown as its integer value.
void PrintTo(const CacheGroupSpec& spec, std::ostream* os) {
  *os << "{kind=" << static_cast<int>(spec.kind) << " window=" << spec.sliding_window_tokens
      << " replayable=" << spec.replayable << " packing=" << spec.cache_blocks_per_lcm_block
      << " granularity=" << spec.block_granularity << " shards=" << spec.shard_count << "}";
}

namespace {

using Retention = CacheGroupConfig::Retention;

CacheGroupConfig Group(const char* id, std::int32_t granularity, std::int32_t packing,
                       std::int32_t shards) {
  CacheGroupConfig group;
  group.group_id = id;
  group.block_granularity = granularity;
  group.cache_blocks_per_lcm_block = packing;
  group.shard_count = shards;
  // Set to a nonzero value that has no field in the expected specs.
  group.total_pages = 99;
  return group;
}

TEST(MakeSpecsFromConfig, OneSpecPerGroupInConfigurationOrder) {
  SchedulerConfig config;
  config.prefix_granularity = 64;

  CacheGroupConfig full = Group("full", 16, 4, 2);
  // A window on a full-history group means nothing and must not reach the coordinator.
  full.sliding_window_tokens = 512;
  full.transfer_policy = CacheTransferPolicy::FullSuffix;

  CacheGroupConfig swa = Group("swa", 32, 2, 1);
  swa.retention = Retention::SlidingWindow;
  swa.sliding_window_tokens = 4096;
  swa.replayable = true;

  CacheGroupConfig swa_cached = Group("swa_cached", 8, 8, 8);
  swa_cached.retention = Retention::SlidingWindow;
  swa_cached.sliding_window_tokens = 1024;

  CacheGroupConfig mamba = Group("mamba", 64, 1, 1);
  // The State family yields kMambaState, and its window 256 becomes 0 like the full group's 512.
  mamba.family = CacheGroupFamily::State;
  mamba.sliding_window_tokens = 256;
  mamba.transfer_policy = CacheTransferPolicy::LatestSnapshot;

  config.cache_groups = {full, swa, swa_cached, mamba};

  // Fields in the order PrintTo prints them: kind, window, replayable, packing, granularity,
  // shards.
  const std::vector<CacheGroupSpec> expected = {
      {AttnKind::kFullAttention, 0, false, 4, 16, 2},
      {AttnKind::kSlidingWindow, 4096, true, 2, 32, 1},
      {AttnKind::kSlidingWindow, 1024, false, 8, 8, 8},
      {AttnKind::kMambaState, 0, false, 1, 64, 1},
  };
  EXPECT_EQ(MakeSpecsFromConfig(config), expected);
}

TEST(MakeSpecsFromConfig, AttnKindValuesAreStable) {
  EXPECT_EQ(static_cast<int>(AttnKind::kFullAttention), 0);
  EXPECT_EQ(static_cast<int>(AttnKind::kSlidingWindow), 1);
  EXPECT_EQ(static_cast<int>(AttnKind::kMambaState), 2);
}

}  // namespace
}  // namespace vantrel
