#include <gtest/gtest.h>

#include <span>
#include <string>
#include <utility>
#include <vector>

#include "cache/coordinator/cache_coordinator.h"
#include "coordinator_test_support.h"
#include "test_support/error_text.h"

namespace vantrel {
namespace {

using testing::ErrorText;
using Flags = std::vector<uint8_t>;

TEST(PrefixProbe, NoHashesMatchNothing) {
  CoordinatorFixture f({FullSpec(16), SlidingSpec(16, 32)}, 64, 8, 8);
  const auto probe = f.coordinator.ProbePrefix({});
  EXPECT_EQ(probe.device.hit_tokens, 0);
  EXPECT_EQ(probe.host.hit_tokens, 0);
  ASSERT_EQ(probe.keys.size(), 2u);
  EXPECT_TRUE(probe.keys[0].empty());
  EXPECT_TRUE(probe.device.groups[0].hits.empty());
  EXPECT_TRUE(probe.device.groups[1].hits.empty());
}

TEST(PrefixProbe, KeysExpandEachPrefixPageIntoGroupPages) {
  CoordinatorFixture f({FullSpec(16), FullSpec(32)}, 64, 8, -1);
  const auto keys = f.coordinator.buildGroupKeys(Hashes(2));
  ASSERT_EQ(keys[0].size(), 8u);
  ASSERT_EQ(keys[1].size(), 4u);
  EXPECT_EQ(keys[0][5].content_hash, "h1");
  EXPECT_EQ(keys[0][5].page_offset, 1);
  EXPECT_EQ(keys[1][3].group_id, 1u);
  EXPECT_EQ(keys[1][3].page_offset, 1);
  EXPECT_EQ(keys[1][3].reserved, 0u);
}

// A probe's keys are written over the key runs of earlier probes: whatever the runs' lengths,
// groups and texts, the keys are those a coordinator that never reuses a run builds.
TEST(PrefixProbe, KeysOverReusedRunsEqualFreshKeys) {
  const std::vector<CacheGroupSpec> specs{FullSpec(16), FullSpec(32)};
  CoordinatorFixture f(specs, 64, 8, -1);
  CoordinatorFixture fresh(specs, 64, 8, -1);
  const std::string long_text(64, 'a');
  struct Round {
    int pages;
    std::string prefix;
  };
  for (const Round& round : {Round{5, long_text}, Round{2, "h"}, Round{7, "x"}, Round{0, "h"},
                             Round{3, long_text + "b"}}) {
    const std::vector<std::string> hashes = Hashes(round.pages, round.prefix);
    std::vector<std::vector<CacheKey>> keys = f.coordinator.buildGroupKeys(hashes);
    EXPECT_EQ(keys, fresh.coordinator.buildGroupKeys(hashes)) << round.pages << " pages";
    f.coordinator.RecycleProbeKeys(std::move(keys));
    // A probe's own answer over reused keys is the fresh one too.
    auto probe = f.coordinator.ProbePrefix(hashes);
    EXPECT_EQ(probe.keys, fresh.coordinator.ProbePrefix(hashes).keys);
    f.coordinator.RecycleProbeKeys(std::move(probe.keys));
  }
}

TEST(PrefixProbe, FullAttentionMatchesWholePrefixPagesOnly) {
  CoordinatorFixture f({FullSpec(16)}, 64, 16, -1);
  const auto hashes = Hashes(3);
  f.PlantRange(f.device, 0, hashes, 0, 8);
  auto probe = f.coordinator.ProbePrefix(hashes);
  EXPECT_EQ(probe.device.hit_tokens, 128);
  EXPECT_EQ(probe.device.prefix_closed_hit_tokens, 128);
  EXPECT_EQ(probe.device.groups[0].hits, Flags(8, 1));
  // A partly cached third prefix page adds nothing.
  f.Plant(f.device, 0, hashes, {8});
  probe = f.coordinator.ProbePrefix(hashes);
  EXPECT_EQ(probe.device.hit_tokens, 128);
  EXPECT_EQ(probe.device.groups[0].hits, Flags(8, 1));
}

TEST(PrefixProbe, SlidingWindowBelowFullAttentionGivesPromotionBoundary) {
  // Group 0 full attention (page 16), group 1 sliding window 32 (page 16, lookback 2 pages).
  CoordinatorFixture f({FullSpec(16), SlidingSpec(16, 32)}, 64, 64, -1);
  const auto hashes = Hashes(5);
  f.PlantRange(f.device, 0, hashes, 0, 16);  // 4 prefix pages
  f.Plant(f.device, 1, hashes, {6, 7});      // window tail at the end of prefix page 2
  const auto probe = f.coordinator.ProbePrefix(hashes);
  EXPECT_EQ(probe.device.prefix_closed_hit_tokens, 256);
  EXPECT_EQ(probe.device.hit_tokens, 128);
  EXPECT_EQ(probe.device.groups[0].hits, Flags(8, 1));
  EXPECT_EQ(probe.device.groups[1].hits, (Flags{0, 0, 0, 0, 0, 0, 1, 1}));
  EXPECT_EQ(f.coordinator.PromotionBoundaryTokens(probe), 256);
}

TEST(PrefixProbe, SlidingGroupIsProbedAgainUnderAShorterLimit) {
  // Two sliding groups with a one-page lookback. Group 0 alone matches 3 prefix pages (tail at
  // key 11), group 1 only 2 (tail at key 7). Cutting group 0's flags would drop the page it
  // needs at key 7; probing it again under the shorter limit finds that tail.
  CoordinatorFixture f({SlidingSpec(16, 17), SlidingSpec(16, 17)}, 64, 64, -1);
  const auto hashes = Hashes(3);
  f.Plant(f.device, 0, hashes, {7, 11});
  f.Plant(f.device, 1, hashes, {7});
  const auto probe = f.coordinator.ProbePrefix(hashes);
  EXPECT_EQ(probe.device.hit_tokens, 128);
  EXPECT_EQ(probe.device.prefix_closed_hit_tokens, 0);
  EXPECT_EQ(probe.device.groups[0].hits, (Flags{0, 0, 0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(probe.device.groups[1].hits, (Flags{0, 0, 0, 0, 0, 0, 0, 1}));
}

TEST(PrefixProbe, HostTierContinuesWhereTheDeviceHitEnds) {
  CoordinatorFixture f({FullSpec(16)}, 64, 16, 16);
  const auto hashes = Hashes(5);
  f.PlantRange(f.device, 0, hashes, 0, 8);
  f.PlantRange(f.host, 0, hashes, 8, 16);
  const auto probe = f.coordinator.ProbePrefix(hashes);
  EXPECT_EQ(probe.device.hit_tokens, 128);
  EXPECT_EQ(probe.host.hit_tokens, 256);
  EXPECT_EQ(probe.host.groups[0].hits, Flags(8, 1));
  EXPECT_EQ(f.coordinator.PromotionBoundaryTokens(probe), 0);
}

TEST(PrefixProbe, StorageKeysCountAsHostHitsOnly) {
  const auto hashes = Hashes(3);
  for (const bool enabled : {true, false}) {
    SCOPED_TRACE(enabled ? "storage keys on" : "storage keys off");
    CoordinatorFixture f({FullSpec(16)}, 64, 16, 16, enabled);
    f.PlantRange(f.device, 0, hashes, 0, 4);
    // The device holds prefix page 0; the outside tier declares prefix pages 0 to 2.
    const std::vector<CacheKey> keys = f.coordinator.keysForGroup(hashes, 0);
    f.coordinator.RegisterStorageKeys(std::span<const CacheKey>(keys).subspan(0, 12));
    const auto probe = f.coordinator.ProbePrefix(hashes);
    EXPECT_EQ(probe.device.hit_tokens, 64);
    EXPECT_EQ(probe.device.groups[0].hits, Flags(4, 1));
    EXPECT_EQ(probe.host.hit_tokens, enabled ? 192 : 64);
    EXPECT_EQ(probe.host.groups[0].hits, enabled ? Flags(8, 1) : Flags{});
  }
}

TEST(PrefixProbe, HostTierIsNotProbedWithoutHostPool) {
  CoordinatorFixture f({FullSpec(16)}, 64, 16, -1);
  const auto hashes = Hashes(2);
  f.PlantRange(f.device, 0, hashes, 0, 4);
  const auto probe = f.coordinator.ProbePrefix(hashes);
  EXPECT_EQ(probe.host.hit_tokens, 0);
  EXPECT_TRUE(probe.host.groups.empty());
}

TEST(PrefixProbe, ReplayableGroupsAreNeverProbed) {
  CoordinatorFixture f({FullSpec(16), SlidingSpec(16, 32, true)}, 64, 16, -1);
  const auto hashes = Hashes(2);
  f.PlantRange(f.device, 0, hashes, 0, 8);
  const auto probe = f.coordinator.ProbePrefix(hashes);
  EXPECT_EQ(probe.device.hit_tokens, 128);
  EXPECT_TRUE(probe.device.groups[1].hits.empty());
  EXPECT_EQ(probe.keys[1].size(), 8u);
}

TEST(PrefixProbe, DecodeProbeLeavesStateGroupsAsHoles) {
  CoordinatorFixture f({FullSpec(16), StateSpec(64)}, 64, 16, 16);
  const auto hashes = Hashes(3);
  f.PlantRange(f.device, 0, hashes, 0, 8);
  const auto probe = f.coordinator.ProbeDecodeDevicePrefix(hashes);
  EXPECT_EQ(probe.device.hit_tokens, 128);
  EXPECT_EQ(probe.device.groups[1].hits, Flags(2, 0));
  EXPECT_TRUE(probe.host.groups.empty());
  // A regular probe needs the state checkpoint, which is missing.
  EXPECT_EQ(f.coordinator.ProbePrefix(hashes).device.hit_tokens, 0);
}

TEST(PrefixProbe, DecodeProbeWithOnlyStateGroupMatchesNothing) {
  CoordinatorFixture f({StateSpec(64), SlidingSpec(16, 32, true)}, 64, 16, -1);
  const auto probe = f.coordinator.ProbeDecodeDevicePrefix(Hashes(2));
  EXPECT_EQ(probe.device.hit_tokens, 0);
  EXPECT_TRUE(probe.device.groups[0].hits.empty());
}

TEST(PrefixProbe, TooLongPromptFailsBeforeBuildingKeys) {
  // With 2^30 tokens per prefix page, two pages exceed the int32 token range.
  CoordinatorFixture f({FullSpec(1 << 30)}, 1 << 30, 1, -1);
  EXPECT_EQ(ErrorText([&] { f.coordinator.ProbePrefix(Hashes(2)); }),
            "prefix length exceeds int32 token range");
  EXPECT_EQ(f.coordinator.ProbePrefix(Hashes(1)).device.hit_tokens, 0);
}

}  // namespace
}  // namespace vantrel
