// Eviction of one device entry that only the index holds, told to the listener: admission's
// victims and device clearing both come through here.
#include <optional>
#include <utility>

#include "cache/coordinator/cache_coordinator.h"

namespace vantrel {

bool CacheCoordinator::evictCachedBlock(uint32_t group, CacheBlockLocation location) {
  _assert(group < groups_.size(), "cache group index out of range");
  PrefixCacheIndex& index = groups_[group].index;
  std::optional<CacheKey> key = index.Evict(*device_pool_, location);
  if (!key) {
    return false;
  }
  if (mutation_listener) {
    mutation_listener(*key, CacheMutation::kEvicted);
  }
  index.RecycleKey(std::move(*key));
  return true;
}

}  // namespace vantrel
