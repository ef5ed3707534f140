// Admission's per-group table growth: claimed hit pages and fresh pages from the pool.
#include <utility>
#include <vector>

#include "cache/allocator/group_allocator.h"
#include "common/check.h"

namespace vantrel {

void GroupAllocator::ClaimHitBlocks(BlockTable& table, PrefixMatch&& match) const {
  _assert(table.blocks.empty(), "ClaimHitBlocks requires a fresh (empty) table");
  table.blocks = std::move(match.blocks);
  table.ForgetShardLoads();
  // A window or state group may match without its first pages; those stay null.
  const int32_t size = static_cast<int32_t>(table.blocks.size());
  while (table.leading_null_blocks < size &&
         !table.blocks[static_cast<std::size_t>(table.leading_null_blocks)]) {
    ++table.leading_null_blocks;
  }
}

bool GroupAllocator::Acquire(BlockPool& pool, BlockTable& table, const AcquirePlan& plan) const {
  const int32_t length = static_cast<int32_t>(table.blocks.size());
  if (!plan.first_block) {
    if (plan.count > 0) {
      // Straight into the table, which grows geometrically; spread evenly over the shards.
      if (!pool.AppendBlocks(group_id_, plan.count, shardLoads(table), table.blocks)) {
        return false;
      }
      if (shard_count_ != 1) {
        table.CountAppendedShardLoads();
      }
    }
    table.reserved_tokens = plan.reserved_after;
    return true;
  }
  // A sparse suffix: the pages go to positions first to first + count - 1, nulls before them.
  std::vector<CacheBlockRef> pages;
  if (plan.count > 0) {
    pages = pool.AcquireBlocks(group_id_, plan.count, shardLoads(table));
    if (pages.size() < static_cast<std::size_t>(plan.count)) {
      return false;
    }
  }
  const int32_t first = *plan.first_block;
  _assert(length <= first, "sparse suffix overlaps the existing block table");
  _assert(static_cast<int64_t>(first) + plan.count <= plan.length_after,
          "sparse suffix exceeds the planned table size");
  table.blocks.resize(static_cast<std::size_t>(plan.length_after));
  if (length == 0) {
    table.leading_null_blocks = first;
  }
  for (std::size_t i = 0; i < pages.size(); ++i) {
    table.blocks[static_cast<std::size_t>(first) + i] = std::move(pages[i]);
  }
  table.reserved_tokens = plan.reserved_after;
  return true;
}

}  // namespace vantrel
