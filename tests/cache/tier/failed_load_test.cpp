// A load-back that fails must not leave its destinations in the device index: host hits are
// published there at admission, before their content has arrived.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "cache/tier/tier_test_support.h"

namespace vantrel {
namespace {

using testing::Mutation;
using testing::TierFixture;

constexpr int32_t kDeviceBlocks = 8;

// A prompt of three prefix pages: the first on the device, the other two only on the host.
// Admission's steps are taken by hand: acquire the probe, claim the device hit, extend the table
// over the host hits with transfers, publish the host hits on the device, start the load.
struct FailedLoadTest : ::testing::TestWithParam<bool> {
  FailedLoadTest() : fx({FullSpec(16)}, 16, kDeviceBlocks, 4, /*storage_keys=*/GetParam()) {
    fx.Cache(fx.device, fx.Key(0, hashes[0]));
    fx.Cache(fx.host, fx.Key(0, hashes[1]));
    fx.Cache(fx.host, fx.Key(0, hashes[2]));
  }

  // Tables and transfers as admission leaves them; the probe must match pages 0 to 2.
  std::vector<BlockTransfer> Admit() {
    CacheCoordinator::PrefixProbe probe = fx.coordinator.ProbePrefix(hashes);
    EXPECT_EQ(probe.device.hit_tokens, 16);
    EXPECT_EQ(probe.host.hit_tokens, 48);
    const std::vector<CacheKey> keys = probe.keys[0];
    CacheCoordinator::PrefixAcquisition acquired =
        fx.coordinator.acquirePrefix(std::move(probe), epoch);
    tables[0].blocks = std::move(acquired.device.groups[0].blocks);
    std::vector<BlockTransfer> transfers;
    fx.coordinator.groups()[0].allocator.AppendHostExtension(
        fx.device, tables[0], std::move(acquired.host.groups[0].blocks), transfers);
    EXPECT_EQ(transfers.size(), 2u);
    if (fx.coordinator.storageKeysEnabled()) {
      for (std::size_t j = 0; j < transfers.size(); ++j) {
        transfers[j].key = keys[1 + j];
      }
    }
    return transfers;
  }
  void PublishHostHits() {
    for (int32_t page = 1; page <= 2; ++page) {
      fx.coordinator.CacheFullBlocks(tables, std::span(hashes).subspan(page, 1), epoch, page,
                                     CacheBoundaryKind::kInterior);
    }
  }
  int32_t DeviceHitTokens() const { return fx.coordinator.ProbePrefix(hashes).device.hit_tokens; }

  TierFixture fx;
  const std::vector<std::string> hashes = Hashes(3);
  std::vector<BlockTable> tables = std::vector<BlockTable>(1);
  const uint64_t epoch = 1;
};

TEST_P(FailedLoadTest, WithdrawsThePublishedDestinationsAndTellsTheListener) {
  std::vector<BlockTransfer> transfers = Admit();
  PublishHostHits();
  ASSERT_EQ(DeviceHitTokens(), 48);
  ASSERT_EQ(fx.mutations, (std::vector<std::pair<CacheKey, Mutation>>{
                              {fx.Key(0, hashes[1]), Mutation::kStored},
                              {fx.Key(0, hashes[2]), Mutation::kStored}}));
  const LoadBackOperation op = fx.manager.StartPrefixLoad(std::move(transfers));
  fx.mutations.clear();

  fx.manager.CompleteLoadBack(op.op_id, false);
  // Only the page that was on the device before admission is still a device hit.
  EXPECT_EQ(DeviceHitTokens(), 16);
  EXPECT_EQ(fx.coordinator.groups()[0].index.Entries(fx.device)->entries.size(), 1u);
  EXPECT_EQ(fx.mutations, (std::vector<std::pair<CacheKey, Mutation>>{
                              {fx.Key(0, hashes[1]), Mutation::kEvicted},
                              {fx.Key(0, hashes[2]), Mutation::kEvicted}}));
  // The host copies are untouched and no longer held by the load.
  EXPECT_EQ(fx.coordinator.ProbePrefix(hashes).host.hit_tokens, 48);
  EXPECT_EQ(fx.coordinator.NumPinnedHostCachedBlocks(), 0);
  EXPECT_FALSE(fx.manager.HasTransfersInFlight());
  // The request still holds the destinations: the index no longer does.
  EXPECT_EQ(tables[0].blocks[1].use_count(), 1u);
  EXPECT_EQ(tables[0].blocks[2].use_count(), 1u);

  fx.coordinator.Free(tables);
  EXPECT_EQ(fx.device.NumEmptyLcmBlocks(), kDeviceBlocks - 1);  // page 0 stays cached
}

TEST_P(FailedLoadTest, SuccessfulLoadKeepsTheDestinationsIndexed) {
  std::vector<BlockTransfer> transfers = Admit();
  PublishHostHits();
  const LoadBackOperation op = fx.manager.StartPrefixLoad(std::move(transfers));
  fx.mutations.clear();

  fx.manager.CompleteLoadBack(op.op_id, true);
  EXPECT_EQ(DeviceHitTokens(), 48);
  EXPECT_TRUE(fx.mutations.empty());  // already reported at admission
  fx.coordinator.Free(tables);
  EXPECT_EQ(fx.device.NumEmptyLcmBlocks(), kDeviceBlocks - 3);
}

TEST_P(FailedLoadTest, WithdrawsOnlyWhatTheLoadsOwnDestinationsHold) {
  std::vector<BlockTransfer> transfers = Admit();
  // Page 1 reached the device on another page meanwhile, so publication keeps that page and
  // this load's destination for page 1 is never indexed.
  fx.Cache(fx.device, fx.Key(0, hashes[1]));
  const CacheBlockRef other = fx.Cached(fx.device, fx.Key(0, hashes[1]));
  PublishHostHits();
  ASSERT_TRUE(tables[0].blocks[1]->location() == other->location());
  ASSERT_EQ(fx.CachedAt(fx.device, 0, transfers[0].device), nullptr);
  const LoadBackOperation op = fx.manager.StartPrefixLoad(std::move(transfers));
  fx.mutations.clear();

  fx.manager.CompleteLoadBack(op.op_id, false);
  EXPECT_EQ(DeviceHitTokens(), 32);
  EXPECT_EQ(
      fx.mutations,
      (std::vector<std::pair<CacheKey, Mutation>>{{fx.Key(0, hashes[2]), Mutation::kEvicted}}));
}

TEST_P(FailedLoadTest, UnpublishedDestinationsAreLeftAlone) {
  std::vector<BlockTransfer> transfers = Admit();
  const LoadBackOperation op = fx.manager.StartPrefixLoad(std::move(transfers));
  fx.manager.CompleteLoadBack(op.op_id, false);
  EXPECT_EQ(DeviceHitTokens(), 16);
  EXPECT_TRUE(fx.mutations.empty());
  fx.coordinator.Free(tables);
  EXPECT_EQ(fx.device.NumEmptyLcmBlocks(), kDeviceBlocks - 1);
}

INSTANTIATE_TEST_SUITE_P(StorageKeys, FailedLoadTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("OutsideStorageOn")
                                             : std::string("OutsideStorageOff");
                         });

TEST(DeviceWithdrawalTest, RemovesAPinnedEntryOnlyUnderItsOwnKey) {
  TierFixture fx({FullSpec(16)}, 16, 4, -1);
  fx.Cache(fx.device, fx.Key(0, "a"));
  const CacheBlockRef held = fx.Cached(fx.device, fx.Key(0, "a"));
  const CacheBlockLocation at = held->location();
  EXPECT_FALSE(fx.coordinator.WithdrawDeviceBlock(0, at, fx.Key(0, "b")));
  EXPECT_FALSE(fx.coordinator.WithdrawDeviceBlock(0, CacheBlockLocation{3, 0}, fx.Key(0, "a")));
  EXPECT_TRUE(fx.mutations.empty());

  EXPECT_TRUE(fx.coordinator.WithdrawDeviceBlock(0, at, fx.Key(0, "a")));
  EXPECT_EQ(fx.Cached(fx.device, fx.Key(0, "a")).use_count(), 0u);
  EXPECT_EQ(held.use_count(), 1u);
  EXPECT_EQ(fx.mutations,
            (std::vector<std::pair<CacheKey, Mutation>>{{fx.Key(0, "a"), Mutation::kEvicted}}));
  EXPECT_FALSE(fx.coordinator.WithdrawDeviceBlock(0, at, fx.Key(0, "a")));
}

// The whole road through admission: pages 1 and 2 are host hits, page 3 (with outside storage
// on) is held only by outside storage and fetched into a fresh host page.
class FailedLoadAdmissionTest : public ::testing::TestWithParam<bool> {
 protected:
  FailedLoadAdmissionTest()
      : fx({FullSpec(16)}, 16, kDeviceBlocks, 4, /*storage_keys=*/GetParam()) {
    fx.Cache(fx.device, fx.Key(0, hashes[0]));
    fx.Cache(fx.host, fx.Key(0, hashes[1]));
    fx.Cache(fx.host, fx.Key(0, hashes[2]));
    const std::vector<CacheKey> outside = {fx.Key(0, hashes[3])};
    fx.coordinator.RegisterStorageKeys(outside);
  }

  // Admits a first chunk of one page past the hit and publishes the host hits as the scheduler
  // does; returns the started load.
  LoadBackOperation AdmitAndLoad() {
    CacheCoordinator::PrefixProbe probe = fx.coordinator.ProbePrefix(hashes);
    const GroupDemand demand{&tables[0], 16, std::nullopt, 0};
    std::optional<CacheCoordinator::AdmissionResult> result =
        fx.coordinator.Admit(std::move(probe), std::span(&demand, 1), RequestProgress{}, {});
    EXPECT_TRUE(result.has_value());
    EXPECT_EQ(result->device_hit_tokens, 16);
    EXPECT_EQ(result->host_hit_tokens, GetParam() ? 64 : 48);
    const int32_t first = result->device_hit_tokens / 16;
    for (int32_t j = 0; first + j < result->host_hit_tokens / 16; ++j) {
      const std::string& hash = hashes[static_cast<std::size_t>(first + j)];
      const bool fetched = std::any_of(
          result->transfers.begin(), result->transfers.end(), [&](const BlockTransfer& t) {
            return t.prefetch_from_storage && t.key.content_hash == hash;
          });
      if (!fetched) {
        fx.coordinator.CacheFullBlocks(tables, std::span(&hash, 1), result->access_epoch, first + j,
                                       CacheBoundaryKind::kInterior);
      }
    }
    return fx.manager.StartPrefixLoad(std::move(result->transfers));
  }
  int32_t DeviceHitTokens() const { return fx.coordinator.ProbePrefix(hashes).device.hit_tokens; }

  TierFixture fx;
  const std::vector<std::string> hashes = Hashes(4);
  std::vector<BlockTable> tables = std::vector<BlockTable>(1);
};

TEST_P(FailedLoadAdmissionTest, FailedLoadLeavesNoDeviceHitAndFreesThePagesWithTheTables) {
  const LoadBackOperation op = AdmitAndLoad();
  EXPECT_EQ(op.transfers.size(), GetParam() ? 3u : 2u);
  ASSERT_EQ(DeviceHitTokens(), 48);
  fx.mutations.clear();

  fx.manager.CompleteLoadBack(op.op_id, false);
  EXPECT_EQ(DeviceHitTokens(), 16);
  EXPECT_EQ(fx.mutations, (std::vector<std::pair<CacheKey, Mutation>>{
                              {fx.Key(0, hashes[1]), Mutation::kEvicted},
                              {fx.Key(0, hashes[2]), Mutation::kEvicted}}));
  EXPECT_FALSE(fx.manager.HasTransfersInFlight());

  fx.coordinator.Free(tables);
  EXPECT_EQ(fx.device.NumEmptyLcmBlocks(), kDeviceBlocks - 1);
  // The fetched page's host page went back too; the host hits stay cached.
  EXPECT_EQ(fx.host.NumEmptyLcmBlocks(), 4 - 2);
}

TEST_P(FailedLoadAdmissionTest, SuccessfulLoadLeavesTheWholePrefixOnTheDevice) {
  const LoadBackOperation op = AdmitAndLoad();
  fx.manager.CompleteLoadBack(op.op_id, true);
  EXPECT_EQ(DeviceHitTokens(), GetParam() ? 64 : 48);
}

INSTANTIATE_TEST_SUITE_P(StorageKeys, FailedLoadAdmissionTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("OutsideStorageOn")
                                             : std::string("OutsideStorageOff");
                         });

}  // namespace
}  // namespace vantrel
