#include "scheduler/operations/group_demands.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "cache/coordinator/coordinator_test_support.h"
#include "test_support/error_text.h"

namespace vantrel {
namespace {

using testing::ErrorText;

CacheGroupConfig FullGroup(int32_t page) {
  CacheGroupConfig group;
  group.group_id = "full";
  group.block_granularity = page;
  return group;
}
CacheGroupConfig SlidingGroup(int32_t page, int32_t window) {
  CacheGroupConfig group = FullGroup(page);
  group.group_id = "swa";
  group.retention = CacheGroupConfig::Retention::SlidingWindow;
  group.sliding_window_tokens = window;
  return group;
}
CacheGroupConfig StateGroup(int32_t page) {
  CacheGroupConfig group = FullGroup(page);
  group.group_id = "state";
  group.family = CacheGroupFamily::State;
  return group;
}

TEST(MakeGroupDemands, CopiesTemplateOncePerTableInOrder) {
  std::vector<BlockTable> tables(3);
  GroupDemand demand;
  demand.tokens = 7;
  demand.sparse_suffix = SparseSuffix{2};
  demand.reserve_tokens = 5;
  const std::vector<GroupDemand> demands = MakeGroupDemands(tables, demand);
  ASSERT_EQ(demands.size(), 3u);
  for (std::size_t i = 0; i < demands.size(); ++i) {
    EXPECT_EQ(demands[i].table, &tables[i]);
    EXPECT_EQ(demands[i].tokens, 7);
    ASSERT_TRUE(demands[i].sparse_suffix.has_value());
    EXPECT_EQ(demands[i].sparse_suffix->first_block, 2);
    EXPECT_EQ(demands[i].reserve_tokens, 5);
  }
  std::vector<BlockTable> none;
  EXPECT_TRUE(MakeGroupDemands(none, demand).empty());
}

// Full-history, sliding and state groups, in that order.
class ReservePrefillDemandsTest : public ::testing::Test {
 protected:
  std::vector<GroupDemand> Demands() { return MakeGroupDemands(tables, GroupDemand{}); }

  std::vector<BlockTable> tables = std::vector<BlockTable>(3);
  std::vector<CacheGroupConfig> groups{FullGroup(16), SlidingGroup(16, 128), StateGroup(64)};
};

struct ReserveCase {
  PrefillReserve reserve;
  int32_t full, sliding, state;
};

TEST_F(ReservePrefillDemandsTest, ReserveFollowsGroupKindAndChunk) {
  const std::vector<ReserveCase> cases{
      // final: full max(16, 40), sliding 16, state max(64, 16)
      {{16, true, 40, true}, 40, 16, 64},
      // state groups do not reserve
      {{16, true, 40, false}, 40, 16, 0},
      // not final: full max(0, 40), sliding 0, state still max(64, 16)
      {{16, false, 40, true}, 40, 0, 64},
      // decode reserve above everything: full max(100, 40), sliding 100, state max(64, 100)
      {{100, true, 40, true}, 100, 100, 100},
      // final with no minimum: full max(16, 0)
      {{16, true, 0, false}, 16, 16, 0},
      // nothing asked
      {{0, false, 0, false}, 0, 0, 0},
  };
  for (const ReserveCase& c : cases) {
    std::vector<GroupDemand> demands = Demands();
    ReservePrefillDemands(demands, groups, c.reserve);
    EXPECT_EQ(demands[0].reserve_tokens, c.full);
    EXPECT_EQ(demands[1].reserve_tokens, c.sliding);
    EXPECT_EQ(demands[2].reserve_tokens, c.state);
    // Only the reserve is decided here.
    for (const GroupDemand& d : demands) {
      EXPECT_EQ(d.tokens, 0);
      EXPECT_FALSE(d.sparse_suffix.has_value());
    }
  }
}

TEST_F(ReservePrefillDemandsTest, RejectsBadInputBeforeWritingAnything) {
  const PrefillReserve good{16, true, 40, true};
  std::vector<GroupDemand> short_list = Demands();
  short_list.pop_back();
  EXPECT_EQ(ErrorText([&] { ReservePrefillDemands(short_list, groups, good); }),
            "demands/cache groups size mismatch");
  EXPECT_EQ(short_list[0].reserve_tokens, 0);

  std::vector<GroupDemand> demands = Demands();
  EXPECT_EQ(ErrorText([&] {
              ReservePrefillDemands(demands, groups, {-1, true, 40, true});
            }),
            "prefill reserve inputs must be non-negative");
  EXPECT_EQ(ErrorText([&] {
              ReservePrefillDemands(demands, groups, {16, true, -1, true});
            }),
            "prefill reserve inputs must be non-negative");
  for (const GroupDemand& d : demands) {
    EXPECT_EQ(d.reserve_tokens, 0);
  }
  // The size is checked before the values.
  EXPECT_EQ(ErrorText([&] {
              ReservePrefillDemands(short_list, groups, {-1, true, 40, true});
            }),
            "demands/cache groups size mismatch");
}

TEST_F(ReservePrefillDemandsTest, StopsAtFirstDemandThatAlreadyCarriesReserve) {
  std::vector<GroupDemand> demands = Demands();
  demands[1].reserve_tokens = 3;
  EXPECT_EQ(ErrorText([&] {
              ReservePrefillDemands(demands, groups, {16, true, 40, true});
            }),
            "a prefill demand's reserve is decided here and nowhere else");
  // The demand before it keeps its new reserve; the ones from it on are untouched.
  EXPECT_EQ(demands[0].reserve_tokens, 40);
  EXPECT_EQ(demands[1].reserve_tokens, 3);
  EXPECT_EQ(demands[2].reserve_tokens, 0);
}

TEST(SnapshotStateReserveTokens, IsTheLargerOfTheTwo) {
  EXPECT_EQ(SnapshotStateReserveTokens(64, 16), 64);
  EXPECT_EQ(SnapshotStateReserveTokens(64, 100), 100);
  EXPECT_EQ(SnapshotStateReserveTokens(int64_t{1} << 40, 7), int64_t{1} << 40);
}

struct CheckpointCase {
  int32_t start, end, expected;
};

TEST(StateCheckpointMaterializationStart, LastBoundaryCrossedOrChunkEnd) {
  // Prefix granularity 64.
  const std::vector<CheckpointCase> cases{
      {0, 150, 128},    // 150 - 150 mod 64 = 128 > 0
      {130, 150, 150},  // boundary 128 is behind 130: the end
      {0, 128, 128},    // ends on a boundary
      {128, 192, 192},  // boundary 192 > 128
      {127, 128, 128},  // one token onto the boundary
      {0, 63, 63},      // boundary 0 is not > 0: the end
      {64, 100, 100},   // boundary 64 is not > 64
  };
  for (const CheckpointCase& c : cases) {
    EXPECT_EQ(StateCheckpointMaterializationStart(c.start, c.end, 64), c.expected)
        << c.start << ".." << c.end;
  }
}

TEST(StateCheckpointMaterializationStart, RejectsNonAdvancingExtentThenGranularity) {
  const std::string advance = "state checkpoint extent must advance";
  EXPECT_EQ(ErrorText([] { StateCheckpointMaterializationStart(5, 5, 64); }), advance);
  EXPECT_EQ(ErrorText([] { StateCheckpointMaterializationStart(6, 5, 64); }), advance);
  EXPECT_EQ(ErrorText([] { StateCheckpointMaterializationStart(-1, 5, 64); }), advance);
  EXPECT_EQ(ErrorText([] { StateCheckpointMaterializationStart(0, 5, 0); }),
            "prefix_granularity must be > 0");
  EXPECT_EQ(ErrorText([] { StateCheckpointMaterializationStart(5, 5, 0); }), advance);
}

// Full, sliding and a state group with page 32 under prefix granularity 64, so the first block
// shows the state group's own page size.
class SnapshotSparseTest : public ::testing::Test {
 protected:
  SnapshotSparseTest()
      : fixture({FullSpec(16), SlidingSpec(16, 128), StateSpec(32)}, 64, 4, -1),
        demands(MakeGroupDemands(tables, GroupDemand{nullptr, 22, std::nullopt, 0})) {}

  CoordinatorFixture fixture;
  std::vector<BlockTable> tables = std::vector<BlockTable>(3);
  std::vector<CacheGroupConfig> groups{FullGroup(16), SlidingGroup(16, 128), StateGroup(32)};
  std::vector<GroupDemand> demands;
};

struct SparseCase {
  int32_t start, end, first_block;
};

TEST_F(SnapshotSparseTest, StateDemandCoversExtentAndMaterializesCheckpointPage) {
  const std::vector<SparseCase> cases{
      {0, 150, 3},    // checkpoint 128: (128 - 1) / 32
      {130, 150, 4},  // checkpoint 150: (150 - 1) / 32
      {0, 128, 3},    // checkpoint 128: 127 / 32
      {0, 1, 0},      // checkpoint 1: 0 / 32
      {64, 200, 5},   // checkpoint 192: 191 / 32
  };
  for (const SparseCase& c : cases) {
    std::vector<GroupDemand> d = demands;
    d[2].sparse_suffix = SparseSuffix{9};  // replaced, not kept
    MakeSnapshotStatePrefillSparse(d, groups, fixture.coordinator, c.start, c.end);
    EXPECT_EQ(d[2].tokens, c.end);
    ASSERT_TRUE(d[2].sparse_suffix.has_value());
    EXPECT_EQ(d[2].sparse_suffix->first_block, c.first_block) << c.start << ".." << c.end;
    for (int i : {0, 1}) {
      EXPECT_EQ(d[i].tokens, 22);
      EXPECT_FALSE(d[i].sparse_suffix.has_value());
    }
  }
}

TEST_F(SnapshotSparseTest, RejectsBadInputBeforeWritingAnything) {
  const std::string extent = "snapshot-state prefill requires a positive advancing extent";
  const std::string size = "demands/cache groups size mismatch";
  const CacheCoordinator& c = fixture.coordinator;
  EXPECT_EQ(ErrorText([&] { MakeSnapshotStatePrefillSparse(demands, groups, c, 5, 5); }), extent);
  EXPECT_EQ(ErrorText([&] { MakeSnapshotStatePrefillSparse(demands, groups, c, 6, 5); }), extent);
  EXPECT_EQ(ErrorText([&] { MakeSnapshotStatePrefillSparse(demands, groups, c, -1, 5); }), extent);
  std::vector<GroupDemand> two(demands.begin(), demands.begin() + 2);
  EXPECT_EQ(ErrorText([&] { MakeSnapshotStatePrefillSparse(two, groups, c, 5, 5); }), size);
  // A coordinator of other groups has no page size for the state group.
  CoordinatorFixture other({FullSpec(16)}, 64, 4, -1);
  EXPECT_EQ(
      ErrorText([&] { MakeSnapshotStatePrefillSparse(demands, groups, other.coordinator, 0, 10); }),
      size);
  for (const GroupDemand& d : demands) {
    EXPECT_EQ(d.tokens, 22);
    EXPECT_FALSE(d.sparse_suffix.has_value());
  }
}

// A full-history group and a 32-token window over 16-token pages; later steps take 16 tokens.
class FitWindowReservesTest : public ::testing::Test {
 protected:
  FitWindowReservesTest() : fixture({FullSpec(16), SlidingSpec(16, 32)}, 64, 16, -1) {}

  CoordinatorFixture fixture;
  std::vector<BlockTable> tables = std::vector<BlockTable>(2);
  std::vector<CacheGroupConfig> groups{FullGroup(16), SlidingGroup(16, 32)};
};

struct WindowReserveCase {
  const char* name;
  int32_t hit, end;
  int64_t extent;
  // The reserve the demands carry before; -1: the window demand is dense.
  int32_t before, first_block;
  // Pages a lone request may hold in the window group.
  int64_t cap;
  int32_t expected;
};

TEST_F(FitWindowReservesTest, GrowsTheWindowToItsSteadySizeWithinTheCapFromItsFirstLivePage) {
  const std::vector<WindowReserveCase> cases{
      // The steady size: the window's 31 positions and a step of 16 span 4 pages.
      {"steady_size", 0, 16, 160, 0, -1, 100, 48},
      // What the extent needs, when fewer.
      {"extent_needs_fewer", 0, 16, 40, 0, -1, 100, 32},
      // Past a hit of 96 the window's first live page is page 4: the cap counts from there.
      {"hit_past_the_window", 96, 112, 160, 0, -1, 5, 32},
      {"hit_past_the_window_capped", 96, 112, 160, 0, -1, 4, 16},
      // Without an extent only the cap bounds the reserve already there.
      {"hit_past_the_window_no_extent", 96, 112, 0, 40, -1, 5, 32},
      {"no_hit_no_extent", 0, 112, 0, 40, -1, 5, 0},
      // A sparse demand's pages start at its first block.
      {"sparse_first_block", 0, 112, 0, 40, 6, 3, 32},
  };
  for (const WindowReserveCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<GroupDemand> demands = MakeGroupDemands(tables, GroupDemand{});
    for (GroupDemand& demand : demands) {
      demand.reserve_tokens = c.before;
    }
    if (c.first_block >= 0) {
      demands[1].sparse_suffix = SparseSuffix{c.first_block};
    }
    const std::vector<int64_t> caps{100, c.cap};
    FitWindowReserves(demands, groups, fixture.coordinator, c.hit, c.end, 16, c.extent, caps);
    EXPECT_EQ(demands[1].reserve_tokens, c.expected);
    EXPECT_EQ(demands[0].reserve_tokens, c.before) << "a full-history group is left alone";
  }
}

}  // namespace
}  // namespace vantrel
