/*
 * Checks that the coordinator's state version moves on every change that could alter what an
 * admission sees, and stays put for queries, probes, refused admissions and a republish with
 * unchanged arguments. VersionFixture builds a coordinator with one full-attention group, caches
 * one device page as prefix page 0 and keeps it pinned through its own table. Each parameterized
 * case applies one change, and the test compares the version before and after it. Cases that first
 * unpin the page snapshot the version after unpinning, so the later step is checked on its own.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "cache/coordinator/cache_coordinator.h"
#include "coordinator_test_support.h"

namespace vantrel {
namespace {

// One full-attention group of 4-token pages over 16 device and 8 host LCM blocks, storage keys
// on. A device page of prefix page 0 is cached and pinned by `table`.
struct VersionFixture {
  // Acquires one device page into `table` and publishes it under the single hash with the
  // arguments 1, 0 and interior kind. Because `table` keeps its reference, the cached entry stays
  // pinned until the table is cleared.
  VersionFixture() : f({FullSpec(4)}, 4, 16, 8, /*storage_keys=*/true) {
    table.blocks = f.device.AcquireBlocks(0, 1, {});
    f.coordinator.CacheFullBlocks(std::span<BlockTable>(&table, 1), hashes, 1, 0,
                                  CacheBoundaryKind::kInterior);
  }
  // Looks the cached page up in group 0's device index by its key. The "pinned again" case reads
  // the entry's block ref through it.
  const PrefixCacheIndex::CacheEntry* Entry() const {
    return f.coordinator.groups()[0].index.Find(f.device, CacheKey{0, 0, hashes[0], 0});
  }

  CoordinatorFixture f;
  // A single prefix hash, built by the test support from a fixed seed string.
  std::vector<std::string> hashes = Hashes(1, std::string(63, 'a'));
  BlockTable table;
};

// One named change to the fixture. The name also becomes the suffix of the generated test name.
struct ChangeCase {
  const char* name;
  std::function<void(VersionFixture&)> change;
};

class StateVersionChanges : public ::testing::TestWithParam<ChangeCase> {};

TEST_P(StateVersionChanges, WithEveryChangeAdmissionCanSee) {
  VersionFixture v;
  const uint64_t before = v.f.coordinator.StateVersion();
  // The change runs on a fresh fixture, so each case starts from the same pinned, cached page.
  GetParam().change(v);
  EXPECT_NE(v.f.coordinator.StateVersion(), before);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StateVersionChanges,
    ::testing::Values(
        ChangeCase{"page_taken",
                   [](VersionFixture& v) { (void)v.f.device.AcquireBlocks(0, 1, {}); }},
        ChangeCase{"host_page_taken",
                   [](VersionFixture& v) { (void)v.f.host.AcquireBlocks(0, 1, {}); }},
        ChangeCase{"cached_page_unpinned", [](VersionFixture& v) { v.table.blocks.clear(); }},
        ChangeCase{"cached_page_pinned_again",
                   [](VersionFixture& v) {
                     // Clearing the table drops its reference, which unpins the entry and already
                     // moves the version. The snapshot taken afterwards isolates the re-pin.
                     v.table.blocks.clear();
                     const uint64_t unpinned = v.f.coordinator.StateVersion();
                     // Copying the entry's block ref adds a holder, which pins the entry again.
                     // `pin` stays in scope through the assert, so the pin is still in place when
                     // the version is read.
                     const CacheBlockRef pin = v.Entry()->block;
                     ASSERT_NE(v.f.coordinator.StateVersion(), unpinned);
                   }},
        ChangeCase{"entry_restamped",
                   [](VersionFixture& v) {
                     // The same page and hash republished with 2 in place of the fixture's 1
                     // counts as a change.
                     v.f.coordinator.CacheFullBlocks(std::span<BlockTable>(&v.table, 1), v.hashes,
                                                     2, 0, CacheBoundaryKind::kInterior);
                   }},
        ChangeCase{"kind_raised",
                   [](VersionFixture& v) {
                     // Same arguments as the fixture, but with promotion kind in place of
                     // interior.
                     v.f.coordinator.CacheFullBlocks(std::span<BlockTable>(&v.table, 1), v.hashes,
                                                     1, 0, CacheBoundaryKind::kPromotion);
                   }},
        ChangeCase{"entry_evicted",
                   [](VersionFixture& v) {
                     // The location is read first because clearing the table removes the only ref
                     // the test can reach.
                     const CacheBlockLocation at = v.table.blocks[0]->location();
                     v.table.blocks.clear();
                     const uint64_t unpinned = v.f.coordinator.StateVersion();
                     // Evicts the now unpinned entry by its location. The assert requires the
                     // coordinator to report that the eviction happened.
                     ASSERT_TRUE(v.f.coordinator.evictCachedBlock(0, at));
                     ASSERT_NE(v.f.coordinator.StateVersion(), unpinned);
                   }},
        ChangeCase{"storage_key_registered",
                   [](VersionFixture& v) {
                     // Storage keys are on in this fixture, so a key with a new hash is recorded.
                     v.f.coordinator.RegisterStorageKeys(
                         std::vector<CacheKey>{CacheKey{0, 0, std::string(64, 'b'), 0}});
                   }},
        ChangeCase{"storage_key_unregistered",
                   [](VersionFixture& v) {
                     // This fixture never registered the key, yet the case still expects the
                     // version to move after the call.
                     v.f.coordinator.UnregisterStorageKeys(
                         std::vector<CacheKey>{CacheKey{0, 0, std::string(64, 'b'), 0}});
                   }}),
    [](const auto& info) { return std::string(info.param.name); });

// Read-only calls, a refused admission and an unchanged republish must all leave the version
// alone.
TEST(StateVersion, QueriesProbesAndRefusedAdmissionsLeaveItAlone) {
  VersionFixture v;
  const uint64_t before = v.f.coordinator.StateVersion();
  (void)v.f.coordinator.NumAvailableLcmBlocks();
  (void)v.f.coordinator.ProbePrefix(v.hashes);
  BlockTable fresh;
  // 1000 tokens at 4 tokens per page is 250 pages, far more than the 16 device LCM blocks supply,
  // so Admit returns nullopt.
  GroupDemand demand{&fresh, 1000, std::nullopt, 0};
  EXPECT_FALSE(v.f.coordinator
                   .Admit(v.f.coordinator.ProbePrefix(v.hashes),
                          std::span<const GroupDemand>(&demand, 1), RequestProgress{}, std::nullopt)
                   .has_value());
  // Publishing a page again with its own stamp and kind changes nothing either.
  v.f.coordinator.CacheFullBlocks(std::span<BlockTable>(&v.table, 1), v.hashes, 1, 0,
                                  CacheBoundaryKind::kInterior);
  // The republish above uses exactly the fixture's arguments, so it is included in this no-change
  // check.
  EXPECT_EQ(v.f.coordinator.StateVersion(), before);
}

}  // namespace
}  // namespace vantrel
