// Host page allocation: free capacity, then single cached pages of the requesting group, then
// whole LCM blocks of any group. Host evictions are not reported to the mutation listener.
#include <algorithm>
#include <limits>
#include <tuple>
#include <utility>

#include "cache/coordinator/cache_coordinator.h"

namespace vantrel {

namespace {

// A group's requests still without a page, in request order.
struct PendingRequests {
  std::vector<std::size_t> requests;
  std::size_t head = 0;

  bool empty() const { return head == requests.size(); }
  std::size_t size() const { return requests.size() - head; }
};

void HandOut(std::vector<CacheBlockRef>&& pages, PendingRequests& pending,
             std::vector<CacheBlockRef>& blocks) {
  _assert(pages.size() <= pending.size(), "Host allocation returned too many blocks");
  for (CacheBlockRef& page : pages) {
    blocks[pending.requests[pending.head++]] = std::move(page);
  }
}

// Ordinary placement of up to `pending.size()` pages from what the group can take unevicted.
void ServeFromFreeCapacity(BlockPool& pool, uint32_t group, int32_t packing,
                           PendingRequests& pending, std::vector<CacheBlockRef>& blocks) {
  const uint64_t available = pool.availableBlocks(group, packing);
  const uint64_t count = std::min<uint64_t>(pending.size(), available);
  if (count == 0) {
    return;
  }
  HandOut(pool.acquireAvailableBlocks(group, packing, static_cast<int32_t>(count), {}), pending,
          blocks);
}

}  // namespace

void CacheCoordinator::evictHostChildren(uint32_t group, std::size_t count) {
  // Pages no match ever reused go first, then the least recently used, then the lower place:
  // the index keeps its unpinned entries in that order, so this costs what it evicts.
  (void)groups_[group].index.evictUnpinnedNeverReusedFirst(*host_pool_, count);
}

std::vector<int32_t> CacheCoordinator::evictableHostParents() const {
  const BlockPool& pool = *host_pool_;
  // (reused, access epoch, group, LCM block id, slot) of the block's most recent page.
  using SortKey = std::tuple<bool, uint64_t, uint32_t, int32_t, int32_t>;
  std::vector<std::pair<SortKey, int32_t>> candidates;
  for (int32_t id = 1; id <= pool.NumLcmBlocks(); ++id) {
    const BlockPool::LcmBlock& block = pool.lcmBlock(id);
    if (!block.bound || block.group >= groups_.size()) {
      continue;
    }
    const PrefixCacheIndex& index = groups_[block.group].index;
    if (!index.ParentIsFullyEvictable(pool, id, groups_[block.group].allocator.packing())) {
      continue;
    }
    bool any = false;
    SortKey key{};
    for (std::size_t slot = 0; slot < block.occupied.size(); ++slot) {
      if (block.occupied[slot] == 0) {
        continue;
      }
      const CacheBlockLocation location{id, static_cast<int32_t>(slot)};
      const PrefixCacheIndex::CacheEntry* entry = index.FindAt(pool, location);
      _assert(entry != nullptr, "evictable Host block has no cache metadata");
      const SortKey page{entry->reused, entry->access_epoch, block.group, id, location.slot};
      key = any ? std::max(key, page) : page;
      any = true;
    }
    _assert(any, "evictable Host parent has no children");
    candidates.emplace_back(key, id);
  }
  // Blocks with no reused page first, then the block whose most recent page is the oldest.
  std::sort(candidates.begin(), candidates.end());
  std::vector<int32_t> ids;
  ids.reserve(candidates.size());
  for (const auto& candidate : candidates) {
    ids.push_back(candidate.second);
  }
  return ids;
}

bool CacheCoordinator::evictHostParent(int32_t lcm_block_id, std::vector<int32_t>& slots) {
  BlockPool& pool = *host_pool_;
  const BlockPool::LcmBlock& block = pool.lcmBlock(lcm_block_id);
  if (!block.bound || block.group >= groups_.size()) {
    return false;
  }
  CacheGroup& owner = groups_[block.group];
  if (!owner.index.ParentIsFullyEvictable(pool, lcm_block_id, owner.allocator.packing())) {
    return false;
  }
  // The last release unbinds the block and clears its slot flags, so list the slots first.
  slots.clear();
  for (std::size_t slot = 0; slot < block.occupied.size(); ++slot) {
    if (block.occupied[slot] != 0) {
      slots.push_back(static_cast<int32_t>(slot));
    }
  }
  for (const int32_t slot : slots) {
    _assert(owner.index.Evict(pool, CacheBlockLocation{lcm_block_id, slot}).has_value(),
            "selected Host parent changed before eviction");
  }
  return true;
}

CacheCoordinator::HostAllocationBatch CacheCoordinator::AcquireHostBlocks(
    std::span<const uint32_t> group_ids) {
  _assert(host_pool_ != nullptr, "AcquireHostBlocks requires a host pool");
  BlockPool& pool = *host_pool_;
  HostAllocationBatch batch;
  batch.blocks.resize(group_ids.size());
  batch.requested = group_ids.size();
  _assert(group_ids.size() <= static_cast<std::size_t>(std::numeric_limits<int32_t>::max()),
          "Host allocation batch request exceeds int32 range");

  std::vector<uint32_t> distinct;
  for (const uint32_t id : group_ids) {
    _assert(id < groups_.size(), "Host block group id out of range");
    if (std::find(distinct.begin(), distinct.end(), id) == distinct.end()) {
      distinct.push_back(id);
    }
  }
  for (const uint32_t id : group_ids) {
    (void)std::as_const(pool).placement(id);
  }

  // Pass 1: free capacity; the common case touches no index.
  std::size_t served = 0;
  for (std::size_t i = 0; i < group_ids.size(); ++i) {
    const uint32_t group = group_ids[i];
    const int32_t packing = groups_[group].allocator.packing();
    if (pool.availableBlocks(group, packing) != 0) {
      batch.blocks[i] = std::move(pool.acquireAvailableBlocks(group, packing, 1, {}).front());
      ++served;
    }
  }

  if (served < group_ids.size()) {
    std::vector<PendingRequests> pending(groups_.size());
    for (std::size_t i = 0; i < group_ids.size(); ++i) {
      if (!batch.blocks[i]) {
        pending[group_ids[i]].requests.push_back(i);
      }
    }

    // Pass 2: single cached pages of the requesting group. Each eviction adds exactly one page
    // to what the group can take, and the acquisition takes them all.
    bool any_pending = false;
    for (const uint32_t group : distinct) {
      PendingRequests& waiting = pending[group];
      if (waiting.empty()) {
        continue;
      }
      ++batch.child_eviction_groups;
      evictHostChildren(group, waiting.size());
      ServeFromFreeCapacity(pool, group, groups_[group].allocator.packing(), waiting, batch.blocks);
      any_pending = any_pending || !waiting.empty();
    }

    // Pass 3: whole LCM blocks of any group, rebound to the requesting group.
    if (any_pending) {
      ++batch.parent_eviction_passes;
      const std::vector<int32_t> candidates = evictableHostParents();
      std::vector<int32_t> slots;
      std::size_t cursor = 0;
      for (std::size_t i = 0; i < group_ids.size(); ++i) {
        const uint32_t group = group_ids[i];
        PendingRequests& waiting = pending[group];
        if (batch.blocks[i] || waiting.empty()) {
          continue;
        }
        const int32_t packing = groups_[group].allocator.packing();
        while (!waiting.empty()) {
          // Free capacity goes first: once the group can take nothing unevicted, the free-parent
          // queue is empty, so the block emptied below is its front and the directed hand-over
          // holds.
          if (pool.availableBlocks(group, packing) != 0) {
            ServeFromFreeCapacity(pool, group, packing, waiting, batch.blocks);
            continue;
          }
          if (cursor == candidates.size()) {
            break;
          }
          const int32_t id = candidates[cursor++];
          if (!evictHostParent(id, slots)) {
            continue;
          }
          std::vector<CacheBlockRef> pages = pool.AcquireUpToBlocksFromEmptyParent(
              group, id, static_cast<int32_t>(waiting.size()));
          _assert(!pages.empty(), "evicting a Host parent did not free a placement");
          HandOut(std::move(pages), waiting, batch.blocks);
        }
      }
    }
  }

  for (const CacheBlockRef& block : batch.blocks) {
    batch.allocated += block ? 1 : 0;
  }
  batch.missing = batch.requested - batch.allocated;
  return batch;
}

CacheBlockRef CacheCoordinator::AcquireHostBlock(uint32_t group_id) {
  const uint32_t ids[1] = {group_id};
  HostAllocationBatch batch = AcquireHostBlocks(ids);
  if (batch.blocks.empty()) {
    return {};
  }
  return std::move(batch.blocks.front());
}

}  // namespace vantrel
