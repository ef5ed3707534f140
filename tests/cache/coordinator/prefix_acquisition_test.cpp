/*
 * Exercises CacheCoordinator::acquirePrefix, which turns a ProbePrefix or ProbeDecodeDevicePrefix
 * result into pinned device and host block lists and stamps every touched index entry as reused
 * with the given epoch. The cases cover several behaviours: where the device part ends and the
 * host part begins, decode probes that skip the host tier, and staging fresh host pages for keys
 * that only outside storage holds. Others show the prefix being shortened when staging finds no
 * room, and staging refusing to evict the request's own host hits while still evicting unrelated
 * pages. The last shows a failure when a matcher reports host hits with no entry behind them,
 * which releases every pin. The helpers build group keys through the coordinator and look up or
 * register them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "cache/coordinator/cache_coordinator.h"
#include "coordinator_test_support.h"
#include "test_support/error_text.h"

namespace vantrel {
namespace {

// The tests read this value back as `access_epoch` on every entry that acquisition touched.
constexpr uint64_t kEpoch = 7;

// `key` indexes the group's key list, not prefix pages. The result is null when the host index has
// no entry for that key, which several tests check for directly.
const PrefixCacheIndex::CacheEntry* HostEntry(CoordinatorFixture& f, uint32_t group,
                                              const std::vector<std::string>& hashes, int key) {
  const std::vector<CacheKey> keys = f.coordinator.keysForGroup(hashes, group);
  return f.coordinator.groups()[group].index.Find(f.host, keys[static_cast<std::size_t>(key)]);
}

// The range [begin, end) counts group keys. With 16-token group pages and 64-token prefix pages
// there are four keys per prefix page, and with FullSpec(64) there is one.
void AddStorageKeys(CoordinatorFixture& f, uint32_t group, const std::vector<std::string>& hashes,
                    int begin, int end) {
  const std::vector<CacheKey> all = f.coordinator.keysForGroup(hashes, group);
  const std::vector<CacheKey> keys(all.begin() + begin, all.begin() + end);
  f.coordinator.RegisterStorageKeys(keys);
}

CacheCoordinator::PrefixAcquisition Acquire(CoordinatorFixture& f,
                                            const std::vector<std::string>& hashes) {
  return f.coordinator.acquirePrefix(f.coordinator.ProbePrefix(hashes), kEpoch);
}

std::vector<bool> Present(const PrefixMatch& match) {
  std::vector<bool> out;
  for (const CacheBlockRef& block : match.blocks) {
    out.push_back(static_cast<bool>(block));
  }
  return out;
}

// Full attention, 16-token pages, 64-token prefix pages: four keys per prefix page.
class PrefixAcquisitionTiers : public ::testing::TestWithParam<bool> {};

// The device holds keys 0-7 (prefix pages 0-1) and the host holds keys 8-15 (pages 2-3). Key 16
// onward, page 4, is held nowhere, so both tiers stop before it. The result is the same with
// storage keys on or off, because none are registered.
TEST_P(PrefixAcquisitionTiers, DeviceAndHostPartsSplitWhereTheDeviceHitEnds) {
  CoordinatorFixture f({FullSpec(16)}, 64, 16, 16, /*storage_keys=*/GetParam());
  const auto hashes = Hashes(5);
  f.PlantRange(f.device, 0, hashes, 0, 8);
  f.PlantRange(f.host, 0, hashes, 8, 16);

  const auto acquired = Acquire(f, hashes);

  EXPECT_EQ(acquired.device.matched_tokens, 128);
  ASSERT_EQ(acquired.device.groups.size(), 1u);
  EXPECT_EQ(Present(acquired.device.groups[0]), std::vector<bool>(8, true));
  // The host figure counts from token 0: 128 device tokens plus 8 host keys of 16 tokens each
  // gives 256.
  EXPECT_EQ(acquired.host.matched_tokens, 256);
  ASSERT_EQ(acquired.host.groups.size(), 1u);
  const std::vector<CacheBlockRef>& host = acquired.host.groups[0].blocks;
  ASSERT_EQ(host.size(), 8u) << "host entries start at the first key after the device part";
  for (int j = 0; j < 8; ++j) {
    const PrefixCacheIndex::CacheEntry* entry = HostEntry(f, 0, hashes, 8 + j);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(host[static_cast<std::size_t>(j)]->location(), entry->block->location());
    // A use count of 2 means the index and the acquired result, so the hit is pinned until the
    // result is dropped.
    EXPECT_EQ(entry->block.use_count(), 2u);
    EXPECT_TRUE(entry->reused);
    EXPECT_EQ(entry->access_epoch, kEpoch);
  }
  const auto& device_entry =
      *f.coordinator.groups()[0].index.Find(f.device, f.coordinator.keysForGroup(hashes, 0)[0]);
  EXPECT_EQ(device_entry.block.use_count(), 2u);
  EXPECT_TRUE(device_entry.reused);
  EXPECT_EQ(device_entry.access_epoch, kEpoch);
}

// The decode probe looks only at the device. The host entry at key 4 keeps a use count of 1, held
// by the index alone, so acquisition never pinned it.
TEST_P(PrefixAcquisitionTiers, DeviceOnlyProbeLeavesTheHostPartEmpty) {
  CoordinatorFixture f({FullSpec(16)}, 64, 16, 16, GetParam());
  const auto hashes = Hashes(2);
  f.PlantRange(f.device, 0, hashes, 0, 4);
  f.PlantRange(f.host, 0, hashes, 4, 8);
  const auto acquired =
      f.coordinator.acquirePrefix(f.coordinator.ProbeDecodeDevicePrefix(hashes), kEpoch);
  EXPECT_EQ(acquired.device.matched_tokens, 64);
  EXPECT_EQ(acquired.host.matched_tokens, 0);
  EXPECT_TRUE(acquired.host.groups.empty());
  EXPECT_EQ(HostEntry(f, 0, hashes, 4)->block.use_count(), 1u);
}

INSTANTIATE_TEST_SUITE_P(PrefixAcquisition, PrefixAcquisitionTiers, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "StorageKeysOn" : "StorageKeysOff";
                         });

// Prefix pages 0-1 on the device, page 2 on the host, page 3 (keys 12-15) only in outside
// storage; `free_host_pages` host pages are left for staging, the rest of the pool is pinned.
struct StagingCase {
  std::string name;
  int free_host_pages;
  int expected_host_tokens;

  friend void PrintTo(const StagingCase& c, std::ostream* os) { *os << c.name; }
};

class PrefixAcquisitionStaging : public ::testing::TestWithParam<StagingCase> {};

TEST_P(PrefixAcquisitionStaging, StorageOnlyPagesGetFreshHostPagesOrShortenThePrefix) {
  const StagingCase& c = GetParam();
  // There are 8 host blocks. The 4 planted hits plus the filler's 4 - free_host_pages leave
  // exactly free_host_pages blocks for staging keys 12-15. The probe counts those storage keys as
  // host hits, which gives 256 tokens.
  CoordinatorFixture f({FullSpec(16)}, 64, 16, 8, /*storage_keys=*/true);
  const auto hashes = Hashes(4);
  f.PlantRange(f.device, 0, hashes, 0, 8);
  f.PlantRange(f.host, 0, hashes, 8, 12);
  AddStorageKeys(f, 0, hashes, 12, 16);
  std::vector<CacheBlockRef> filler = f.host.AcquireBlocks(0, 4 - c.free_host_pages, {});
  ASSERT_EQ(f.coordinator.ProbePrefix(hashes).host.hit_tokens, 256);

  {
    const auto acquired = Acquire(f, hashes);
    EXPECT_EQ(acquired.device.matched_tokens, 128);
    EXPECT_EQ(acquired.host.matched_tokens, c.expected_host_tokens);
    const std::vector<CacheBlockRef>& host = acquired.host.groups[0].blocks;
    // Host blocks start after the 128 device tokens: 256 gives 8 blocks and 192 gives 4. Staging
    // needs all 4 pages of prefix page 3, so 2 free pages are no better than 0.
    ASSERT_EQ(host.size(), static_cast<std::size_t>((c.expected_host_tokens - 128) / 16));
    for (std::size_t j = 0; j < host.size(); ++j) {
      ASSERT_TRUE(host[j]);
      // Entries 0-3 are the indexed hits on keys 8-11, pinned by both the index and the result.
      // Entries 4 and up are staged pages that only the result holds.
      const bool staged = j >= 4;
      EXPECT_EQ(f.coordinator.groups()[0].index.FindAt(f.host, host[j]->location()) == nullptr,
                staged)
          << "staged pages are not indexed; entry " << j;
      EXPECT_EQ(host[j].use_count(), staged ? 1u : 2u) << "entry " << j;
    }
  }
  // Dropping the result (and, on a shortened prefix, the abandoned attempt before it) returns
  // every staged page and unpins every hit.
  EXPECT_EQ(f.host.NumEmptyLcmBlocks(), c.free_host_pages);
  for (int key = 8; key < 12; ++key) {
    EXPECT_EQ(HostEntry(f, 0, hashes, key)->block.use_count(), 1u);
  }
}

INSTANTIATE_TEST_SUITE_P(PrefixAcquisition, PrefixAcquisitionStaging,
                         ::testing::Values(StagingCase{"EnoughFreePages", 4, 256},
                                           StagingCase{"PartlyStagedPrefixPageIsDropped", 2, 192},
                                           StagingCase{"NoFreePage", 0, 192}),
                         [](const ::testing::TestParamInfo<StagingCase>& info) {
                           return info.param.name;
                         });

// The filler pins all 4 host blocks, so page 2, the page right after the device hit, cannot be
// staged. The host part then matches only the 128 device tokens. Unlike a decode probe, the host
// group is still present, just with no blocks.
TEST(PrefixAcquisition, UnstageablePageRightAfterTheDeviceHitLeavesOnlyTheDevicePart) {
  CoordinatorFixture f({FullSpec(16)}, 64, 16, 4, /*storage_keys=*/true);
  const auto hashes = Hashes(3);
  f.PlantRange(f.device, 0, hashes, 0, 8);
  AddStorageKeys(f, 0, hashes, 8, 12);
  std::vector<CacheBlockRef> filler = f.host.AcquireBlocks(0, 4, {});
  const auto acquired = Acquire(f, hashes);
  EXPECT_EQ(acquired.device.matched_tokens, 128);
  EXPECT_EQ(acquired.host.matched_tokens, 128);
  ASSERT_EQ(acquired.host.groups.size(), 1u);
  EXPECT_TRUE(acquired.host.groups[0].blocks.empty());
}

// The host pool is full and its only evictable pages are hits of the same request that lie
// after a page only outside storage holds. Staging that page must not evict them: they stay
// cached, and the prefix ends before the page that could not be staged.
struct OwnHitsCase {
  std::string name;
  // Per group: which prefix pages sit in the host index and which only in outside storage.
  std::vector<std::vector<int>> host_pages;
  std::vector<std::vector<int>> storage_pages;
  int host_blocks;
  int expected_pages;
  // Pages that must still be in the host index afterwards, as (group, prefix page).
  std::vector<std::pair<uint32_t, int>> kept;

  friend void PrintTo(const OwnHitsCase& c, std::ostream* os) { *os << c.name; }
};

class PrefixAcquisitionOwnHits : public ::testing::TestWithParam<OwnHitsCase> {};

TEST_P(PrefixAcquisitionOwnHits, StagingNeverEvictsTheRequestsOwnHostHits) {
  const OwnHitsCase& c = GetParam();
  std::vector<CacheGroupSpec> specs(c.host_pages.size(), FullSpec(64));
  // With 64-token group pages each prefix page has one key, so page numbers in a case are key
  // numbers. The host pool is sized to be filled exactly by the planted hits.
  CoordinatorFixture f(specs, 64, 4, c.host_blocks, /*storage_keys=*/true);
  const auto hashes = Hashes(3);
  // Each planted hit gets a higher epoch than the one before it, in planting order.
  uint64_t epoch = 1;
  for (uint32_t g = 0; g < c.host_pages.size(); ++g) {
    for (const int page : c.host_pages[g]) {
      f.Plant(f.host, g, hashes, {page}, epoch++);
    }
    for (const int page : c.storage_pages[g]) {
      AddStorageKeys(f, g, hashes, page, page + 1);
    }
  }
  ASSERT_EQ(f.host.NumEmptyLcmBlocks(), 0);

  CacheCoordinator::PrefixAcquisition acquired;
  // Running out of room while staging must shorten the prefix, not throw.
  ASSERT_NO_THROW(acquired = Acquire(f, hashes));
  EXPECT_EQ(acquired.host.matched_tokens, c.expected_pages * 64);
  for (uint32_t g = 0; g < c.host_pages.size(); ++g) {
    EXPECT_EQ(acquired.host.groups[g].blocks.size(), static_cast<std::size_t>(c.expected_pages));
    for (const CacheBlockRef& block : acquired.host.groups[g].blocks) {
      ASSERT_TRUE(block);
      EXPECT_NE(f.coordinator.groups()[g].index.FindAt(f.host, block->location()), nullptr)
          << "a kept host hit is loaded from the host, not fetched from storage";
    }
  }
  for (const auto& [g, page] : c.kept) {
    EXPECT_NE(HostEntry(f, g, hashes, page), nullptr) << "group " << g << " page " << page;
  }
}

// In FirstPageOnlyInStorage, page 0 could only be staged by evicting hits 1 or 2, so nothing
// matches and both stay. In MiddlePageOnlyInStorage, page 0 matches and page 1 stops the prefix.
// In the last case two groups fill 3 host blocks, and group 0's storage-only page 1 cuts the
// prefix to 1 page while every group's hits stay indexed.
INSTANTIATE_TEST_SUITE_P(
    PrefixAcquisition, PrefixAcquisitionOwnHits,
    ::testing::Values(
        OwnHitsCase{"FirstPageOnlyInStorage", {{1, 2}}, {{0}}, 2, 0, {{0, 1}, {0, 2}}},
        OwnHitsCase{"MiddlePageOnlyInStorage", {{0, 2}}, {{1}}, 2, 1, {{0, 0}, {0, 2}}},
        OwnHitsCase{"LaterHitIsAlsoInStorage", {{0, 2}}, {{1, 2}}, 2, 1, {{0, 0}, {0, 2}}},
        OwnHitsCase{"OtherGroupsHitsAreWholeBlocks",
                    {{0}, {0, 1}},
                    {{1}, {}},
                    3,
                    1,
                    {{0, 0}, {1, 0}, {1, 1}}}),
    [](const ::testing::TestParamInfo<OwnHitsCase>& info) { return info.param.name; });

// Full attention on the device; on the host it claims every probed key, as if the host index or
// outside storage held it, so acquisition meets keys that neither holds.
class ClaimsEveryHostKey final : public PrefixMatcher {
 public:
  // On the device pool it defers to full attention. On the host it reports one hit for each key
  // from `first` up to the smaller of the key count and `limit`. A negative limit or an empty
  // range gives no hits.
  explicit ClaimsEveryHostKey(const BlockPool& host) : host_(&host) {}
  bool IsPrefixClosed() const override { return true; }
  int32_t BoundaryLookbackPages() const override { return 0; }
  GroupPrefixProbe Probe(const PrefixCacheIndex& index, const BlockPool& pool,
                         std::span<const CacheKey> keys, int32_t first, int32_t limit,
                         const CacheKeySet* extra_keys) const override {
    if (&pool != host_) {
      return FullAttnMatcher().Probe(index, pool, keys, first, limit, extra_keys);
    }
    const int32_t end = std::min(static_cast<int32_t>(keys.size()), std::max(limit, 0));
    GroupPrefixProbe probe;
    probe.hits.assign(static_cast<std::size_t>(std::max(end - first, 0)), 1);
    return probe;
  }

 private:
  const BlockPool* host_;
};

// The matcher claims both prefix pages on the host, giving 128 tokens, although the host index
// holds only an unrelated entry. Acquisition therefore fails with a message that depends on
// whether storage keys are on. The device part was already stamped before the failure: its pins
// are released, but the reuse mark and the epoch remain.
TEST(PrefixAcquisition, HostHitWithoutAnEntryFailsAndUnpinsWhatWasAcquired) {
  struct Case {
    bool storage_keys;
    std::string message;
  };
  const Case cases[] = {
      {true, "Host probe hit without a Host or L3 entry"},
      {false, "cached block disappeared between match probe and acquisition"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    CoordinatorFixture f({FullSpec(16)}, 64, 16, 16, c.storage_keys);
    f.coordinator.groups()[0].matcher = std::make_unique<ClaimsEveryHostKey>(f.host);
    const auto hashes = Hashes(2);
    f.PlantRange(f.device, 0, hashes, 0, 4);
    f.Plant(f.host, 0, Hashes(1, "x"), {0});  // the host index is not empty, just lacks the keys
    CacheCoordinator::PrefixProbe probe = f.coordinator.ProbePrefix(hashes);
    ASSERT_EQ(probe.host.hit_tokens, 128);

    EXPECT_EQ(testing::ErrorText([&] { f.coordinator.acquirePrefix(std::move(probe), kEpoch); }),
              c.message);
    const PrefixCacheIndex::CacheEntry* device_entry =
        f.coordinator.groups()[0].index.Find(f.device, f.coordinator.keysForGroup(hashes, 0)[0]);
    EXPECT_EQ(device_entry->block.use_count(), 1u) << "the device pins went with the result";
    EXPECT_TRUE(device_entry->reused) << "reuse marks and epochs stay";
    EXPECT_EQ(device_entry->access_epoch, kEpoch);
  }
}

// The host pool has 2 blocks, both full: an unrelated page with epoch 1 and the request's page 1
// with epoch 2. Page 0 exists only in storage. Staging it evicts the unrelated entry and leaves
// the request's hit alone, so the host part spans both pages, 128 tokens.
TEST(PrefixAcquisition, StagingEvictsOnlyPagesOutsideThePrefix) {
  CoordinatorFixture f({FullSpec(64)}, 64, 4, 2, /*storage_keys=*/true);
  const auto hashes = Hashes(2);
  const auto other = Hashes(1, "x");
  f.Plant(f.host, 0, other, {0}, 1);
  f.Plant(f.host, 0, hashes, {1}, 2);
  AddStorageKeys(f, 0, hashes, 0, 1);

  const auto acquired = Acquire(f, hashes);
  EXPECT_EQ(acquired.host.matched_tokens, 128);
  ASSERT_EQ(acquired.host.groups[0].blocks.size(), 2u);
  EXPECT_EQ(
      f.coordinator.groups()[0].index.FindAt(f.host, acquired.host.groups[0].blocks[0]->location()),
      nullptr)
      << "page 0 is staged";
  EXPECT_EQ(HostEntry(f, 0, other, 0), nullptr) << "the unrelated page made room";
  EXPECT_NE(HostEntry(f, 0, hashes, 1), nullptr);
}

}  // namespace
}  // namespace vantrel
