#pragma once

// The eviction walk of admission planning as it was before the prefix index kept its pinned
// entries apart, in its most direct form: one cursor per group over the group's whole eviction
// order, a run of equal access epoch at a time, stepping over every pinned page; candidates
// sorted by victimBefore; no early refusal; pruning last chosen first. The planner must choose
// the same victims in the same order for every layout, and refuse exactly when this does.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "cache/coordinator/cache_coordinator.h"
#include "common/check.h"

namespace vantrel::testing {

class ReferenceEvictionPlanner {
 public:
  using Victims = std::vector<CacheCoordinator::PlannedEviction>;

  ReferenceEvictionPlanner(const CacheCoordinator& coordinator,
                           const CacheCoordinator::PrefixProbe& probe,
                           std::span<const GroupDemand> demands,
                           std::optional<int32_t> computed_tokens)
      : groups_(coordinator.groups()),
        geometries_(coordinator.geometries()),
        pool_(coordinator.devicePool()),
        probe_(probe),
        demands_(demands),
        computed_tokens_(computed_tokens) {}

  std::optional<Victims> Plan() {
    _assert(demands_.size() == groups_.size(), "demands/groups size mismatch");
    const std::size_t n = groups_.size();
    needed_.assign(n, 0);
    free_slots_.assign(n, 0);
    for (std::size_t g = 0; g < n; ++g) {
      const GroupDemand& demand = demands_[g];
      _assert(demand.table != nullptr, "group demand requires a block table");
      const BlockTable& table = *demand.table;
      const int64_t page = geometries_[g].block_granularity();
      int64_t pages = 0;
      if (!demand.sparse_suffix) {
        const int64_t spare = table.reserved_tokens;
        const int64_t wanted = static_cast<int64_t>(demand.tokens) + demand.reserve_tokens;
        pages = spare < wanted ? (wanted - spare + page - 1) / page : 0;
      } else {
        pages = geometries_[g].sparseSuffixBlocks(table, *demand.sparse_suffix, demand.tokens,
                                                  demand.reserve_tokens);
      }
      if (g < probe_.host.groups.size()) {
        for (const uint8_t hit : probe_.host.groups[g].hits) {
          pages += hit == 1 ? 1 : 0;
        }
      }
      needed_[g] = pages;
      free_slots_[g] = static_cast<int64_t>(pool_.placement(static_cast<uint32_t>(g)).free_slots);
    }
    free_parents_ = static_cast<int64_t>(pool_.freeParentQueue().size());
    Victims victims;
    if (Fits()) {
      return victims;
    }

    // Protected: the request's own device-tier hit pages.
    for (std::size_t g = 0; g < n; ++g) {
      if (g >= probe_.device.groups.size() || probe_.device.groups[g].hits.empty()) {
        continue;
      }
      for (const CacheBlockLocation& location :
           groups_[g].index.MatchedLocations(pool_, probe_.keys[g], 0, probe_.device.groups[g])) {
        protected_.insert(location);
      }
    }

    // The request's own pages that leave a window and that only its table and the index hold.
    std::vector<Candidate> expired;
    if (computed_tokens_) {
      for (std::size_t g = 0; g < n; ++g) {
        const CacheGroup& group = groups_[g];
        const BlockTable& table = *demands_[g].table;
        const int32_t end = std::min(geometries_[g].ExpiredBlocksAt(group.spec, *computed_tokens_),
                                     static_cast<int32_t>(table.blocks.size()));
        std::vector<CacheBlockLocation> qualifying;
        for (int32_t i = std::max(table.leading_null_blocks, 0); i < end; ++i) {
          const CacheBlockRef& page = table.blocks[static_cast<std::size_t>(i)];
          if (!page) {
            continue;
          }
          const PrefixCacheIndex::CacheEntry* entry = group.index.FindAt(pool_, page->location());
          const bool indexed = entry != nullptr && &*entry->block == &*page;
          if (page.use_count() == (indexed ? 2u : 1u)) {
            qualifying.push_back(page->location());
          }
        }
        for (const CacheBlockLocation& location : qualifying) {
          if (protected_.contains(location) || !released_.insert(location).second) {
            continue;
          }
          const PrefixCacheIndex::CacheEntry* entry = group.index.FindAt(pool_, location);
          expired.push_back(
              entry != nullptr ? Classify(g, location, entry->access_epoch, entry->logical_block,
                                          entry->boundary_kind, entry->reused)
                               : Classify(g, location, 0, -1, CacheBoundaryKind::kInterior, false));
        }
      }
      std::sort(expired.begin(), expired.end(), Before);
    }

    // One cursor per group over its whole eviction order.
    struct Cursor {
      // The whole eviction order, taken when planning starts: planning changes nothing.
      std::vector<std::pair<PrefixCacheIndex::EvictionOrder, const PrefixCacheIndex::CacheEntry*>>
          order;
      decltype(order)::const_iterator position;
      bool exhausted = false;
      std::vector<Candidate> batch;
      std::size_t next = 0;
    };
    std::vector<Cursor> cursors(n);
    for (std::size_t g = 0; g < n; ++g) {
      const PrefixCacheIndex::CacheEntries* entries = groups_[g].index.Entries(pool_);
      if (entries == nullptr) {
        cursors[g].exhausted = true;
      } else {
        cursors[g].order = entries->EvictionOrderSnapshot();
        cursors[g].position = cursors[g].order.begin();
      }
    }
    auto refill = [&](std::size_t g) {
      Cursor& cursor = cursors[g];
      cursor.batch.clear();
      cursor.next = 0;
      while (cursor.batch.empty() && !cursor.exhausted) {
        const auto end = cursor.order.end();
        if (cursor.position == end) {
          cursor.exhausted = true;
          break;
        }
        const uint64_t epoch = cursor.position->first.access_epoch;
        for (; cursor.position != end && cursor.position->first.access_epoch == epoch;
             ++cursor.position) {
          const PrefixCacheIndex::CacheEntry& entry = *cursor.position->second;
          const CacheBlockLocation location = cursor.position->first.location;
          if (entry.block.use_count() != 1 || protected_.contains(location) ||
              released_.contains(location)) {
            continue;
          }
          cursor.batch.push_back(Classify(g, location, entry.access_epoch, entry.logical_block,
                                          entry.boundary_kind, entry.reused));
        }
        std::sort(cursor.batch.begin(), cursor.batch.end(), Before);
      }
    };

    std::size_t next_expired = 0;
    while (!Fits()) {
      std::optional<std::size_t> best;
      for (std::size_t g = 0; g < n; ++g) {
        Cursor& cursor = cursors[g];
        if (cursor.exhausted) {
          continue;
        }
        if (cursor.next == cursor.batch.size()) {
          refill(g);
        }
        if (cursor.next == cursor.batch.size()) {
          continue;
        }
        if (!best || Before(cursor.batch[cursor.next], cursors[*best].batch[cursors[*best].next])) {
          best = g;
        }
      }
      const bool expired_left = next_expired < expired.size();
      if (!best && !expired_left) {
        return std::nullopt;
      }
      Candidate chosen;
      if (expired_left &&
          (!best || Before(expired[next_expired], cursors[*best].batch[cursors[*best].next]))) {
        chosen = expired[next_expired++];
      } else {
        chosen = cursors[*best].batch[cursors[*best].next++];
      }
      Remove(chosen.group, chosen.location);
      victims.push_back(CacheCoordinator::PlannedEviction{chosen.group, chosen.location});
    }

    // Pruning, last chosen first.
    std::vector<bool> keep(victims.size(), true);
    for (std::size_t i = victims.size(); i-- > 0;) {
      Restore(victims[i].group, victims[i].location);
      if (Fits()) {
        keep[i] = false;
      } else {
        Remove(victims[i].group, victims[i].location);
      }
    }
    Victims kept;
    for (std::size_t i = 0; i < victims.size(); ++i) {
      if (keep[i]) {
        kept.push_back(victims[i]);
      }
    }
    return kept;
  }

 private:
  struct Candidate {
    uint32_t group = 0;
    CacheBlockLocation location;
    uint64_t access_epoch = 0;
    int32_t victim_class = 0;
    int64_t secondary_key = 0;
  };

  static bool Before(const Candidate& a, const Candidate& b) {
    return std::tie(a.access_epoch, a.victim_class, a.secondary_key, a.group,
                    a.location.lcm_block_id,
                    a.location.slot) < std::tie(b.access_epoch, b.victim_class, b.secondary_key,
                                                b.group, b.location.lcm_block_id, b.location.slot);
  }

  Candidate Classify(std::size_t g, CacheBlockLocation location, uint64_t epoch,
                     int32_t logical_block, CacheBoundaryKind kind, bool reused) const {
    const bool closed = groups_[g].matcher->IsPrefixClosed();
    const bool interior = kind == CacheBoundaryKind::kInterior;
    Candidate c{static_cast<uint32_t>(g), location, epoch, 1, 0};
    if (epoch == 0) {
      c.victim_class = 0;
    } else if (closed) {
      c.victim_class = 3;
    } else if (!interior || reused || logical_block < 0) {
      c.victim_class = 2;
    }
    if (closed && logical_block >= 0) {
      c.secondary_key = -static_cast<int64_t>(logical_block);
    } else if (!closed && interior && !reused && logical_block >= 0) {
      c.secondary_key = logical_block;
    }
    return c;
  }

  int64_t Packing(std::size_t g) const { return groups_[g].allocator.packing(); }

  bool Fits() const {
    int64_t blocks = 0;
    for (std::size_t g = 0; g < groups_.size(); ++g) {
      const int64_t shortfall = needed_[g] - free_slots_[g];
      if (shortfall > 0) {
        blocks += (shortfall + Packing(g) - 1) / Packing(g);
      }
    }
    return blocks <= free_parents_;
  }

  void Remove(uint32_t g, CacheBlockLocation location) {
    _assert(location.lcm_block_id >= 1 && location.lcm_block_id <= pool_.NumLcmBlocks(),
            "LCM block id out of range");
    const BlockPool::LcmBlock& block = pool_.lcmBlock(location.lcm_block_id);
    _assert(block.bound && block.group == g,
            "released admission location belongs to another group");
    auto [it, inserted] =
        shadow_.try_emplace(location.lcm_block_id, static_cast<int32_t>(block.occupied_count));
    _assert(it->second > 0, "admission released the same location twice");
    if (it->second == 1) {
      it->second = 0;
      ++free_parents_;
      free_slots_[g] -= Packing(g) - 1;
    } else {
      --it->second;
      ++free_slots_[g];
    }
  }

  void Restore(uint32_t g, CacheBlockLocation location) {
    const auto it = shadow_.find(location.lcm_block_id);
    _assert(it != shadow_.end(), "restored admission victim has no shadow occupancy");
    if (it->second == 0) {
      _assert(free_parents_ > 0, "restoring an admission victim underflowed empty parents");
      --free_parents_;
      it->second = 1;
      free_slots_[g] += Packing(g) - 1;
    } else {
      _assert(it->second < Packing(g), "restoring an admission victim overflowed its parent");
      ++it->second;
      --free_slots_[g];
    }
  }

  const std::vector<CacheGroup>& groups_;
  const std::vector<GroupGeometry>& geometries_;
  const BlockPool& pool_;
  const CacheCoordinator::PrefixProbe& probe_;
  std::span<const GroupDemand> demands_;
  std::optional<int32_t> computed_tokens_;
  std::vector<int64_t> needed_;
  std::vector<int64_t> free_slots_;
  int64_t free_parents_ = 0;
  std::unordered_map<int32_t, int32_t> shadow_;
  std::unordered_set<CacheBlockLocation, CacheBlockLocationHash> protected_;
  std::unordered_set<CacheBlockLocation, CacheBlockLocationHash> released_;
};

// The reference plan for one admission's demands, as CacheCoordinator::PlanEvictions gives it.
inline std::optional<std::vector<CacheCoordinator::PlannedEviction>> ReferencePlanEvictions(
    const CacheCoordinator& coordinator, const CacheCoordinator::PrefixProbe& probe,
    std::span<const GroupDemand> demands, std::optional<int32_t> computed_tokens) {
  return ReferenceEvictionPlanner(coordinator, probe, demands, computed_tokens).Plan();
}

}  // namespace vantrel::testing
