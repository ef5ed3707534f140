#include "scheduler/operations/cache.h"

#include "scheduler/scheduler_config.h"

namespace vantrel {
namespace {

CacheGroupSpec MakeSpec(const CacheGroupConfig& group) {
  CacheGroupSpec spec;
  if (group.family == CacheGroupFamily::State) {
    spec.kind = AttnKind::kMambaState;
  } else if (group.retention == CacheGroupConfig::Retention::SlidingWindow) {
    spec.kind = AttnKind::kSlidingWindow;
    spec.sliding_window_tokens = group.sliding_window_tokens.value_or(0);
    spec.replayable = group.replayable;
  } else {
    // A window given to a full-history group means nothing and is dropped.
    spec.kind = AttnKind::kFullAttention;
    spec.replayable = group.replayable;
  }
  spec.cache_blocks_per_lcm_block = group.cache_blocks_per_lcm_block;
  spec.block_granularity = group.block_granularity;
  spec.shard_count = group.shard_count;
  return spec;
}

}  // namespace

std::vector<CacheGroupSpec> MakeSpecsFromConfig(const SchedulerConfig& config) {
  std::vector<CacheGroupSpec> specs;
  specs.reserve(config.cache_groups.size());
  for (const CacheGroupConfig& group : config.cache_groups) {
    specs.push_back(MakeSpec(group));
  }
  return specs;
}

}  // namespace vantrel
