// Admission on a full pool: which victims pruning hands back, the early refusal's bound, the
// replay adjustment, the probe's shape, and how tables and their counts grow and shrink.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "admission_test_support.h"
#include "cache/coordinator/cache_coordinator.h"

namespace vantrel {
namespace {

using testing::AdmissionFixture;
using testing::ErrorText;

// Group A (packing 1) and group B (packing 2), no free parent: B's block holds b1 (oldest) and
// b2, A's block holds a1 (newest). A and B each need one page. The walk takes b1 (a free slot
// of B), b2 (which empties B's block: the slot becomes part of a free parent, so A or B fits but
// not both) and a1. Handed back last chosen first, b2 goes and b1 stays: [b1, a1]; first chosen
// first, b1 would go and b2 stay.
TEST(AdmissionPressure, PruningHandsBackTheLastChosenFirst) {
  AdmissionFixture a({FullSpec(16, 1), FullSpec(16, 2)}, 16, 2);
  a.CacheDevice(AdmissionFixture::Key(1, "b1"), 1);
  a.CacheDevice(AdmissionFixture::Key(1, "b2"), 2);
  a.CacheDevice(AdmissionFixture::Key(0, "a1"), 3);
  ASSERT_EQ(a.f.device.NumEmptyLcmBlocks(), 0);
  std::vector<BlockTable> tables(2);
  const auto planned =
      a.f.coordinator.PlanEvictions(a.f.coordinator.ProbePrefix({}),
                                    std::vector<GroupDemand>{{&tables[0], 16, std::nullopt, 0},
                                                             {&tables[1], 16, std::nullopt, 0}},
                                    std::nullopt);
  ASSERT_TRUE(planned.has_value());
  ASSERT_EQ(planned->size(), 2u);
  ASSERT_TRUE(a.AdmitDense(tables, {16, 16}).has_value());
  EXPECT_EQ(a.Evicted(), (std::vector<std::string>{"b1", "a1"}));
  EXPECT_NE(a.DeviceEntry(AdmissionFixture::Key(1, "b2")), nullptr);
  EXPECT_EQ(tables[0].blocks.size(), 1u);
  EXPECT_EQ(tables[1].blocks.size(), 1u);
}

// The request's own hit pages cannot be evicted, so the early refusal takes them out of what
// eviction can free, once: here the other cached pages are exactly enough.
TEST(AdmissionPressure, EarlyRefusalLeavesOutTheHitPagesOnce) {
  struct Case {
    const char* name;
    int32_t others;       // cached pages of other prompts, all unpinned
    bool pin_a_hit;       // another request holds the first hit page
    int32_t extra_pages;  // demand beyond what evicting every other page frees
    bool admitted;
  };
  const Case cases[] = {
      {"exactly enough to evict", 2, false, 0, true},
      {"one page short", 2, false, 1, false},
      {"a pinned hit page counts once, as pinned", 2, true, 0, true},
      {"many other pages", 5, false, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AdmissionFixture a({FullSpec(16)}, 16, 2 + c.others);
    const std::vector<std::string> prompt = Hashes(2, "prompt");
    const std::vector<CacheKey> keys = a.f.coordinator.keysForGroup(prompt, 0);
    a.CacheDevice(keys[0], 1);
    a.CacheDevice(keys[1], 2);
    for (int32_t i = 0; i < c.others; ++i) {
      a.CacheDevice(AdmissionFixture::Key(0, "other" + std::to_string(i)), 3 + i);
    }
    const CacheBlockRef pin = c.pin_a_hit ? a.Pin(keys[0]) : CacheBlockRef{};
    std::vector<BlockTable> tables(1);
    const GroupDemand demands[] = {{&tables[0], (c.others + c.extra_pages) * 16, std::nullopt, 0}};
    const auto result =
        a.f.coordinator.Admit(a.f.coordinator.ProbePrefix(prompt), demands, {}, std::nullopt);
    ASSERT_EQ(result.has_value(), c.admitted);
    if (c.admitted) {
      EXPECT_EQ(result->device_hit_tokens, 32);
      EXPECT_EQ(a.Evicted().size(), static_cast<std::size_t>(c.others));
      EXPECT_EQ(tables[0].blocks.size(), static_cast<std::size_t>(2 + c.others));
    } else {
      EXPECT_TRUE(a.Evicted().empty());
      EXPECT_EQ(a.f.coordinator.accessEpoch(), 0u);
    }
  }
}

// Pinned pages older than every evictable one are stepped over: the victims are the oldest
// unpinned pages, and a demand beyond them is refused without evicting anything.
TEST(AdmissionPressure, PinnedPagesOlderThanTheEvictableOnesAreSteppedOver) {
  AdmissionFixture a({FullSpec(16, 2)}, 16, 8);
  std::vector<CacheBlockRef> pins;
  for (int i = 0; i < 12; ++i) {
    const CacheKey key = AdmissionFixture::Key(0, "pinned" + std::to_string(i));
    a.CacheDevice(key, 1 + i / 4);
    pins.push_back(a.Pin(key));
  }
  for (int i = 0; i < 4; ++i) {
    a.CacheDevice(AdmissionFixture::Key(0, "free" + std::to_string(i)), 10 + i);
  }
  ASSERT_EQ(a.f.device.NumEmptyLcmBlocks(), 0);
  std::vector<BlockTable> refused(1);
  EXPECT_FALSE(a.AdmitDense(refused, {5 * 16}).has_value());
  EXPECT_TRUE(a.Evicted().empty());
  std::vector<BlockTable> tables(1);
  ASSERT_TRUE(a.AdmitDense(tables, {3 * 16}).has_value());
  // Freeing slots of the two evictable blocks: the oldest pages of each first.
  EXPECT_EQ(a.Evicted(), (std::vector<std::string>{"free0", "free1", "free2"}));
}

// The replay adjustment takes the larger of the two tiers' hits: a host hit past the device
// hit is replayed as well.
TEST(AdmissionPressure, ReplayFollowsTheLargerHit) {
  struct Case {
    const char* name;
    int32_t device_hit;
    int32_t host_hit;
    std::size_t table_size;
    int32_t leading_nulls;
  };
  const Case cases[] = {
      {"device hit only", 1000, 0, 75, 30},
      {"host hit only", 0, 1000, 75, 30},
      {"host hit past the device hit", 320, 1000, 75, 30},
      {"no hit", 0, 0, 13, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AdmissionFixture a({SlidingSpec(16, 512, /*replayable=*/true)}, 16, 80);
    CacheCoordinator::PrefixProbe probe = a.f.coordinator.ProbePrefix({});
    probe.device.hit_tokens = c.device_hit;
    probe.host.hit_tokens = c.host_hit;
    std::vector<BlockTable> tables(1);
    const GroupDemand demands[] = {{&tables[0], 200, std::nullopt, 0}};
    ASSERT_TRUE(a.f.coordinator.Admit(std::move(probe), demands, {}, std::nullopt).has_value());
    EXPECT_EQ(tables[0].blocks.size(), c.table_size);
    EXPECT_EQ(tables[0].leading_null_blocks, c.leading_nulls);
  }
}

// A probe that this coordinator did not make is refused before anything changes.
TEST(AdmissionPressure, ProbeOfAnotherShapeIsRefusedBeforeAnyChange) {
  struct Case {
    const char* name;
    CacheCoordinator::PrefixProbe (*make)(const CacheCoordinator& other);
  };
  const Case cases[] = {
      {"default-constructed",
       [](const CacheCoordinator&) { return CacheCoordinator::PrefixProbe{}; }},
      {"from a coordinator of one group",
       [](const CacheCoordinator& other) { return other.ProbePrefix(Hashes(2)); }},
      {"host results for one group of two",
       [](const CacheCoordinator&) {
         CacheCoordinator::PrefixProbe probe;
         probe.keys.resize(2);
         probe.device.groups.resize(2);
         probe.host.groups.resize(1);
         return probe;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AdmissionFixture a({FullSpec(16), SlidingSpec(16, 32)}, 16, 4, 4);
    AdmissionFixture one({FullSpec(16)}, 16, 4);
    a.CacheDevice(AdmissionFixture::Key(0, "cached"), 1);
    std::vector<BlockTable> tables(2);
    const std::vector<GroupDemand> demands{{&tables[0], 64, std::nullopt, 0},
                                           {&tables[1], 16, std::nullopt, 0}};
    const std::string expected = "prefix probe does not match the coordinator's cache groups";
    EXPECT_EQ(ErrorText([&] {
                a.f.coordinator.PlanEvictions(c.make(one.f.coordinator), demands, std::nullopt);
              }),
              expected);
    EXPECT_EQ(ErrorText([&] {
                a.f.coordinator.Admit(c.make(one.f.coordinator), demands, {}, std::nullopt);
              }),
              expected);
    EXPECT_EQ(a.f.coordinator.accessEpoch(), 0u);
    EXPECT_TRUE(tables[0].blocks.empty());
    EXPECT_TRUE(tables[1].blocks.empty());
    EXPECT_EQ(a.f.device.NumEmptyLcmBlocks(), 3);
    EXPECT_EQ(a.DeviceEntries(0), 1u);
  }
}

// leading_null_blocks only grows: expiry at fewer tokens than a claim already nulled leaves it,
// and a sparse suffix sets it only on an empty table.
TEST(AdmissionPressure, LeadingNullsNeverShrink) {
  // A window table whose first two positions were nulled: expiry at 0 tokens drops nothing.
  for (const bool through_admission : {true, false}) {
    SCOPED_TRACE(through_admission ? "admission" : "reclaim");
    AdmissionFixture a({SlidingSpec(16, 16)}, 16, 4);
    std::vector<BlockTable> tables(1);
    tables[0] = a.f.DeviceTable(0, 3);
    tables[0].EvictToNull(0).reset();
    tables[0].EvictToNull(1).reset();
    tables[0].leading_null_blocks = 2;
    RequestProgress progress;
    progress.computed_tokens = 0;
    if (through_admission) {
      ASSERT_TRUE(a.AdmitDense(tables, {16}, progress).has_value());
    } else {
      a.f.coordinator.ReclaimExpired(tables, 0);
    }
    EXPECT_EQ(tables[0].leading_null_blocks, 2);
  }
  // A sparse suffix on a table that already holds its first page keeps that page counted.
  AdmissionFixture a({SlidingSpec(16, 64)}, 16, 4);
  std::vector<BlockTable> tables(1);
  tables[0] = a.f.DeviceTable(0, 1);
  const GroupDemand demands[] = {{&tables[0], 64, SparseSuffix{2}, 0}};
  ASSERT_TRUE(a.f.coordinator.Admit(a.f.coordinator.ProbePrefix({}), demands, {}, std::nullopt)
                  .has_value());
  ASSERT_EQ(tables[0].blocks.size(), 4u);
  EXPECT_TRUE(tables[0].blocks[0]);
  EXPECT_FALSE(tables[0].blocks[1]);
  EXPECT_EQ(tables[0].leading_null_blocks, 0);
}

// A table that gains a page at every decode step grows geometrically: 4,096 steps reallocate
// it a dozen times, not 4,096.
TEST(AdmissionPressure, TablesGrowGeometrically) {
  constexpr int kSteps = 4096;
  AdmissionFixture a({FullSpec(16), FullSpec(16, 4, 2)}, 16, kSteps + kSteps / 4);
  std::vector<BlockTable> tables(2);
  int reallocations = 0;
  for (int step = 0; step < kSteps; ++step) {
    const CacheBlockRef* storage = tables[0].blocks.data();
    const CacheBlockRef* sharded = tables[1].blocks.data();
    ASSERT_TRUE(a.AdmitDense(tables, {16, 16}).has_value()) << step;
    reallocations += tables[0].blocks.data() != storage ? 1 : 0;
    reallocations += tables[1].blocks.data() != sharded ? 1 : 0;
  }
  EXPECT_EQ(tables[0].blocks.size(), static_cast<std::size_t>(kSteps));
  EXPECT_LE(reallocations, 2 * 14);
}

}  // namespace
}  // namespace vantrel
