#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "cache/tier/tier_test_support.h"

namespace vantrel {
namespace {

using testing::ErrorText;
using testing::TierFixture;

// Groups: 0 full attention, 1 recurrent state, 2 sliding window, 3 recurrent state; 16-token
// pages under 64-token prefix pages, so each hash holds offsets 0 to 3 of every group.
struct StoreQueueTest : ::testing::Test {
  explicit StoreQueueTest(int32_t host_blocks = 8)
      : fx({FullSpec(16), StateSpec(16), SlidingSpec(16, 32), StateSpec(16)}, 64, 32, host_blocks) {
  }

  void OnDevice(uint32_t group, const std::string& hash, std::vector<int32_t> offsets) {
    for (const int32_t offset : offsets) {
      fx.Cache(fx.device, fx.Key(group, hash, offset));
    }
  }
  std::vector<CacheKey> Keys(std::vector<std::tuple<uint32_t, std::string, int32_t>> wanted) const {
    std::vector<CacheKey> keys;
    for (const auto& [group, hash, offset] : wanted) {
      keys.push_back(fx.Key(group, hash, offset));
    }
    return keys;
  }

  TierFixture fx;
};

TEST_F(StoreQueueTest, CachedBlocksQueuesDevicePagesByGroupThenKeyAndSkipsStateGroups) {
  OnDevice(0, "b", {3, 1});
  OnDevice(0, "a", {0, 1, 2, 3});
  OnDevice(1, "a", {3});  // recurrent state: not this operation's business
  OnDevice(2, "a", {2});
  fx.Cache(fx.host, fx.Key(0, "c", 0));  // a host copy alone is not queued
  const std::vector<std::string> hashes = {"a", "b", "c"};
  fx.coordinator.QueueCachedBlocksForStore(hashes);
  EXPECT_EQ(fx.coordinator.pendingStores(), Keys({{0, "a", 0},
                                                  {0, "a", 1},
                                                  {0, "a", 2},
                                                  {0, "a", 3},
                                                  {0, "b", 1},
                                                  {0, "b", 3},
                                                  {2, "a", 2}}));
}

TEST_F(StoreQueueTest, HashListedTwiceIsQueuedTwice) {
  OnDevice(0, "a", {0});
  const std::vector<std::string> hashes = {"a", "a"};
  fx.coordinator.QueueCachedBlocksForStore(hashes);
  EXPECT_EQ(fx.coordinator.pendingStores(), Keys({{0, "a", 0}, {0, "a", 0}}));
}

TEST_F(StoreQueueTest, LatestSnapshotQueuesOnlyTheLastDevicePagePerStateGroup) {
  // Group 1: the last hash is absent, so the last page of the earlier hash is the snapshot.
  OnDevice(1, "a", {1, 3});
  // Group 3 holds nothing of these hashes; group 0 is not a state group.
  OnDevice(0, "b", {3});
  OnDevice(3, "z", {3});
  const std::vector<std::string> hashes = {"a", "b"};
  fx.coordinator.QueueLatestSnapshotBlocksForStore(hashes);
  EXPECT_EQ(fx.coordinator.pendingStores(), Keys({{1, "a", 3}}));

  OnDevice(3, "b", {0, 2});
  fx.coordinator.QueueLatestSnapshotBlocksForStore(hashes);
  EXPECT_EQ(fx.coordinator.pendingStores(), Keys({{1, "a", 3}, {1, "a", 3}, {3, "b", 2}}));
}

// Both hashes have state pages on the device: the later hash's snapshot is the latest, even
// when the earlier hash's pages sit at higher offsets.
TEST_F(StoreQueueTest, LatestSnapshotPrefersTheLaterHash) {
  OnDevice(1, "a", {1, 3});
  OnDevice(1, "b", {0});
  OnDevice(3, "a", {2});
  OnDevice(3, "b", {1, 2});
  const std::vector<std::string> hashes = {"a", "b"};
  fx.coordinator.QueueLatestSnapshotBlocksForStore(hashes);
  EXPECT_EQ(fx.coordinator.pendingStores(), Keys({{1, "b", 0}, {3, "b", 2}}));
}

TEST_F(StoreQueueTest, EmptyHashListQueuesNothing) {
  OnDevice(0, "a", {0});
  OnDevice(1, "a", {0});
  fx.coordinator.QueueCachedBlocksForStore({});
  fx.coordinator.QueueLatestSnapshotBlocksForStore({});
  EXPECT_TRUE(fx.coordinator.pendingStores().empty());
}

TEST_F(StoreQueueTest, EmptyHashFailsOnlyWhereTheGroupHasDeviceEntries) {
  const std::vector<std::string> hashes = {"a", ""};
  // Nothing was ever cached on the device: no group looks anything up.
  fx.coordinator.QueueCachedBlocksForStore(hashes);
  fx.coordinator.QueueLatestSnapshotBlocksForStore(hashes);
  EXPECT_TRUE(fx.coordinator.pendingStores().empty());

  OnDevice(0, "a", {0, 1});
  EXPECT_EQ(ErrorText([&] { fx.coordinator.QueueCachedBlocksForStore(hashes); }),
            "cache key content hash must not be empty");
  // Keys queued before the failure stay.
  EXPECT_EQ(fx.coordinator.pendingStores(), Keys({{0, "a", 0}, {0, "a", 1}}));

  OnDevice(3, "a", {0});
  // The walk starts at the last key, the empty hash's.
  EXPECT_EQ(ErrorText([&] { fx.coordinator.QueueLatestSnapshotBlocksForStore(hashes); }),
            "cache key content hash must not be empty");
}

struct HostOffStoreQueueTest : StoreQueueTest {
  HostOffStoreQueueTest() : StoreQueueTest(-1) {}
};

TEST_F(HostOffStoreQueueTest, NothingIsQueuedEvenForDevicePages) {
  OnDevice(0, "a", {0});
  OnDevice(1, "a", {3});
  const std::vector<std::string> hashes = {"a"};
  fx.coordinator.QueueCachedBlocksForStore(hashes);
  fx.coordinator.QueueLatestSnapshotBlocksForStore(hashes);
  EXPECT_TRUE(fx.coordinator.pendingStores().empty());
}

TEST_F(StoreQueueTest, TakePendingStoresEmptiesTheQueue) {
  OnDevice(0, "a", {0});
  const std::vector<std::string> hashes = {"a"};
  fx.coordinator.QueueCachedBlocksForStore(hashes);
  EXPECT_EQ(fx.coordinator.TakePendingStores(), Keys({{0, "a", 0}}));
  EXPECT_TRUE(fx.coordinator.pendingStores().empty());
}

}  // namespace
}  // namespace vantrel
