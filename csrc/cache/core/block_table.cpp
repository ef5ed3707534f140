/*
 * Keeps a table's per-shard page counts up to date without recounting. CountShardLoads counts the
 * entries from `counted` on and records the storage pointer, so a reallocation or shrink makes
 * ShardLoadsCurrent false and forces a full recount. EvictToNull and AdjustShardLoads keep the
 * counted entries in step.
 */
#include "cache/core/block_table.h"

#include <algorithm>
#include <utility>

#include "common/check.h"

namespace vantrel {

CacheBlockRef BlockTable::EvictToNull(int32_t index) {
  _assert(index >= 0 && static_cast<std::size_t>(index) < blocks.size(),
          "EvictToNull index out of range");
  const std::size_t i = static_cast<std::size_t>(index);
  // Only counted entries are in the loads; an uncounted one is later counted as null.
  if (blocks[i] && i < shard_loads.counted && ShardLoadsCurrent()) {
    --shard_loads.loads[static_cast<std::size_t>(blocks[i]->location().slot) %
                        shard_loads.loads.size()];
  }
  return std::move(blocks[i]);
}

std::span<const int> BlockTable::CountShardLoads(int32_t shard_count) {
  const std::size_t shards = static_cast<std::size_t>(shard_count);
  if (shard_loads.loads.size() != shards || !ShardLoadsCurrent()) {
    shard_loads.loads.assign(shards, 0);
    shard_loads.counted = 0;
  }
  for (std::size_t i = shard_loads.counted; i < blocks.size(); ++i) {
    if (blocks[i]) {
      ++shard_loads.loads[static_cast<std::size_t>(blocks[i]->location().slot) % shards];
    }
  }
  shard_loads.counted = blocks.size();
  shard_loads.storage = blocks.data();
  return shard_loads.loads;
}

void BlockTable::CountAppendedShardLoads() {
  // Adopting the new storage first keeps the earlier count, so only the appended tail is counted.
  if (shard_loads.loads.empty() || shard_loads.counted > blocks.size()) {
    ForgetShardLoads();
    return;
  }
  shard_loads.storage = blocks.data();
  CountShardLoads(static_cast<int32_t>(shard_loads.loads.size()));
}

void BlockTable::AdjustShardLoads(std::size_t begin, std::size_t end, int delta) {
  if (!ShardLoadsCurrent()) {
    return;
  }
  const std::size_t shards = shard_loads.loads.size();
  // Entries past `counted` are left to the next count, which would otherwise count them twice.
  end = std::min(end, shard_loads.counted);
  for (std::size_t i = begin; i < end; ++i) {
    if (blocks[i]) {
      shard_loads.loads[static_cast<std::size_t>(blocks[i]->location().slot) % shards] += delta;
    }
  }
}

}  // namespace vantrel
