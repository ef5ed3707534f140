// Storage keys of the outside tier: a bounded set of the pages it is taken to hold, with the
// order they were added in so that the oldest leave first.
#include <algorithm>
#include <string_view>
#include <unordered_map>

#include "cache/coordinator/cache_coordinator.h"

namespace vantrel {

namespace {

struct RankedKey {
  // Distinct content hashes seen in the call before this key's hash first appeared.
  std::size_t hash_rank = 0;
  // Points into the call's keys.
  const CacheKey* key = nullptr;
};

// Prefix pages in the order the call first names them, then page offset, then group.
bool storageKeyOrderComparator(const RankedKey& a, const RankedKey& b) {
  if (a.hash_rank != b.hash_rank) {
    return a.hash_rank < b.hash_rank;
  }
  if (a.key->page_offset != b.key->page_offset) {
    return a.key->page_offset < b.key->page_offset;
  }
  return a.key->group_id < b.key->group_id;
}

}  // namespace

void CacheCoordinator::RegisterStorageKeys(std::span<const CacheKey> keys) {
  ++storage_key_changes_;
  if (!storage_keys_enabled_ || storage_key_limit_ == 0) {
    return;
  }
  std::vector<RankedKey> sorted;
  sorted.reserve(keys.size());
  {
    std::unordered_map<std::string_view, std::size_t> ranks;
    ranks.reserve(keys.size());
    for (const CacheKey& key : keys) {
      const auto [rank, inserted] = ranks.try_emplace(key.content_hash, ranks.size());
      _assert(key.group_id < groups_.size(), "storage key group id out of range");
      sorted.push_back(RankedKey{rank->second, &key});
    }
  }
  if (sorted.empty()) {
    compactStorageKeyOrder();
    return;
  }
  std::stable_sort(sorted.begin(), sorted.end(), storageKeyOrderComparator);

  // The first `limit` distinct keys of the call are kept; the rest are dropped even if they
  // were storage keys before.
  CacheKeySet protected_keys;
  protected_keys.reserve(std::min(sorted.size(), storage_key_limit_));
  std::size_t protected_end = 0;
  for (; protected_end < sorted.size() && protected_keys.size() < storage_key_limit_;
       ++protected_end) {
    protected_keys.insert(*sorted[protected_end].key);
  }
  for (std::size_t i = protected_end; i < sorted.size(); ++i) {
    if (!protected_keys.contains(*sorted[i].key)) {
      storage_keys_.erase(*sorted[i].key);
    }
  }
  compactStorageKeyOrder();

  for (const RankedKey& ranked : sorted) {
    const CacheKey& key = *ranked.key;
    if (!protected_keys.contains(key)) {
      break;
    }
    if (storage_keys_.contains(key)) {
      continue;  // keeps its place: re-declaring a key does not make it younger
    }
    while (storage_keys_.size() >= storage_key_limit_) {
      if (!evictOldestUnprotectedKey(protected_keys)) {
        return;
      }
    }
    storage_keys_.insert(key);
    storage_key_order_.push_back(key);
  }
}

void CacheCoordinator::UnregisterStorageKeys(std::span<const CacheKey> keys) {
  ++storage_key_changes_;
  for (const CacheKey& key : keys) {
    storage_keys_.erase(key);
  }
  compactStorageKeyOrder();
}

std::vector<CacheKey> CacheCoordinator::ExpandPrefixKeys(
    std::span<const std::string> page_hashes) const {
  std::vector<CacheKey> keys;
  std::size_t total = 0;
  for (const GroupGeometry& geometry : geometries_) {
    total += static_cast<std::size_t>(prefix_granularity_ / geometry.block_granularity()) *
             page_hashes.size();
  }
  keys.reserve(total);
  for (std::size_t g = 0; g < groups_.size(); ++g) {
    std::vector<CacheKey> group_keys = keysForGroup(page_hashes, static_cast<uint32_t>(g));
    std::move(group_keys.begin(), group_keys.end(), std::back_inserter(keys));
  }
  return keys;
}

void CacheCoordinator::rememberStorageKey(const CacheKey& key) {
  ++storage_key_changes_;
  if (!storage_keys_enabled_ || storage_key_limit_ == 0) {
    return;
  }
  if (!storage_keys_.insert(key).second) {
    return;
  }
  storage_key_order_.push_back(key);
  evictStorageKeysToLimit();
}

void CacheCoordinator::evictStorageKeysToLimit() {
  compactStorageKeyOrder();
  while (storage_keys_.size() > storage_key_limit_) {
    storage_keys_.erase(storage_key_order_.front());
    storage_key_order_.pop_front();
  }
}

bool CacheCoordinator::evictOldestUnprotectedKey(const CacheKeySet& protected_keys) {
  for (auto it = storage_key_order_.begin(); it != storage_key_order_.end();) {
    if (!storage_keys_.contains(*it)) {
      it = storage_key_order_.erase(it);
      continue;
    }
    if (protected_keys.contains(*it)) {
      ++it;
      continue;
    }
    storage_keys_.erase(*it);
    storage_key_order_.erase(it);
    return true;
  }
  return false;
}

void CacheCoordinator::compactStorageKeyOrder() {
  // Every storage key sits exactly once in the order, so the surplus of the order over the set
  // is its count of stale entries. With none there is nothing to do, which keeps remembering a
  // written-back page from walking the whole queue each time.
  if (storage_key_order_.size() == storage_keys_.size()) {
    return;
  }
  std::erase_if(storage_key_order_,
                [this](const CacheKey& key) { return !storage_keys_.contains(key); });
}

}  // namespace vantrel
