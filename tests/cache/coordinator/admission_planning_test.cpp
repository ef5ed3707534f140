#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "admission_test_support.h"
#include "cache/coordinator/cache_coordinator.h"

namespace vantrel {
namespace {

using testing::AdmissionFixture;
using testing::ErrorText;
using Kind = CacheBoundaryKind;

// Group 0 full attention, groups 1 and 2 sliding windows; one page per LCM block and per
// prefix page, so each victim frees exactly one LCM block.
std::vector<CacheGroupSpec> ThreeGroups() {
  return {FullSpec(16), SlidingSpec(16, 32), SlidingSpec(16, 32)};
}

struct CachedPage {
  const char* name;
  uint32_t group;
  uint64_t epoch;
  int32_t logical_block = 0;
  Kind kind = Kind::kInterior;
  bool reused = false;
  bool pinned = false;
};

TEST(AdmissionPlanning, EvictionOrderOnAFullPool) {
  struct Case {
    const char* name;
    std::vector<CachedPage> pages;  // page i lands in LCM block i + 1
    int32_t pages_needed;           // by group 0
    std::vector<std::string> victims;
  };
  const Case cases[] = {
      {"least recently used first", {{"a", 0, 3}, {"b", 0, 1}, {"c", 0, 2}}, 2, {"b", "c"}},
      {"an older epoch beats any class", {{"w", 1, 2}, {"a", 0, 1}}, 1, {"a"}},
      {"equal epoch: a window page before a full-attention page",
       {{"a", 0, 1}, {"w", 1, 1}},
       1,
       {"w"}},
      {"full attention: the deeper page first",
       {{"a", 0, 1, 0}, {"b", 0, 1, 2}, {"c", 0, 1, 1}},
       2,
       {"b", "c"}},
      {"full attention: a deeper placed page before an unplaced one",
       {{"u", 0, 1, -1}, {"a", 0, 1, 1}},
       1,
       {"a"}},
      {"window: interior pages by logical block, then boundary, reused and unplaced ones by "
       "location",
       {{"x", 1, 1, 4},
        {"y", 1, 1, 2, Kind::kPrefillEnd},
        {"z", 1, 1, 3},
        {"r", 1, 1, 1, Kind::kInterior, true},
        {"u", 1, 1, -1}},
       5,
       {"z", "x", "y", "r", "u"}},
      {"the lower group breaks a tie of class and key before the location",
       {{"v", 2, 1, -1}, {"u", 1, 1, -1}},
       1,
       {"u"}},
      {"pinned pages are never victims; an all-pinned run is skipped whole",
       {{"p", 0, 1, 0, Kind::kInterior, false, true},
        {"q", 0, 1, 1, Kind::kInterior, false, true},
        {"s", 0, 3},
        {"r", 0, 2}},
       1,
       {"r"}},
      {"only as many victims as needed",
       {{"a", 0, 1}, {"b", 1, 2}, {"c", 2, 3}, {"d", 0, 4}},
       3,
       {"a", "b", "c"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AdmissionFixture a(ThreeGroups(), 16, static_cast<int32_t>(c.pages.size()));
    std::vector<CacheBlockRef> pins;
    for (const CachedPage& page : c.pages) {
      const CacheKey key = AdmissionFixture::Key(page.group, page.name);
      a.CacheDevice(key, page.epoch, page.logical_block, page.kind, page.reused);
      if (page.pinned) {
        pins.push_back(a.Pin(key));
      }
    }
    std::vector<BlockTable> tables(3);
    const auto result = a.AdmitDense(tables, {c.pages_needed * 16, 0, 0});
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(a.Evicted(), c.victims);
    EXPECT_EQ(tables[0].blocks.size(), static_cast<std::size_t>(c.pages_needed));
    for (const CachedPage& page : c.pages) {
      const bool evicted =
          std::find(c.victims.begin(), c.victims.end(), page.name) != c.victims.end();
      EXPECT_EQ(a.DeviceEntry(AdmissionFixture::Key(page.group, page.name)) == nullptr, evicted)
          << page.name;
    }
  }
}

TEST(AdmissionPlanning, FitTestCountsParentsAndSlots) {
  struct Case {
    const char* name;
    int32_t packing;
    int32_t lcm_blocks;
    int32_t pinned_pages;  // uncached pages another request holds, filled first
    int32_t needed;
    bool fits;
  };
  const Case cases[] = {
      {"exactly the free parents", 1, 3, 0, 3, true},
      {"one page more than the free parents", 1, 3, 0, 4, false},
      {"free slots of a partly used block, then a parent", 4, 2, 3, 5, true},
      {"one page more than slots and parents", 4, 2, 3, 6, false},
      {"nothing needed on a full pool", 2, 1, 2, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AdmissionFixture a({FullSpec(16, c.packing)}, 16, c.lcm_blocks);
    const std::vector<CacheBlockRef> held = a.f.device.AcquireBlocks(0, c.pinned_pages, {});
    std::vector<BlockTable> tables(1);
    const auto result = a.AdmitDense(tables, {c.needed * 16});
    EXPECT_EQ(result.has_value(), c.fits);
    EXPECT_EQ(tables[0].blocks.size(), c.fits ? static_cast<std::size_t>(c.needed) : 0u);
    EXPECT_EQ(a.f.coordinator.accessEpoch(), c.fits ? 1u : 0u);
  }
}

// Refusal must come exactly when evicting everything evictable would still not fit.
TEST(AdmissionPlanning, RefusesExactlyBeyondWhatEvictionCanFree) {
  struct Group {
    int32_t packing;
    std::vector<int32_t> cached_per_block;  // one LCM block per entry
  };
  struct Case {
    const char* name;
    std::vector<Group> groups;
    int32_t pinned_cached;  // of group 0's cached pages, the first ones are pinned
    int32_t most_pages;     // the largest group-0 demand that can be admitted
  };
  const Case cases[] = {
      {"one page per block", {{1, {1, 1, 1}}}, 0, 3},
      {"single pages of packing 4 free whole blocks", {{4, {1, 1, 1, 1}}}, 0, 16},
      {"full blocks of packing 4", {{4, {4, 4}}}, 0, 8},
      {"another group's blocks become parents", {{2, {1}}, {1, {1, 1, 1}}}, 0, 8},
      {"pinned cached pages stay", {{1, {1, 1, 1, 1}}}, 2, 2},
      {"a pinned page keeps its block bound", {{4, {2, 4}}}, 1, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const int32_t extra : {0, 1}) {
      SCOPED_TRACE(extra == 0 ? "at the limit" : "one page more");
      std::vector<CacheGroupSpec> specs;
      int32_t blocks = 0;
      for (const Group& g : c.groups) {
        specs.push_back(FullSpec(16, g.packing));
        blocks += static_cast<int32_t>(g.cached_per_block.size());
      }
      AdmissionFixture a(specs, 16, blocks);
      std::vector<CacheBlockRef> pins;
      std::vector<CacheBlockRef> spare;  // uncached pages, released once every block is laid out
      uint64_t epoch = 1;
      for (uint32_t g = 0; g < c.groups.size(); ++g) {
        for (const int32_t count : c.groups[g].cached_per_block) {
          // Fill one LCM block: cached pages, then held uncached pages for the rest.
          std::vector<CacheBlockRef> pages = a.f.device.AcquireBlocks(g, c.groups[g].packing, {});
          for (int32_t i = 0; i < c.groups[g].packing; ++i) {
            if (i >= count) {
              spare.push_back(std::move(pages[i]));
              continue;
            }
            const CacheKey key = AdmissionFixture::Key(g, "p" + std::to_string(epoch));
            a.f.coordinator.groups()[g].index.Register(a.f.device, pages[i], key, epoch, i,
                                                       Kind::kInterior, nullptr);
            if (g == 0 && static_cast<int32_t>(pins.size()) < c.pinned_cached) {
              pins.push_back(pages[i]);
            }
            ++epoch;
          }
        }
      }
      spare.clear();
      std::vector<BlockTable> tables(c.groups.size());
      std::vector<int32_t> tokens(c.groups.size(), 0);
      tokens[0] = (c.most_pages + extra) * 16;
      const auto result = a.AdmitDense(tables, tokens);
      EXPECT_EQ(result.has_value(), extra == 0);
      if (extra == 1) {
        EXPECT_TRUE(a.Evicted().empty());
        EXPECT_EQ(a.f.coordinator.accessEpoch(), 0u);
      }
    }
  }
}

// Packing 4, one free parent, one free slot in the group's bound blocks, 6 pages needed:
// two LCM blocks short of one; evicting a single page of a full block makes one enough.
TEST(AdmissionPlanning, OneEvictionRaisesTheFreeSlots) {
  AdmissionFixture a({FullSpec(16, 4)}, 16, 3);
  for (int i = 0; i < 4; ++i) {
    a.CacheDevice(AdmissionFixture::Key(0, "c" + std::to_string(i)), 10 - i);
  }
  const std::vector<CacheBlockRef> held = a.f.device.AcquireBlocks(0, 3, {});
  ASSERT_EQ(a.f.device.NumEmptyLcmBlocks(), 1);
  std::vector<BlockTable> tables(1);
  ASSERT_TRUE(a.AdmitDense(tables, {6 * 16}).has_value());
  EXPECT_EQ(a.Evicted(), std::vector<std::string>{"c3"});
  EXPECT_EQ(tables[0].blocks.size(), 6u);
}

// Groups A and B of packing 2 and no free parent; B's block holds b1 (oldest) and b2 (newest),
// A's block only a1. A needs 2 pages: the walk takes b1, then a1, which empties A's block;
// b1 turns out unneeded and is handed back.
TEST(AdmissionPlanning, PruningHandsBackVictimsNotNeeded) {
  AdmissionFixture a({FullSpec(16, 2), FullSpec(16, 2)}, 16, 2);
  a.CacheDevice(AdmissionFixture::Key(1, "b1"), 1);
  a.CacheDevice(AdmissionFixture::Key(0, "a1"), 2);
  a.CacheDevice(AdmissionFixture::Key(1, "b2"), 3);
  ASSERT_EQ(a.f.device.NumEmptyLcmBlocks(), 0);
  std::vector<BlockTable> tables(2);
  ASSERT_TRUE(a.AdmitDense(tables, {32, 0}).has_value());
  EXPECT_EQ(a.Evicted(), std::vector<std::string>{"a1"});
  EXPECT_NE(a.DeviceEntry(AdmissionFixture::Key(1, "b1")), nullptr);
  EXPECT_EQ(tables[0].blocks.size(), 2u);
}

TEST(AdmissionPlanning, HitPagesOfTheRequestAreNeverVictims) {
  AdmissionFixture a({FullSpec(16)}, 16, 3);
  const std::vector<std::string> prompt = Hashes(1, "prompt");
  const std::vector<CacheKey> keys = a.f.coordinator.keysForGroup(prompt, 0);
  a.CacheDevice(keys[0], 1);  // the oldest page
  a.CacheDevice(AdmissionFixture::Key(0, "x0"), 2);
  a.CacheDevice(AdmissionFixture::Key(0, "x1"), 3);
  std::vector<BlockTable> tables(1);
  const GroupDemand demands[] = {{&tables[0], 16, std::nullopt, 0}};
  const auto result =
      a.f.coordinator.Admit(a.f.coordinator.ProbePrefix(prompt), demands, {}, std::nullopt);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->device_hit_tokens, 16);
  EXPECT_EQ(a.Evicted(), std::vector<std::string>{"x0"});
  ASSERT_EQ(tables[0].blocks.size(), 2u);
  EXPECT_EQ(tables[0].blocks[0]->location(), a.DeviceEntry(keys[0])->block->location());
}

// A window page of the request that leaves the window and that no index holds has epoch 0:
// it goes before any cached page, and freeing it needs no eviction report.
TEST(AdmissionPlanning, ExpiringUncachedPageGoesFirst) {
  AdmissionFixture a({FullSpec(16), SlidingSpec(16, 16)}, 16, 3);
  a.CacheDevice(AdmissionFixture::Key(0, "old"), 1);
  std::vector<BlockTable> tables(2);
  tables[1] = a.f.DeviceTable(1, 2);
  const CacheBlockLocation expiring = tables[1].blocks[0]->location();
  RequestProgress progress;
  progress.computed_tokens = 32;  // page 0 has left the window
  const GroupDemand demands[] = {{&tables[0], 16, std::nullopt, 0},
                                 {&tables[1], 0, std::nullopt, 0}};
  ASSERT_TRUE(
      a.f.coordinator.Admit(a.f.coordinator.ProbePrefix({}), demands, progress, std::nullopt));
  EXPECT_TRUE(a.Evicted().empty());
  EXPECT_NE(a.DeviceEntry(AdmissionFixture::Key(0, "old")), nullptr);
  EXPECT_FALSE(tables[1].blocks[0]);
  EXPECT_EQ(tables[1].leading_null_blocks, 1);
  ASSERT_EQ(tables[0].blocks.size(), 1u);
  EXPECT_EQ(tables[0].blocks[0]->location(), expiring);
}

// A cached page of the request that leaves the window competes with the cursors by its own
// entry: the older of the two is chosen; a page not chosen still leaves the table, cached.
TEST(AdmissionPlanning, ExpiringCachedPageCompetesByItsEpoch) {
  struct Case {
    const char* name;
    uint64_t expiring_epoch;
    uint64_t other_epoch;
    std::string victim;
  };
  const Case cases[] = {
      {"the expiring page is older", 2, 5, "w"},
      {"the cached page of another request is older", 5, 2, "old"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AdmissionFixture a({FullSpec(16), SlidingSpec(16, 16)}, 16, 3);
    a.CacheDevice(AdmissionFixture::Key(0, "old"), c.other_epoch);
    std::vector<BlockTable> tables(2);
    tables[1] = a.f.DeviceTable(1, 2);
    a.f.coordinator.groups()[1].index.Register(a.f.device, tables[1].blocks[0],
                                               AdmissionFixture::Key(1, "w"), c.expiring_epoch, 0,
                                               Kind::kInterior, nullptr);
    ASSERT_EQ(a.f.device.NumEmptyLcmBlocks(), 0);
    RequestProgress progress;
    progress.computed_tokens = 32;  // page 0 of the window group has left
    const GroupDemand demands[] = {{&tables[0], 16, std::nullopt, 0},
                                   {&tables[1], 0, std::nullopt, 0}};
    ASSERT_TRUE(
        a.f.coordinator.Admit(a.f.coordinator.ProbePrefix({}), demands, progress, std::nullopt));
    EXPECT_EQ(a.Evicted(), std::vector<std::string>{c.victim});
    EXPECT_FALSE(tables[1].blocks[0]);
    EXPECT_EQ(tables[1].leading_null_blocks, 1);
    const bool expiring_chosen = c.victim == "w";
    EXPECT_EQ(a.DeviceEntry(AdmissionFixture::Key(1, "w")) == nullptr, expiring_chosen);
    EXPECT_EQ(a.DeviceEntry(AdmissionFixture::Key(0, "old")) == nullptr, !expiring_chosen);
    ASSERT_EQ(tables[0].blocks.size(), 1u);
  }
}

// The first fit test reads no index: a probe whose hit page vanished fails only where the hit
// is looked at. Planning looks when it must evict, before anything changes; otherwise the
// acquisition does, after the epoch was issued.
TEST(AdmissionPlanning, FirstFitTestConsultsNoIndex) {
  struct Case {
    const char* name;
    int32_t free_blocks;
    std::string error;
    uint64_t epoch_after;
  };
  const Case cases[] = {
      {"fits as the pool stands", 1, "cached block disappeared between match probe and acquisition",
       1},
      {"needs eviction", 0, "cached block disappeared between match probes", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AdmissionFixture a({FullSpec(16)}, 16, 2 + c.free_blocks);
    const std::vector<std::string> prompt = Hashes(1, "prompt");
    const CacheKey hit = a.f.coordinator.keysForGroup(prompt, 0)[0];
    const CacheBlockLocation location = a.CacheDevice(hit, 1);
    a.CacheDevice(AdmissionFixture::Key(0, "other"), 2);
    CacheCoordinator::PrefixProbe probe = a.f.coordinator.ProbePrefix(prompt);
    // The page the probe found is evicted behind its back, and its block refilled.
    ASSERT_TRUE(a.f.coordinator.groups()[0].index.Evict(a.f.device, location));
    const std::vector<CacheBlockRef> held = a.f.device.AcquireBlocks(0, 1, {});
    std::vector<BlockTable> tables(1);
    const GroupDemand demands[] = {{&tables[0], 16, std::nullopt, 0}};
    EXPECT_EQ(
        ErrorText([&] { a.f.coordinator.Admit(std::move(probe), demands, {}, std::nullopt); }),
        c.error);
    EXPECT_EQ(a.f.coordinator.accessEpoch(), c.epoch_after);
  }
}

}  // namespace
}  // namespace vantrel
