/*
 * Allocates the pages of one pool tier by binding each free LCM block to a single cache group and
 * handing out its child slots as reference-counted handles. Free blocks wait in a FIFO queue of
 * ids. Each group keeps a count of free slots in the blocks bound to it and, per shard, an index
 * of its partly filled blocks keyed by fullness. Acquisition checks capacity, then repeats
 * nextLocation, makeRef and occupy for each page. The last handle of a page calls Release, which
 * puts an emptied block at the back of the queue.
 */
#include "cache/core/block_pool.h"

#include <algorithm>
#include <array>
#include <limits>
#include <memory>
#include <tuple>

#include "common/check.h"

namespace vantrel {

using internal_cache_block_ref::CacheBlockControl;

int32_t BlockPool::checkedLcmBlockCount(int32_t num_lcm_blocks) {
  _assert(num_lcm_blocks >= 0, "num_lcm_blocks must be >= 0");
  return num_lcm_blocks;
}

// Ids start at 1, so block k lives at blocks_[k - 1], and the queue starts in id order, so the
// lowest ids are bound first.
BlockPool::BlockPool(int32_t num_lcm_blocks, std::vector<int> slots_per_parent) {
  checkedLcmBlockCount(num_lcm_blocks);
  groups_.reserve(slots_per_parent.size());
  for (const int packing : slots_per_parent) {
    _assert(packing > 0, "slots_per_parent must be > 0");
    // Every kernel page id of the group must fit in a signed 32-bit value.
    _assert(static_cast<int64_t>(num_lcm_blocks) * packing <= std::numeric_limits<int32_t>::max(),
            "group cache page count exceeds int32 range");
    GroupAvailability availability;
    availability.packing = packing;
    groups_.push_back(std::move(availability));
  }
  blocks_.resize(static_cast<std::size_t>(num_lcm_blocks));
  for (int32_t id = 1; id <= num_lcm_blocks; ++id) {
    free_parents_.push_back(id);
  }
}

// Any live handle would still call Release on this pool when it dies, so an occupied block is
// fatal here.
BlockPool::~BlockPool() {
  bool none_occupied = true;
  for (const LcmBlock& block : blocks_) {
    none_occupied = none_occupied && block.occupied_count == 0;
  }
  FatalCheck(none_occupied, "BlockPool destroyed with live block references");
}

// Shards split a block's slots by slot modulo shard_count, so shard_count must divide packing:
// with packing 8 and 2 shards, shard 0 holds slots 0,2,4,6 and shard 1 holds 1,3,5,7. Registering
// again with the same count does nothing.
void BlockPool::RegisterGroup(uint32_t group, int32_t packing, int32_t shard_count) {
  _assert(packing >= 1 && shard_count >= 1 && packing % shard_count == 0,
          "shard_count must be positive and divide parent packing");
  GroupAvailability& availability = placement(group);
  _assert(packing == availability.packing, "cache group packing changed after construction");
  if (!availability.partial_parents.empty()) {
    _assert(availability.partial_parents.size() == static_cast<std::size_t>(shard_count),
            "cache group geometry changed after registration");
    return;
  }
  availability.partial_parents.assign(static_cast<std::size_t>(shard_count),
                                      PartialParentSet(NumLcmBlocks(), packing));
}

const BlockPool::GroupAvailability& BlockPool::placement(uint32_t group) const {
  FatalCheck(group < groups_.size(), "group id has no placement in this pool");
  return groups_[group];
}

BlockPool::GroupAvailability& BlockPool::placement(uint32_t group) {
  FatalCheck(group < groups_.size(), "group id has no placement in this pool");
  return groups_[group];
}

// Free parents count at full packing, plus the group's open slots in its own blocks: 3 free
// parents at packing 4 plus 2 open slots give 14. Slots in blocks bound to other groups never
// count.
uint64_t BlockPool::availableBlocks(uint32_t group, int32_t packing) const {
  const GroupAvailability& availability = placement(group);
  _assert(packing == availability.packing, "cache group packing changed after construction");
  return static_cast<uint64_t>(free_parents_.size()) * static_cast<uint64_t>(packing) +
         availability.free_slots;
}

// A block sits in shard i's index only while that shard has a free slot, keyed by its current
// occupied_count. The count is part of the key, so callers remove the block before changing the
// count and add it back afterwards.
void BlockPool::addAvailability(GroupAvailability& availability, const LcmBlock& block,
                                int32_t id) {
  const auto count = static_cast<int32_t>(block.occupied_count);
  for (std::size_t i = 0; i < block.next_free_slot.size(); ++i) {
    if (block.next_free_slot[i] < availability.packing) {
      const bool inserted = availability.partial_parents[i].insert(count, id);
      FatalCheck(inserted, "partial LCM parent already present in its bucket index");
    }
  }
}

void BlockPool::removeAvailability(GroupAvailability& availability, const LcmBlock& block,
                                   int32_t id) {
  const auto count = static_cast<int32_t>(block.occupied_count);
  for (std::size_t i = 0; i < block.next_free_slot.size(); ++i) {
    if (block.next_free_slot[i] < availability.packing) {
      const bool erased = availability.partial_parents[i].erase(count, id);
      FatalCheck(erased, "partial LCM parent missing from its bucket index");
    }
  }
}

// Binding an empty block requires it to be the front of the free queue, and moves its whole
// packing into the group's free_slots. Taking the slot then lowers free_slots and, for packing 2
// or more, advances that shard's lowest free slot.
void BlockPool::occupy(uint32_t group, int32_t packing, CacheBlockLocation location) {
  ++changes_;
  GroupAvailability& availability = placement(group);
  FatalCheck(location.lcm_block_id >= 1 && location.lcm_block_id <= NumLcmBlocks(),
             "CacheBlock location has invalid LCM block id");
  LcmBlock& block = blocks_[static_cast<std::size_t>(location.lcm_block_id - 1)];
  const std::size_t packing_size = static_cast<std::size_t>(packing);
  bool binding_holds = false;
  if (block.occupied_count > 0) {
    // A full block is in no index. A group that was never registered has no indexes at all.
    if (block.occupied_count < block.occupied.size() && !availability.partial_parents.empty()) {
      removeAvailability(availability, block, location.lcm_block_id);
    }
    binding_holds = block.bound && block.group == group && block.occupied.size() == packing_size;
  } else {
    FatalCheck(!free_parents_.empty() && free_parents_.front() == location.lcm_block_id,
               "empty LCM placement must consume the next free parent");
    FatalCheck(block.occupied.empty(), "empty LCM parent must not retain child slots");
    // Element by element: binding happens once per LCM block use, and a library fill of a few
    // bytes would stall the flag read that follows it.
    for (std::size_t i = 0; i < packing_size; ++i) {
      block.occupied.push_back(0);
    }
    // Shard i's lowest slot is i itself, since i is below the shard count. Packing 1 keeps no
    // per-shard slots.
    if (packing >= 2) {
      const std::size_t shards = availability.partial_parents.size();
      for (std::size_t i = 0; i < shards; ++i) {
        block.next_free_slot.push_back(static_cast<int32_t>(i));
      }
    }
    free_parents_.pop_front();
    block.bound = true;
    block.group = group;
    availability.free_slots += static_cast<uint64_t>(packing);
    binding_holds = block.occupied.size() == packing_size;
  }
  FatalCheck(binding_holds, "LCM parent binding changed while occupied");
  FatalCheck(location.slot >= 0 && static_cast<std::size_t>(location.slot) < block.occupied.size(),
             "LCM child slot is out of range");
  FatalCheck(!block.occupied[static_cast<std::size_t>(location.slot)],
             "LCM child slot already occupied");
  block.occupied[static_cast<std::size_t>(location.slot)] = 1;
  ++block.occupied_count;
  FatalCheck(availability.free_slots != 0, "group free-slot count underflow on occupy");
  --availability.free_slots;
  // The shard's entry changes only if the taken slot was its lowest free slot. The scan then walks
  // slot + shards, slot + 2*shards and so on, or marks the shard full with the packing. With
  // packing 8, 2 shards and slot 0 taken, the scan finds 2 free.
  if (packing >= 2) {
    const int32_t shards = static_cast<int32_t>(block.next_free_slot.size());
    const std::size_t h = static_cast<std::size_t>(location.slot % shards);
    if (block.next_free_slot[h] == location.slot) {
      block.next_free_slot[h] = packing;
      // 64-bit: with a packing near the 32-bit limit the step past the last slot overflows.
      for (int64_t s = int64_t{location.slot} + shards; s < packing; s += shards) {
        if (!block.occupied[static_cast<std::size_t>(s)]) {
          block.next_free_slot[h] = static_cast<int32_t>(s);
          break;
        }
      }
    }
  }
  if (block.occupied_count < block.occupied.size()) {
    addAvailability(availability, block, location.lcm_block_id);
  }
}

// Each shard's index offers its fullest block with room in that shard, at the shard's lowest free
// slot. With loads, the least-loaded offering shard wins, and ties keep the earlier shard. Without
// loads, the fullest block wins, then the lower id. A fresh parent is opened only when no shard
// offers a partial block.
CacheBlockLocation BlockPool::nextLocation(const GroupAvailability& availability,
                                           std::span<const int64_t> loads) const {
  bool found = false;
  CacheBlockLocation best;
  int32_t best_fullness = 0;  // -occupied_count of the best candidate
  int64_t best_load = 0;
  for (std::size_t i = 0; i < availability.partial_parents.size(); ++i) {
    const PartialParentSet& set = availability.partial_parents[i];
    if (set.empty()) {
      continue;
    }
    const auto [fullness, id] = set.front();
    const LcmBlock& block = lcmBlock(id);
    const CacheBlockLocation candidate{id, block.next_free_slot[i]};
    bool better = false;
    if (!found) {
      better = true;
    } else if (!loads.empty()) {
      better = loads[i] < best_load;
    } else {
      better = std::tie(fullness, candidate.lcm_block_id, candidate.slot) <
               std::tie(best_fullness, best.lcm_block_id, best.slot);
    }
    if (better) {
      found = true;
      best = candidate;
      best_fullness = fullness;
      best_load = loads.empty() ? 0 : loads[i];
    }
  }
  if (found) {
    return best;
  }
  // Capacity was checked, so a free parent exists here. Its slot is the least-loaded shard's
  // number, which is also that shard's lowest slot: loads {3, 1} give slot 1, and no loads give
  // slot 0.
  FatalCheck(!free_parents_.empty(), "prechecked block capacity was exhausted");
  int32_t slot = 0;
  for (std::size_t i = 1; i < loads.size(); ++i) {
    if (loads[i] < loads[static_cast<std::size_t>(slot)]) {
      slot = static_cast<int32_t>(i);
    }
  }
  return CacheBlockLocation{free_parents_.front(), slot};
}

// When no spare record is left, a chunk of 256 records is added and pushed in reverse, so the
// chunk's first record is used first. Chunks stay owned by the pool, and recycled records return
// to the spares.
CacheBlockRef BlockPool::makeRef(CacheBlockLocation location) {
  if (spare_controls_.empty()) {
    constexpr std::size_t kChunk = 256;
    control_chunks_.push_back(std::make_unique<CacheBlockControl[]>(kChunk));
    // Reserve up front so that recycling a record never allocates.
    spare_controls_.reserve(control_chunks_.size() * kChunk);
    CacheBlockControl* chunk = control_chunks_.back().get();
    for (std::size_t i = kChunk; i > 0; --i) {
      spare_controls_.push_back(chunk + (i - 1));
    }
  }
  CacheBlockControl* control = spare_controls_.back();
  spare_controls_.pop_back();
  control->init(this, location);
  return CacheBlockRef(control);
}

std::vector<CacheBlockRef> BlockPool::acquireAvailableBlocks(uint32_t group, int32_t packing,
                                                             int32_t count,
                                                             std::span<const int> loads) {
  std::vector<CacheBlockRef> refs;
  appendAvailableBlocks(group, packing, count, loads, refs);
  return refs;
}

// The caller has checked capacity. The availableBlocks call runs only for its checks, and an
// unregistered group gets one shard here. With fewer than two loads the working span stays empty,
// so nextLocation ignores the loads.
void BlockPool::appendAvailableBlocks(uint32_t group, int32_t packing, int32_t count,
                                      std::span<const int> loads, std::vector<CacheBlockRef>& out) {
  (void)availableBlocks(group, packing);
  GroupAvailability& availability = placement(group);
  if (availability.partial_parents.empty()) {
    RegisterGroup(group, packing, 1);
  }
  // Working copy of the loads, one per shard; on the stack for the usual few shards.
  constexpr std::size_t kInlineShards = 16;
  std::array<int64_t, kInlineShards> inline_loads;  // filled below before any use
  std::vector<int64_t> heap_loads;
  std::span<int64_t> working;
  if (loads.size() > 1) {
    if (loads.size() <= kInlineShards) {
      working = std::span<int64_t>(inline_loads.data(), loads.size());
    } else {
      heap_loads.resize(loads.size());
      working = heap_loads;
    }
    std::copy(loads.begin(), loads.end(), working.begin());
  }
  const std::size_t wanted = out.size() + static_cast<std::size_t>(count > 0 ? count : 0);
  if (wanted > out.capacity()) {
    // Geometric growth: a table that gains a page per step is not copied at every step.
    out.reserve(std::max(wanted, 2 * out.capacity()));
  }
  for (int32_t n = 0; n < count; ++n) {
    const CacheBlockLocation location = nextLocation(availability, working);
    // The record exists before the slot is marked, so a handle always has a live page.
    CacheBlockRef ref = makeRef(location);
    occupy(group, packing, location);
    out.push_back(std::move(ref));
    // Each placed page counts toward its shard before the next pick. With loads {2, 2} and both
    // shards offering, the first page takes shard 0 and makes {3, 2}, so the second page takes
    // shard 1.
    if (!working.empty()) {
      working[static_cast<std::size_t>(location.slot) % working.size()] += 1;
    }
  }
}

// A count of 0 or less is refused. With two or more loads, there must be one non-negative load per
// registered shard.
bool BlockPool::canAcquire(uint32_t group, int32_t count, std::span<const int> loads) const {
  const GroupAvailability& availability = placement(group);
  if (count <= 0) {
    return false;
  }
  if (loads.size() > 1) {
    _assert(availability.partial_parents.size() == loads.size(),
            "allocation loads must match the registered shard_count");
    for (const int load : loads) {
      _assert(load >= 0, "allocation bucket loads must be non-negative");
    }
  }
  return availableBlocks(group, availability.packing) >= static_cast<uint64_t>(count);
}

std::vector<CacheBlockRef> BlockPool::AcquireBlocks(uint32_t group, int32_t count,
                                                    std::span<const int> loads) {
  if (!canAcquire(group, count, loads)) {
    return {};
  }
  std::vector<CacheBlockRef> refs;
  refs.reserve(static_cast<std::size_t>(count));
  appendAvailableBlocks(group, placement(group).packing, count, loads, refs);
  return refs;
}

bool BlockPool::AppendBlocks(uint32_t group, int32_t count, std::span<const int> loads,
                             std::vector<CacheBlockRef>& out) {
  // A non-positive count changes nothing, but an unknown group id is still fatal.
  if (count <= 0) {
    (void)placement(group);
    return true;
  }
  if (!canAcquire(group, count, loads)) {
    return false;
  }
  appendAvailableBlocks(group, placement(group).packing, count, loads, out);
  return true;
}

// Fills slots 0 to min(max_count, packing) - 1 in order: packing 4 with max_count 6 gives slots 0
// to 3. The first occupy binds the block and takes it off the queue.
std::vector<CacheBlockRef> BlockPool::AcquireUpToBlocksFromEmptyParent(uint32_t group,
                                                                       int32_t lcm_block_id,
                                                                       int32_t max_count) {
  const GroupAvailability& availability = placement(group);
  if (max_count <= 0) {
    return {};
  }
  const LcmBlock& block = lcmBlock(lcm_block_id);
  _assert(block.occupied_count == 0 && !block.bound, "directed Host parent must be empty");
  _assert(!free_parents_.empty() && free_parents_.front() == lcm_block_id,
          "directed Host parent must be the next free parent");
  const int32_t packing = availability.packing;
  const int32_t n = max_count < packing ? max_count : packing;
  (void)availableBlocks(group, packing);
  if (availability.partial_parents.empty()) {
    RegisterGroup(group, packing, 1);
  }
  std::vector<CacheBlockRef> refs;
  refs.reserve(static_cast<std::size_t>(n));
  for (int32_t slot = 0; slot < n; ++slot) {
    const CacheBlockLocation location{lcm_block_id, slot};
    CacheBlockRef ref = makeRef(location);
    occupy(group, packing, location);
    refs.push_back(std::move(ref));
  }
  return refs;
}

void BlockPool::Release(CacheBlockLocation location) {
  ++changes_;
  FatalCheck(location.lcm_block_id >= 1 && location.lcm_block_id <= NumLcmBlocks(),
             "CacheBlock location has invalid LCM block id");
  LcmBlock& block = blocks_[static_cast<std::size_t>(location.lcm_block_id - 1)];
  FatalCheck(location.slot >= 0 && static_cast<std::size_t>(location.slot) < block.occupied.size(),
             "CacheBlock location has invalid slot");
  const std::size_t slot = static_cast<std::size_t>(location.slot);
  FatalCheck(block.occupied[slot] && block.occupied_count != 0,
             "CacheBlock location is not occupied");
  FatalCheck(block.bound, "occupied LCM parent has no bound group");
  GroupAvailability& availability = placement(block.group);
  // A block that was full before this release has no index entries.
  if (block.occupied_count < block.occupied.size()) {
    removeAvailability(availability, block, location.lcm_block_id);
  }
  block.occupied[slot] = 0;
  --block.occupied_count;
  ++availability.free_slots;
  // The last page out unbinds the block and takes its packing out of free_slots, since
  // availableBlocks now counts it through the queue. With packing 4 and one page, free_slots goes
  // 3, then 4, then 0. The id goes to the back of the queue.
  if (block.occupied_count == 0) {
    FatalCheck(availability.free_slots >= block.occupied.size(),
               "group free-slot count underflow on unbind");
    availability.free_slots -= block.occupied.size();
    block.bound = false;
    block.occupied.clear();
    block.next_free_slot.clear();
    FatalCheck(free_parents_.size() < blocks_.size(), "LCM free queue overflow");
    free_parents_.push_back(location.lcm_block_id);
    return;
  }
  // A freed slot below its shard's recorded lowest becomes the new lowest, so placement keeps
  // filling from the lowest slot.
  if (!block.next_free_slot.empty()) {
    const std::size_t h = slot % block.next_free_slot.size();
    if (location.slot < block.next_free_slot[h]) {
      block.next_free_slot[h] = location.slot;
    }
  }
  addAvailability(availability, block, location.lcm_block_id);
}

}  // namespace vantrel
