#pragma once

#include <cstdint>

#include "cache/core/cache_block_location.h"

namespace vantrel {

// Per-group page allocation over a pool: the group's packing and shard layout.
class GroupAllocator {
 public:
  GroupAllocator(int32_t packing, uint32_t group_id, int32_t shard_count);

  // Kernel page id of a page: (LCM block id - 1) x packing + slot + 1; 0 is the null page.
  int32_t ResolveCacheBlockId(CacheBlockLocation location) const;

  int32_t packing() const { return packing_; }
  uint32_t group_id() const { return group_id_; }
  int32_t shard_count() const { return shard_count_; }

 private:
  int32_t packing_;
  uint32_t group_id_;
  int32_t shard_count_;
};

}  // namespace vantrel
