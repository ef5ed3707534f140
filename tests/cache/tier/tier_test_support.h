#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "cache/coordinator/cache_coordinator.h"
#include "cache/coordinator/coordinator_test_support.h"
#include "cache/tier/transfer_manager.h"
#include "test_support/error_text.h"

namespace vantrel::testing {

using Mutation = CacheCoordinator::CacheMutation;

// A coordinator with a transfer manager over it; the listener's reports are recorded.
struct TierFixture : CoordinatorFixture {
  TierFixture(std::vector<CacheGroupSpec> specs, int32_t prefix_granularity, int32_t device_blocks,
              int32_t host_blocks, bool storage_keys = false, bool write_through = false)
      : CoordinatorFixture(std::move(specs), prefix_granularity, device_blocks, host_blocks,
                           storage_keys, write_through),
        manager(coordinator) {
    coordinator.mutation_listener = [this](const CacheKey& key, Mutation mutation) {
      mutations.emplace_back(key, mutation);
    };
  }

  CacheKey Key(uint32_t group, const std::string& hash, int32_t offset = 0) const {
    CacheKey key;
    key.group_id = group;
    key.content_hash = hash;
    key.page_offset = offset;
    return key;
  }
  // A page indexed under `key` on `pool`, held only by the index.
  void Cache(BlockPool& pool, const CacheKey& key, uint64_t epoch = 1) {
    std::vector<CacheBlockRef> pages = pool.AcquireBlocks(key.group_id, 1, {});
    ASSERT_EQ(pages.size(), 1u);
    coordinator.groups()[key.group_id].index.Register(pool, pages[0], key, epoch, -1,
                                                      CacheBoundaryKind::kInterior, nullptr);
  }
  // Another handle on the page indexed under `key`, or an empty one.
  CacheBlockRef Cached(const BlockPool& pool, const CacheKey& key) const {
    const PrefixCacheIndex::CacheEntry* entry =
        coordinator.groups()[key.group_id].index.Find(pool, key);
    return entry != nullptr ? entry->block : CacheBlockRef{};
  }
  const PrefixCacheIndex::CacheEntry* CachedAt(const BlockPool& pool, uint32_t group,
                                               const CacheBlockRef& block) const {
    return coordinator.groups()[group].index.FindAt(pool, block->location());
  }
  int32_t KernelPage(uint32_t group, const CacheBlockRef& block) const {
    return coordinator.groups()[group].allocator.ResolveCacheBlockId(block->location());
  }
  // Caches the keys on the device and queues them for the host, in order.
  void QueueDevicePages(const std::vector<CacheKey>& keys) {
    std::vector<std::string> hashes;
    for (const CacheKey& key : keys) {
      if (!Cached(device, key)) {
        Cache(device, key);
      }
      hashes.push_back(key.content_hash);
    }
    coordinator.QueueCachedBlocksForStore(hashes);
  }

  TierTransferManager manager;
  std::vector<std::pair<CacheKey, Mutation>> mutations;
};

}  // namespace vantrel::testing
