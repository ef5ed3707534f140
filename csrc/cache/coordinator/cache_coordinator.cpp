/*
 * Builds a coordinator from group specs and prepares its per-group state. MakeCoordinator checks
 * each spec and creates that group's allocator, matcher and index. The constructor then registers
 * every group with the device pool, and with the host pool when one is given. It also connects
 * each index to the prefix watch and fixes the probe order, the replay window and the storage-key
 * limit. StateVersion sums the change counters of the pools, the indexes and the storage keys.
 */
#include "cache/coordinator/cache_coordinator.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace vantrel {

CacheCoordinator MakeCoordinator(std::span<const CacheGroupSpec> specs, int32_t prefix_granularity,
                                 BlockPool& device_pool, bool enable_storage_keys,
                                 BlockPool* host_pool, bool write_through) {
  _assert(!specs.empty(), "MakeCoordinator requires at least one spec");
  _assert(prefix_granularity > 0, "prefix_granularity must be > 0");
  // Group ids are cast to uint32_t; this bound keeps them within int32 range as well.
  _assert(specs.size() < (std::size_t{1} << 31), "number of cache groups exceeds int32 range");
  std::vector<CacheGroup> groups;
  groups.reserve(specs.size());
  for (std::size_t i = 0; i < specs.size(); ++i) {
    const CacheGroupSpec& spec = specs[i];
    _assert(spec.cache_blocks_per_lcm_block > 0, "cache_blocks_per_lcm_block must be > 0");
    // For example, a prefix granularity of 64 accepts a block granularity of 16 but rejects 24,
    // since 64 % 24 = 16.
    _assert(spec.block_granularity > 0 && prefix_granularity % spec.block_granularity == 0,
            "group block_granularity must be a positive divisor of the prefix granularity");
    GroupAllocator allocator(spec.cache_blocks_per_lcm_block, static_cast<uint32_t>(i),
                             spec.shard_count);
    std::unique_ptr<PrefixMatcher> matcher = MakePrefixMatcher(spec);
    groups.push_back(CacheGroup{spec, allocator, std::move(matcher),
                                PrefixCacheIndex(static_cast<uint32_t>(i))});
  }
  return CacheCoordinator(std::move(groups), prefix_granularity, device_pool, enable_storage_keys,
                          host_pool, write_through);
}

CacheCoordinator::CacheCoordinator(std::vector<CacheGroup> groups, int32_t prefix_granularity,
                                   BlockPool& device_pool, bool enable_storage_keys,
                                   BlockPool* host_pool, bool write_through)
    : groups_(std::move(groups)),
      device_pool_(&device_pool),
      host_pool_(host_pool),
      host_write_through_(write_through && host_pool != nullptr),
      storage_keys_enabled_(enable_storage_keys && host_pool != nullptr),
      prefix_granularity_(prefix_granularity) {
  _assert(prefix_granularity_ > 0, "coordinator needs positive prefix_granularity");
  geometries_.reserve(groups_.size());
  probe_order_.reserve(groups_.size());
  for (std::size_t i = 0; i < groups_.size(); ++i) {
    const CacheGroup& group = groups_[i];
    const CacheGroupSpec& spec = group.spec;
    _assert(group.allocator.group_id() == i, "cache group id must equal its group index");
    _assert(spec.block_granularity > 0 && prefix_granularity_ % spec.block_granularity == 0,
            "group block_granularity must be a positive divisor of the prefix granularity");
    _assert(group.allocator.packing() == spec.cache_blocks_per_lcm_block,
            "group allocator packing must match its group spec");
    _assert(group.allocator.shard_count() == spec.shard_count,
            "group allocator shard count must match its group spec");
    const uint32_t id = static_cast<uint32_t>(i);
    device_pool_->RegisterGroup(id, group.allocator.packing(), group.allocator.shard_count());
    if (host_pool_ != nullptr) {
      host_pool_->RegisterGroup(id, group.allocator.packing(), group.allocator.shard_count());
    }
    // Each index reports its key changes to the shared watch, which is what WatchPrefixPages
    // tickets read.
    groups_[i].index.ReportKeysTo(prefix_watch_.get());
    geometries_.emplace_back(spec.block_granularity);
    if (spec.replayable) {
      _assert(spec.kind == AttnKind::kSlidingWindow, "a replayable group must be a sliding window");
      // The replay window is the largest window among replayable groups; for example, windows of
      // 128 and 512 give 512.
      replay_window_ = std::max(replay_window_, spec.sliding_window_tokens);
    }
    if (group.matcher->IsPrefixClosed()) {
      // This first pass takes prefix-closed groups in index order, and the loop below appends the
      // rest after them.
      probe_order_.push_back(i);
    }
  }
  // Prefix-closed groups first so their matches bound the others; replayable groups hold no
  // cached pages and are never probed.
  for (std::size_t i = 0; i < groups_.size(); ++i) {
    if (!groups_[i].matcher->IsPrefixClosed() && !groups_[i].spec.replayable) {
      probe_order_.push_back(i);
    }
  }
  if (storage_keys_enabled_) {
    // The limit is the sum over groups of packing times host LCM blocks; packings 2 and 4 with 100
    // host blocks give 600 keys.
    uint64_t limit = 0;
    for (const CacheGroup& group : groups_) {
      limit += static_cast<uint64_t>(group.allocator.packing()) *
               static_cast<uint64_t>(host_pool_->NumLcmBlocks());
    }
    // A zero sum becomes 1, so the key set can always hold at least one key.
    storage_key_limit_ = limit == 0 ? 1 : static_cast<std::size_t>(limit);
  }
}

int32_t CacheCoordinator::ReplayTokens(int32_t hit_tokens) const {
  _assert(hit_tokens >= 0, "hit tokens must be non-negative");
  // With a window of 512, a 300-token hit replays 300 tokens and a 2000-token hit replays 512;
  // with no replayable group the window is 0, so nothing is replayed.
  return std::min(replay_window_, hit_tokens);
}

uint64_t CacheCoordinator::StateVersion() const {
  // This is a plain sum of counters, so it tells only whether something changed, not what changed.
  uint64_t version = device_pool_->Changes() + storage_key_changes_;
  if (host_pool_ != nullptr) {
    version += host_pool_->Changes();
  }
  for (const CacheGroup& group : groups_) {
    version += group.index.Changes();
  }
  return version;
}

}  // namespace vantrel
