#pragma once

// Admission planning's choice of victims written from its rule alone, to check the planner
// against. Every page the request may evict is ranked once: the cached device pages that only
// the index holds, less those its device-tier hit claims, and its own pages that leave a window
// and that nothing but its table and the index holds. They are taken in rank order until the
// demands fit the pool as it would stand without them; then, last taken first, each one the
// demands fit without is handed back. No shadow figures are kept: every fit test counts the
// pool again from its own figures and the pages taken.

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
    for (std::size_t g = 0; g < groups_.size(); ++g) {
      needed_.push_back(NeededPages(g));
    }
    if (FitsWithout({})) {
      return Victims{};
    }
    std::unordered_set<CacheBlockLocation, CacheBlockLocationHash> claimed;
    for (std::size_t g = 0; g < groups_.size(); ++g) {
      if (g < probe_.device.groups.size() && !probe_.device.groups[g].hits.empty()) {
        for (const CacheBlockLocation& location : groups_[g].index.MatchedLocations(
                 pool_, probe_.keys[g], 0, probe_.device.groups[g])) {
          claimed.insert(location);
        }
      }
    }
    std::vector<Page> pages = ExpiringPages(claimed);
    AddEvictableCachedPages(claimed, pages);
    std::sort(pages.begin(), pages.end(),
              [](const Page& a, const Page& b) { return Rank(a) < Rank(b); });

    Victims taken;
    for (const Page& page : pages) {
      if (FitsWithout(taken)) {
        break;
      }
      taken.push_back(CacheCoordinator::PlannedEviction{page.group, page.location});
    }
    if (!FitsWithout(taken)) {
      return std::nullopt;
    }
    for (std::size_t i = taken.size(); i-- > 0;) {
      Victims without = taken;
      without.erase(without.begin() + static_cast<std::ptrdiff_t>(i));
      if (FitsWithout(without)) {
        taken = std::move(without);
      }
    }
    return taken;
  }

 private:
  // What the rule ranks a page by.
  struct Page {
    uint32_t group = 0;
    CacheBlockLocation location;
    // The access epoch of its index entry; 0 when no entry holds it.
    uint64_t last_use = 0;
    bool prefix_closed = false;
    bool interior = true;
    bool reused = false;
    // Its position in the publishing request's table; -1 when it was not published from one.
    int32_t position = -1;
  };

  // Least recently used first. At equal recency a sliding-window or state group's plain pages
  // (interior, never reused, with a position) go first, the earliest position first; then its
  // other pages; a prefix-closed group's pages go last, the deepest first.
  static std::tuple<uint64_t, int, int64_t, uint32_t, int32_t, int32_t> Rank(const Page& page) {
    int standing = 1;
    int64_t within = 0;
    if (page.prefix_closed) {
      standing = 2;
      within = page.position >= 0 ? -int64_t{page.position} : 0;
    } else if (page.interior && !page.reused && page.position >= 0) {
      standing = 0;
      within = page.position;
    }
    return std::tuple(page.last_use, standing, within, page.group, page.location.lcm_block_id,
                      page.location.slot);
  }

  Page Describe(std::size_t g, CacheBlockLocation location) const {
    Page page;
    page.group = static_cast<uint32_t>(g);
    page.location = location;
    page.prefix_closed = groups_[g].matcher->IsPrefixClosed();
    if (const PrefixCacheIndex::CacheEntry* entry = groups_[g].index.FindAt(pool_, location)) {
      page.last_use = entry->access_epoch;
      page.interior = entry->boundary_kind == CacheBoundaryKind::kInterior;
      page.reused = entry->reused;
      page.position = entry->logical_block;
    }
    return page;
  }

  // Pages the group's table lacks for its demand, and one destination per host-tier hit.
  int64_t NeededPages(std::size_t g) const {
    const GroupDemand& demand = demands_[g];
    _assert(demand.table != nullptr, "group demand requires a block table");
    const int64_t page = geometries_[g].block_granularity();
    int64_t pages = 0;
    if (demand.sparse_suffix) {
      pages = geometries_[g].sparseSuffixBlocks(*demand.table, *demand.sparse_suffix,
                                                demand.tokens, demand.reserve_tokens);
    } else {
      const int64_t missing =
          int64_t{demand.tokens} + demand.reserve_tokens - demand.table->reserved_tokens;
      pages = missing > 0 ? (missing + page - 1) / page : 0;
    }
    if (g < probe_.host.groups.size()) {
      pages += std::count(probe_.host.groups[g].hits.begin(), probe_.host.groups[g].hits.end(),
                          uint8_t{1});
    }
    return pages;
  }

  // The request's own pages before each window at its computed tokens that nothing but its
  // table and, if cached, the index holds; each location once.
  std::vector<Page> ExpiringPages(
      const std::unordered_set<CacheBlockLocation, CacheBlockLocationHash>& claimed) {
    std::vector<Page> pages;
    if (!computed_tokens_) {
      return pages;
    }
    for (std::size_t g = 0; g < groups_.size(); ++g) {
      const BlockTable& table = *demands_[g].table;
      const int32_t expired =
          std::min(geometries_[g].ExpiredBlocksAt(groups_[g].spec, *computed_tokens_),
                   static_cast<int32_t>(table.blocks.size()));
      for (int32_t i = std::max(table.leading_null_blocks, 0); i < expired; ++i) {
        const CacheBlockRef& block = table.blocks[static_cast<std::size_t>(i)];
        if (!block) {
          continue;
        }
        const PrefixCacheIndex::CacheEntry* entry =
            groups_[g].index.FindAt(pool_, block->location());
        const bool cached = entry != nullptr && &*entry->block == &*block;
        if (block.use_count() == (cached ? 2u : 1u) && !claimed.contains(block->location()) &&
            expiring_.insert(block->location()).second) {
          pages.push_back(Describe(g, block->location()));
        }
      }
    }
    return pages;
  }

  void AddEvictableCachedPages(
      const std::unordered_set<CacheBlockLocation, CacheBlockLocationHash>& claimed,
      std::vector<Page>& pages) const {
    for (std::size_t g = 0; g < groups_.size(); ++g) {
      const PrefixCacheIndex::CacheEntries* entries = groups_[g].index.Entries(pool_);
      if (entries == nullptr) {
        continue;
      }
      for (const PrefixCacheIndex::CacheEntry& entry : entries->entries) {
        const CacheBlockLocation location = entry.block->location();
        if (entry.block.use_count() == 1 && !claimed.contains(location) &&
            !expiring_.contains(location)) {
          pages.push_back(Describe(g, location));
        }
      }
    }
  }

  // Whether the demands fit the pool as it would stand with `evicted` gone: an LCM block that
  // loses every page is free, one that loses some has that many more free slots, and each group
  // needs whole free LCM blocks for the pages its free slots do not hold.
  bool FitsWithout(std::span<const CacheCoordinator::PlannedEviction> evicted) const {
    std::unordered_map<int32_t, int64_t> lost;
    for (const CacheCoordinator::PlannedEviction& victim : evicted) {
      ++lost[victim.location.lcm_block_id];
    }
    int64_t free_blocks = static_cast<int64_t>(pool_.freeParentQueue().size());
    std::vector<int64_t> free_slots;
    for (std::size_t g = 0; g < groups_.size(); ++g) {
      free_slots.push_back(
          static_cast<int64_t>(pool_.placement(static_cast<uint32_t>(g)).free_slots));
    }
    for (const auto& [id, count] : lost) {
      const BlockPool::LcmBlock& block = pool_.lcmBlock(id);
      const int64_t packing = groups_[block.group].allocator.packing();
      if (count == static_cast<int64_t>(block.occupied_count)) {
        ++free_blocks;
        free_slots[block.group] -= packing - count;
      } else {
        free_slots[block.group] += count;
      }
    }
    int64_t blocks_needed = 0;
    for (std::size_t g = 0; g < groups_.size(); ++g) {
      const int64_t packing = groups_[g].allocator.packing();
      blocks_needed += (std::max<int64_t>(needed_[g] - free_slots[g], 0) + packing - 1) / packing;
    }
    return blocks_needed <= free_blocks;
  }

  const std::vector<CacheGroup>& groups_;
  const std::vector<GroupGeometry>& geometries_;
  const BlockPool& pool_;
  const CacheCoordinator::PrefixProbe& probe_;
  std::span<const GroupDemand> demands_;
  std::optional<int32_t> computed_tokens_;
  std::vector<int64_t> needed_;
  std::unordered_set<CacheBlockLocation, CacheBlockLocationHash> expiring_;
};

// The reference plan for one admission's demands, as CacheCoordinator::PlanEvictions gives it.
inline std::optional<std::vector<CacheCoordinator::PlannedEviction>> ReferencePlanEvictions(
    const CacheCoordinator& coordinator, const CacheCoordinator::PrefixProbe& probe,
    std::span<const GroupDemand> demands, std::optional<int32_t> computed_tokens) {
  return ReferenceEvictionPlanner(coordinator, probe, demands, computed_tokens).Plan();
}

}  // namespace vantrel::testing
