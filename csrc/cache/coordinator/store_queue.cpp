// Store queue: device pages waiting to be copied to the host tier, drained by the transfer
// manager one write-back at a time.
#include <iterator>
#include <utility>

#include "cache/coordinator/cache_coordinator.h"

namespace vantrel {

void CacheCoordinator::QueueCachedBlocksForStore(std::span<const std::string> page_hashes) {
  if (host_pool_ == nullptr) {
    return;
  }
  for (std::size_t g = 0; g < groups_.size(); ++g) {
    const CacheGroup& group = groups_[g];
    // A group that never cached a device page has nothing to find and validates nothing.
    if (group.spec.kind == AttnKind::kMambaState || group.index.Entries(*device_pool_) == nullptr) {
      continue;
    }
    std::vector<CacheKey> keys = keysForGroup(page_hashes, static_cast<uint32_t>(g));
    for (CacheKey& key : keys) {
      if (group.index.Find(*device_pool_, key) != nullptr) {
        pending_stores_.push_back(std::move(key));
      }
    }
  }
}

void CacheCoordinator::QueueLatestSnapshotBlocksForStore(std::span<const std::string> page_hashes) {
  if (host_pool_ == nullptr) {
    return;
  }
  for (std::size_t g = 0; g < groups_.size(); ++g) {
    const CacheGroup& group = groups_[g];
    if (group.spec.kind != AttnKind::kMambaState || group.index.Entries(*device_pool_) == nullptr) {
      continue;
    }
    // A later snapshot supersedes the earlier ones, so only the latest one is worth a copy.
    // Keys are built one hash at a time from the back: the walk usually stops at the last one.
    bool queued = false;
    for (std::size_t h = page_hashes.size(); h-- > 0 && !queued;) {
      std::vector<CacheKey> keys =
          keysForGroup(page_hashes.subspan(h, 1), static_cast<uint32_t>(g));
      for (auto it = keys.rbegin(); it != keys.rend(); ++it) {
        if (group.index.Find(*device_pool_, *it) != nullptr) {
          pending_stores_.push_back(std::move(*it));
          queued = true;
          break;
        }
      }
    }
  }
}

std::vector<CacheKey> CacheCoordinator::TakePendingStores() {
  return std::exchange(pending_stores_, {});
}

void CacheCoordinator::DeferPendingStores(std::vector<CacheKey> keys) {
  if (pending_stores_.empty()) {
    pending_stores_ = std::move(keys);
    return;
  }
  pending_stores_.insert(pending_stores_.end(), std::make_move_iterator(keys.begin()),
                         std::make_move_iterator(keys.end()));
}

}  // namespace vantrel
