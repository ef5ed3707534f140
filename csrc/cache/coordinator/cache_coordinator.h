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
#include "cache/coordinator/group_geometry.h"
#include "cache/core/block_pool.h"
#include "cache/core/block_table.h"
#include "cache/prefix/cache_key.h"
#include "cache/prefix/prefix_index.h"
#include "cache/prefix/prefix_matcher.h"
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

  // What a prefix probe found; read-only, holds no page handles.
  struct PrefixProbe {
    struct Tier {
      int32_t hit_tokens = 0;
      int32_t prefix_closed_hit_tokens = 0;
      std::vector<GroupPrefixProbe> groups;
    };
    std::vector<std::vector<CacheKey>> keys;
    Tier device;
    Tier host;
  };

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
  template <CacheTier T>
  PrefixProbe::Tier probeTierWithKeys(std::span<const std::vector<CacheKey>> keys,
                                      std::span<const std::size_t> order, int32_t num_prefix_pages,
                                      int32_t start_tokens) const;
  int32_t PromotionBoundaryTokens(const PrefixProbe& probe) const;

  // ---- Storage keys, publication, capacity and lifetime queries (region A) ----
  // ---- end of region A ----

  // ---- Host allocation, prefix acquisition, host-hit extension (region B) ----
  // ---- end of region B ----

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
  CacheKeySet storage_keys_;
  std::deque<CacheKey> storage_key_order_;
  std::size_t storage_key_limit_ = 0;

  // ---- private helpers of region A ----
  // ---- end of private helpers of region A ----

  // ---- private helpers of region B ----
  // ---- end of private helpers of region B ----

 public:
  // Told of device-index changes; assigned by the owner, called synchronously. Declared last so
  // it is destroyed first.
  MutationListener mutation_listener;
};

CacheCoordinator MakeCoordinator(std::span<const CacheGroupSpec> specs, int32_t prefix_granularity,
                                 BlockPool& device_pool, bool enable_storage_keys,
                                 BlockPool* host_pool, bool write_through);

}  // namespace vantrel
