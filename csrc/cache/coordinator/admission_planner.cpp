// Admission planning on a shadow of the device pool's figures: which cached pages, if any, an
// admission must evict, least recently used first, without changing anything.
#include "cache/coordinator/admission_planner.h"

#include <algorithm>
#include <numeric>
#include <tuple>
#include <unordered_set>

namespace vantrel {

void CheckGroupDemands(std::span<const GroupDemand> demands, std::size_t groups,
                       SourceLocation site) {
  _assert(demands.size() == groups, "demands/groups size mismatch", site);
  for (const GroupDemand& demand : demands) {
    _assert(demand.table != nullptr, "group demand requires a block table", site);
  }
}

void CheckProbeShape(const CacheCoordinator::PrefixProbe& probe, std::size_t groups) {
  _assert(probe.keys.size() == groups && probe.device.groups.size() == groups &&
              (probe.host.groups.empty() || probe.host.groups.size() == groups),
          "prefix probe does not match the coordinator's cache groups");
}

namespace admission_internal {
namespace {

bool victimBefore(const VictimCandidate& a, const VictimCandidate& b) {
  return std::tie(a.access_epoch, a.victim_class, a.secondary_key, a.group, a.location.lcm_block_id,
                  a.location.slot) < std::tie(b.access_epoch, b.victim_class, b.secondary_key,
                                              b.group, b.location.lcm_block_id, b.location.slot);
}

// Heap order with the least candidate by victimBefore on top.
bool victimAfter(const VictimCandidate& a, const VictimCandidate& b) { return victimBefore(b, a); }

using LocationSet = std::unordered_set<CacheBlockLocation, CacheBlockLocationHash>;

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
  void resetCursors();
  const VictimCandidate* head(EvictionCursor& cursor);
  void refill(EvictionCursor& cursor);
  std::optional<VictimCandidate> takeNextCandidate();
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
  const bool placed = logical_block >= 0;
  VictimCandidate candidate{group, location, access_epoch, VictimClass::kWindowInterior, 0};
  if (access_epoch == 0) {
    candidate.victim_class = VictimClass::kUncached;
  } else if (closed) {
    candidate.victim_class = VictimClass::kPrefixClosed;
  } else if (!interior || reused || !placed) {
    candidate.victim_class = VictimClass::kWindowBoundaryOrReused;
  }
  if (closed && placed) {
    // Deeper pages of a shared prefix go first.
    candidate.secondary_key = -static_cast<int64_t>(logical_block);
  } else if (!closed && interior && !reused && placed) {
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

void AdmissionPlanner::resetCursors() {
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
}

const VictimCandidate* AdmissionPlanner::head(EvictionCursor& cursor) {
  if (cursor.batch.empty()) {
    refill(cursor);
  }
  return cursor.batch.empty() ? nullptr : &cursor.batch.front();
}

// The least candidate left by victimBefore, over every cursor's head and the request's own
// expiring pages, taken out; none when nothing is left.
std::optional<VictimCandidate> AdmissionPlanner::takeNextCandidate() {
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
  if (next_expired_ < expired_.size() &&
      (best_cursor == nullptr ||
       victimBefore(expired_[next_expired_], best_cursor->batch.front()))) {
    return expired_[next_expired_++];
  }
  if (best_cursor == nullptr) {
    return std::nullopt;
  }
  std::vector<VictimCandidate>& batch = best_cursor->batch;
  std::pop_heap(batch.begin(), batch.end(), victimAfter);
  const VictimCandidate chosen = batch.back();
  batch.pop_back();
  return chosen;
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
  CheckGroupDemands(demands_, groups_.size());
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
  resetCursors();
  while (!fits()) {
    const std::optional<VictimCandidate> chosen = takeNextCandidate();
    if (!chosen) {
      rememberExhausted();
      return false;
    }
    removeOccupant(chosen->group, chosen->location);
    victims_.push_back(AdmissionVictim{chosen->group, chosen->location});
  }
  prune();
  return true;
}

}  // namespace

std::optional<AdmissionPlan> planAdmission(
    const std::vector<CacheGroup>& groups, std::span<const GroupGeometry> geometries,
    const BlockPool& device_pool, CacheCoordinator::PrefixProbe&& probe,
    std::span<const GroupDemand> demands, std::optional<int32_t> computed_tokens,
    uint64_t state_version, CacheCoordinator::AdmissionScratch& scratch) {
  AdmissionPlanner planner(groups, geometries, device_pool, demands, computed_tokens, probe,
                           state_version, scratch);
  if (!planner.plan()) {
    return std::nullopt;
  }
  return AdmissionPlan{std::move(probe), std::exchange(scratch.victims, {})};
}

}  // namespace admission_internal

CacheCoordinator::AdmissionScratch& CacheCoordinator::admissionScratch() const {
  if (!admission_scratch_) {
    admission_scratch_ = std::make_shared<AdmissionScratch>();
  }
  return *admission_scratch_;
}

void CacheCoordinator::AdmissionPages(const PrefixProbe& probe,
                                      std::span<const GroupDemand> demands,
                                      std::vector<int64_t>& group_pages) const {
  CheckGroupDemands(demands, groups_.size());
  std::vector<GroupDemand> replayed;
  demands = replayedDemands(probe, demands, replayed);
  group_pages.resize(groups_.size());
  for (std::size_t g = 0; g < groups_.size(); ++g) {
    group_pages[g] = admission_internal::DemandPages(geometries_[g], demands[g], probe, g);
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
  CheckGroupDemands(demands, groups_.size());
  CheckProbeShape(probe, groups_.size());
  AdmissionScratch& scratch = admissionScratch();
  admission_internal::AdmissionPlanner planner(groups_, geometries_, *device_pool_, demands,
                                               computed_tokens, probe, StateVersion(), scratch);
  if (!planner.plan()) {
    return std::nullopt;
  }
  return scratch.victims;
}

}  // namespace vantrel
