// Withdrawal of device entries whose page content never arrived (a failed load-back): unlike
// eviction it ignores the page's other holders, since the page stays in use but not as a cache.
#include "cache/coordinator/cache_coordinator.h"

namespace vantrel {

bool CacheCoordinator::WithdrawDeviceBlock(uint32_t group, CacheBlockLocation location,
                                           const CacheKey& key) {
  _assert(group < groups_.size(), "cache group index out of range");
  PrefixCacheIndex::CacheEntries* entries = groups_[group].index.mutableEntries(*device_pool_);
  if (entries == nullptr) {
    return false;
  }
  const PrefixCacheIndex::EntryId at = entries->findLocation(location);
  if (at == PrefixCacheIndex::kNoEntry || entries->entries[at].key != key) {
    return false;
  }
  // Copied first: `key` may name the entry's own key, which the erase destroys.
  const CacheKey withdrawn = entries->entries[at].key;
  PrefixCacheIndex::eraseCacheEntry(*entries, at);
  if (mutation_listener) {
    mutation_listener(withdrawn, CacheMutation::kEvicted);
  }
  return true;
}

}  // namespace vantrel
