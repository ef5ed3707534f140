// Host-hit extension: device destinations for the host part of a prefix, one transfer each.
#include <algorithm>
#include <utility>

#include "cache/allocator/group_allocator.h"
#include "common/check.h"

namespace vantrel {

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

}  // namespace vantrel
