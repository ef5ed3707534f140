// Host page allocation: free capacity, then single cached pages of the requesting group, then
// whole LCM blocks of any group. Host evictions are not reported to the mutation listener.
#include <algorithm>
#include <cstddef>
#include <iterator>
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

// Host LCM blocks whose cached pages are all unpinned, in the order they are to be taken: blocks
// with no reused page first, then the block whose most recent page is the oldest, then the lower
// group, then the lower id. A merge of the groups' whole-block orders, which the index keeps up to
// date, so that a pass costs what it takes. Each group's position moves past a block before the
// block is handed out, since emptying it takes it out of its order.
class WholeBlockCursor {
 public:
  WholeBlockCursor(const std::vector<CacheGroup>& groups, const BlockPool& pool) {
    for (std::size_t g = 0; g < groups.size(); ++g) {
      if (const PrefixCacheIndex::CacheEntries* entries = groups[g].index.Entries(pool)) {
        const PrefixCacheIndex::WholeBlockOrder& order = entries->WholeBlocks();
        heads_.push_back(Head{static_cast<uint32_t>(g), order.begin(), order.end()});
      }
    }
  }

  // The next block's id, or 0 when none is left.
  int32_t next() {
    Head* best = nullptr;
    for (Head& head : heads_) {
      if (head.at != head.end && (best == nullptr || before(head, *best))) {
        best = &head;
      }
    }
    return best == nullptr ? 0 : (best->at++)->lcm_block_id;
  }

 private:
  struct Head {
    uint32_t group = 0;
    PrefixCacheIndex::WholeBlockOrder::const_iterator at;
    PrefixCacheIndex::WholeBlockOrder::const_iterator end;
  };

  static bool before(const Head& a, const Head& b) {
    return std::tie(a.at->reused, a.at->access_epoch, a.group, a.at->lcm_block_id) <
           std::tie(b.at->reused, b.at->access_epoch, b.group, b.at->lcm_block_id);
  }

  std::vector<Head> heads_;
};

}  // namespace

void CacheCoordinator::evictHostChildren(uint32_t group, std::size_t count) {
  // Pages no match ever reused go first, then the least recently used, then the lower place:
  // the index keeps its unpinned entries in that order, so this costs what it evicts.
  (void)groups_[group].index.evictUnpinnedNeverReusedFirst(*host_pool_, count);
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
  for (CacheGroup& group : groups_) {
    group.index.TrackWholeBlocks(pool);
  }

  // Pass 1: free capacity; the common case touches no index. A run of requests of one group
  // takes its pages in one call: nothing else moves in between, so they are the pages the
  // requests would take one by one, and once the group can take no more none of the rest can.
  std::size_t served = 0;
  std::vector<CacheBlockRef> taken;
  for (std::size_t i = 0; i < group_ids.size();) {
    const uint32_t group = group_ids[i];
    std::size_t end = i + 1;
    while (end < group_ids.size() && group_ids[end] == group) {
      ++end;
    }
    const int32_t packing = groups_[group].allocator.packing();
    const auto count =
        static_cast<std::size_t>(std::min<uint64_t>(end - i, pool.availableBlocks(group, packing)));
    if (count != 0) {
      taken.clear();
      pool.appendAvailableBlocks(group, packing, static_cast<int32_t>(count), {}, taken);
      std::move(taken.begin(), taken.end(), batch.blocks.begin() + static_cast<std::ptrdiff_t>(i));
      served += count;
    }
    i = end;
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
      WholeBlockCursor candidates(groups_, pool);
      std::vector<int32_t> slots;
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
          const int32_t id = candidates.next();
          if (id == 0) {
            break;
          }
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
