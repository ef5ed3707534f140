// Cache clearing on request: all or nothing, refused while any cached page to clear is pinned.
#include <utility>
#include <vector>

#include "cache/coordinator/cache_coordinator.h"

namespace vantrel {

namespace {

using ClearList = std::vector<std::pair<uint32_t, CacheBlockLocation>>;

// Every entry of the pool, group by group in entry-list order, into `out` when given; false,
// with `out` incomplete, as soon as one is pinned.
bool CollectClearable(const std::vector<CacheGroup>& groups, const BlockPool& pool,
                      ClearList* out) {
  for (std::size_t g = 0; g < groups.size(); ++g) {
    const PrefixCacheIndex::CacheEntries* entries = groups[g].index.Entries(pool);
    if (entries == nullptr) {
      continue;
    }
    for (const PrefixCacheIndex::CacheEntry& entry : entries->entries) {
      if (entry.block.use_count() > 1) {
        return false;
      }
      if (out != nullptr) {
        out->emplace_back(static_cast<uint32_t>(g), entry.block->location());
      }
    }
  }
  return true;
}

}  // namespace

bool CacheCoordinator::deviceCacheIsClearable() const {
  return CollectClearable(groups_, *device_pool_, nullptr);
}

bool CacheCoordinator::hostCacheIsClearable() const {
  return host_pool_ == nullptr || CollectClearable(groups_, *host_pool_, nullptr);
}

bool CacheCoordinator::CacheIsClearable(bool with_host) const {
  return deviceCacheIsClearable() && (!with_host || hostCacheIsClearable());
}

bool CacheCoordinator::ClearDeviceCache() {
  ClearList collected;
  if (!CollectClearable(groups_, *device_pool_, &collected)) {
    return false;
  }
  // Queued stores and outside-tier keys refer to what this tier held; the limit stays.
  pending_stores_.clear();
  storage_keys_.clear();
  storage_key_order_.clear();
  ++storage_key_changes_;
  for (const auto& [group, location] : collected) {
    _assert(evictCachedBlock(group, location), "clearable Device cache entry disappeared");
  }
  return true;
}

void CacheCoordinator::EvictUnpinnedDeviceBlocks() {
  ClearList unpinned;
  for (std::size_t g = 0; g < groups_.size(); ++g) {
    const PrefixCacheIndex::CacheEntries* entries = groups_[g].index.Entries(*device_pool_);
    if (entries == nullptr) {
      continue;
    }
    for (const PrefixCacheIndex::CacheEntry& entry : entries->entries) {
      if (entry.block.use_count() == 1) {
        unpinned.emplace_back(static_cast<uint32_t>(g), entry.block->location());
      }
    }
  }
  for (const auto& [group, location] : unpinned) {
    _assert(evictCachedBlock(group, location), "unpinned Device cache entry disappeared");
  }
}

bool CacheCoordinator::ClearCache() {
  if (host_pool_ == nullptr) {
    return ClearDeviceCache();
  }
  ClearList collected;
  if (!CollectClearable(groups_, *host_pool_, &collected)) {
    return false;
  }
  if (!ClearDeviceCache()) {
    return false;
  }
  // Host evictions are never reported to the listener.
  for (const auto& [group, location] : collected) {
    _assert(groups_[group].index.Evict(*host_pool_, location).has_value(),
            "clearable Host cache entry disappeared");
  }
  return true;
}

}  // namespace vantrel
