// Prefix acquisition: turns a probe into pinned pages on both tiers, staging host pages for
// pages that only outside storage holds.
#include <algorithm>
#include <optional>
#include <utility>

#include "cache/coordinator/cache_coordinator.h"

namespace vantrel {

CacheCoordinator::PrefixAcquisition CacheCoordinator::acquirePrefix(PrefixProbe&& probe,
                                                                    uint64_t access_epoch) {
  PrefixAcquisition acquired;
  acquired.device.matched_tokens = probe.device.hit_tokens;
  acquired.device.groups.reserve(groups_.size());
  for (std::size_t g = 0; g < groups_.size(); ++g) {
    acquired.device.groups.push_back(groups_[g].index.AcquireMatched(
        *device_pool_, probe.keys[g], 0, probe.device.groups[g], access_epoch));
  }
  // A device-only probe has no host entries; the host result then stays empty.
  if (host_pool_ == nullptr || probe.host.groups.empty()) {
    return acquired;
  }
  const int32_t device_tokens = acquired.device.matched_tokens;
  if (storage_keys_enabled_) {
    acquired.host =
        acquireHostWithKeys(probe.keys, device_tokens, std::move(probe.host), access_epoch);
    return acquired;
  }
  const BlockPool& host = tierPool<CacheTier::kHost>();
  acquired.host.matched_tokens = probe.host.hit_tokens;
  acquired.host.groups.reserve(groups_.size());
  for (std::size_t g = 0; g < groups_.size(); ++g) {
    const int32_t page = geometries_[g].block_granularity();
    acquired.host.groups.push_back(groups_[g].index.AcquireMatched(
        host, probe.keys[g], device_tokens / page, probe.host.groups[g], access_epoch));
  }
  return acquired;
}

CacheBlockRef CacheCoordinator::pinHostEntry(uint32_t group, const CacheKey& key,
                                             uint64_t access_epoch) {
  PrefixCacheIndex& index = groups_[group].index;
  index.validateKey(key);
  PrefixCacheIndex::CacheEntries* entries = index.mutableEntries(*host_pool_);
  if (entries == nullptr) {
    return {};
  }
  const PrefixCacheIndex::EntryId found = entries->findKey(key, CacheKeyHash{}(key));
  if (found == PrefixCacheIndex::kNoEntry || !entries->entries[found].block) {
    return {};
  }
  PrefixCacheIndex::CacheEntry& entry = entries->entries[found];
  PrefixCacheIndex::markReused(*entries, entry);
  PrefixCacheIndex::refreshEpoch(*entries, entry, access_epoch);
  return entry.block;
}

CacheCoordinator::CoordinatorMatch CacheCoordinator::acquireHostWithKeys(
    std::span<const std::vector<CacheKey>> keys, int32_t device_tokens,
    PrefixProbe::Tier&& host_tier, uint64_t access_epoch) {
  const int32_t d = device_tokens;
  const int32_t granularity = prefix_granularity_;
  int32_t h = host_tier.hit_tokens;
  host_tier.groups.clear();
  const int32_t attempt_limit = std::max(std::max(h, d) - d, 0) / granularity;

  // Pages that only outside storage holds, as (group, entry) of the attempt's match.
  std::vector<std::pair<uint32_t, std::size_t>> staging;
  for (int32_t attempt = 0;; ++attempt) {
    _assert(attempt <= attempt_limit, "L3 host prefix clamp did not converge");
    const PrefixProbe::Tier tier =
        probeTierWithKeys<CacheTier::kHost>(keys, probe_order_, std::max(h, d) / granularity, d);
    h = tier.hit_tokens;
    CoordinatorMatch result;
    result.matched_tokens = h;
    result.groups.resize(groups_.size());
    staging.clear();

    // Pin every host-index hit before staging anything: staging may evict unpinned host pages,
    // and this request's own later hits must not be among them.
    for (std::size_t g = 0; g < groups_.size(); ++g) {
      const int32_t page = geometries_[g].block_granularity();
      const std::size_t first = static_cast<std::size_t>(d / page);
      const std::vector<uint8_t>& hits = tier.groups[g].hits;
      const std::size_t n =
          std::min(static_cast<std::size_t>(std::max(h - d, 0) / page), hits.size());
      _assert(first + n <= keys[g].size(), "matched block range is out of bounds");
      std::vector<CacheBlockRef>& blocks = result.groups[g].blocks;
      blocks.resize(n);
      for (std::size_t j = 0; j < n; ++j) {
        if (hits[j] == 0) {
          continue;
        }
        const CacheKey& key = keys[g][first + j];
        blocks[j] = pinHostEntry(static_cast<uint32_t>(g), key, access_epoch);
        if (!blocks[j]) {
          _assert(storage_keys_.contains(key), "Host probe hit without a Host or L3 entry");
          staging.emplace_back(static_cast<uint32_t>(g), j);
        }
      }
    }

    // Fresh, unindexed host pages for outside-storage content to be fetched into.
    std::optional<int32_t> clamp;
    for (const auto& [g, j] : staging) {
      CacheBlockRef staged = AcquireHostBlock(g);
      if (staged) {
        result.groups[g].blocks[j] = std::move(staged);
        continue;
      }
      const int32_t candidate = d + static_cast<int32_t>(j) * geometries_[g].block_granularity();
      clamp = clamp ? std::min(*clamp, candidate) : candidate;
    }

    if (!clamp) {
      result.matched_tokens = h - h % granularity;
      for (std::size_t g = 0; g < groups_.size(); ++g) {
        const int32_t page = geometries_[g].block_granularity();
        const std::size_t keep =
            static_cast<std::size_t>(std::max(result.matched_tokens - d, 0) / page);
        std::vector<CacheBlockRef>& blocks = result.groups[g].blocks;
        if (keep < blocks.size()) {
          blocks.resize(keep);
        }
      }
      return result;
    }
    // End the prefix before the first page that could not be staged and try again; this
    // attempt's pins and staged pages are released with `result`.
    int32_t c = *clamp - *clamp % granularity;
    if (c >= h) {
      c = h - granularity;
    }
    if (c < d) {
      c = d;
    }
    h = c - c % granularity;
  }
}

}  // namespace vantrel
