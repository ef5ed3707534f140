/*
 * Test fixture that wraps a CoordinatorFixture and records, in arrival order, every mutation the
 * coordinator reports through its mutation_listener. It also offers shortcuts that place single
 * pages in a pool's prefix index, look them up or pin them, and count index entries per tier. Its
 * last shortcut runs an admission over dense demands. Tests usually set up state, clear log, then
 * act and read log or Evicted to see exactly what the action reported.
 */
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cache/coordinator/cache_coordinator.h"
#include "coordinator_test_support.h"
#include "test_support/error_text.h"

namespace vantrel::testing {

using Mutation = CacheCoordinator::CacheMutation;

// A coordinator whose listener logs every call, with helpers to cache pages by name.
struct AdmissionFixture {
  AdmissionFixture(std::vector<CacheGroupSpec> specs, int32_t prefix_granularity,
                   int32_t device_blocks, int32_t host_blocks = -1, bool storage_keys = false,
                   bool write_through = false)
      : f(std::move(specs), prefix_granularity, device_blocks, host_blocks, storage_keys,
          write_through) {
    // The lambda captures this, so mutations are appended to the log of the fixture that was
    // constructed.
    f.coordinator.mutation_listener = [this](const CacheKey& key, Mutation what) {
      log.emplace_back(key, what);
    };
  }

  // The key's first field is fixed at 0, so keys built here differ only by group, name and offset.
  static CacheKey Key(uint32_t group, const std::string& name, int32_t offset = 0) {
    return CacheKey{0, group, name, offset};
  }

  // Caches one fresh page of `pool` under `key`; a page marked reused was acquired once.
  CacheBlockLocation Cache(BlockPool& pool, const CacheKey& key, uint64_t epoch,
                           int32_t logical_block = 0,
                           CacheBoundaryKind kind = CacheBoundaryKind::kInterior,
                           bool reused = false) {
    // One page per call; when the pool has run out, the EXPECT message names the key that could
    // not be placed.
    std::vector<CacheBlockRef> pages = pool.AcquireBlocks(key.group_id, 1, {});
    EXPECT_EQ(pages.size(), 1u) << "pool has no page left for " << key.content_hash;
    PrefixCacheIndex& index = f.coordinator.groups()[key.group_id].index;
    // Publishes the page in the group's index for this pool with the given access epoch, position
    // and boundary kind.
    index.Register(pool, pages[0], key, epoch, logical_block, kind, nullptr);
    // A reused mark is made by matching the page once through AcquireMatched. The probe covers the
    // single key with one hit, at epoch + 1.
    if (reused) {
      const CacheKey keys[] = {key};
      GroupPrefixProbe hit;
      hit.hits = {1};
      index.AcquireMatched(pool, keys, 0, hit, epoch + 1);
      index.Register(pool, pages[0], key, epoch, logical_block, kind, nullptr);  // epoch back
    }
    // The location lets a test evict this exact page later, for example through evictCachedBlock.
    return pages[0]->location();
  }
  CacheBlockLocation CacheDevice(const CacheKey& key, uint64_t epoch, int32_t logical_block = 0,
                                 CacheBoundaryKind kind = CacheBoundaryKind::kInterior,
                                 bool reused = false) {
    return Cache(f.device, key, epoch, logical_block, kind, reused);
  }

  const PrefixCacheIndex::CacheEntry* DeviceEntry(const CacheKey& key) const {
    // Find can return null, which Pin checks before reading the entry.
    return f.coordinator.groups()[key.group_id].index.Find(f.device, key);
  }
  // A handle that pins the key's cached device page.
  CacheBlockRef Pin(const CacheKey& key) const {
    const PrefixCacheIndex::CacheEntry* entry = DeviceEntry(key);
    EXPECT_NE(entry, nullptr);
    // Copying the entry's block handle is what holds the page; a missing entry records a failure
    // and yields an empty ref.
    return entry == nullptr ? CacheBlockRef() : entry->block;
  }
  std::size_t DeviceEntries(uint32_t group) const {
    const auto* entries = f.coordinator.groups()[group].index.Entries(f.device);
    // A null entry list counts as zero entries.
    return entries == nullptr ? 0 : entries->entries.size();
  }
  std::size_t HostEntries(uint32_t group) const {
    const auto* entries = f.coordinator.groups()[group].index.Entries(f.host);
    return entries == nullptr ? 0 : entries->entries.size();
  }

  // Names of the evicted keys, in the order the listener heard them.
  std::vector<std::string> Evicted() const {
    std::vector<std::string> names;
    for (const auto& [key, what] : log) {
      // Only kEvicted mutations are kept; all other kinds in log are skipped.
      if (what == Mutation::kEvicted) {
        names.push_back(key.content_hash);
      }
    }
    return names;
  }

  // Dense demands, one per table, with no probe hit and no progress.
  std::optional<CacheCoordinator::AdmissionResult> AdmitDense(
      std::vector<BlockTable>& tables, const std::vector<int32_t>& tokens,
      const RequestProgress& progress = {}, std::optional<uint64_t> epoch = std::nullopt) {
    std::vector<GroupDemand> demands;
    for (std::size_t g = 0; g < tables.size(); ++g) {
      // tokens is read in step with tables, one value per table. Each demand points at its table,
      // so tables must stay alive for the call.
      demands.push_back(GroupDemand{&tables[g], tokens[g], std::nullopt, 0});
    }
    // Probing an empty hash list gives the admission a probe with nothing cached to start from.
    return f.coordinator.Admit(f.coordinator.ProbePrefix({}), demands, progress, epoch);
  }

  CoordinatorFixture f;
  // Every reported mutation as key and kind, in the order the listener received them.
  std::vector<std::pair<CacheKey, Mutation>> log;
};

}  // namespace vantrel::testing
