/*
 * Tests the coordinator's capacity accounting. It covers available LCM blocks and per-group pages,
 * how cached but unpinned pages count, release estimates for a single request and active-block
 * counts across requests. It also covers Free and its release order, consuming reserved tokens,
 * reclaiming expired window pages, device boundary residency, and single-page lookups in both
 * tiers. Most cases build a fresh CoordinatorFixture, so counts start from an untouched pool and
 * one case cannot leak pages into the next.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "cache/coordinator/cache_coordinator.h"
#include "coordinator_test_support.h"
#include "test_support/error_text.h"

namespace vantrel {
namespace {

using testing::ErrorText;

// One full-attention group, four pages per LCM block and one page per prefix page, so single
// pages can be published one at a time.
struct Capacity : ::testing::Test {
  // Six device blocks of four pages give 24 pages, and a prefix granularity equal to the page size
  // makes each prefix page one page.
  Capacity() : f({FullSpec(16, 4)}, 16, 6, -1) {}

  void Publish(std::vector<BlockTable>& tables, int first_page, int count) {
    // Hashes run from 0 so each name stays tied to its position. Only the slice from first_page is
    // published, with first_page passed as its starting position.
    const std::vector<std::string> hashes = Hashes(first_page + count);
    f.coordinator.CacheFullBlocks(tables, std::span(hashes).subspan(first_page), 1, first_page,
                                  CacheBoundaryKind::kInterior);
  }

  CoordinatorFixture f;
};

TEST_F(Capacity, FreshPoolIsAllAvailable) {
  EXPECT_EQ(f.coordinator.NumAvailableLcmBlocks(), 6);
  EXPECT_EQ(f.coordinator.GroupAvailablePages(0), 24);
  // The same five blocks give 5 pages at packing 1 and 20 at packing 4.
  CoordinatorFixture two({FullSpec(16, 1), FullSpec(16, 4)}, 64, 5, -1);
  EXPECT_EQ(two.coordinator.GroupAvailablePages(0), 5);
  EXPECT_EQ(two.coordinator.GroupAvailablePages(1), 20);
}

TEST_F(Capacity, CachedPagesCountAsAvailableOnlyWhileUnpinned) {
  std::vector<BlockTable> tables;
  tables.push_back(f.DeviceTable(0, 2));
  EXPECT_EQ(f.coordinator.NumAvailableLcmBlocks(), 5);
  // Two pages taken from one block leave five whole blocks plus two spare slots: 5 x 4 + 2 = 22.
  EXPECT_EQ(f.coordinator.GroupAvailablePages(0), 5 * 4 + 2);

  // Slot 0 cached and let go by the table; slot 1 uncached and held.
  Publish(tables, 0, 1);
  // The index is now the only holder of slot 0, but the block still counts as taken because slot 1
  // is held.
  tables[0].EvictToNull(0).reset();
  EXPECT_EQ(f.coordinator.NumAvailableLcmBlocks(), 5);
  f.coordinator.Free(tables);
  // Freeing drops slot 1. Only the unpinned cached page remains in its block, and that block
  // counts as available again.
  EXPECT_EQ(f.coordinator.NumAvailableLcmBlocks(), 6) << "only an unpinned cached page is left";
  // The 23 pages are the five empty blocks plus the three unused slots beside the cached page; the
  // cached page itself is left out.
  EXPECT_EQ(f.coordinator.GroupAvailablePages(0), 5 * 4 + 3) << "eviction is not counted";

  // Any other holder pins it.
  const CacheKey key = f.coordinator.keysForGroup(Hashes(1), 0)[0];
  // The returned handle is a second holder, so the block stops counting as available until it is
  // released.
  CacheBlockRef pin = f.coordinator.AcquireDeviceCachedBlock(key);
  ASSERT_TRUE(pin);
  EXPECT_EQ(f.coordinator.NumAvailableLcmBlocks(), 5);
  pin.reset();
  EXPECT_EQ(f.coordinator.NumAvailableLcmBlocks(), 6);
}

TEST(CapacityRelease, NewlyReleasableBlocksAreThoseTheRequestAloneKeeps) {
  // Two groups, two pages per LCM block.
  struct Case {
    const char* name;
    std::function<void(CoordinatorFixture&, std::vector<BlockTable>&, std::vector<BlockTable>&)>
        setup;
    int32_t expected;
  };
  // Two groups with two pages per block. For example, four pages of group 1 fill two blocks and
  // two pages of group 0 fill one, so the first case expects 3. A page shared with another request
  // keeps its block, which drops the count to 2.
  const Case cases[] = {
      {"blocks of its own in both groups",
       [](CoordinatorFixture& f, std::vector<BlockTable>& r, std::vector<BlockTable>&) {
         r[0] = f.DeviceTable(0, 2);
         r[1] = f.DeviceTable(1, 4);
       },
       3},
      {"another request holds one of its pages",
       [](CoordinatorFixture& f, std::vector<BlockTable>& r, std::vector<BlockTable>& other) {
         r[0] = f.DeviceTable(0, 2);
         r[1] = f.DeviceTable(1, 4);
         other[1].blocks.push_back(r[1].blocks[3]);
       },
       2},
      {"a page of the block belongs to someone else",
       [](CoordinatorFixture& f, std::vector<BlockTable>& r, std::vector<BlockTable>& other) {
         r[0] = f.DeviceTable(0, 1);
         other[0] = f.DeviceTable(0, 1);
       },
       0},
      {"its pages that are also cached stay with the index",
       [](CoordinatorFixture& f, std::vector<BlockTable>& r, std::vector<BlockTable>&) {
         r[0] = f.DeviceTable(0, 2);
         r[1] = f.DeviceTable(1, 2);
         f.coordinator.CacheFullBlocks(r, Hashes(1), 1, 0, CacheBoundaryKind::kInterior);
       },
       2},
      {"the same page twice in its own table",
       [](CoordinatorFixture& f, std::vector<BlockTable>& r, std::vector<BlockTable>&) {
         r[0] = f.DeviceTable(0, 2);
         // A page listed twice in its own table still belongs only to this request, so its one
         // block is counted once.
         r[0].blocks.push_back(r[0].blocks[0]);
       },
       1},
      {"an empty request",
       [](CoordinatorFixture&, std::vector<BlockTable>&, std::vector<BlockTable>&) {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fixture per case keeps the block numbering and free counts the same for every case.
    CoordinatorFixture f({FullSpec(32, 2), FullSpec(32, 2)}, 64, 8, -1);
    std::vector<BlockTable> request(2);
    std::vector<BlockTable> other(2);
    c.setup(f, request, other);
    EXPECT_EQ(f.coordinator.NumNewlyReleasableLcmBlocks(request), c.expected);
    // An estimate leaves nothing behind for the next one.
    (void)f.coordinator.NumNewlyReleasableLcmBlocks(other);
    EXPECT_EQ(f.coordinator.NumNewlyReleasableLcmBlocks(request), c.expected);
  }
  CoordinatorFixture f({FullSpec(32, 2), FullSpec(32, 2)}, 64, 8, -1);
  std::vector<BlockTable> one(1);
  // A single table for a two-group coordinator is rejected.
  EXPECT_EQ(ErrorText([&] { f.coordinator.NumNewlyReleasableLcmBlocks(one); }),
            "release estimate requires one table per cache group");
}

TEST(CapacityActive, EachReferencedBlockCountsOnce) {
  // Group 0 packs two 32-token pages per block and group 1 packs four 16-token pages.
  CoordinatorFixture f({FullSpec(32, 2), FullSpec(16, 4)}, 64, 8, -1);
  std::vector<BlockTable> a(2);
  std::vector<BlockTable> b(2);
  a[0] = f.DeviceTable(0, 3);  // blocks 1 and 2
  a[1] = f.DeviceTable(1, 1);  // block 3
  b[0].blocks.push_back(a[0].blocks[2]);
  b[1] = f.DeviceTable(1, 2);  // block 3 again
  b[1].blocks.emplace_back();  // a null page counts nothing
  const std::vector<std::span<const BlockTable>> requests{a, b};
  // Blocks 1, 2 and 3 each count once even though b refers to 2 and 3 again.
  EXPECT_EQ(f.coordinator.NumActiveLcmBlocks(requests), 3);
  EXPECT_EQ(f.coordinator.NumActiveLcmBlocks({}), 0);
}

TEST(CapacityFree, FreeEmptiesTablesBackToFrontAndKeepsCachedPages) {
  // One page per block, so the six pages map to blocks 1 to 6.
  CoordinatorFixture g({FullSpec(16, 1)}, 16, 6, -1);
  std::vector<BlockTable> none;
  EXPECT_EQ(ErrorText([&] { g.coordinator.Free(none); }), "tables/groups size mismatch");
  // LCM blocks 1, 2 and 3; only the middle page is cached.
  std::vector<BlockTable> request;
  request.push_back(g.DeviceTable(0, 3));
  // Set so that Free can be seen to reset it.
  request[0].reserved_tokens = 5;
  const std::vector<std::string> hashes = Hashes(2);
  // Starting at position 1 with a single hash caches only the middle page, block 2.
  g.coordinator.CacheFullBlocks(request, std::span(hashes).subspan(1), 1, 1,
                                CacheBoundaryKind::kInterior);
  g.coordinator.Free(request);
  EXPECT_TRUE(request[0].blocks.empty());
  EXPECT_EQ(request[0].reserved_tokens, 0);
  EXPECT_EQ(request[0].leading_null_blocks, 0);
  EXPECT_EQ(g.coordinator.groups()[0].index.Entries(g.device)->entries.size(), 1u);
  // The index still holds block 2, so Free does not return it to the queue.
  EXPECT_TRUE(g.device.lcmBlock(2).bound) << "the cached page stays";
  // Released last entry first: blocks 3 then 1 join the back of the free queue.
  EXPECT_EQ(
      std::vector<int32_t>(g.device.freeParentQueue().begin(), g.device.freeParentQueue().end()),
      (std::vector<int32_t>{4, 5, 6, 3, 1}));
}

TEST(CapacityReserve, ConsumingReservedTokensLowersEveryTable) {
  struct Case {
    int32_t tokens;
    std::vector<int32_t> left;
    const char* error;
  };
  // Each table is lowered in turn. With 4 tokens, table 0 goes from 5 to 1 before table 1, holding
  // only 3, fails. A negative count fails before any table changes.
  const Case cases[] = {
      {0, {5, 3}, nullptr},
      {3, {2, 0}, nullptr},
      {4, {1, 3}, "token demand exceeds the available capacity"},  // earlier tables stay lowered
      {-1, {5, 3}, "token demand exceeds the available capacity"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tokens);
    CoordinatorFixture f({FullSpec(16), SlidingSpec(16, 32)}, 64, 4, -1);
    std::vector<BlockTable> tables(2);
    tables[0].reserved_tokens = 5;
    tables[1].reserved_tokens = 3;
    EXPECT_EQ(ErrorText([&] { f.coordinator.ConsumeReservedTokens(tables, c.tokens); }),
              c.error == nullptr ? "no exception" : c.error);
    EXPECT_EQ((std::vector<int32_t>{tables[0].reserved_tokens, tables[1].reserved_tokens}), c.left);
  }
  CoordinatorFixture f({FullSpec(16), SlidingSpec(16, 32)}, 64, 4, -1);
  std::vector<BlockTable> one(1);
  EXPECT_EQ(ErrorText([&] { f.coordinator.ConsumeReservedTokens(one, 0); }),
            "tables/groups size mismatch");
}

TEST(CapacityReclaim, ExpiredLeadingPagesAreReleasedOnce) {
  struct Case {
    const char* name;
    CacheGroupSpec spec;
    int32_t pages;
    int32_t tokens;
    int32_t released;
  };
  // Window 8 at 12 tokens keeps tokens 5 onward, so page 0 expires. At 100 tokens every page would
  // expire, but only the table's two pages can be released.
  const Case cases[] = {
      {"full attention keeps everything", FullSpec(4), 4, 1000, 0},
      {"window of 8 at 12 tokens", SlidingSpec(4, 8), 4, 12, 1},
      {"window of 8 at 15 tokens", SlidingSpec(4, 8), 4, 15, 2},
      {"capped at the table", SlidingSpec(4, 8), 2, 100, 2},
      {"recurrent state at 9 tokens", StateSpec(4), 4, 9, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CoordinatorFixture f({c.spec}, 16, 8, -1);
    std::vector<BlockTable> tables;
    tables.push_back(f.DeviceTable(0, c.pages));
    f.coordinator.ReclaimExpired(tables, c.tokens);
    EXPECT_EQ(tables[0].leading_null_blocks, c.released);
    // The expected count treats each released page as freeing one whole block.
    EXPECT_EQ(f.device.NumEmptyLcmBlocks(), 8 - c.pages + c.released);
    for (int32_t i = 0; i < c.pages; ++i) {
      // Released slots are the leading ones, set to null; later slots keep their handles.
      EXPECT_EQ(static_cast<bool>(tables[0].blocks[static_cast<size_t>(i)]), i >= c.released);
    }
    // The same count again releases nothing more.
    f.coordinator.ReclaimExpired(tables, c.tokens);
    EXPECT_EQ(tables[0].leading_null_blocks, c.released);
    EXPECT_EQ(f.device.NumEmptyLcmBlocks(), 8 - c.pages + c.released);
  }
  CoordinatorFixture f({FullSpec(4)}, 16, 8, -1);
  std::vector<BlockTable> none;
  EXPECT_EQ(ErrorText([&] { f.coordinator.ReclaimExpired(none, 4); }),
            "tables/groups size mismatch");
}

TEST(CapacityResidency, BoundaryResidencyCountsEveryNonReplayablePage) {
  struct Case {
    const char* name;
    std::vector<CacheGroupSpec> specs;
    std::vector<std::vector<int>> indexed;  // per group, page positions in the index
    BoundaryResidency expected;
  };
  // With granularity 64 and 16-token pages, positions 0 to 3 make up the first prefix page; for
  // the 32-token state group that is positions 0 and 1. Residency is full only when every
  // non-replayable group has all of its pages for that prefix page.
  const Case cases[] = {
      {"only replayable groups", {SlidingSpec(16, 32, true)}, {{}}, BoundaryResidency::kAbsent},
      {"nothing indexed", {FullSpec(16)}, {{}}, BoundaryResidency::kAbsent},
      {"two of four pages", {FullSpec(16)}, {{0, 2}}, BoundaryResidency::kPartial},
      {"all four pages", {FullSpec(16)}, {{0, 1, 2, 3}}, BoundaryResidency::kResident},
      {"another prefix page does not count",
       {FullSpec(16)},
       {{4, 5, 6, 7}},
       BoundaryResidency::kAbsent},
      {"one group complete, the other empty",
       {FullSpec(16), FullSpec(32)},
       {{0, 1, 2, 3}, {}},
       BoundaryResidency::kPartial},
      {"both groups complete",
       {FullSpec(16), StateSpec(32)},
       {{0, 1, 2, 3}, {0, 1}},
       BoundaryResidency::kResident},
      {"replayable group ignored",
       {FullSpec(16), SlidingSpec(16, 32, true)},
       {{0, 1, 2, 3}, {}},
       BoundaryResidency::kResident},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CoordinatorFixture f(c.specs, 64, 16, -1);
    const std::vector<std::string> hashes = Hashes(2);
    for (size_t g = 0; g < c.specs.size(); ++g) {
      // Indexes the listed page positions of these hashes in group g's device tier.
      f.Plant(f.device, static_cast<uint32_t>(g), hashes, c.indexed[g]);
    }
    CacheKey key;
    key.content_hash = hashes[0];
    key.group_id = 1;  // only the hash and the reserved word are read
    key.page_offset = 3;
    EXPECT_EQ(f.coordinator.DeviceBoundaryResidency(key), c.expected);
  }
}

TEST(CapacityLookups, SingleCachedPagesAreFoundWithoutBeingTouched) {
  CoordinatorFixture f({FullSpec(16), FullSpec(16)}, 64, 8, 8);
  const std::vector<std::string> hashes = Hashes(1);
  // Planted with access epoch 7, which is checked below to be left unchanged by the lookup.
  f.Plant(f.device, 0, hashes, {0}, 7);
  // Group 1 gets host pages at positions 0, 1 and 2 only.
  f.Plant(f.host, 1, hashes, {0, 1, 2});
  const std::vector<CacheKey> keys0 = f.coordinator.keysForGroup(hashes, 0);
  const std::vector<CacheKey> keys1 = f.coordinator.keysForGroup(hashes, 1);
  CacheKey out_of_range = keys0[0];
  // There is no group 2 in a two-group fixture.
  out_of_range.group_id = 2;
  auto& c = f.coordinator;

  // Device lookups.
  EXPECT_FALSE(c.AcquireDeviceCachedBlock(out_of_range));
  EXPECT_FALSE(c.AcquireDeviceCachedBlock(keys1[0])) << "group without device entries";
  EXPECT_FALSE(c.AcquireDeviceCachedBlock(keys0[1]));
  const CacheBlockRef page = c.AcquireDeviceCachedBlock(keys0[0]);
  ASSERT_TRUE(page);
  // Two holders: the index and the returned handle.
  EXPECT_EQ(page.use_count(), 2u);
  const auto* entry = c.groups()[0].index.Find(f.device, keys0[0]);
  // The lookup leaves the access epoch and the reused flag as they were planted.
  EXPECT_EQ(entry->access_epoch, 7u);
  EXPECT_FALSE(entry->reused);

  // Host lookups.
  EXPECT_EQ(ErrorText([&] { c.ContainsHostCachedBlock(out_of_range); }),
            "host cache key group id out of range");
  EXPECT_TRUE(c.ContainsHostCachedBlock(keys1[2]));
  EXPECT_FALSE(c.ContainsHostCachedBlock(keys1[3]));
  EXPECT_FALSE(c.ContainsHostCachedBlock(keys0[0])) << "group without host entries";
  const auto* host_entries = c.groups()[1].index.Entries(f.host);
  const CacheBlockLocation host_location = host_entries->entries.front().block->location();
  EXPECT_TRUE(c.IsHostCachedBlock(host_location));
  EXPECT_FALSE(c.IsHostCachedBlock(CacheBlockLocation{8, 0}));
  // Three host pages, none held until a handle to one is copied.
  EXPECT_EQ(c.NumHostCachedBlocks(), 3);
  EXPECT_EQ(c.NumPinnedHostCachedBlocks(), 0);
  // Copying the entry's handle makes it pinned.
  const CacheBlockRef host_pin = host_entries->entries.back().block;
  EXPECT_EQ(c.NumPinnedHostCachedBlocks(), 1);

  CoordinatorFixture no_host({FullSpec(16)}, 64, 8, -1);
  // Without a host pool the host queries answer false or zero, even for an out-of-range group.
  EXPECT_FALSE(no_host.coordinator.ContainsHostCachedBlock(out_of_range));
  EXPECT_FALSE(no_host.coordinator.IsHostCachedBlock(host_location));
  EXPECT_EQ(no_host.coordinator.NumHostCachedBlocks(), 0);
  EXPECT_EQ(no_host.coordinator.NumPinnedHostCachedBlocks(), 0);
}

TEST(CapacityQueries, GroupKindsAndIndexChecks) {
  // Only a fixture with a state group reports one.
  EXPECT_FALSE(CoordinatorFixture({FullSpec(16), SlidingSpec(16, 32)}, 64, 2, -1)
                   .coordinator.HasMambaStateGroup());
  EXPECT_TRUE(CoordinatorFixture({FullSpec(16), StateSpec(64)}, 64, 2, -1)
                  .coordinator.HasMambaStateGroup());
  CoordinatorFixture f({FullSpec(16)}, 64, 2, -1);
  // Both below zero and one past the last group are rejected.
  for (const int32_t group : {-1, 1}) {
    EXPECT_EQ(ErrorText([&] { f.coordinator.GroupAvailablePages(group); }),
              "cache group index out of range");
  }
}

}  // namespace
}  // namespace vantrel
