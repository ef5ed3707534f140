// Per-group page allocation: kernel page ids, a table's growth at admission (claimed hit pages,
// fresh pages, host-hit destinations), the run a publication registers and reserved tokens.
#include "cache/allocator/group_allocator.h"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <utility>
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

void GroupAllocator::AppendHostExtension(BlockPool& device_pool, BlockTable& table,
                                         std::vector<CacheBlockRef> host_pages,
                                         std::vector<BlockTransfer>& transfers) const {
  // Host pages continue the prefix page by page, so the table must end on a page boundary.
  _assert(table.reserved_tokens == 0, "host extension must append on a full-page boundary");
  int32_t needed = 0;
  for (const CacheBlockRef& page : host_pages) {
    needed += page ? 1 : 0;
  }
  // Counted before the table grows, so that a count kept in the table stays usable.
  const std::span<const int> loads = shardLoads(table);
  // Geometric growth: an exact reservation would copy the whole table at every extension.
  const std::size_t wanted = table.blocks.size() + host_pages.size();
  if (wanted > table.blocks.capacity()) {
    table.blocks.reserve(std::max(wanted, 2 * table.blocks.capacity()));
  }

  const BlockPool::GroupAvailability& availability =
      std::as_const(device_pool).placement(group_id_);
  std::vector<CacheBlockRef> destinations;
  if (needed >= 1) {
    // All or nothing, as AcquireBlocks, but against this allocator's packing.
    if (loads.size() > 1) {
      _assert(availability.partial_parents.size() == loads.size(),
              "allocation loads must match the registered shard_count");
      for (const int load : loads) {
        _assert(load >= 0, "allocation bucket loads must be non-negative");
      }
    }
    if (device_pool.availableBlocks(group_id_, packing_) >= static_cast<uint64_t>(needed)) {
      destinations = device_pool.acquireAvailableBlocks(group_id_, packing_, needed, loads);
    }
  }
  // Admission counted one device page per host hit when it planned.
  FatalCheck(destinations.size() == static_cast<std::size_t>(needed),
             "admission plan no longer fits the block pool");

  transfers.reserve(transfers.size() + static_cast<std::size_t>(needed));
  std::size_t next = 0;
  for (CacheBlockRef& host : host_pages) {
    if (!host) {
      table.blocks.emplace_back();
      continue;
    }
    _assert(next < destinations.size(), "missing host extension destination");
    CacheBlockRef& device = table.blocks.emplace_back(std::move(destinations[next++]));
    BlockTransfer& transfer = transfers.emplace_back();
    transfer.group_id = group_id_;
    transfer.host = std::move(host);
    transfer.device = device;
  }
  _assert(next == destinations.size(), "unused host extension destination");
  if (shard_count_ != 1) {
    table.CountAppendedShardLoads();
  }
}

std::span<CacheBlockRef> GroupAllocator::BlocksToPublish(BlockTable& table, int32_t first_slot,
                                                         uint32_t count) const {
  _assert(first_slot >= 0, "first_slot must be >= 0");
  _assert(static_cast<uint64_t>(first_slot) + count <= table.blocks.size(),
          "publish window exceeds table size");
  return std::span<CacheBlockRef>(table.blocks)
      .subspan(static_cast<std::size_t>(first_slot), count);
}

void GroupAllocator::ConsumeReservedTokens(BlockTable& table, int32_t tokens) const {
  _assert(tokens >= 0 && table.reserved_tokens >= tokens,
          "token demand exceeds the available capacity");
  table.reserved_tokens -= tokens;
}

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

std::span<const int> GroupAllocator::shardLoads(BlockTable& table) const {
  if (shard_count_ == 1) {
    return {};
  }
  return table.CountShardLoads(shard_count_);
}

}  // namespace vantrel
