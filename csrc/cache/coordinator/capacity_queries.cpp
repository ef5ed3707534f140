// Capacity and lifetime queries: what is free or could be freed, and single cached pages.
#include <algorithm>
#include <numeric>

#include "cache/coordinator/cache_coordinator.h"

namespace vantrel {

// False when there are no groups.
bool CacheCoordinator::HasMambaStateGroup() const {
  return std::any_of(groups_.begin(), groups_.end(), [](const CacheGroup& group) {
    return group.spec.kind == AttnKind::kMambaState;
  });
}

// Counts device LCM blocks that a new placement could get: unbound ones, plus bound ones whose
// occupied slots the owning group's index could all evict. Ids run from 1 to NumLcmBlocks
// inclusive, so id 0 is never counted.
int32_t CacheCoordinator::NumAvailableLcmBlocks() const {
  const BlockPool& pool = *device_pool_;
  int32_t available = 0;
  for (int32_t id = 1; id <= pool.NumLcmBlocks(); ++id) {
    const BlockPool::LcmBlock& block = pool.lcmBlock(id);
    if (!block.bound) {
      ++available;
      continue;
    }
    // Available when every occupied slot is a cached page that only the index holds.
    const CacheGroup& group = groups_[block.group];
    if (group.index.ParentIsFullyEvictable(pool, id, group.allocator.packing())) {
      ++available;
    }
  }
  return available;
}

// Buffers kept across estimates so that each call reuses them instead of allocating pool-sized
// arrays; they only grow.
struct CacheCoordinator::ReleaseScratch {
  // Indexed by LCM block id times the widest packing plus slot: how often the request's tables
  // hold the page there, and one of its handles. Zero again after each estimate.
  std::vector<uint32_t> counts;
  std::vector<const CacheBlockRef*> blocks;
  // Per LCM block id: listed in `touched` already.
  std::vector<uint8_t> seen;
  std::vector<int32_t> touched;
};

// Created on first use; from a const method, so `release_scratch_` is writable there.
CacheCoordinator::ReleaseScratch& CacheCoordinator::releaseScratch() const {
  if (!release_scratch_) {
    release_scratch_ = std::make_shared<ReleaseScratch>();
  }
  return *release_scratch_;
}

// Counts the distinct LCM blocks in the request's tables whose every occupied slot is held only by
// the request, plus at most the index entry for that page, so releasing the request would free the
// whole block.
int32_t CacheCoordinator::NumNewlyReleasableLcmBlocks(std::span<const BlockTable> tables) const {
  _assert(tables.size() == groups_.size(), "release estimate requires one table per cache group");
  const BlockPool& pool = *device_pool_;
  // The widest packing gives each LCM block a row of cells wide enough for any group's slots.
  // Example: packings 1, 2 and 4 give stride 4, so block 3 slot 1 is cell 13.
  std::size_t stride = 1;
  for (const CacheGroup& group : groups_) {
    stride = std::max(stride, static_cast<std::size_t>(group.allocator.packing()));
  }
  ReleaseScratch& scratch = releaseScratch();
  // Row 0 is never used, since ids start at 1.
  const std::size_t cells = (static_cast<std::size_t>(pool.NumLcmBlocks()) + 1) * stride;
  // New cells start at zero, and Reset zeroes every touched row, so all counts are zero when an
  // estimate begins.
  if (scratch.counts.size() < cells) {
    scratch.counts.resize(cells, 0);
    scratch.blocks.resize(cells, nullptr);
    scratch.seen.resize(static_cast<std::size_t>(pool.NumLcmBlocks()) + 1, 0);
  }
  const auto cell = [&](CacheBlockLocation location) {
    return static_cast<std::size_t>(location.lcm_block_id) * stride +
           static_cast<std::size_t>(location.slot);
  };
  // `touched` lists each distinct block once, so the second pass and the reset cost what the
  // request holds, not the pool size.
  scratch.touched.clear();
  // The counts are zero again when the estimate ends, also when a check throws.
  struct Reset {
    ReleaseScratch& scratch;
    std::size_t stride;
    int32_t num_lcm_blocks;
    // Only the counts and flags are reset: `blocks` keeps stale pointers, but it is read only
    // where this call's count is non-zero, and such a cell was written in this call.
    ~Reset() {
      for (const int32_t id : scratch.touched) {
        if (id >= 1 && id <= num_lcm_blocks) {
          scratch.seen[static_cast<std::size_t>(id)] = 0;
          std::fill_n(scratch.counts.begin() +
                          static_cast<std::ptrdiff_t>(id) * static_cast<std::ptrdiff_t>(stride),
                      stride, 0u);
        }
      }
    }
  } reset{scratch, stride, pool.NumLcmBlocks()};
  for (std::size_t g = 0; g < tables.size(); ++g) {
    for (const CacheBlockRef& block : tables[g].blocks) {
      // Null entries, such as the unmaterialized pages of a sparse table, hold no page.
      if (!block) {
        continue;
      }
      const CacheBlockLocation location = block->location();
      const int32_t id = location.lcm_block_id;
      _assert(id >= 1 && id <= pool.NumLcmBlocks(), "LCM block id out of range");
      // Each block is listed once; the count does not depend on their order.
      if (scratch.seen[static_cast<std::size_t>(id)] == 0) {
        scratch.touched.push_back(id);
        scratch.seen[static_cast<std::size_t>(id)] = 1;
      }
      // A page counts only for the group its LCM block is bound to; one held under another
      // group is someone else's page to that block.
      const BlockPool::LcmBlock& parent = pool.lcmBlock(id);
      // A slot at or beyond the stride has no cell; it stays uncounted, which later keeps its
      // block from being counted.
      if (static_cast<std::size_t>(location.slot) < stride && parent.bound && parent.group == g) {
        ++scratch.counts[cell(location)];
        // The address of the table's own handle is kept, to read the page's total owner count in
        // the second pass.
        scratch.blocks[cell(location)] = &block;
      }
    }
  }

  int32_t releasable = 0;
  for (const int32_t id : scratch.touched) {
    const BlockPool::LcmBlock& block = pool.lcmBlock(id);
    _assert(block.bound, "request table references an unbound LCM block");
    const PrefixCacheIndex& index = groups_[block.group].index;
    bool counted = true;
    // The loop stops at the first occupied slot that keeps the block. A bound block with no
    // occupied slot stays counted.
    for (std::size_t slot = 0; slot < block.occupied.size() && counted; ++slot) {
      if (block.occupied[slot] == 0) {
        continue;
      }
      const CacheBlockLocation location{id, static_cast<int32_t>(slot)};
      const uint32_t count = slot < stride ? scratch.counts[cell(location)] : 0;
      if (count == 0) {
        counted = false;  // someone else's page keeps the block
        break;
      }
      // The count of owners includes the request's own handles.
      const uint32_t owners = scratch.blocks[cell(location)]->use_count();
      _assert(count <= owners, "request-owned reference count exceeds total owners");
      // Example: 3 owners, 2 of them the request's tables, leave rest 1, which passes only if the
      // index holds this page; 3 owners with 1 from the request leave rest 2, and the block stays.
      const uint32_t rest = owners - count;
      // The index holds a page at most once: more owners than that keep the block.
      counted = rest <= 1 && rest == (index.FindAt(pool, location) != nullptr ? 1u : 0u);
    }
    if (counted) {
      ++releasable;
    }
  }
  return releasable;
}

// Counts distinct LCM block ids over all requests' tables, so a block shared by two requests, or
// listed twice in one, counts once. An id beyond the pool size grows `seen` rather than failing.
int32_t CacheCoordinator::NumActiveLcmBlocks(
    std::span<const std::span<const BlockTable>> requests) const {
  std::vector<uint8_t> seen(static_cast<std::size_t>(device_pool_->NumLcmBlocks()) + 1, 0);
  int32_t active = 0;
  for (const std::span<const BlockTable> tables : requests) {
    for (const BlockTable& table : tables) {
      for (const CacheBlockRef& block : table.blocks) {
        if (!block) {
          continue;
        }
        const std::size_t id = static_cast<std::size_t>(block->location().lcm_block_id);
        if (id >= seen.size()) {
          seen.resize(id + 1, 0);
        }
        if (seen[id] == 0) {
          seen[id] = 1;
          ++active;
        }
      }
    }
  }
  return active;
}

// Pages of the group's packing that the device pool reports it can place without evicting,
// narrowed to int32.
int32_t CacheCoordinator::GroupAvailablePages(int32_t group) const {
  _assert(group >= 0 && static_cast<std::size_t>(group) < groups_.size(),
          "cache group index out of range");
  // The pool checks, fatally, that the group has a placement.
  return static_cast<int32_t>(device_pool_->availableBlocks(
      static_cast<uint32_t>(group), groups_[static_cast<std::size_t>(group)].allocator.packing()));
}

// Sums the host index entries of every group; a group with no host entry table adds nothing, and
// without a host pool the total is 0.
int32_t CacheCoordinator::NumHostCachedBlocks() const {
  if (host_pool_ == nullptr) {
    return 0;
  }
  std::size_t total = 0;
  for (const CacheGroup& group : groups_) {
    if (const PrefixCacheIndex::CacheEntries* entries = group.index.Entries(*host_pool_)) {
      total += entries->entries.size();
    }
  }
  return static_cast<int32_t>(total);
}

// An entry counts as pinned when its page has an owner besides the index entry itself.
int32_t CacheCoordinator::NumPinnedHostCachedBlocks() const {
  if (host_pool_ == nullptr) {
    return 0;
  }
  int32_t pinned = 0;
  for (const CacheGroup& group : groups_) {
    if (const PrefixCacheIndex::CacheEntries* entries = group.index.Entries(*host_pool_)) {
      pinned += static_cast<int32_t>(std::count_if(
          entries->entries.begin(), entries->entries.end(),
          [](const PrefixCacheIndex::CacheEntry& e) { return e.block.use_count() > 1; }));
    }
  }
  return pinned;
}

// True when any group's index has a host entry at `location`; false without a host pool.
bool CacheCoordinator::IsHostCachedBlock(CacheBlockLocation location) const {
  if (host_pool_ == nullptr) {
    return false;
  }
  return std::any_of(groups_.begin(), groups_.end(), [&](const CacheGroup& group) {
    return group.index.FindAt(*host_pool_, location) != nullptr;
  });
}

// Hashes the key with CacheKeyHash and passes it on; callers that already hold the hash call the
// other overload directly.
bool CacheCoordinator::ContainsHostCachedBlock(const CacheKey& key) const {
  return ContainsHostCachedBlock(key, CacheKeyHash{}(key));
}

// An out-of-range group id fails the check here, while prefetch and device acquisition return
// quietly. An empty host index answers false before the key is validated.
bool CacheCoordinator::ContainsHostCachedBlock(const CacheKey& key, std::size_t key_hash) const {
  if (host_pool_ == nullptr) {
    return false;
  }
  _assert(key.group_id < groups_.size(), "host cache key group id out of range");
  const PrefixCacheIndex& index = groups_[key.group_id].index;
  const PrefixCacheIndex::CacheEntries* entries = index.Entries(*host_pool_);
  if (entries == nullptr || entries->entries.empty()) {
    return false;
  }
  index.validateKey(key);
  return entries->Find(key, key_hash) != nullptr;
}

// Prefetch only: an out-of-range group or a missing host pool returns without effect.
void CacheCoordinator::PrefetchHostCachedBlock(const CacheKey& key, std::size_t key_hash) const {
  if (host_pool_ == nullptr || key.group_id >= groups_.size()) {
    return;
  }
  if (const PrefixCacheIndex::CacheEntries* entries =
          groups_[key.group_id].index.Entries(*host_pool_)) {
    entries->PrefetchFind(key_hash, false);
  }
}

CacheBlockRef CacheCoordinator::AcquireDeviceCachedBlock(const CacheKey& key) const {
  return AcquireDeviceCachedBlock(key, CacheKeyHash{}(key));
}

// Returns a copy of the entry's handle, which adds an owner, so the page counts as pinned while
// the caller holds it. An out-of-range group or a missing entry gives an empty handle.
CacheBlockRef CacheCoordinator::AcquireDeviceCachedBlock(const CacheKey& key,
                                                         std::size_t key_hash) const {
  if (key.group_id >= groups_.size()) {
    return {};
  }
  const PrefixCacheIndex& index = groups_[key.group_id].index;
  const PrefixCacheIndex::CacheEntries* entries = index.Entries(*device_pool_);
  if (entries == nullptr || entries->entries.empty()) {
    return {};
  }
  index.validateKey(key);
  const PrefixCacheIndex::CacheEntry* found = entries->Find(key, key_hash);
  return found == nullptr ? CacheBlockRef{} : found->block;
}

// Probes every page of one prefix boundary in each non-replayable group, using the key's reserved
// and content_hash fields with each group id and page offset. Example: granularity 64 and a page
// of 16 tokens give 4 probes for that group. With no probed page, total stays 0 and the result is
// kAbsent.
BoundaryResidency CacheCoordinator::DeviceBoundaryResidency(const CacheKey& key) const {
  std::size_t total = 0;
  std::size_t present = 0;
  CacheKey probe;
  probe.reserved = key.reserved;
  probe.content_hash = key.content_hash;
  for (std::size_t g = 0; g < groups_.size(); ++g) {
    const CacheGroup& group = groups_[g];
    if (group.spec.replayable) {
      continue;
    }
    const int32_t per_page = prefix_granularity_ / geometries_[g].block_granularity();
    const PrefixCacheIndex::CacheEntries* entries = group.index.Entries(*device_pool_);
    const bool has_entries = entries != nullptr && !entries->entries.empty();
    probe.group_id = static_cast<uint32_t>(g);
    for (int32_t offset = 0; offset < per_page; ++offset) {
      ++total;
      // A group with an empty index still adds its pages to the total, so a boundary it lacks can
      // be at most partial.
      if (!has_entries) {
        continue;
      }
      probe.page_offset = offset;
      group.index.validateKey(probe);
      if (entries->Find(probe) != nullptr) {
        ++present;
      }
    }
  }
  if (present == 0) {
    return BoundaryResidency::kAbsent;
  }
  return present == total ? BoundaryResidency::kResident : BoundaryResidency::kPartial;
}

// True only when the requested pages exceed everything admission could reach: free LCM blocks,
// free slots in each group's bound blocks, and every unpinned cached page if evicted. All are
// counted in units of scale = lcm of the packings, a page of group g being scale / packing units.
// Example: packings 1 and 4 give scale 4, so 2 free blocks are 8 units, and 1 page of group 0 plus
// 5 of group 1 need 4 + 5 = 9.
bool CacheCoordinator::AdmissionCannotFit(std::span<const int64_t> group_pages) const {
  _assert(group_pages.size() == groups_.size(), "one page count per cache group");
  uint64_t scale = 1;
  for (const CacheGroup& group : groups_) {
    scale = std::lcm(scale, static_cast<uint64_t>(group.allocator.packing()));
    // Capping scale at 2^32 keeps its products with the pool's counts within __int128.
    if (scale > (uint64_t{1} << 32)) {
      return false;  // no exact common scale: the plan decides
    }
  }
  const BlockPool& pool = *device_pool_;
  __int128 reachable = static_cast<__int128>(pool.freeParentQueue().size()) * scale;
  __int128 needed = 0;
  for (std::size_t g = 0; g < groups_.size(); ++g) {
    const auto unit =
        static_cast<__int128>(scale / static_cast<uint64_t>(groups_[g].allocator.packing()));
    const PrefixCacheIndex::CacheEntries* entries = groups_[g].index.Entries(pool);
    const auto unpinned = entries == nullptr ? std::size_t{0} : entries->unpinned;
    // Unpinned entries count as freed slots of their own group, since evicting one frees a slot in
    // its block.
    reachable += (static_cast<__int128>(pool.placement(static_cast<uint32_t>(g)).free_slots) +
                  static_cast<__int128>(unpinned)) *
                 unit;
    needed += static_cast<__int128>(group_pages[g]) * unit;
  }
  return reachable < needed;
}

}  // namespace vantrel
