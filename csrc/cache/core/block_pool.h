#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "cache/core/cache_block_location.h"
#include "cache/core/cache_block_ref.h"
#include "cache/core/partial_parent_set.h"
#include "common/check.h"

namespace vantrel {

// Page allocator of one tier over LCM blocks. A free LCM block is bound to the first group
// that takes a page of it and serves only that group until its last page is released.
class BlockPool {
 public:
  struct LcmBlock {
    uint32_t group = 0;
    bool bound = false;
    // One flag per child slot (bytes rather than bits: this is the hottest bookkeeping).
    std::vector<uint8_t> occupied;
    uint32_t occupied_count = 0;
    // Per shard of the bound group: lowest free slot, or the packing when the shard is full.
    std::vector<int32_t> next_free_slot;
  };

  // Keyed (-occupied_count, lcm_block_id): fullest block first, then the lower id.
  using PartialParentSet = ::vantrel::PartialParentSet;

  struct GroupAvailability {
    int32_t packing = 0;
    uint64_t free_slots = 0;
    std::vector<PartialParentSet> partial_parents;
  };

  BlockPool(int32_t num_lcm_blocks, std::vector<int> slots_per_parent);
  ~BlockPool();
  BlockPool(const BlockPool&) = delete;
  BlockPool& operator=(const BlockPool&) = delete;
  BlockPool(BlockPool&&) = delete;
  BlockPool& operator=(BlockPool&&) = delete;

  void RegisterGroup(uint32_t group, int32_t packing, int32_t shard_count);
  // All or nothing: `count` new pages of the group, or an empty vector with nothing changed.
  std::vector<CacheBlockRef> AcquireBlocks(uint32_t group, int32_t count,
                                           std::span<const int> loads);
  // AcquireBlocks appending the pages to `out` (which grows geometrically) instead of returning
  // them: true with `count` pages appended (none for a count of 0 or less), or false with nothing
  // changed. Same checks.
  bool AppendBlocks(uint32_t group, int32_t count, std::span<const int> loads,
                    std::vector<CacheBlockRef>& out);
  // The first pages of one named empty LCM block, which must be the next free one.
  std::vector<CacheBlockRef> AcquireUpToBlocksFromEmptyParent(uint32_t group, int32_t lcm_block_id,
                                                              int32_t max_count);
  // Called by the last handle of a page only.
  void Release(CacheBlockLocation location);

  // Inline: placement looks a block up for every page it places.
  const LcmBlock& lcmBlock(int32_t id) const {
    _assert(id >= 1 && id <= NumLcmBlocks(), "LCM block id out of range");
    return blocks_[static_cast<std::size_t>(id - 1)];
  }
  // Starts loading the slot flag Release reads for the page at `location` (an occupied one),
  // for a caller about to release many pages of blocks that lie apart.
  void PrefetchRelease(CacheBlockLocation location) const noexcept {
    const LcmBlock& block = blocks_[static_cast<std::size_t>(location.lcm_block_id - 1)];
    __builtin_prefetch(block.occupied.data() + location.slot);
  }
  const GroupAvailability& placement(uint32_t group) const;
  uint64_t availableBlocks(uint32_t group, int32_t packing) const;
  int32_t NumLcmBlocks() const { return static_cast<int32_t>(blocks_.size()); }
  int32_t NumEmptyLcmBlocks() const { return static_cast<int32_t>(free_parents_.size()); }
  // Counts the pages taken and given back since construction: equal counts mean no page
  // changed hands in between.
  uint64_t Changes() const { return changes_; }
  const std::deque<int32_t>& freeParentQueue() const { return free_parents_; }

  // Returns a dead control record to the slab; called by the record itself.
  void recycleControl(internal_cache_block_ref::CacheBlockControl* control) noexcept {
    spare_controls_.push_back(control);
  }

  // Acquisition without the capacity check; the caller has checked availableBlocks.
  std::vector<CacheBlockRef> acquireAvailableBlocks(uint32_t group, int32_t packing, int32_t count,
                                                    std::span<const int> loads);
  // The same, appending the pages to `out`.
  void appendAvailableBlocks(uint32_t group, int32_t packing, int32_t count,
                             std::span<const int> loads, std::vector<CacheBlockRef>& out);

 private:
  static int32_t checkedLcmBlockCount(int32_t num_lcm_blocks);
  // Whether `count` (> 0) pages can be taken now, free in the group's LCM blocks or in free
  // ones; checks the shard loads first.
  bool canAcquire(uint32_t group, int32_t count, std::span<const int> loads) const;
  GroupAvailability& placement(uint32_t group);
  void occupy(uint32_t group, int32_t packing, CacheBlockLocation location);
  CacheBlockLocation nextLocation(const GroupAvailability& availability,
                                  std::span<const int64_t> loads) const;
  void addAvailability(GroupAvailability& availability, const LcmBlock& block, int32_t id);
  void removeAvailability(GroupAvailability& availability, const LcmBlock& block, int32_t id);
  CacheBlockRef makeRef(CacheBlockLocation location);

  std::vector<LcmBlock> blocks_;
  std::deque<int32_t> free_parents_;
  uint64_t changes_ = 0;
  std::vector<GroupAvailability> groups_;
  // Control records are allocated in chunks and reused, so a page costs no heap allocation.
  std::vector<std::unique_ptr<internal_cache_block_ref::CacheBlockControl[]>> control_chunks_;
  std::vector<internal_cache_block_ref::CacheBlockControl*> spare_controls_;
};

}  // namespace vantrel
