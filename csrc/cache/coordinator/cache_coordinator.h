#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "cache/allocator/group_allocator.h"
#include "cache/coordinator/boundary_residency.h"
#include "cache/coordinator/group_geometry.h"
#include "cache/coordinator/prefix_probe.h"
#include "cache/coordinator/request_progress.h"
#include "cache/core/block_pool.h"
#include "cache/core/block_table.h"
#include "cache/prefix/cache_key.h"
#include "cache/prefix/prefix_index.h"
#include "cache/prefix/prefix_matcher.h"
#include "cache/prefix/prefix_watch.h"
#include "common/check.h"
#include "scheduler/operations/cache_group_spec.h"

namespace vantrel {

// Everything the coordinator keeps for one cache group.
struct CacheGroup {
  CacheGroupSpec spec;
  GroupAllocator allocator;
  std::unique_ptr<PrefixMatcher> matcher;
  PrefixCacheIndex index;
};

// The KV cache's one entry point for the scheduler.
class CacheCoordinator {
 public:
  enum class CacheMutation : int32_t { kStored = 0, kEvicted = 1 };
  using MutationListener = std::function<void(const CacheKey&, CacheMutation)>;

  using PrefixProbe = ::vantrel::PrefixProbe;

  CacheCoordinator(std::vector<CacheGroup> groups, int32_t prefix_granularity,
                   BlockPool& device_pool, bool enable_storage_keys, BlockPool* host_pool,
                   bool write_through);
  CacheCoordinator(CacheCoordinator&&) = default;
  CacheCoordinator(const CacheCoordinator&) = delete;
  CacheCoordinator& operator=(const CacheCoordinator&) = delete;
  CacheCoordinator& operator=(CacheCoordinator&&) = delete;
  ~CacheCoordinator() = default;

  // Already computed tokens a prefill re-feeds after a hit so replayable groups rebuild their
  // window.
  int32_t ReplayTokens(int32_t hit_tokens) const;

  template <CacheTier T>
  BlockPool& tierPool() {
    if constexpr (T == CacheTier::kDevice) {
      return *device_pool_;
    } else {
      FatalCheck(host_pool_ != nullptr, "Host cache tier is not configured");
      return *host_pool_;
    }
  }
  template <CacheTier T>
  const BlockPool& tierPool() const {
    return const_cast<CacheCoordinator*>(this)->tierPool<T>();
  }

  // Prefix probing.
  std::vector<CacheKey> keysForGroup(std::span<const std::string> hashes, uint32_t group) const;
  std::vector<std::vector<CacheKey>> buildGroupKeys(std::span<const std::string> hashes) const;
  PrefixProbe ProbePrefix(std::span<const std::string> hashes) const;
  PrefixProbe ProbeDecodeDevicePrefix(std::span<const std::string> hashes) const;
  // Takes back the keys of a probe that is done with them: the next probes write their keys
  // into the same texts instead of allocating one per key.
  void RecycleProbeKeys(std::vector<std::vector<CacheKey>>&& keys) const;
  int32_t PromotionBoundaryTokens(const PrefixProbe& probe) const;

  // Storage keys of the outside tier: a bounded set, oldest out first.
  void RegisterStorageKeys(std::span<const CacheKey> keys);
  void UnregisterStorageKeys(std::span<const CacheKey> keys);
  // Every group's keys for the page hashes: by group, then hash, then page offset.
  std::vector<CacheKey> ExpandPrefixKeys(std::span<const std::string> page_hashes) const;

  // Publication of completed pages on the device tier.
  void CacheFullBlocks(std::span<BlockTable> tables, std::span<const std::string> hashes,
                       uint64_t access_epoch, int32_t first_prefix_page, CacheBoundaryKind kind);
  void CacheCompletedBlocks(std::span<BlockTable> tables, const RequestProgress& progress,
                            uint64_t access_epoch);
  static void validateProgress(const RequestProgress& progress);
  // A loaded device page; reported to the listener, never queued for the host.
  void CacheDeviceBlock(CacheBlockRef& block, const CacheKey& key);
  // A written-back or fetched host page; also recorded as a storage key.
  void CacheHostBlock(CacheBlockRef& block, const CacheKey& key);

  // Evicts the device entry at `location`, telling the listener; false when there is none.
  bool evictCachedBlock(uint32_t group, CacheBlockLocation location);

  // Capacity and lifetime queries.
  bool HasMambaStateGroup() const;
  // Device LCM blocks that are free or hold only unpinned cached pages.
  int32_t NumAvailableLcmBlocks() const;
  int32_t NumNewlyReleasableLcmBlocks(std::span<const BlockTable> tables) const;
  int32_t NumActiveLcmBlocks(std::span<const std::span<const BlockTable>> requests) const;
  int32_t GroupAvailablePages(int32_t group) const;
  int32_t NumHostCachedBlocks() const;
  int32_t NumPinnedHostCachedBlocks() const;
  bool IsHostCachedBlock(CacheBlockLocation location) const;
  bool ContainsHostCachedBlock(const CacheKey& key) const;
  // The same with the key's CacheKeyHash already taken.
  bool ContainsHostCachedBlock(const CacheKey& key, std::size_t key_hash) const;
  // Starts loading the first index slot that ContainsHostCachedBlock reads for the key.
  void PrefetchHostCachedBlock(const CacheKey& key, std::size_t key_hash) const;
  // A new handle on the key's device page, or an empty one; the entry is left untouched.
  CacheBlockRef AcquireDeviceCachedBlock(const CacheKey& key) const;
  CacheBlockRef AcquireDeviceCachedBlock(const CacheKey& key, std::size_t key_hash) const;
  BoundaryResidency DeviceBoundaryResidency(const CacheKey& key) const;

  // A request's tables, one per group.
  void Free(std::span<BlockTable> tables);
  void ConsumeReservedTokens(std::span<BlockTable> tables, int32_t tokens);
  void ReclaimExpired(std::span<BlockTable> tables, int32_t tokens);

  // One host page per requested group id; an empty handle where none could be had.
  struct HostAllocationBatch {
    std::vector<CacheBlockRef> blocks;
    std::size_t requested = 0;
    std::size_t allocated = 0;
    std::size_t missing = 0;
    // Groups that went through single-page eviction.
    std::size_t child_eviction_groups = 0;
    // 1 when whole LCM blocks were evicted, else 0.
    std::size_t parent_eviction_passes = 0;
  };
  // Free capacity first, then unpinned cached pages of the requesting group, then whole
  // evictable LCM blocks of any group. Never fails for lack of space.
  HostAllocationBatch AcquireHostBlocks(std::span<const uint32_t> group_ids);
  CacheBlockRef AcquireHostBlock(uint32_t group_id);

  // One tier's acquired prefix: the tokens its pages complete and the pinned pages per group.
  // A host match's entry j stands for key (device matched tokens / page size) + j.
  struct CoordinatorMatch {
    int32_t matched_tokens = 0;
    std::vector<PrefixMatch> groups;
  };
  struct PrefixAcquisition {
    CoordinatorMatch device;
    CoordinatorMatch host;
  };
  // Pins every page the probe found and stamps it with `access_epoch`; consumes the host tier
  // and leaves the probe's keys in place (admission reads them afterwards).
  PrefixAcquisition acquirePrefix(PrefixProbe&& probe, uint64_t access_epoch);

  // What an admission granted.
  struct AdmissionResult {
    int32_t device_hit_tokens = 0;
    // Prefix length from token 0 reached through the host tier; 0 without a host part.
    int32_t host_hit_tokens = 0;
    int32_t promotion_boundary_tokens = 0;
    uint64_t access_epoch = 0;
    // One host-to-device copy per host-tier hit page, by group, then page order.
    std::vector<BlockTransfer> transfers;
    // Per group, kernel page ids of the newly allocated pages in table order; host-hit
    // destinations are not among them.
    std::vector<std::vector<int32_t>> fresh_page_ids;
  };
  // Fits one request's demands (one per group) on the device, evicting unpinned cached pages if
  // that makes them fit, and carries the admission out. An empty result changed nothing, the
  // epoch counter and the probe included.
  std::optional<AdmissionResult> Admit(PrefixProbe&& probe, std::span<const GroupDemand> demands,
                                       const RequestProgress& progress,
                                       std::optional<uint64_t> epoch);
  // Admit with the probe of no pages (ProbePrefix({})), without building it: for the admissions
  // of later chunks and decode steps, which probe nothing.
  std::optional<AdmissionResult> AdmitUnprobed(std::span<const GroupDemand> demands,
                                               const RequestProgress& progress,
                                               std::optional<uint64_t> epoch);
  // Admit, with an empty probe and the request's own epoch, of demands that every table's
  // reserved slots already hold (as decode steps mostly are): nothing to probe, take or evict,
  // so it only publishes the completed pages, drops the expired ones and takes the tokens from
  // the reserves. False, changing nothing, when a demand needs more; the caller then admits.
  bool AdmitWithinReserve(std::span<const GroupDemand> demands, const RequestProgress& progress,
                          uint64_t epoch);

  // One cached device page that admission planning chose to evict.
  struct PlannedEviction {
    uint32_t group = 0;
    CacheBlockLocation location;

    friend bool operator==(const PlannedEviction&, const PlannedEviction&) = default;
  };
  // Admission planning alone, changing nothing: the pages an admission of these
  // demands would evict, in the order it evicts them, or none when the demands cannot be made
  // to fit. The demands are taken as planning sees them, that is after Admit's replay
  // adjustment. Checks as Admit does before planning.
  std::optional<std::vector<PlannedEviction>> PlanEvictions(
      const PrefixProbe& probe, std::span<const GroupDemand> demands,
      std::optional<int32_t> computed_tokens) const;
  // The planner's working state (shadow occupancy per LCM block id, per-group figures, cursors,
  // the victim list), kept between calls so that planning allocates nothing in the steady
  // state. Opaque: made on first use, and only the admission code knows its layout.
  struct AdmissionScratch;

  // Cache clearing: all or nothing, refused while a cached page of a tier to clear is pinned.
  bool hostCacheIsClearable() const;
  bool CacheIsClearable(bool with_host) const;
  // Also empties the pending host stores and forgets the storage keys (their limit stays).
  bool ClearDeviceCache();
  // Evicts every device page that only the index holds, telling the listener; the queued
  // stores and the storage keys stay. Leaves whole LCM blocks free for a request that could
  // not be placed among partly cached ones.
  void EvictUnpinnedDeviceBlocks();
  bool ClearCache();

  // Store queue.
  // Queues every page of the hashes that the device tier holds, in all but recurrent-state
  // groups; a no-op with the host tier off.
  void QueueCachedBlocksForStore(std::span<const std::string> page_hashes);
  // Queues, per recurrent-state group, only the last page of the hashes the device tier holds.
  void QueueLatestSnapshotBlocksForStore(std::span<const std::string> page_hashes);
  // Hands the whole store queue over, leaving it empty.
  std::vector<CacheKey> TakePendingStores();
  // Puts keys back at the end of the store queue, for a later write-back.
  void DeferPendingStores(std::vector<CacheKey> keys);
  // Removes the device entry at `location` when it is indexed under `key`, pinned or not, and
  // tells the listener it left. For pages whose content never arrived; false when there is none.
  bool WithdrawDeviceBlock(uint32_t group, CacheBlockLocation location, const CacheKey& key);

  // Counts every change to what probing and admission read: pages taken or given back in
  // either pool, index entries with their stamps, flags and pins, and the storage keys. Equal
  // values mean an unchanged cache, so an admission refused then would be refused again.
  uint64_t StateVersion() const;

  // What lets a refused admission stand without being planned again. Its probe reads only which
  // keys of the probed pages each tier holds: the ticket goes stale when a page of one of them
  // enters or leaves an index, and the storage keys count their own changes.
  PrefixWatch::Ticket WatchPrefixPages(std::span<const std::string> page_hashes) {
    return prefix_watch_->Watch(page_hashes);
  }
  uint64_t StorageKeyChanges() const { return storage_key_changes_; }
  // Pages per group, host-hit copies included, that the latest admission plan had to place.
  std::vector<int64_t> LastPlannedPages() const;
  // Pages per group, host-hit copies included, that an admission of these demands over the
  // probe's hit would have to place: what its plan counts before it looks for room. Reads
  // only the probe's tiers, not its keys.
  void AdmissionPages(const PrefixProbe& probe, std::span<const GroupDemand> demands,
                      std::vector<int64_t>& group_pages) const;
  // True when no eviction could place these pages per group: every page evicted frees one slot
  // of its group's LCM block, 1/packing of a block, so free blocks plus free and unpinned
  // cached slots, each in LCM blocks, bound what the plan can reach from above, and the pages
  // need at least their own share of blocks. Pinning, allocation and binding only lower it.
  bool AdmissionCannotFit(std::span<const int64_t> group_pages) const;

  // Read access.
  const std::vector<CacheGroup>& groups() const { return groups_; }
  std::vector<CacheGroup>& groups() { return groups_; }
  const std::vector<GroupGeometry>& geometries() const { return geometries_; }
  const std::vector<std::size_t>& probeOrder() const { return probe_order_; }
  BlockPool& devicePool() const { return *device_pool_; }
  BlockPool* hostPool() const { return host_pool_; }
  bool hostWriteThrough() const { return host_write_through_; }
  bool storageKeysEnabled() const { return storage_keys_enabled_; }
  int32_t prefixGranularity() const { return prefix_granularity_; }
  int32_t replayWindow() const { return replay_window_; }
  uint64_t accessEpoch() const { return access_epoch_; }
  const std::vector<CacheKey>& pendingStores() const { return pending_stores_; }
  const CacheKeySet& storageKeys() const { return storage_keys_; }
  const std::deque<CacheKey>& storageKeyOrder() const { return storage_key_order_; }
  std::size_t storageKeyLimit() const { return storage_key_limit_; }

 private:
  bool epochIssued(uint64_t epoch) const { return epoch >= 1 && epoch <= access_epoch_; }
  // The demands as planned: a replayable group covers the whole hit, materialized from the
  // replayed tokens on. Points into `replayed` when it changed them.
  std::span<const GroupDemand> replayedDemands(const PrefixProbe& probe,
                                               std::span<const GroupDemand> demands,
                                               std::vector<GroupDemand>& replayed) const;
  // Admit after its checks of the demands, the progress and the probe's shape.
  std::optional<AdmissionResult> admitChecked(PrefixProbe&& probe,
                                              std::span<const GroupDemand> demands,
                                              const RequestProgress& progress,
                                              std::optional<uint64_t> epoch);

  // The steps of admitChecked once a plan stands, in their order.

  // A new epoch, or the request's own, which must have been issued here; a refused one hands
  // the planned probe back to the caller.
  uint64_t admissionEpoch(std::optional<uint64_t> epoch, PrefixProbe& caller_probe,
                          PrefixProbe& planned);
  // Pins and stamps what the probe found, leaving its keys in place for the host extension.
  PrefixAcquisition acquireProbedPrefix(PrefixProbe& planned, uint64_t access_epoch);
  // Puts the device-tier hit pages into the request's fresh tables.
  void claimHitPages(std::span<const GroupDemand> demands, CoordinatorMatch& device);
  // Evicts the planned victims; returns those the request's own table still holds (expiring
  // pages), for evictReleasedVictims once expiry has let go of them.
  std::vector<PlannedEviction> evictVictims(std::span<const PlannedEviction> victims);
  // Admission's own publication, then each table's expired pages dropped, group by group.
  void publishAndExpire(std::span<const GroupDemand> demands, const RequestProgress& progress,
                        uint64_t access_epoch);
  // Evicts the victims again, now published and out of the tables, or checks their slot is free.
  void evictReleasedVictims(std::span<const PlannedEviction> victims);
  // Device destinations and transfers for one group's host-tier hit pages; with outside
  // storage, each transfer carries its page's key and whether storage must fill it first.
  void extendFromHost(std::size_t group, BlockTable& table, std::span<const CacheKey> probed_keys,
                      int32_t device_tokens, std::vector<CacheBlockRef>&& host_pages,
                      std::vector<BlockTransfer>& transfers);
  // growTable, recording the kernel page ids of the pages it took.
  void growTableRecordingIds(std::size_t group, const GroupDemand& demand,
                             std::vector<int32_t>& fresh_page_ids);

  // Takes the pages the demand's acquire plan names; the admission's plan made room for them.
  void growTable(std::size_t group, const GroupDemand& demand);
  // Releases the table's pages that lie wholly before the group's window at `tokens` tokens.
  void dropExpiredPages(std::size_t group, BlockTable& table, int32_t tokens);

  std::vector<CacheGroup> groups_;
  std::vector<GroupGeometry> geometries_;
  std::vector<std::size_t> probe_order_;
  BlockPool* device_pool_;
  BlockPool* host_pool_;
  bool host_write_through_;
  bool storage_keys_enabled_;
  int32_t prefix_granularity_;
  int32_t replay_window_ = 0;
  uint64_t access_epoch_ = 0;
  std::vector<CacheKey> pending_stores_;
  // The key cacheHashedBlocksForGroup registers a page under, kept so that its text is not
  // allocated again for every page.
  CacheKey publish_key_;
  CacheKeySet storage_keys_;
  std::deque<CacheKey> storage_key_order_;
  std::size_t storage_key_limit_ = 0;
  uint64_t storage_key_changes_ = 0;
  // Behind a pointer: the indexes keep its address while the coordinator moves.
  std::unique_ptr<PrefixWatch> prefix_watch_ = std::make_unique<PrefixWatch>();

  // Probing helper: one tier's matches for the keys of `num_prefix_pages` prefix pages, the
  // groups probed in `order`, from `start_tokens` on.
  template <CacheTier T>
  PrefixProbe::Tier probeTierWithKeys(std::span<const std::vector<CacheKey>> keys,
                                      std::span<const std::size_t> order, int32_t num_prefix_pages,
                                      int32_t start_tokens) const;

  // Clearing helper.
  bool deviceCacheIsClearable() const;

  // Publication and storage-key helpers.
  // The device publication of one group's completed pages, as CacheCompletedBlocks and
  // admission do it.
  void cacheDeviceCompletedBlocksForGroup(std::size_t group, BlockTable& table,
                                          const CompletedPages& pages, uint64_t access_epoch);
  // Records the key of a page published on the host tier.
  void rememberStorageKey(const CacheKey& key);
  template <CacheTier T>
  void cacheFullBlocksForGroup(std::size_t group, BlockTable& table, std::span<const CacheKey> keys,
                               int32_t first_slot, uint64_t access_epoch, CacheBoundaryKind kind,
                               bool store);
  // cacheFullBlocksForGroup with the keys implied: key k of the run is page offset
  // (first_key + k) mod pages-per-prefix-page of hash (first_key + k) div pages-per-prefix-page.
  // A page already indexed where it sits is refreshed without building its key. Blocks of the
  // run from `first_fresh` on are published for the first time: they go to Register straight
  // away (which would refresh such a page all the same) instead of after a lookup that mostly
  // finds nothing.
  void cacheHashedBlocksForGroup(std::size_t group, BlockTable& table,
                                 std::span<const std::string> hashes, std::size_t first_key,
                                 std::size_t count, int32_t first_slot, uint64_t access_epoch,
                                 CacheBoundaryKind kind, bool store, std::size_t first_fresh);
  // What both publish the same way: the table's shard counts around the registrations, then
  // the listener and the host queue for each newly indexed page.
  template <CacheTier T, typename RegisterRun>
  void publishRun(std::size_t group, BlockTable& table, std::size_t first_slot, std::size_t count,
                  bool store, RegisterRun&& register_run);
  template <CacheTier T>
  void cacheCompletedBlocksForGroup(std::size_t group, BlockTable& table,
                                    const CompletedPages& pages, uint64_t access_epoch);
  void evictStorageKeysToLimit();
  bool evictOldestUnprotectedKey(const CacheKeySet& protected_keys);
  // Drops order entries whose key has left the set; a no-op when none has.
  void compactStorageKeyOrder();

  // Host allocation and acquisition helpers.
  CoordinatorMatch acquireHostWithKeys(std::span<const std::vector<CacheKey>> keys,
                                       int32_t device_tokens, PrefixProbe::Tier&& host_tier,
                                       uint64_t access_epoch);
  // The host page indexed under `key`, pinned, marked reused and stamped; empty when none.
  CacheBlockRef pinHostEntry(uint32_t group, const CacheKey& key, uint64_t access_epoch);
  // Evicts `count` unpinned host entries of `group`: never reused first, then least recent.
  void evictHostChildren(uint32_t group, std::size_t count);
  // Empties a host LCM block whose cached pages are all unpinned; false when it is not (any
  // longer) wholly evictable.
  bool evictHostParent(int32_t lcm_block_id, std::vector<int32_t>& slots);

  // Admission helpers.
  AdmissionScratch& admissionScratch() const;
  mutable std::shared_ptr<AdmissionScratch> admission_scratch_;
  // Per-page counts of one release estimate, kept so that an estimate allocates nothing.
  struct ReleaseScratch;
  ReleaseScratch& releaseScratch() const;
  mutable std::shared_ptr<ReleaseScratch> release_scratch_;
  // Key runs of finished probes, one per group at most, for buildGroupKeys to write over.
  mutable std::vector<std::vector<CacheKey>> spare_probe_keys_;

 public:
  // Told of device-index changes; assigned by the owner, called synchronously. Declared last so
  // it is destroyed first.
  MutationListener mutation_listener;
};

CacheCoordinator MakeCoordinator(std::span<const CacheGroupSpec> specs, int32_t prefix_granularity,
                                 BlockPool& device_pool, bool enable_storage_keys,
                                 BlockPool* host_pool, bool write_through);

}  // namespace vantrel
