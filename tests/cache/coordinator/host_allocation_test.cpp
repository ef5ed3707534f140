/*
 * Checks how the coordinator hands out host-tier pages, one per requested group, evicting cached
 * host pages when no free slot serves a request. HostPoolFixture builds a host pool of
 * full-attention groups and plants cached pages into it block by block, recording where each page
 * lands and keeping references to pinned pages so no eviction may take them. Table cases then fix,
 * for one planted layout and one request list, which pages are evicted, where each served page
 * lands and the batch's counters. Further tests cover the single-page form, listener silence,
 * argument errors and a seeded random sweep of what a shortfall leaves behind.
 */
#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "cache/coordinator/cache_coordinator.h"
#include "coordinator_test_support.h"
#include "test_support/error_text.h"
#include "test_support/pin_order_check.h"

namespace vantrel {
namespace {

using testing::ErrorText;

// One cached host page. Pages are planted in order, `per_block` at a time into the next free
// LCM block (slots 0, 1, ...), so a layout reads block by block.
struct HostPage {
  std::string name;
  uint32_t group = 0;
  // Access stamp given at registration; among never-reused pages the cases evict lower epochs
  // first, as a2 at 2 goes before a5 at 4 before a4 at 5.
  uint64_t epoch = 1;
  // Marks the page as matched once after registration, which the cases show lets it outlast newer
  // never-reused pages: a1 at epoch 1 stays while a2 at 2 goes.
  bool reused = false;
  // A pinned page keeps a reference in `pins` for the fixture's whole life.
  bool pinned = false;
};

// A coordinator whose groups are full attention with one page per prefix page, so a page's
// key is just its name.
struct HostPoolFixture {
  // A single device block is enough because only the host tier is exercised.
  HostPoolFixture(std::vector<int32_t> packings, int32_t host_blocks)
      : f(Specs(packings), 16, 1, host_blocks) {}

  // One spec per entry, in order, so a group id is an index into `packings` and each group packs
  // that many pages per LCM block.
  static std::vector<CacheGroupSpec> Specs(const std::vector<int32_t>& packings) {
    std::vector<CacheGroupSpec> specs;
    for (const int32_t p : packings) {
      specs.push_back(FullSpec(16, p));
    }
    return specs;
  }

  // keysForGroup of a one-name list yields one key, taken at [0]; Key, Indexed and PlantBlock all
  // derive it this way, so lookups match registrations.
  CacheKey Key(const HostPage& page) const {
    return f.coordinator.keysForGroup(std::vector<std::string>{page.name}, page.group)[0];
  }

  // Plants one LCM block: the front free one, filled from slot 0 with `pages`.
  void PlantBlock(const std::vector<HostPage>& pages) {
    // pages[0] supplies the group for the whole parent, so the list may not be empty and every
    // page in it must share that group.
    ASSERT_FALSE(pages.empty());
    // Taking the queue front plants blocks in order, which is what the cases' expected locations
    // assume: the n-th PlantBlock on a fresh pool fills block n.
    const int32_t id = f.host.freeParentQueue().front();
    std::vector<CacheBlockRef> refs = f.host.AcquireUpToBlocksFromEmptyParent(
        pages[0].group, id, static_cast<int32_t>(pages.size()));
    // Fewer refs would mean the parent was not empty or the list exceeds the group's packing.
    ASSERT_EQ(refs.size(), pages.size());
    for (std::size_t i = 0; i < pages.size(); ++i) {
      const HostPage& page = pages[i];
      ASSERT_EQ(page.group, pages[0].group);
      PrefixCacheIndex& index = f.coordinator.groups()[page.group].index;
      const CacheKey key = Key(page);
      // Logical block -1 with an interior boundary; after this method returns, the fixture keeps a
      // reference only to pinned pages.
      index.Register(f.host, refs[i], key, page.epoch, -1, CacheBoundaryKind::kInterior);
      if (page.reused) {
        (void)index.AcquireMatched(f.host, std::vector<CacheKey>{key}, 0, GroupPrefixProbe{{1}},
                                   page.epoch);
      }
      if (page.pinned) {
        pins.push_back(refs[i]);
      }
      // Locations are recorded by name at planting, before any eviction, so a case can name where
      // a page sat.
      location[page.name] = refs[i]->location();
      planted.push_back(page);
    }
  }

  // True while the page's key is still found in its group's host index; this is how evicted pages
  // are told from kept ones.
  bool Indexed(const HostPage& page) const {
    return f.coordinator.groups()[page.group].index.Find(f.host, Key(page)) != nullptr;
  }

  testing::CoordinatorFixture f;
  // Holding these refs is what pins the pages; dropping one, as pins.pop_back() does below, makes
  // its page evictable again.
  std::vector<CacheBlockRef> pins;
  std::vector<HostPage> planted;
  std::map<std::string, CacheBlockLocation> location;
};

HostPage P(std::string name, uint32_t group, uint64_t epoch, bool reused = false) {
  return HostPage{std::move(name), group, epoch, reused, false};
}
HostPage Pinned(std::string name, uint32_t group) {
  return HostPage{std::move(name), group, 1, false, true};
}

struct LayoutCase {
  std::string name;
  std::vector<int32_t> packings;
  int32_t host_blocks;
  std::vector<std::vector<HostPage>> blocks;  // planted block by block
  // Group id per request; batch.blocks is indexed the same way.
  std::vector<uint32_t> requests;
  // Planted pages that must be gone from their index afterwards; every other planted page must
  // remain indexed.
  std::vector<std::string> evicted;
  // Per request: where its page lies ({0, 0} when it gets none).
  std::vector<CacheBlockLocation> placed;
  // Compared directly with the batch counters of the same names.
  // FreeCapacityServesAllWithoutEviction expects 0 and 0 because free blocks serve every request,
  // while EmptyHostPoolServesNothing expects 1 and 1 even though nothing can be freed.
  std::size_t child_eviction_groups;
  std::size_t parent_eviction_passes;

  // Makes gtest print a case by its name.
  friend void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }
};

class HostAllocationLayouts : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(HostAllocationLayouts, EvictsTheExpectedPagesAndReportsTheCounters) {
  const LayoutCase& c = GetParam();
  HostPoolFixture h(c.packings, c.host_blocks);
  for (const auto& block : c.blocks) {
    h.PlantBlock(block);
  }
  const CacheCoordinator::HostAllocationBatch batch = h.f.coordinator.AcquireHostBlocks(c.requests);

  ASSERT_EQ(batch.blocks.size(), c.requests.size());
  std::size_t served = 0;
  for (std::size_t i = 0; i < c.requests.size(); ++i) {
    const CacheBlockRef& page = batch.blocks[i];
    // Host LCM block ids start at 1, so an id of 0 marks a request the batch must leave unserved.
    if (c.placed[i].lcm_block_id == 0) {
      EXPECT_FALSE(page) << "request " << i;
      continue;
    }
    ++served;
    ASSERT_TRUE(page) << "request " << i;
    EXPECT_EQ(page->location(), c.placed[i]) << "request " << i;
    EXPECT_EQ(page.use_count(), 1u) << "a handed-out page is owned only by the batch";
    // The block holding the page must now be bound to the requesting group, even if another group
    // held it before.
    EXPECT_EQ(h.f.host.lcmBlock(page->location().lcm_block_id).group, c.requests[i]);
    // A handed-out page must carry no index entry of its group at its location.
    EXPECT_EQ(h.f.coordinator.groups()[c.requests[i]].index.FindAt(h.f.host, page->location()),
              nullptr);
  }
  // Every planted page is checked, so an extra eviction fails as surely as a missing one.
  for (const HostPage& page : h.planted) {
    const bool gone = std::find(c.evicted.begin(), c.evicted.end(), page.name) != c.evicted.end();
    EXPECT_EQ(h.Indexed(page), !gone) << page.name;
  }
  // Counters must agree with what was served: allocated plus missing equals requested.
  EXPECT_EQ(batch.requested, c.requests.size());
  EXPECT_EQ(batch.allocated, served);
  EXPECT_EQ(batch.missing, c.requests.size() - served);
  EXPECT_EQ(batch.child_eviction_groups, c.child_eviction_groups);
  EXPECT_EQ(batch.parent_eviction_passes, c.parent_eviction_passes);
}

// Id 0 belongs to no host block.
constexpr CacheBlockLocation kNone{0, 0};

// Worked example, NeverReusedPagesGoFirstOldestFirst: blocks 1 to 5 hold a1 (epoch 1, reused), a2
// (2), a3 (3, reused), a4 (5) and a5 (4). The three requests take the never-reused pages by rising
// epoch, a2, a5, a4, and land in their freed blocks 2, 5 and 4, while a1 and a3 survive despite
// lower epochs. Each case's name becomes its test name.
INSTANTIATE_TEST_SUITE_P(
    HostAllocation, HostAllocationLayouts,
    ::testing::Values(
        LayoutCase{"FreeCapacityServesAllWithoutEviction",
                   {1, 1},
                   4,
                   {{P("x", 0, 1)}},
                   {0, 1, 0},
                   {},
                   {{2, 0}, {3, 0}, {4, 0}},
                   0,
                   0},
        LayoutCase{"NeverReusedPagesGoFirstOldestFirst",
                   {1},
                   5,
                   {{P("a1", 0, 1, true)},
                    {P("a2", 0, 2)},
                    {P("a3", 0, 3, true)},
                    {P("a4", 0, 5)},
                    {P("a5", 0, 4)}},
                   {0, 0, 0},
                   {"a2", "a5", "a4"},
                   {{2, 0}, {5, 0}, {4, 0}},
                   1,
                   0},
        LayoutCase{"TwoRequestsTakeOnlyTheTwoOldestNeverReused",
                   {1},
                   5,
                   {{P("a1", 0, 1, true)},
                    {P("a2", 0, 2)},
                    {P("a3", 0, 3, true)},
                    {P("a4", 0, 5)},
                    {P("a5", 0, 4)}},
                   {0, 0},
                   {"a2", "a5"},
                   {{2, 0}, {5, 0}},
                   1,
                   0},
        LayoutCase{"EqualEpochsGoToTheLowerLocation",
                   {2},
                   2,
                   {{P("a1", 0, 3), P("a2", 0, 3)}, {P("a3", 0, 3), Pinned("a4", 0)}},
                   {0},
                   {"a1"},
                   {{1, 0}},
                   1,
                   0},
        LayoutCase{"PassTwoRebindsTheBlockItEmptied",
                   {2},
                   2,
                   {{P("a1", 0, 1), P("a2", 0, 2)}, {Pinned("a3", 0), P("a4", 0, 3)}},
                   {0, 0},
                   {"a1", "a2"},
                   {{1, 0}, {1, 1}},
                   1,
                   0},
        LayoutCase{"PinnedGroupGetsAnotherGroupsWholeBlock",
                   {1, 1},
                   4,
                   {{Pinned("a1", 0)}, {Pinned("a2", 0)}, {P("b1", 1, 2)}, {P("b2", 1, 1)}},
                   {0},
                   {"b2"},
                   {{4, 0}},
                   1,
                   1},
        LayoutCase{"BlockWithOnePinnedPageIsNeverTakenWhole",
                   {2, 2},
                   2,
                   {{Pinned("a1", 0), Pinned("a2", 0)}, {Pinned("b1", 1), P("b2", 1, 1)}},
                   {0},
                   {},
                   {kNone},
                   1,
                   1},
        LayoutCase{"UnservedGroupLeavesItsEntryEmpty",
                   {2, 2},
                   2,
                   {{Pinned("a1", 0), P("a2", 0, 1)}, {Pinned("b1", 1), Pinned("b2", 1)}},
                   {1, 0},
                   {"a2"},
                   {kNone, {1, 1}},
                   2,
                   1},
        LayoutCase{"WholeBlocksGoNeverReusedFirstThenOldestNewestPage",
                   {1, 2},
                   4,
                   {{Pinned("a1", 0)},
                    {P("x1", 1, 1, true), P("x2", 1, 2)},
                    {P("z1", 1, 3), P("z2", 1, 4)},
                    {P("y1", 1, 6), P("y2", 1, 5)}},
                   {0, 0},
                   {"z1", "z2", "y1", "y2"},
                   {{3, 0}, {4, 0}},
                   1,
                   1},
        // Whole blocks of two groups are taken in one order across both: the oldest first,
        // whichever group holds it.
        LayoutCase{"WholeBlocksOfTwoGroupsGoOldestFirstAcrossTheGroups",
                   {1, 1, 1},
                   5,
                   {{Pinned("a1", 0)},
                    {P("b1", 1, 4)},
                    {P("c1", 2, 2)},
                    {P("b2", 1, 3)},
                    {P("c2", 2, 5)}},
                   {0, 0},
                   {"c1", "b2"},
                   {{3, 0}, {4, 0}},
                   1,
                   1},
        // Across the groups too, a never-reused block goes before an older reused one, and on
        // equal epochs the lower group's block goes first.
        LayoutCase{"WholeBlocksOfTwoGroupsNeverReusedFirstThenTheLowerGroup",
                   {1, 1, 1},
                   4,
                   {{Pinned("a1", 0)}, {P("b1", 1, 1, true)}, {P("c1", 2, 4)}, {P("b2", 1, 4)}},
                   {0, 0},
                   {"b2", "c1"},
                   {{4, 0}, {3, 0}},
                   1,
                   1},
        LayoutCase{"OneRebindServesSeveralPendingRequests",
                   {2, 1},
                   3,
                   {{Pinned("a1", 0), Pinned("a2", 0)}, {P("b1", 1, 1)}, {P("b2", 1, 2)}},
                   {0, 0},
                   {"b1"},
                   {{2, 0}, {2, 1}},
                   1,
                   1},
        LayoutCase{"RebindsFollowRequestOrderAcrossGroups",
                   {2, 1, 1},
                   4,
                   {{Pinned("a1", 0), Pinned("a2", 0)},
                    {Pinned("b1", 1)},
                    {P("c1", 2, 1)},
                    {P("c2", 2, 2)}},
                   {0, 1, 0},
                   {"c1", "c2"},
                   {{3, 0}, {4, 0}, {3, 1}},
                   2,
                   1},
        LayoutCase{"PassesEscalatePerGroup",
                   {1, 1, 1},
                   4,
                   {{P("a1", 0, 5)}, {Pinned("b1", 1)}, {P("c1", 2, 2)}, {P("c2", 2, 3)}},
                   {1, 0, 1},
                   {"a1", "c1", "c2"},
                   {{3, 0}, {1, 0}, {4, 0}},
                   2,
                   1},
        LayoutCase{"EmptyHostPoolServesNothing", {1}, 0, {}, {0}, {}, {kNone}, 1, 1}),
    [](const ::testing::TestParamInfo<LayoutCase>& info) { return info.param.name; });

TEST(HostAllocation, SinglePageFormReturnsEmptyWhenNothingIsEvictable) {
  HostPoolFixture h({1}, 2);
  h.PlantBlock({Pinned("a1", 0)});
  h.PlantBlock({Pinned("a2", 0)});
  // Both blocks are pinned, so nothing is evictable and the single-page form yields an empty ref.
  EXPECT_FALSE(h.f.coordinator.AcquireHostBlock(0));
  // Dropping the last pin releases a2 in block 2, so the next call is served at exactly {2, 0}.
  h.pins.pop_back();
  const CacheBlockRef page = h.f.coordinator.AcquireHostBlock(0);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->location(), (CacheBlockLocation{2, 0}));
}

TEST(HostAllocation, HostEvictionsAreNotReportedToTheListener) {
  HostPoolFixture h({1}, 1);
  h.PlantBlock({P("a1", 0, 1)});
  int calls = 0;
  h.f.coordinator.mutation_listener = [&](const CacheKey&, CacheCoordinator::CacheMutation) {
    ++calls;
  };
  // The only block holds unpinned a1, so serving this request must evict it; the listener still
  // sees no call.
  EXPECT_TRUE(h.f.coordinator.AcquireHostBlock(0));
  EXPECT_EQ(calls, 0);
}

TEST(HostAllocation, BadRequestsFailBeforeAnyChange) {
  HostPoolFixture h({1}, 2);
  const std::vector<uint32_t> ids{0, 1};
  // Group 1 does not exist with one group; the call throws and both host blocks stay empty, so
  // validation comes before any allocation.
  EXPECT_EQ(ErrorText([&] { h.f.coordinator.AcquireHostBlocks(ids); }),
            "Host block group id out of range");
  EXPECT_EQ(h.f.host.NumEmptyLcmBlocks(), 2);

  // A negative host block count gives the coordinator no host pool at all.
  testing::CoordinatorFixture no_host({FullSpec(16)}, 16, 1, -1);
  EXPECT_EQ(ErrorText([&] { no_host.coordinator.AcquireHostBlock(0); }),
            "AcquireHostBlocks requires a host pool");
}

// Random legal layouts: whatever passes 1 and 2 leave behind, pass 3 must never trip its
// directed hand-over, and a request left without a page means nothing more could be freed.
TEST(HostAllocation, RandomLayoutsNeverFailAndLeaveNothingTakeable) {
  // A fixed seed keeps the 2000 runs reproducible.
  std::mt19937 rng(20240611);
  const auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  int rebinding_runs = 0;
  for (int run = 0; run < 2000; ++run) {
    const int32_t packing_choices[] = {1, 2, 4};
    std::vector<int32_t> packings;
    for (int g = pick(1, 3); g > 0; --g) {
      packings.push_back(packing_choices[pick(0, 2)]);
    }
    const int32_t host_blocks = pick(1, 6);
    HostPoolFixture h(packings, host_blocks);
    // Either every block is planted or one stays empty, so most runs must evict to serve several
    // requests.
    const int32_t used_blocks = pick(host_blocks - 1, host_blocks);
    int serial = 0;
    for (int32_t b = 0; b < used_blocks; ++b) {
      const uint32_t group = static_cast<uint32_t>(pick(0, static_cast<int>(packings.size()) - 1));
      // Between one page and the group's packing per block, so some blocks keep free slots.
      std::vector<HostPage> pages(static_cast<std::size_t>(pick(1, packings[group])));
      for (HostPage& page : pages) {
        // Epochs 1 to 9 give many ties; about a quarter of pages are reused and a third pinned.
        page = HostPage{"p" + std::to_string(serial++), group, static_cast<uint64_t>(pick(1, 9)),
                        pick(0, 3) == 0, pick(0, 2) == 0};
      }
      h.PlantBlock(pages);
    }
    std::vector<uint32_t> requests(static_cast<std::size_t>(pick(1, 8)));
    for (uint32_t& id : requests) {
      id = static_cast<uint32_t>(pick(0, static_cast<int>(packings.size()) - 1));
    }
    // Entry id - 1 holds the group that block id was bound to before the call, or -1 if unbound.
    std::vector<int64_t> bound_before;
    for (int32_t id = 1; id <= host_blocks; ++id) {
      const BlockPool::LcmBlock& block = h.f.host.lcmBlock(id);
      bound_before.push_back(block.bound ? int64_t{block.group} : -1);
    }

    CacheCoordinator::HostAllocationBatch batch;
    ASSERT_NO_THROW(batch = h.f.coordinator.AcquireHostBlocks(requests)) << "run " << run;
    ASSERT_EQ(batch.allocated + batch.missing, requests.size());
    bool rebound = false;
    for (std::size_t i = 0; i < requests.size(); ++i) {
      if (batch.blocks[i]) {
        const int32_t id = batch.blocks[i]->location().lcm_block_id;
        EXPECT_EQ(h.f.host.lcmBlock(id).group, requests[i]);
        const int64_t before = bound_before[static_cast<std::size_t>(id - 1)];
        // A served page in a block formerly bound to another group counts as a rebind, e.g. a
        // block bound to group 2 now serving a group-0 request.
        rebound = rebound || (before >= 0 && before != int64_t{requests[i]});
      }
    }
    rebinding_runs += rebound ? 1 : 0;
    // Whatever the batch did, each group's host entries must still pass WholeBlocksConsistent.
    for (const CacheGroup& group : h.f.coordinator.groups()) {
      if (const PrefixCacheIndex::CacheEntries* entries = group.index.Entries(h.f.host)) {
        EXPECT_TRUE(testing::WholeBlocksConsistent(*entries)) << "run " << run;
      }
    }
    if (batch.missing == 0) {
      continue;
    }
    // A shortfall is allowed only when no block is empty, no bound block could be evicted whole
    // for its group, and every unserved group has neither evictable candidates nor free slots.
    EXPECT_EQ(h.f.host.NumEmptyLcmBlocks(), 0) << "run " << run;
    for (int32_t id = 1; id <= host_blocks; ++id) {
      const BlockPool::LcmBlock& block = h.f.host.lcmBlock(id);
      if (block.bound) {
        EXPECT_FALSE(h.f.coordinator.groups()[block.group].index.ParentIsFullyEvictable(
            h.f.host, id, packings[block.group]))
            << "run " << run << " left block " << id;
      }
    }
    for (std::size_t i = 0; i < requests.size(); ++i) {
      if (!batch.blocks[i]) {
        EXPECT_TRUE(
            h.f.coordinator.groups()[requests[i]].index.EvictableCandidates(h.f.host).empty())
            << "run " << run;
        EXPECT_EQ(h.f.host.availableBlocks(requests[i], packings[requests[i]]), 0u);
      }
    }
  }
  // The sweep must actually reach the whole-block pass.
  EXPECT_GT(rebinding_runs, 100);
}

}  // namespace
}  // namespace vantrel
