// Admission: carrying a plan out on the request's block tables, step by step (the plan itself
// comes from admission_planner.cpp).
#include <algorithm>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "cache/coordinator/admission_planner.h"
#include "cache/coordinator/cache_coordinator.h"

namespace vantrel {

namespace {

using admission_internal::AdmissionPlan;
using admission_internal::AdmissionVictim;
using admission_internal::planAdmission;

constexpr char kEpochNotIssued[] = "request access epoch was not issued by this coordinator";

// Whether acquiring the probe would pin, stamp or stage nothing: no tier matched anything.
bool ProbeMatchesNothing(const CacheCoordinator::PrefixProbe& probe) {
  const auto empty = [](const CacheCoordinator::PrefixProbe::Tier& tier) {
    return tier.hit_tokens == 0 &&
           std::all_of(tier.groups.begin(), tier.groups.end(),
                       [](const GroupPrefixProbe& group) { return group.hits.empty(); });
  };
  return empty(probe.device) && empty(probe.host);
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

// Gives the victims' storage back to the scratch once the admission is done with it, so that
// steady-state planning allocates nothing.
class VictimStorageReturn {
 public:
  VictimStorageReturn(std::vector<AdmissionVictim>& home, std::vector<AdmissionVictim>& victims)
      : home_(home), victims_(victims) {}
  VictimStorageReturn(const VictimStorageReturn&) = delete;
  VictimStorageReturn& operator=(const VictimStorageReturn&) = delete;
  ~VictimStorageReturn() {
    victims_.clear();
    if (home_.capacity() < victims_.capacity()) {
      home_.swap(victims_);
    }
  }

 private:
  std::vector<AdmissionVictim>& home_;
  std::vector<AdmissionVictim>& victims_;
};

}  // namespace

std::optional<CacheCoordinator::AdmissionResult> CacheCoordinator::Admit(
    PrefixProbe&& probe, std::span<const GroupDemand> demands, const RequestProgress& progress,
    std::optional<uint64_t> epoch) {
  CheckGroupDemands(demands, groups_.size());
  validateProgress(progress);
  CheckProbeShape(probe, groups_.size());
  return admitChecked(std::move(probe), demands, progress, epoch);
}

std::optional<CacheCoordinator::AdmissionResult> CacheCoordinator::AdmitUnprobed(
    std::span<const GroupDemand> demands, const RequestProgress& progress,
    std::optional<uint64_t> epoch) {
  CheckGroupDemands(demands, groups_.size());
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
  const VictimStorageReturn victim_storage(scratch.victims, plan->victims);
  const uint64_t access_epoch = admissionEpoch(epoch, probe, plan->probe);

  PrefixProbe& planned = plan->probe;
  AdmissionResult result;
  result.promotion_boundary_tokens = PromotionBoundaryTokens(planned);
  PrefixAcquisition acquired = acquireProbedPrefix(planned, access_epoch);
  result.device_hit_tokens = acquired.device.matched_tokens;
  result.host_hit_tokens = acquired.host.matched_tokens;
  result.access_epoch = access_epoch;

  claimHitPages(demands, acquired.device);
  const std::vector<PlannedEviction> held = evictVictims(plan->victims);
  publishAndExpire(demands, progress, access_epoch);
  evictReleasedVictims(held);

  result.fresh_page_ids.resize(groups_.size());
  for (std::size_t g = 0; g < groups_.size(); ++g) {
    if (g < acquired.host.groups.size() && !acquired.host.groups[g].blocks.empty()) {
      extendFromHost(g, *demands[g].table, planned.keys[g], acquired.device.matched_tokens,
                     std::move(acquired.host.groups[g].blocks), result.transfers);
    }
    growTableRecordingIds(g, demands[g], result.fresh_page_ids[g]);
  }
  RecycleProbeKeys(std::move(planned.keys));
  return result;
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

uint64_t CacheCoordinator::admissionEpoch(std::optional<uint64_t> epoch, PrefixProbe& caller_probe,
                                          PrefixProbe& planned) {
  if (!epoch) {
    return ++access_epoch_;
  }
  const bool issued = epochIssued(*epoch);
  if (!issued) {
    caller_probe = std::move(planned);  // a failed admission leaves the probe with the caller
  }
  _assert(issued, kEpochNotIssued);
  return *epoch;
}

CacheCoordinator::PrefixAcquisition CacheCoordinator::acquireProbedPrefix(PrefixProbe& planned,
                                                                          uint64_t access_epoch) {
  // A probe that matched nothing (every later chunk and decode step) has nothing to acquire:
  // acquisition would pin, stamp and stage nothing, and its result would hold only empty
  // matches.
  if (ProbeMatchesNothing(planned)) {
    return {};
  }
  return acquirePrefix(std::move(planned), access_epoch);
}

void CacheCoordinator::claimHitPages(std::span<const GroupDemand> demands,
                                     CoordinatorMatch& device) {
  if (device.matched_tokens <= 0) {
    return;
  }
  for (std::size_t g = 0; g < groups_.size(); ++g) {
    groups_[g].allocator.ClaimHitBlocks(*demands[g].table, std::move(device.groups[g]));
  }
}

std::vector<CacheCoordinator::PlannedEviction> CacheCoordinator::evictVictims(
    std::span<const PlannedEviction> victims) {
  // Planning has read each victim's entry, record and LCM block; the index and pool slots that
  // eviction also touches are asked for a few victims ahead.
  constexpr std::size_t kEvictionLookahead = 8;
  std::vector<PlannedEviction> held;
  for (std::size_t i = 0; i < victims.size(); ++i) {
    if (i + kEvictionLookahead < victims.size()) {
      const PlannedEviction& ahead = victims[i + kEvictionLookahead];
      groups_[ahead.group].index.PrefetchEviction(*device_pool_, ahead.location);
      device_pool_->PrefetchRelease(ahead.location);
    }
    if (!evictCachedBlock(victims[i].group, victims[i].location)) {
      held.push_back(victims[i]);
    }
  }
  return held;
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

void CacheCoordinator::evictReleasedVictims(std::span<const PlannedEviction> victims) {
  for (const PlannedEviction& victim : victims) {
    if (evictCachedBlock(victim.group, victim.location)) {
      continue;
    }
    // Never cached: expiry freed it.
    const BlockPool::LcmBlock& block = device_pool_->lcmBlock(victim.location.lcm_block_id);
    const std::size_t slot = static_cast<std::size_t>(victim.location.slot);
    const bool occupied =
        victim.location.slot >= 0 && slot < block.occupied.size() && block.occupied[slot] != 0;
    FatalCheck(!occupied, "admission victim changed before acquisition");
  }
}

void CacheCoordinator::extendFromHost(std::size_t group, BlockTable& table,
                                      std::span<const CacheKey> probed_keys, int32_t device_tokens,
                                      std::vector<CacheBlockRef>&& host_pages,
                                      std::vector<BlockTransfer>& transfers) {
  // Host page j stands for the probe's key first_key + j.
  const std::size_t first_key =
      static_cast<std::size_t>(device_tokens / geometries_[group].block_granularity());
  if (storage_keys_enabled_) {
    for (std::size_t j = 0; j < host_pages.size(); ++j) {
      FatalCheck(!host_pages[j] || first_key + j < probed_keys.size(),
                 "host prefix hit is outside the planned prefix key range");
    }
  }
  const std::size_t first_transfer = transfers.size();
  const std::size_t first_position = table.blocks.size();
  const std::size_t extension = host_pages.size();
  groups_[group].allocator.AppendHostExtension(*device_pool_, table, std::move(host_pages),
                                               transfers);
  if (!storage_keys_enabled_) {
    return;
  }
  // The extension's non-null positions are the host pages with a transfer, in order.
  std::size_t next = first_transfer;
  for (std::size_t j = 0; j < extension && next < transfers.size(); ++j) {
    if (!table.blocks[first_position + j]) {
      continue;
    }
    BlockTransfer& transfer = transfers[next++];
    transfer.key = probed_keys[first_key + j];
    // A staged page, not a cached host page: outside storage fills it first.
    transfer.prefetch_from_storage =
        groups_[group].index.FindAt(*host_pool_, transfer.host->location()) == nullptr;
  }
}

void CacheCoordinator::growTableRecordingIds(std::size_t group, const GroupDemand& demand,
                                             std::vector<int32_t>& fresh_page_ids) {
  BlockTable& table = *demand.table;
  const std::size_t length = table.blocks.size();
  growTable(group, demand);
  fresh_page_ids.reserve(table.blocks.size() - std::min(length, table.blocks.size()));
  for (std::size_t i = length; i < table.blocks.size(); ++i) {
    if (table.blocks[i]) {
      fresh_page_ids.push_back(
          groups_[group].allocator.ResolveCacheBlockId(table.blocks[i]->location()));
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
  CheckGroupDemands(demands, groups_.size());
  for (const GroupDemand& demand : demands) {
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

}  // namespace vantrel
