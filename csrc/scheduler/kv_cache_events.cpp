// KV-cache events: which prefix pages became fully resident on the device tier, and which of
// those left it. A prefix page is named by a block hash chained over the request's pages.
#include <algorithm>
#include <utility>

#include "cache/coordinator/boundary_residency.h"
#include "common/check.h"
#include "scheduler/kv_block_hash.h"
#include "scheduler/scheduler.h"

namespace vantrel {
namespace {

// Every page of a prefix page shares one boundary, whatever its group and offset.
CacheKey BoundaryKey(uint32_t reserved, const std::string& content_hash) {
  return CacheKey{reserved, 0, content_hash, 0};
}

}  // namespace

std::vector<CacheKey> Scheduler::registerKvEventPrefixPages(const Request& request,
                                                            std::span<const std::string> hashes,
                                                            int32_t first) {
  std::vector<CacheKey> keys;
  if (!config.enable_kv_cache_events) {
    return keys;
  }
  _assert(first >= 0 && static_cast<std::size_t>(first) <= hashes.size(),
          "KV event page range is invalid");
  // Pages are viewed one at a time: only those not hashed before are read.
  const TokenContainer& tokens = request.tokens;
  _assert(tokens.FullPageCount(request.page_size) >= hashes.size(),
          "KV event hashes exceed the request's complete pages");

  std::vector<uint64_t>& chain = kv_event_hash_progress[request.request_id].block_hashes;
  chain.reserve(hashes.size());
  while (chain.size() < hashes.size()) {
    const std::size_t n = chain.size();
    chain.push_back(HashKvBlock(tokens.Page(n, request.page_size),
                                n > 0 ? std::optional<uint64_t>(chain[n - 1]) : std::nullopt));
  }

  keys.reserve(hashes.size() - static_cast<std::size_t>(first));
  for (std::size_t i = static_cast<std::size_t>(first); i < hashes.size(); ++i) {
    CacheKey key = BoundaryKey(0, hashes[i]);
    auto it = kv_event_boundaries.find(key);
    if (it == kv_event_boundaries.end()) {
      const std::span<const int32_t> page = tokens.Page(i, request.page_size);
      KvBlockStoredEvent descriptor{{chain[i]},
                                    i > 0 ? std::optional<uint64_t>(chain[i - 1]) : std::nullopt,
                                    std::vector<int32_t>(page.begin(), page.end()),
                                    config.prefix_granularity};
      it = kv_event_boundaries.emplace(key, KvEventBoundary{std::move(descriptor), false}).first;
    } else {
      FatalCheck(it->second.descriptor.block_hashes.front() == chain[i],
                 "one cache content hash mapped to different KV event blocks");
    }
    ++it->second.holds;
    keys.push_back(std::move(key));
  }
  return keys;
}

void Scheduler::discardUncachedKvEventPages(std::span<const CacheKey> keys) {
  for (const CacheKey& key : keys) {
    const auto it = kv_event_boundaries.find(key);
    if (it == kv_event_boundaries.end()) {
      continue;
    }
    it->second.holds = std::max(it->second.holds - 1, 0);
    if (it->second.holds == 0 &&
        coordinator.DeviceBoundaryResidency(key) == BoundaryResidency::kAbsent) {
      kv_event_boundaries.erase(it);
    }
  }
}

Scheduler::KvEventRegistration::~KvEventRegistration() {
  scheduler_.discardUncachedKvEventPages(keys_);
}

void Scheduler::handleCacheMutation(const CacheKey& key, CacheCoordinator::CacheMutation mutation) {
  const CacheKey boundary_key = BoundaryKey(key.reserved, key.content_hash);
  const auto it = kv_event_boundaries.find(boundary_key);
  // Pages indexed without a registration (a load from outside storage that completed, a
  // window publication reaching before the request's first unpublished page) have no
  // descriptor to announce them with; they pass without an event.
  if (it == kv_event_boundaries.end()) {
    return;
  }
  KvEventBoundary& boundary = it->second;
  const BoundaryResidency residency = coordinator.DeviceBoundaryResidency(boundary_key);
  if (mutation == CacheCoordinator::CacheMutation::kStored) {
    if (!boundary.announced && residency == BoundaryResidency::kResident) {
      kv_events.emplace_back(boundary.descriptor);
      boundary.announced = true;
    }
    return;
  }
  if (boundary.announced) {
    kv_events.emplace_back(KvBlockRemovedEvent{boundary.descriptor.block_hashes});
    boundary.announced = false;
  }
  if (residency == BoundaryResidency::kAbsent && boundary.holds == 0) {
    kv_event_boundaries.erase(it);
  }
}

std::vector<KvEvent> Scheduler::DrainKvEvents() { return std::exchange(kv_events, {}); }

}  // namespace vantrel
