/*
 * Maps scheduler cache-group configuration onto coordinator specs, releases a request's block
 * tables, and lists each group's resolved device block ids for the forward batch, keyed by group
 * id.
 */
#include "scheduler/operations/cache.h"

#include "cache/coordinator/cache_coordinator.h"
#include "common/check.h"
#include "scheduler/scheduler_config.h"

namespace vantrel {
namespace {

CacheGroupSpec MakeSpec(const CacheGroupConfig& group) {
  CacheGroupSpec spec;
  // The state family is checked first, so a state group keeps no window and no replayable flag
  // whatever its retention.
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

void FreeRequest(CacheCoordinator& coordinator, std::vector<BlockTable>& tables) {
  // A request with no tables skips the coordinator call.
  if (!tables.empty()) {
    coordinator.Free(tables);
  }
}

std::map<std::string, std::vector<int32_t>> BuildBlockTables(
    const CacheCoordinator& coordinator, const std::vector<BlockTable>& tables,
    std::span<const std::string> group_ids) {
  // Tables, group ids and coordinator groups are indexed by the same position, so their counts
  // must match.
  _assert(group_ids.size() == tables.size(), "BuildBlockTables: tables/group_ids size mismatch");
  _assert(coordinator.groups().size() == tables.size(),
          "BuildBlockTables: tables/coordinator size mismatch");
  std::map<std::string, std::vector<int32_t>> result;
  for (std::size_t i = 0; i < tables.size(); ++i) {
    const GroupAllocator& allocator = coordinator.groups()[i].allocator;
    std::vector<int32_t> ids;
    ids.reserve(tables[i].blocks.size());
    for (const CacheBlockRef& block : tables[i].blocks) {
      // An empty block slot resolves to id 0.
      ids.push_back(block ? allocator.ResolveCacheBlockId(block->location()) : 0);
    }
    // A repeated id keeps its first list.
    result.try_emplace(group_ids[i], std::move(ids));
  }
  return result;
}

}  // namespace vantrel
