#pragma once

// Admission planning: whether one request's demands fit the device pool and, if not as it
// stands, which cached device pages to evict first. Shared by the planner and by admission,
// which carries a plan out.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "cache/coordinator/cache_coordinator.h"
#include "common/check.h"

namespace vantrel {

// One demand per group, each naming the group's table. A failure names the caller's site.
void CheckGroupDemands(std::span<const GroupDemand> demands, std::size_t groups,
                       SourceLocation site = SourceLocation::current());

// A probe must have come from this coordinator: one key list and one device result per group,
// and one host result per group or none (a device-only probe).
void CheckProbeShape(const CacheCoordinator::PrefixProbe& probe, std::size_t groups);

// Planner records, in a named namespace because the coordinator's scratch holds them.
namespace admission_internal {

using AdmissionVictim = CacheCoordinator::PlannedEviction;

// What admission carries out: the probe, handed on, and the victims in eviction order (their
// storage borrowed from the scratch, which gets it back when the admission is done with it).
struct AdmissionPlan {
  CacheCoordinator::PrefixProbe probe;
  std::vector<AdmissionVictim> victims;
};

// At equal access epoch, the order in which pages are evicted, lowest first.
enum class VictimClass : int32_t {
  // No index entry holds the page: one of the request's own pages leaving its window.
  kUncached = 0,
  // A sliding-window or state group's interior page, never reused, with a table position.
  kWindowInterior = 1,
  // A sliding-window or state group's page at a boundary, reused, or without a position.
  kWindowBoundaryOrReused = 2,
  // A prefix-closed group's page: shared prefixes live longest.
  kPrefixClosed = 3,
};

struct VictimCandidate {
  uint32_t group = 0;
  CacheBlockLocation location;
  uint64_t access_epoch = 0;
  VictimClass victim_class = VictimClass::kUncached;
  // Order within a class: deeper pages of a prefix-closed group first, earlier interior pages
  // of a window first.
  int64_t secondary_key = 0;
};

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

namespace admission_internal {

// The plan for demands already checked and adjusted for replay, or none when evicting every
// page the request may take would not make them fit. Changes nothing; on no plan the probe
// stays with the caller.
std::optional<AdmissionPlan> planAdmission(const std::vector<CacheGroup>& groups,
                                           std::span<const GroupGeometry> geometries,
                                           const BlockPool& device_pool,
                                           CacheCoordinator::PrefixProbe&& probe,
                                           std::span<const GroupDemand> demands,
                                           std::optional<int32_t> computed_tokens,
                                           uint64_t state_version,
                                           CacheCoordinator::AdmissionScratch& scratch);

}  // namespace admission_internal

}  // namespace vantrel
