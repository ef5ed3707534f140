#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "cache/allocator/acquire_plan.h"
#include "cache/core/block_pool.h"
#include "cache/core/block_table.h"
#include "cache/core/cache_block_location.h"
#include "cache/prefix/prefix_index.h"
#include "cache/tier/block_transfer.h"

namespace vantrel {

// Per-group page allocation over a pool: the group's packing and shard layout.
class GroupAllocator {
 public:
  GroupAllocator(int32_t packing, uint32_t group_id, int32_t shard_count);

  // Kernel page id of a page: (LCM block id - 1) x packing + slot + 1; 0 is the null page.
  int32_t ResolveCacheBlockId(CacheBlockLocation location) const;

  // Continues `table` past its device pages with one position per host page: a null host page
  // gives a null position; any other gets a fresh device page and a transfer that holds both.
  void AppendHostExtension(BlockPool& device_pool, BlockTable& table,
                           std::vector<CacheBlockRef> host_pages,
                           std::vector<BlockTransfer>& transfers) const;

  // Table entries [first_slot, first_slot + count), the run a publication registers.
  std::span<CacheBlockRef> BlocksToPublish(BlockTable& table, int32_t first_slot,
                                           uint32_t count) const;
  // Takes `tokens` out of the slots reserved at the table's tail.
  void ConsumeReservedTokens(BlockTable& table, int32_t tokens) const;

  // Puts one group's device-tier hit pages into a fresh table.
  void ClaimHitBlocks(BlockTable& table, PrefixMatch&& match) const;
  // Carries one acquisition plan out; false, with nothing taken, when the pool falls short.
  bool Acquire(BlockPool& pool, BlockTable& table, const AcquirePlan& plan) const;

  int32_t packing() const { return packing_; }
  uint32_t group_id() const { return group_id_; }
  int32_t shard_count() const { return shard_count_; }

 private:
  // Pages of `table` on each shard, so new pages can even them out; empty for one shard. Kept
  // in the table and counted incrementally (BlockTable::CountShardLoads).
  std::span<const int> shardLoads(BlockTable& table) const;

  int32_t packing_;
  uint32_t group_id_;
  int32_t shard_count_;
};

}  // namespace vantrel
