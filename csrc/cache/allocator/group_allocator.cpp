#include "cache/allocator/group_allocator.h"

#include <cstddef>
#include <limits>
#include <vector>

#include "common/check.h"

namespace vantrel {

GroupAllocator::GroupAllocator(int32_t packing, uint32_t group_id, int32_t shard_count)
    : packing_(packing), group_id_(group_id), shard_count_(shard_count) {
  _assert(packing > 0, "cache_blocks_per_lcm_block must be > 0");
  _assert(shard_count > 0 && packing % shard_count == 0,
          "shard_count must be positive and divide parent packing");
}

int32_t GroupAllocator::ResolveCacheBlockId(CacheBlockLocation location) const {
  _assert(location.lcm_block_id > 0, "LCM block id must be > 0");
  _assert(location.slot >= 0 && location.slot < packing_, "cache block slot is out of range");
  const int64_t id =
      (static_cast<int64_t>(location.lcm_block_id) - 1) * packing_ + location.slot + 1;
  _assert(id <= std::numeric_limits<int32_t>::max(), "kernel page id exceeds int32 range");
  return static_cast<int32_t>(id);
}

std::span<const int> GroupAllocator::shardLoads(BlockTable& table) const {
  if (shard_count_ == 1) {
    return {};
  }
  return table.CountShardLoads(shard_count_);
}

}  // namespace vantrel
