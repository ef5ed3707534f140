/*
 * Tests the coordinator's cache clearing. A device-only clear is compared with a full clear,
 * covering what each drops (index entries, queued host stores, storage keys) and the order
 * eviction reports arrive in. When any page is pinned, the clear must be refused with nothing
 * changed. ClearingSetup builds one shared starting state and then empties the log, so each test
 * sees only the mutations its clear reports.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "admission_test_support.h"
#include "cache/coordinator/cache_coordinator.h"

namespace vantrel {
namespace {

using testing::AdmissionFixture;

// Two groups with published device pages (the window group's also queued for the host), host
// pages of other content and storage keys; nothing pinned unless a test pins it.
struct ClearingSetup {
  explicit ClearingSetup(bool host_tier)
      : a({FullSpec(16), SlidingSpec(16, 32)}, 16, 8, host_tier ? 8 : -1, host_tier, host_tier) {
    std::vector<BlockTable> tables(2);
    // Two pages per group give four published device pages: h0 and h1 in each group.
    tables[0] = a.f.DeviceTable(0, 2);
    tables[1] = a.f.DeviceTable(1, 2);
    // Caching and then freeing the tables leaves the pages in the index but held by no table.
    a.f.coordinator.CacheFullBlocks(tables, prompt, 1, 0, CacheBoundaryKind::kInterior);
    a.f.coordinator.Free(tables);
    if (host_tier) {
      // Host pages use hashes other than the prompt's, so a device clear can be seen to leave them
      // in place.
      a.f.PlantRange(a.f.host, 0, Hashes(2, "host"), 0, 2);
      // Three storage keys for group 0; the device-clear test expects all of them to be forgotten.
      a.f.coordinator.RegisterStorageKeys(a.f.coordinator.keysForGroup(Hashes(3, "l3"), 0));
    }
    // Setup mutations are dropped so that a test compares only what its clear reports.
    a.log.clear();
  }

  std::vector<std::string> EvictedWithGroup() const {
    std::vector<std::string> out;
    for (const auto& [key, what] : a.log) {
      // Any logged mutation other than an eviction fails here. Each one is written as group:hash
      // so that order across groups can be compared.
      EXPECT_EQ(what, testing::Mutation::kEvicted);
      out.push_back(std::to_string(key.group_id) + ":" + key.content_hash);
    }
    return out;
  }

  // The hashes h0 and h1 that the setup publishes in both groups.
  const std::vector<std::string> prompt = Hashes(2);
  AdmissionFixture a;
};

TEST(CacheClearing, DeviceClearEvictsEveryEntryAndForgetsStoresAndKeys) {
  ClearingSetup s(/*host_tier=*/true);
  CacheCoordinator& c = s.a.f.coordinator;
  // Preconditions from the setup: two stores queued and three storage keys registered.
  ASSERT_EQ(c.pendingStores().size(), 2u);
  ASSERT_EQ(c.storageKeys().size(), 3u);
  // Read before clearing, to show that the clear forgets the keys but keeps the limit.
  const std::size_t limit = c.storageKeyLimit();
  EXPECT_TRUE(c.CacheIsClearable(false));
  EXPECT_TRUE(c.CacheIsClearable(true));

  EXPECT_TRUE(c.ClearDeviceCache());
  // Evictions come group by group, and within a group in hash order.
  EXPECT_EQ(s.EvictedWithGroup(), (std::vector<std::string>{"0:h0", "0:h1", "1:h0", "1:h1"}));
  EXPECT_EQ(s.a.DeviceEntries(0) + s.a.DeviceEntries(1), 0u);
  // All eight device blocks are empty again, so the clear frees the pages and does not just
  // unindex them.
  EXPECT_EQ(s.a.f.device.NumEmptyLcmBlocks(), 8);
  EXPECT_TRUE(c.pendingStores().empty());
  EXPECT_TRUE(c.storageKeys().empty());
  EXPECT_TRUE(c.storageKeyOrder().empty());
  EXPECT_EQ(c.storageKeyLimit(), limit);
  // Host entries survive a clear of the device tier alone.
  EXPECT_EQ(s.a.HostEntries(0), 2u);
  EXPECT_EQ(c.ProbePrefix(s.prompt).device.hit_tokens, 0);
}

TEST(CacheClearing, FullClearEmptiesBothTiersWithoutHostReports) {
  ClearingSetup s(/*host_tier=*/true);
  CacheCoordinator& c = s.a.f.coordinator;
  EXPECT_TRUE(c.ClearCache());
  // Only the four device evictions are logged even though the host tier is emptied too.
  EXPECT_EQ(s.EvictedWithGroup(), (std::vector<std::string>{"0:h0", "0:h1", "1:h0", "1:h1"}));
  EXPECT_EQ(s.a.HostEntries(0), 0u);
  EXPECT_EQ(s.a.f.host.NumEmptyLcmBlocks(), 8);
  EXPECT_EQ(s.a.f.device.NumEmptyLcmBlocks(), 8);
  EXPECT_TRUE(c.pendingStores().empty());
  EXPECT_TRUE(c.storageKeys().empty());
}

TEST(CacheClearing, EmptyCachesClear) {
  // Storage keys are registered but nothing is cached; both clears succeed and nothing is logged
  // in either setup.
  for (const bool host_tier : {false, true}) {
    SCOPED_TRACE(host_tier);
    AdmissionFixture a({FullSpec(16)}, 16, 4, host_tier ? 4 : -1, host_tier);
    a.f.coordinator.RegisterStorageKeys(a.f.coordinator.keysForGroup(Hashes(2), 0));
    EXPECT_TRUE(a.f.coordinator.CacheIsClearable(true));
    EXPECT_TRUE(a.f.coordinator.ClearDeviceCache());
    EXPECT_TRUE(a.f.coordinator.storageKeys().empty());
    EXPECT_TRUE(a.f.coordinator.ClearCache());
    EXPECT_TRUE(a.log.empty());
  }
}

// A store queued for a page evicted since still goes with the device clear.
TEST(CacheClearing, EmptyDeviceTierStillDropsQueuedStores) {
  AdmissionFixture a({FullSpec(16)}, 16, 4, 4);
  const std::vector<std::string> hashes = Hashes(1);
  const CacheKey key = a.f.coordinator.keysForGroup(hashes, 0)[0];
  // Caching and queueing, then evicting by location, leaves a queued store whose page is no longer
  // indexed.
  const CacheBlockLocation at = a.CacheDevice(key, 1);
  a.f.coordinator.QueueCachedBlocksForStore(hashes);
  ASSERT_TRUE(a.f.coordinator.evictCachedBlock(0, at));
  ASSERT_EQ(a.f.coordinator.pendingStores().size(), 1u);
  a.log.clear();
  // The clear drops the orphaned store even though no device entry is left to evict.
  EXPECT_TRUE(a.f.coordinator.ClearDeviceCache());
  EXPECT_TRUE(a.f.coordinator.pendingStores().empty());
  EXPECT_TRUE(a.log.empty());
}

TEST(CacheClearing, PinnedEntriesRefuseWithNothingChanged) {
  struct Case {
    const char* name;
    bool host_tier;
    bool pin_device;  // else a host page is pinned
    bool device_clearable;
  };
  // A pinned device page blocks both kinds of clear; a pinned host page blocks only the full
  // clear.
  const Case cases[] = {
      {"a device page held by a table", true, true, false},
      {"a device page held by a table, no host tier", false, true, false},
      {"only a host page held (a write-back in flight)", true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClearingSetup s(c.host_tier);
    CacheCoordinator& coordinator = s.a.f.coordinator;
    CacheBlockRef pin;
    if (c.pin_device) {
      // Holds group 1's h1 page through a copied handle.
      pin = s.a.Pin(coordinator.keysForGroup(s.prompt, 1)[1]);
    } else {
      const CacheKey key = coordinator.keysForGroup(Hashes(2, "host"), 0)[0];
      // Copying the host entry's block handle holds the host page.
      pin = coordinator.groups()[0].index.Find(s.a.f.host, key)->block;
    }
    // Snapshots taken before the refused calls, to show they changed nothing.
    const std::size_t stores = coordinator.pendingStores().size();
    const std::size_t keys = coordinator.storageKeys().size();
    const std::size_t host_entries = c.host_tier ? s.a.HostEntries(0) : 0;

    EXPECT_EQ(coordinator.CacheIsClearable(false), c.device_clearable);
    EXPECT_FALSE(coordinator.CacheIsClearable(true));
    // The full clear is refused in every case, and it must not have partly cleared the device tier
    // either.
    EXPECT_FALSE(coordinator.ClearCache());
    if (!c.device_clearable) {
      EXPECT_FALSE(coordinator.ClearDeviceCache());
    }
    EXPECT_TRUE(s.a.log.empty());
    // All four device entries published by the setup are still there.
    EXPECT_EQ(s.a.DeviceEntries(0) + s.a.DeviceEntries(1), 4u);
    EXPECT_EQ(coordinator.pendingStores().size(), stores);
    EXPECT_EQ(coordinator.storageKeys().size(), keys);
    if (c.host_tier) {
      EXPECT_EQ(s.a.HostEntries(0), host_entries);
    }
    if (c.device_clearable) {
      // The host pin does not stand in the way of the device tier alone.
      EXPECT_TRUE(coordinator.ClearDeviceCache());
      EXPECT_EQ(s.a.DeviceEntries(0) + s.a.DeviceEntries(1), 0u);
      EXPECT_EQ(s.a.HostEntries(0), host_entries);
    }
  }
}

TEST(CacheClearing, WithoutHostTierFullClearIsDeviceClear) {
  ClearingSetup s(/*host_tier=*/false);
  // With no host tier there is nothing on the host side to refuse, so the full clear reduces to
  // the device clear.
  EXPECT_TRUE(s.a.f.coordinator.hostCacheIsClearable());
  EXPECT_TRUE(s.a.f.coordinator.ClearCache());
  EXPECT_EQ(s.EvictedWithGroup(), (std::vector<std::string>{"0:h0", "0:h1", "1:h0", "1:h1"}));
  EXPECT_EQ(s.a.f.device.NumEmptyLcmBlocks(), 8);
}

}  // namespace
}  // namespace vantrel
