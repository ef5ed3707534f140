// Admission: planning on a shadow of the device pool (which cached pages to evict, if any),
// then carrying the plan out on the request's block tables.
#include <algorithm>
#include <limits>
#include <map>
#include <numeric>
#include <optional>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "cache/coordinator/cache_coordinator.h"

namespace vantrel {

// Planner records, in a named namespace because the coordinator's scratch holds them.
namespace admission_internal {

struct AdmissionVictim {
  uint32_t group = 0;
  CacheBlockLocation location;
};

// What admission carries out: the probe, handed on, and the victims in eviction order (their
// storage borrowed from the scratch, which gets it back when the admission is done with it).
struct AdmissionPlan {
  CacheCoordinator::PrefixProbe probe;
  std::vector<AdmissionVictim> victims;
};

struct VictimCandidate {
  uint32_t group = 0;
  CacheBlockLocation location;
  uint64_t access_epoch = 0;
  int32_t victim_class = 0;
  int64_t secondary_key = 0;
};

bool victimBefore(const VictimCandidate& a, const VictimCandidate& b) {
  return std::tie(a.access_epoch, a.victim_class, a.secondary_key, a.group, a.location.lcm_block_id,
                  a.location.slot) < std::tie(b.access_epoch, b.victim_class, b.secondary_key,
                                              b.group, b.location.lcm_block_id, b.location.slot);
}

// Heap order with the least candidate by victimBefore on top.
bool victimAfter(const VictimCandidate& a, const VictimCandidate& b) { return victimBefore(b, a); }

// A lazy walk over one group's unpinned device entries, one run of equal access epoch at a
// time. It reads the index's unpinned order, which lists exactly the entries that only the
// index holds, in eviction order: the runs it yields are those of the full eviction order with
// the pinned entries left out, so it never visits a page it may not take.
struct EvictionCursor {
  uint32_t group = 0;
  bool exhausted = false;
  bool started = false;
  const PrefixCacheIndex::CacheEntries* entries = nullptr;
  std::optional<PrefixCacheIndex::UnpinnedWalk> position;
  // The current run as a heap: a large run costs one linear pass, not a full sort.
  std::vector<VictimCandidate> batch;
};

// Per group, in group order.
struct GroupFigures {
  // Free child slots in the group's bound LCM blocks.
  int64_t free_slots = 0;
  // Device pages the admission will take.
  int64_t needed_blocks = 0;
  // This request's hit pages that only the index holds, and its own expiring pages.
  int64_t protected_unpinned = 0;
  int64_t expired_count = 0;
};

}  // namespace admission_internal

struct CacheCoordinator::AdmissionScratch {
  // Per LCM block id: occupied slots as the plan sees them, -1 until the plan takes a page.
  std::vector<int32_t> occupancy;
  std::vector<int32_t> touched;
  std::vector<admission_internal::GroupFigures> figures;
  std::vector<admission_internal::EvictionCursor> cursors;
  std::vector<admission_internal::VictimCandidate> expired;
  std::vector<std::pair<CacheBlockLocation, const PrefixCacheIndex::CacheEntry*>> run;
  std::vector<CacheBlockLocation> qualifying;
  // The last plan's victims, in eviction order.
  std::vector<admission_internal::AdmissionVictim> victims;
  // The pool as a plan sees it with every unpinned cached page evicted, left by a plan that
  // took all it could without finding room: free parents and free slots per group. Valid
  // while the cache is at `version`.
  struct Exhausted {
    bool valid = false;
    uint64_t version = 0;
    int64_t free_parents = 0;
    std::vector<int64_t> free_slots;
  } exhausted;
};

namespace {

using admission_internal::AdmissionPlan;
using admission_internal::AdmissionVictim;
using admission_internal::EvictionCursor;
using admission_internal::GroupFigures;
using admission_internal::victimAfter;
using admission_internal::victimBefore;
using admission_internal::VictimCandidate;

using LocationSet = std::unordered_set<CacheBlockLocation, CacheBlockLocationHash>;

constexpr char kEpochNotIssued[] = "request access epoch was not issued by this coordinator";

// A probe must have come from this coordinator: one key list and one device result per group,
// and one host result per group or none (a device-only probe).
void CheckProbeShape(const CacheCoordinator::PrefixProbe& probe, std::size_t groups) {
  _assert(probe.keys.size() == groups && probe.device.groups.size() == groups &&
              (probe.host.groups.empty() || probe.host.groups.size() == groups),
          "prefix probe does not match the coordinator's cache groups");
}

// Whether acquiring the probe would pin, stamp or stage nothing: no tier matched anything.
bool ProbeMatchesNothing(const CacheCoordinator::PrefixProbe& probe) {
  const auto empty = [](const CacheCoordinator::PrefixProbe::Tier& tier) {
    return tier.hit_tokens == 0 &&
           std::all_of(tier.groups.begin(), tier.groups.end(),
                       [](const GroupPrefixProbe& group) { return group.hits.empty(); });
  };
  return empty(probe.device) && empty(probe.host);
}

class AdmissionPlanner {
 public:
  AdmissionPlanner(const std::vector<CacheGroup>& groups, std::span<const GroupGeometry> geometries,
                   const BlockPool& pool, std::span<const GroupDemand> demands,
                   std::optional<int32_t> computed_tokens,
                   const CacheCoordinator::PrefixProbe& probe, uint64_t state_version,
                   CacheCoordinator::AdmissionScratch& scratch)
      : groups_(groups),
        geometries_(geometries),
        pool_(pool),
        demands_(demands),
        computed_tokens_(computed_tokens),
        probe_(probe),
        state_version_(state_version),
        exhausted_(scratch.exhausted),
        victims_(scratch.victims),
        shadow_occupancy_(scratch.occupancy),
        shadow_touched_(scratch.touched),
        figures_(scratch.figures),
        expired_(scratch.expired),
        cursors_(scratch.cursors),
        run_(scratch.run),
        qualifying_(scratch.qualifying) {
    const std::size_t slots = static_cast<std::size_t>(pool_.NumLcmBlocks()) + 1;
    if (shadow_occupancy_.size() != slots) {
      shadow_occupancy_.assign(slots, -1);
    }
    expired_.clear();
  }
  AdmissionPlanner(const AdmissionPlanner&) = delete;
  AdmissionPlanner& operator=(const AdmissionPlanner&) = delete;
  // The scratch is shared between calls: leave the shadow untouched for the next plan.
  ~AdmissionPlanner() {
    for (const int32_t id : shadow_touched_) {
      shadow_occupancy_[static_cast<std::size_t>(id)] = -1;
    }
    shadow_touched_.clear();
  }

  bool plan();

 private:
  void initializeCapacity();
  bool fits() const;
  bool fitsWithin(int64_t free_parents, std::span<const int64_t> free_slots) const;
  bool exhaustedCannotFit() const;
  void rememberExhausted();
  void protectHitPages();
  void collectExpiredCandidates();
  bool evictionCannotFit() const;
  VictimCandidate classify(uint32_t group, CacheBlockLocation location, uint64_t access_epoch,
                           int32_t logical_block, CacheBoundaryKind kind, bool reused) const;
  const VictimCandidate* head(EvictionCursor& cursor);
  void refill(EvictionCursor& cursor);
  void removeOccupant(uint32_t group, CacheBlockLocation location);
  void restoreOccupant(uint32_t group, CacheBlockLocation location);
  void prune();
  int32_t packing(uint32_t group) const { return groups_[group].allocator.packing(); }

  const std::vector<CacheGroup>& groups_;
  std::span<const GroupGeometry> geometries_;
  const BlockPool& pool_;
  std::span<const GroupDemand> demands_;
  std::optional<int32_t> computed_tokens_;
  const CacheCoordinator::PrefixProbe& probe_;
  uint64_t state_version_ = 0;
  CacheCoordinator::AdmissionScratch::Exhausted& exhausted_;
  std::vector<AdmissionVictim>& victims_;

  std::vector<int32_t>& shadow_occupancy_;
  std::vector<int32_t>& shadow_touched_;
  std::vector<GroupFigures>& figures_;
  int64_t free_parents_ = 0;
  std::vector<VictimCandidate>& expired_;
  std::size_t next_expired_ = 0;
  std::vector<EvictionCursor>& cursors_;
  LocationSet protected_;
  LocationSet released_;
  // One run of equal access epoch: each entry under its place in the order.
  std::vector<std::pair<CacheBlockLocation, const PrefixCacheIndex::CacheEntry*>>& run_;
  std::vector<CacheBlockLocation>& qualifying_;
};

// Device pages group g's demand takes: those its table lacks, and a fresh one for every
// host-tier hit to be copied into.
int64_t DemandPages(const GroupGeometry& geometry, const GroupDemand& demand,
                    const CacheCoordinator::PrefixProbe& probe, std::size_t g) {
  _assert(demand.table != nullptr, "group demand requires a block table");
  const BlockTable& table = *demand.table;
  const int64_t page = geometry.block_granularity();
  int64_t pages = 0;
  if (!demand.sparse_suffix) {
    const int64_t spare = table.reserved_tokens;
    const int64_t wanted = static_cast<int64_t>(demand.tokens) + demand.reserve_tokens;
    pages = spare < wanted ? (wanted - spare + page - 1) / page : 0;
  } else {
    pages = geometry.sparseSuffixBlocks(table, *demand.sparse_suffix, demand.tokens,
                                        demand.reserve_tokens);
  }
  if (g < probe.host.groups.size()) {
    const std::vector<uint8_t>& hits = probe.host.groups[g].hits;
    pages += std::count(hits.begin(), hits.end(), uint8_t{1});
  }
  return pages;
}

void AdmissionPlanner::initializeCapacity() {
  const std::size_t n = groups_.size();
  figures_.assign(n, GroupFigures{});
  for (std::size_t g = 0; g < n; ++g) {
    figures_[g].needed_blocks = DemandPages(geometries_[g], demands_[g], probe_, g);
    figures_[g].free_slots =
        static_cast<int64_t>(pool_.placement(static_cast<uint32_t>(g)).free_slots);
  }
  free_parents_ = static_cast<int64_t>(pool_.freeParentQueue().size());
}

bool AdmissionPlanner::fits() const {
  int64_t blocks = 0;
  for (std::size_t g = 0; g < groups_.size(); ++g) {
    const int64_t shortfall = figures_[g].needed_blocks - figures_[g].free_slots;
    if (shortfall > 0) {
      const int64_t p = packing(static_cast<uint32_t>(g));
      blocks += (shortfall + p - 1) / p;
    }
  }
  return blocks <= free_parents_;
}

bool AdmissionPlanner::fitsWithin(int64_t free_parents, std::span<const int64_t> free_slots) const {
  int64_t blocks = 0;
  for (std::size_t g = 0; g < groups_.size(); ++g) {
    const int64_t shortfall = figures_[g].needed_blocks - free_slots[g];
    if (shortfall > 0) {
      const int64_t p = packing(static_cast<uint32_t>(g));
      blocks += (shortfall + p - 1) / p;
    }
  }
  return blocks <= free_parents;
}

// The walk takes at most every unpinned cached page (less those the request protects), and
// each page it takes only adds room (a block it empties trades its free slots for a free
// parent): when even the room left with all of them taken is too small, the walk would end
// without a plan.
bool AdmissionPlanner::exhaustedCannotFit() const {
  return exhausted_.valid && exhausted_.version == state_version_ &&
         !fitsWithin(exhausted_.free_parents, exhausted_.free_slots);
}

void AdmissionPlanner::rememberExhausted() {
  if (!expired_.empty()) {
    return;  // the request's own expiring pages are not cached pages
  }
  // Takes the protected unpinned pages too, so the pool is what any request would leave.
  for (const CacheBlockLocation& location : protected_) {
    const uint32_t group = pool_.lcmBlock(location.lcm_block_id).group;
    const PrefixCacheIndex::CacheEntry* entry = groups_[group].index.FindAt(pool_, location);
    if (entry != nullptr && entry->block.use_count() == 1) {
      removeOccupant(group, location);
    }
  }
  exhausted_.valid = true;
  exhausted_.version = state_version_;
  exhausted_.free_parents = free_parents_;
  exhausted_.free_slots.resize(groups_.size());
  for (std::size_t g = 0; g < groups_.size(); ++g) {
    exhausted_.free_slots[g] = figures_[g].free_slots;
  }
}

void AdmissionPlanner::protectHitPages() {
  for (std::size_t g = 0; g < groups_.size(); ++g) {
    if (g >= probe_.device.groups.size() || probe_.device.groups[g].hits.empty()) {
      continue;
    }
    const PrefixCacheIndex& index = groups_[g].index;
    const std::vector<CacheBlockLocation> locations =
        index.MatchedLocations(pool_, probe_.keys[g], 0, probe_.device.groups[g]);
    for (const CacheBlockLocation& location : locations) {
      if (!protected_.insert(location).second) {
        continue;
      }
      // Only a protected page that the walk could otherwise take lowers what it can evict.
      const PrefixCacheIndex::CacheEntry* entry = index.FindAt(pool_, location);
      figures_[g].protected_unpinned += entry != nullptr && entry->block.use_count() == 1 ? 1 : 0;
    }
  }
}

VictimCandidate AdmissionPlanner::classify(uint32_t group, CacheBlockLocation location,
                                           uint64_t access_epoch, int32_t logical_block,
                                           CacheBoundaryKind kind, bool reused) const {
  const bool closed = groups_[group].matcher->IsPrefixClosed();
  const bool interior = kind == CacheBoundaryKind::kInterior;
  VictimCandidate candidate{group, location, access_epoch, 1, 0};
  if (access_epoch == 0) {
    candidate.victim_class = 0;
  } else if (closed) {
    candidate.victim_class = 3;
  } else if (!interior || reused || logical_block < 0) {
    candidate.victim_class = 2;
  }
  if (closed && logical_block >= 0) {
    // Deeper pages of a shared prefix go first.
    candidate.secondary_key = -static_cast<int64_t>(logical_block);
  } else if (!closed && interior && !reused && logical_block >= 0) {
    // Earlier pages of a window go first.
    candidate.secondary_key = logical_block;
  }
  return candidate;
}

void AdmissionPlanner::collectExpiredCandidates() {
  if (!computed_tokens_) {
    return;
  }
  for (std::size_t g = 0; g < groups_.size(); ++g) {
    const CacheGroup& group = groups_[g];
    const BlockTable& table = *demands_[g].table;
    const int32_t size = static_cast<int32_t>(table.blocks.size());
    const int32_t expired =
        std::min(geometries_[g].ExpiredBlocksAt(group.spec, *computed_tokens_), size);
    qualifying_.clear();
    for (int32_t i = std::max(table.leading_null_blocks, 0); i < expired; ++i) {
      const CacheBlockRef& page = table.blocks[static_cast<std::size_t>(i)];
      if (!page) {
        continue;
      }
      // Only this table and, if cached, the index may hold it.
      const PrefixCacheIndex::CacheEntry* entry = group.index.FindAt(pool_, page->location());
      const bool indexed = entry != nullptr && &*entry->block == &*page;
      if (page.use_count() == (indexed ? 2u : 1u)) {
        qualifying_.push_back(page->location());
      }
    }
    for (const CacheBlockLocation& location : qualifying_) {
      if (protected_.contains(location) || !released_.insert(location).second) {
        continue;
      }
      const uint32_t gid = static_cast<uint32_t>(g);
      const PrefixCacheIndex::CacheEntry* entry = group.index.FindAt(pool_, location);
      expired_.push_back(entry != nullptr
                             ? classify(gid, location, entry->access_epoch, entry->logical_block,
                                        entry->boundary_kind, entry->reused)
                             : classify(gid, location, 0, -1, CacheBoundaryKind::kInterior, false));
      ++figures_[g].expired_count;
    }
  }
  std::sort(expired_.begin(), expired_.end(), victimBefore);
}

// True when even evicting every page the walk could take would not make the admission fit, so
// the walk would end without a plan. The walk can take exactly the entries that only the index
// holds, less the protected ones among them, plus the request's own expiring pages (which the
// index's pin order counts as pinned, since the request's table holds them). Each evicted page
// of group g adds at most one page of free slots for g or, by emptying its LCM block, one free
// parent, which bounds each group's share of the needed blocks from below by
// max((needed - free - evictable) / packing, -evictable). Fitting needs the sum of those shares
// to be at most the free parents.
bool AdmissionPlanner::evictionCannotFit() const {
  uint64_t scale = 1;
  for (const CacheGroup& group : groups_) {
    scale = std::lcm(scale, static_cast<uint64_t>(group.allocator.packing()));
    if (scale > (uint64_t{1} << 32)) {
      return false;  // no exact common scale: leave it to the walk
    }
  }
  __int128 share_sum = 0;
  for (std::size_t g = 0; g < groups_.size(); ++g) {
    const PrefixCacheIndex::CacheEntries* entries = groups_[g].index.Entries(pool_);
    const int64_t unpinned = entries == nullptr ? 0 : static_cast<int64_t>(entries->unpinned);
    const int64_t evictable = unpinned - figures_[g].protected_unpinned + figures_[g].expired_count;
    const __int128 unit =
        static_cast<__int128>(scale / static_cast<uint64_t>(packing(static_cast<uint32_t>(g))));
    const __int128 by_pages =
        static_cast<__int128>(figures_[g].needed_blocks - figures_[g].free_slots - evictable) *
        unit;
    const __int128 by_parents = -static_cast<__int128>(evictable) * scale;
    share_sum += std::max(by_pages, by_parents);
  }
  return share_sum > static_cast<__int128>(free_parents_) * scale;
}

void AdmissionPlanner::refill(EvictionCursor& cursor) {
  cursor.batch.clear();
  const PrefixCacheIndex& index = groups_[cursor.group].index;
  while (cursor.batch.empty() && !cursor.exhausted) {
    if (!cursor.started) {
      cursor.started = true;
      cursor.entries = index.Entries(pool_);
      if (cursor.entries == nullptr) {
        cursor.exhausted = true;
        break;
      }
      cursor.position = cursor.entries->Unpinned();
    }
    PrefixCacheIndex::UnpinnedWalk& position = *cursor.position;
    if (position.done()) {
      cursor.exhausted = true;
      break;
    }
    // The run's order nodes are a chain of dependent loads, but the entries, page records and
    // LCM blocks they name are not: each pass starts loading what the next one reads, so that
    // those misses overlap instead of queueing behind each other.
    run_.clear();
    const uint64_t epoch = position.order().access_epoch;
    for (; !position.done() && position.order().access_epoch == epoch; position.next()) {
      const PrefixCacheIndex::CacheEntry& entry = cursor.entries->entries[position.id()];
      __builtin_prefetch(&entry.block);
      __builtin_prefetch(&entry.reused);
      run_.emplace_back(position.order().location, &entry);
    }
    for (const auto& [location, entry] : run_) {
      entry->block.Prefetch();
      __builtin_prefetch(&pool_.lcmBlock(location.lcm_block_id));
    }
    for (const auto& [location, entry] : run_) {
      if (entry->block.use_count() != 1 || (!protected_.empty() && protected_.contains(location)) ||
          (!released_.empty() && released_.contains(location))) {
        continue;
      }
      cursor.batch.push_back(classify(cursor.group, location, entry->access_epoch,
                                      entry->logical_block, entry->boundary_kind, entry->reused));
    }
    std::make_heap(cursor.batch.begin(), cursor.batch.end(), victimAfter);
  }
}

const VictimCandidate* AdmissionPlanner::head(EvictionCursor& cursor) {
  if (cursor.batch.empty()) {
    refill(cursor);
  }
  return cursor.batch.empty() ? nullptr : &cursor.batch.front();
}

void AdmissionPlanner::removeOccupant(uint32_t group, CacheBlockLocation location) {
  _assert(location.lcm_block_id >= 1 && location.lcm_block_id <= pool_.NumLcmBlocks(),
          "LCM block id out of range");
  const BlockPool::LcmBlock& block = pool_.lcmBlock(location.lcm_block_id);
  _assert(block.bound && block.group == group,
          "released admission location belongs to another group");
  int32_t& count = shadow_occupancy_[static_cast<std::size_t>(location.lcm_block_id)];
  if (count < 0) {
    count = static_cast<int32_t>(block.occupied_count);
    shadow_touched_.push_back(location.lcm_block_id);
  }
  _assert(count > 0, "admission released the same location twice");
  if (count == 1) {
    // The emptied block's other slots now count as a free parent.
    count = 0;
    ++free_parents_;
    figures_[group].free_slots -= packing(group) - 1;
  } else {
    --count;
    ++figures_[group].free_slots;
  }
}

void AdmissionPlanner::restoreOccupant(uint32_t group, CacheBlockLocation location) {
  const bool known = location.lcm_block_id >= 1 &&
                     location.lcm_block_id < static_cast<int32_t>(shadow_occupancy_.size()) &&
                     shadow_occupancy_[static_cast<std::size_t>(location.lcm_block_id)] >= 0;
  _assert(known, "restored admission victim has no shadow occupancy");
  int32_t& count = shadow_occupancy_[static_cast<std::size_t>(location.lcm_block_id)];
  if (count == 0) {
    _assert(free_parents_ > 0, "restoring an admission victim underflowed empty parents");
    --free_parents_;
    count = 1;
    figures_[group].free_slots += packing(group) - 1;
  } else {
    _assert(count < packing(group), "restoring an admission victim overflowed its parent");
    ++count;
    --figures_[group].free_slots;
  }
}

void AdmissionPlanner::prune() {
  // Hand back, last chosen first, the victims the admission turned out not to need.
  for (std::size_t i = victims_.size(); i-- > 0;) {
    AdmissionVictim& victim = victims_[i];
    restoreOccupant(victim.group, victim.location);
    if (fits()) {
      victim.location.lcm_block_id = 0;  // dropped
    } else {
      removeOccupant(victim.group, victim.location);
    }
  }
  std::erase_if(victims_,
                [](const AdmissionVictim& victim) { return victim.location.lcm_block_id == 0; });
}

bool AdmissionPlanner::plan() {
  victims_.clear();
  _assert(demands_.size() == groups_.size(), "demands/groups size mismatch");
  initializeCapacity();
  if (fits()) {
    return true;
  }
  // Pages expiring from the request's own table are not among the cached pages.
  if (!computed_tokens_ && exhaustedCannotFit()) {
    return false;
  }
  protectHitPages();
  collectExpiredCandidates();
  if (evictionCannotFit()) {
    return false;
  }
  cursors_.resize(groups_.size());
  for (std::size_t g = 0; g < groups_.size(); ++g) {
    EvictionCursor& cursor = cursors_[g];
    cursor.group = static_cast<uint32_t>(g);
    cursor.exhausted = false;
    cursor.started = false;
    cursor.entries = nullptr;
    cursor.position.reset();
    cursor.batch.clear();
  }
  while (!fits()) {
    EvictionCursor* best_cursor = nullptr;
    for (EvictionCursor& cursor : cursors_) {
      if (cursor.exhausted) {
        continue;
      }
      const VictimCandidate* candidate = head(cursor);
      if (candidate != nullptr &&
          (best_cursor == nullptr || victimBefore(*candidate, best_cursor->batch.front()))) {
        best_cursor = &cursor;
      }
    }
    const bool expired_left = next_expired_ < expired_.size();
    if (best_cursor == nullptr && !expired_left) {
      rememberExhausted();
      return false;
    }
    VictimCandidate chosen;
    if (expired_left && (best_cursor == nullptr ||
                         victimBefore(expired_[next_expired_], best_cursor->batch.front()))) {
      chosen = expired_[next_expired_++];
    } else {
      std::vector<VictimCandidate>& batch = best_cursor->batch;
      std::pop_heap(batch.begin(), batch.end(), victimAfter);
      chosen = batch.back();
      batch.pop_back();
    }
    removeOccupant(chosen.group, chosen.location);
    victims_.push_back(AdmissionVictim{chosen.group, chosen.location});
  }
  prune();
  return true;
}

std::optional<AdmissionPlan> planAdmission(
    const std::vector<CacheGroup>& groups, std::span<const GroupGeometry> geometries,
    const BlockPool& device_pool, CacheCoordinator::PrefixProbe&& probe,
    std::span<const GroupDemand> demands, std::optional<int32_t> computed_tokens,
    uint64_t state_version, CacheCoordinator::AdmissionScratch& scratch) {
  _assert(demands.size() == groups.size(), "demands/groups size mismatch");
  AdmissionPlanner planner(groups, geometries, device_pool, demands, computed_tokens, probe,
                           state_version, scratch);
  if (!planner.plan()) {
    return std::nullopt;
  }
  return AdmissionPlan{std::move(probe), std::exchange(scratch.victims, {})};
}

AcquirePlan SparseAcquirePlan(const GroupGeometry& geometry, const BlockTable& table,
                              const GroupDemand& demand) {
  AcquirePlan plan;
  plan.count = geometry.sparseSuffixBlocks(table, *demand.sparse_suffix, demand.tokens,
                                           demand.reserve_tokens);
  plan.first_block = demand.sparse_suffix->first_block;
  const int64_t page = geometry.block_granularity();
  const int64_t extent = static_cast<int64_t>(demand.tokens) + demand.reserve_tokens;
  const int64_t length = (extent + page - 1) / page;
  plan.length_after = static_cast<int32_t>(length);
  // As for a dense demand, a count past the 32-bit limit stops there.
  plan.reserved_after = static_cast<int32_t>(
      std::min<int64_t>(length * page - demand.tokens, std::numeric_limits<int32_t>::max()));
  return plan;
}

}  // namespace

CacheCoordinator::AdmissionScratch& CacheCoordinator::admissionScratch() const {
  if (!admission_scratch_) {
    admission_scratch_ = std::make_shared<AdmissionScratch>();
  }
  return *admission_scratch_;
}

std::span<const GroupDemand> CacheCoordinator::replayedDemands(
    const PrefixProbe& probe, std::span<const GroupDemand> demands,
    std::vector<GroupDemand>& replayed) const {
  // A replayable group's pages are never cached: its table covers the whole prefix, but only
  // the pages from the replayed tokens on are materialized.
  const int32_t hit = std::max(probe.device.hit_tokens, probe.host.hit_tokens);
  if (replay_window_ <= 0 || hit <= 0) {
    return demands;
  }
  const int32_t replay = ReplayTokens(hit);
  replayed.assign(demands.begin(), demands.end());
  for (std::size_t g = 0; g < groups_.size(); ++g) {
    GroupDemand& demand = replayed[g];
    if (demand.sparse_suffix || !groups_[g].spec.replayable) {
      continue;
    }
    _assert(demand.table->blocks.empty(), "a replayable group holds no hit pages at admission");
    demand.tokens += hit;
    demand.sparse_suffix = SparseSuffix{(hit - replay) / geometries_[g].block_granularity()};
  }
  return replayed;
}

void CacheCoordinator::AdmissionPages(const PrefixProbe& probe,
                                      std::span<const GroupDemand> demands,
                                      std::vector<int64_t>& group_pages) const {
  _assert(demands.size() == groups_.size(), "demands/groups size mismatch");
  std::vector<GroupDemand> replayed;
  demands = replayedDemands(probe, demands, replayed);
  group_pages.resize(groups_.size());
  for (std::size_t g = 0; g < groups_.size(); ++g) {
    group_pages[g] = DemandPages(geometries_[g], demands[g], probe, g);
  }
}

std::vector<int64_t> CacheCoordinator::LastPlannedPages() const {
  std::vector<int64_t> pages;
  for (const admission_internal::GroupFigures& figures : admissionScratch().figures) {
    pages.push_back(figures.needed_blocks);
  }
  return pages;
}

std::optional<std::vector<CacheCoordinator::PlannedEviction>> CacheCoordinator::PlanEvictions(
    const PrefixProbe& probe, std::span<const GroupDemand> demands,
    std::optional<int32_t> computed_tokens) const {
  _assert(demands.size() == groups_.size(), "demands/groups size mismatch");
  for (const GroupDemand& demand : demands) {
    _assert(demand.table != nullptr, "group demand requires a block table");
  }
  CheckProbeShape(probe, groups_.size());
  AdmissionScratch& scratch = admissionScratch();
  AdmissionPlanner planner(groups_, geometries_, *device_pool_, demands, computed_tokens, probe,
                           StateVersion(), scratch);
  if (!planner.plan()) {
    return std::nullopt;
  }
  std::vector<PlannedEviction> evictions;
  evictions.reserve(scratch.victims.size());
  for (const AdmissionVictim& victim : scratch.victims) {
    evictions.push_back(PlannedEviction{victim.group, victim.location});
  }
  return evictions;
}

void CacheCoordinator::publishAndExpire(std::span<const GroupDemand> demands,
                                        const RequestProgress& progress, uint64_t access_epoch) {
  for (std::size_t g = 0; g < groups_.size(); ++g) {
    BlockTable& table = *demands[g].table;
    if (progress.completed_pages) {
      cacheDeviceCompletedBlocksForGroup(g, table, *progress.completed_pages, access_epoch);
    }
    if (progress.computed_tokens) {
      dropExpiredPages(g, table, *progress.computed_tokens);
    }
  }
}

void CacheCoordinator::growTable(std::size_t group, const GroupDemand& demand) {
  BlockTable& table = *demand.table;
  const GroupGeometry& geometry = geometries_[group];
  const AcquirePlan acquire =
      demand.sparse_suffix ? SparseAcquirePlan(geometry, table, demand)
                           : geometry.PlanAcquire(table, demand.tokens, demand.reserve_tokens);
  FatalCheck(groups_[group].allocator.Acquire(*device_pool_, table, acquire),
             "admission plan no longer fits the block pool");
}

bool CacheCoordinator::AdmitWithinReserve(std::span<const GroupDemand> demands,
                                          const RequestProgress& progress, uint64_t epoch) {
  _assert(demands.size() == groups_.size(), "demands/groups size mismatch");
  for (const GroupDemand& demand : demands) {
    _assert(demand.table != nullptr, "group demand requires a block table");
    // Anything a table's reserve does not hold needs planning; Admit checks the rest.
    if (demand.sparse_suffix ||
        demand.table->reserved_tokens < int64_t{demand.tokens} + demand.reserve_tokens) {
      return false;
    }
  }
  // What Admit does with an empty probe and nothing to take, in its order: an empty probe
  // acquires nothing, and a plan that takes no page evicts nothing.
  validateProgress(progress);
  _assert(epochIssued(epoch), kEpochNotIssued);
  publishAndExpire(demands, progress, epoch);
  for (std::size_t g = 0; g < groups_.size(); ++g) {
    growTable(g, demands[g]);
  }
  return true;
}

std::optional<CacheCoordinator::AdmissionResult> CacheCoordinator::Admit(
    PrefixProbe&& probe, std::span<const GroupDemand> demands, const RequestProgress& progress,
    std::optional<uint64_t> epoch) {
  _assert(demands.size() == groups_.size(), "demands/groups size mismatch");
  for (const GroupDemand& demand : demands) {
    _assert(demand.table != nullptr, "group demand requires a block table");
  }
  validateProgress(progress);
  CheckProbeShape(probe, groups_.size());
  return admitChecked(std::move(probe), demands, progress, epoch);
}

std::optional<CacheCoordinator::AdmissionResult> CacheCoordinator::AdmitUnprobed(
    std::span<const GroupDemand> demands, const RequestProgress& progress,
    std::optional<uint64_t> epoch) {
  _assert(demands.size() == groups_.size(), "demands/groups size mismatch");
  for (const GroupDemand& demand : demands) {
    _assert(demand.table != nullptr, "group demand requires a block table");
  }
  validateProgress(progress);
  // No keys and no tiers: planning, acquisition and the host extension read nothing of a probe
  // of no pages but its hit counts, which are 0 in both.
  return admitChecked(PrefixProbe{}, demands, progress, epoch);
}

std::optional<CacheCoordinator::AdmissionResult> CacheCoordinator::admitChecked(
    PrefixProbe&& probe, std::span<const GroupDemand> demands, const RequestProgress& progress,
    std::optional<uint64_t> epoch) {
  std::vector<GroupDemand> replayed;
  demands = replayedDemands(probe, demands, replayed);

  AdmissionScratch& scratch = admissionScratch();
  std::optional<AdmissionPlan> plan =
      planAdmission(groups_, geometries_, *device_pool_, std::move(probe), demands,
                    progress.computed_tokens, StateVersion(), scratch);
  if (!plan) {
    return std::nullopt;
  }
  // The victims' storage goes back to the scratch once the admission is done with it, so
  // that steady-state planning allocates nothing.
  struct ReturnVictimStorage {
    std::vector<AdmissionVictim>& home;
    std::vector<AdmissionVictim>& victims;
    ~ReturnVictimStorage() {
      victims.clear();
      if (home.capacity() < victims.capacity()) {
        home.swap(victims);
      }
    }
  } return_storage{scratch.victims, plan->victims};

  uint64_t access_epoch = 0;
  if (!epoch) {
    access_epoch = ++access_epoch_;
  } else {
    const bool issued = epochIssued(*epoch);
    if (!issued) {
      probe = std::move(plan->probe);  // a failed admission leaves the probe with the caller
    }
    _assert(issued, kEpochNotIssued);
    access_epoch = *epoch;
  }

  PrefixProbe& planned = plan->probe;
  AdmissionResult result;
  result.promotion_boundary_tokens = PromotionBoundaryTokens(planned);
  // Acquisition consumes the probe's tiers but leaves its keys in place, so the host extension
  // below reads them there instead of from a copy. A probe that matched nothing (every later
  // chunk and decode step) has nothing to acquire: acquisition would pin, stamp and stage
  // nothing, and its result would hold only empty matches.
  const std::vector<std::vector<CacheKey>>& probed_keys = planned.keys;
  PrefixAcquisition acquired;
  if (!ProbeMatchesNothing(planned)) {
    acquired = acquirePrefix(std::move(planned), access_epoch);
  }
  result.device_hit_tokens = acquired.device.matched_tokens;
  result.host_hit_tokens = acquired.host.matched_tokens;
  result.access_epoch = access_epoch;
  result.fresh_page_ids.resize(groups_.size());

  if (acquired.device.matched_tokens > 0) {
    for (std::size_t g = 0; g < groups_.size(); ++g) {
      groups_[g].allocator.ClaimHitBlocks(*demands[g].table, std::move(acquired.device.groups[g]));
    }
  }

  // Planned evictions. A victim still held by the request's own table (an expiring page) is
  // retried once publication and expiry below have let go of it. Planning has read each
  // victim's entry, record and LCM block; the index and pool slots that eviction also touches
  // are asked for a few victims ahead.
  constexpr std::size_t kEvictionLookahead = 8;
  const std::vector<AdmissionVictim>& victims = plan->victims;
  std::vector<AdmissionVictim> retry;
  for (std::size_t i = 0; i < victims.size(); ++i) {
    if (i + kEvictionLookahead < victims.size()) {
      const AdmissionVictim& ahead = victims[i + kEvictionLookahead];
      groups_[ahead.group].index.PrefetchEviction(*device_pool_, ahead.location);
      device_pool_->PrefetchRelease(ahead.location);
    }
    if (!evictCachedBlock(victims[i].group, victims[i].location)) {
      retry.push_back(victims[i]);
    }
  }
  publishAndExpire(demands, progress, access_epoch);
  for (const AdmissionVictim& victim : retry) {
    if (evictCachedBlock(victim.group, victim.location)) {
      continue;
    }
    const BlockPool::LcmBlock& block = device_pool_->lcmBlock(victim.location.lcm_block_id);
    const std::size_t slot = static_cast<std::size_t>(victim.location.slot);
    const bool occupied =
        victim.location.slot >= 0 && slot < block.occupied.size() && block.occupied[slot] != 0;
    FatalCheck(!occupied, "admission victim changed before acquisition");
  }

  std::vector<CacheKey> host_keys;
  std::vector<uint8_t> from_storage;
  for (std::size_t g = 0; g < groups_.size(); ++g) {
    CacheGroup& group = groups_[g];
    BlockTable& table = *demands[g].table;
    const GroupGeometry& geometry = geometries_[g];

    if (g < acquired.host.groups.size() && !acquired.host.groups[g].blocks.empty()) {
      std::vector<CacheBlockRef>& host_pages = acquired.host.groups[g].blocks;
      host_keys.clear();
      from_storage.clear();
      if (storage_keys_enabled_) {
        const std::size_t first =
            static_cast<std::size_t>(acquired.device.matched_tokens / geometry.block_granularity());
        for (std::size_t j = 0; j < host_pages.size(); ++j) {
          if (!host_pages[j]) {
            continue;
          }
          FatalCheck(first + j < probed_keys[g].size(),
                     "host prefix hit is outside the planned prefix key range");
          host_keys.push_back(probed_keys[g][first + j]);
          // A staged page, not a cached host page: outside storage fills it first.
          from_storage.push_back(
              group.index.FindAt(*host_pool_, host_pages[j]->location()) == nullptr ? 1 : 0);
        }
      }
      const std::size_t before = result.transfers.size();
      group.allocator.AppendHostExtension(*device_pool_, table, std::move(host_pages),
                                          result.transfers);
      if (storage_keys_enabled_) {
        for (std::size_t i = 0; i < host_keys.size() && before + i < result.transfers.size(); ++i) {
          BlockTransfer& transfer = result.transfers[before + i];
          transfer.key = std::move(host_keys[i]);
          transfer.prefetch_from_storage = from_storage[i] != 0;
        }
      }
    }

    const std::size_t length = table.blocks.size();
    growTable(g, demands[g]);

    std::vector<int32_t>& fresh = result.fresh_page_ids[g];
    fresh.reserve(table.blocks.size() - std::min(length, table.blocks.size()));
    for (std::size_t i = length; i < table.blocks.size(); ++i) {
      if (table.blocks[i]) {
        fresh.push_back(group.allocator.ResolveCacheBlockId(table.blocks[i]->location()));
      }
    }
  }
  RecycleProbeKeys(std::move(planned.keys));
  return result;
}

}  // namespace vantrel
