/*
 * Checks CapacityModel's page arithmetic against hand-worked table rows. It covers the peak pages
 * one request needs in each cache group, rounding those pages up to LCM blocks, the largest token
 * limit that fits a block budget, and the pages a whole batch needs. The helpers build
 * full-attention, sliding-window and state groups on one shared scheduler config, and table rows
 * change single fields of that config through With. Each parameterized row carries its expected
 * count, and the comment beside it derives that count. The plain tests cover construction checks,
 * argument rejection, the order groups are reported in, and saturation past the int64 range.
 */
#include "scheduler/capacity_model.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "test_support/error_text.h"

namespace vantrel {
namespace {

using testing::Outcome;

// Builds a full-suffix full-attention group. Packing is how many of its pages share one LCM block,
// and LcmBlocksNeededFor rounds up to it, so 5 pages at packing 4 take 2 blocks.
CacheGroupConfig Full(int32_t page, int32_t packing = 1) {
  CacheGroupConfig group;
  group.group_id = "full";
  group.block_granularity = page;
  group.cache_blocks_per_lcm_block = packing;
  group.transfer_policy = CacheTransferPolicy::FullSuffix;
  return group;
}
// Starts from Full, so it keeps packing 1 and full-suffix transfer and changes only retention and
// window. The model records it as not prefix closed, with a lookback of (16 + 128 - 2) / 16 = 8
// pages for page 16 and window 128.
CacheGroupConfig Sliding(int32_t page, int32_t window) {
  CacheGroupConfig group = Full(page);
  group.group_id = "swa";
  group.retention = CacheGroupConfig::Retention::SlidingWindow;
  group.sliding_window_tokens = window;
  return group;
}
// A state-family group with latest-snapshot transfer. With page 64 the model records a one-page
// lookback and no prefix closure.
CacheGroupConfig State(int32_t page) {
  CacheGroupConfig group = Full(page);
  group.group_id = "state";
  group.family = CacheGroupFamily::State;
  group.transfer_policy = CacheTransferPolicy::LatestSnapshot;
  return group;
}

// PG 64, T 256, R 8, W 1, overlap depth 1.
SchedulerConfig Config(Role role, std::vector<CacheGroupConfig> groups) {
  SchedulerConfig config;
  config.prefix_granularity = 64;
  // The capacity model does not check this tier size: ConstructionRunsTheCapacityChecks accepts 0
  // here.
  config.num_device_pages = 16;
  config.max_scheduled_tokens = 256;
  config.max_batch_size = 8;
  config.decode_input_tokens = 1;
  // Together with decode_input_tokens this sets M, the extra tokens a fused or decode request
  // holds beyond its limit. Depth 1 with one input token gives M = 1, and depth 0 drops M to 0
  // (FusedNoOverlap).
  config.overlap_schedule_depth = 1;
  // The role changes the arithmetic. P rows use M = 0 and a state S of 0. D rows take a min or max
  // across alternatives, and D charges no chunked-prefill term.
  config.role = role;
  config.cache_groups = std::move(groups);
  return config;
}

// One row of the single-request suite. The name becomes the gtest case name through the
// instantiation's lambda.
struct SingleCase {
  const char* name;
  SchedulerConfig config;
  int32_t token_limit;
  int64_t pages;  // of the config's only group
};

// Takes the config by value, so the edit lands on a copy and the helper's base config stays
// unchanged for other rows.
SchedulerConfig With(SchedulerConfig config, const std::function<void(SchedulerConfig&)>& edit) {
  edit(config);
  return config;
}

class SingleRequestGroupPagesTest : public ::testing::TestWithParam<SingleCase> {};

TEST_P(SingleRequestGroupPagesTest, PeakPages) {
  const SingleCase& c = GetParam();
  const CapacityModel model(c.config);
  // One entry comes back per configured group. Every row here has exactly one group, hence the
  // size check before the value.
  const std::vector<int64_t> pages = model.SingleRequestGroupPages(c.token_limit);
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0], c.pages);
}

// Sliding page 16 window 128 has L = (16 + 126) / 16 = 8; state page 64 has L = 1.
INSTANTIATE_TEST_SUITE_P(
    Rows, SingleRequestGroupPagesTest,
    ::testing::Values(
        // Fused: M = 1 x 1 = 1. Full: ceilDiv(TL + M, p).
        SingleCase{"FusedFull1000", Config(Role::Fused, {Full(16)}), 1000, 63},  // 1001/16
        SingleCase{"FusedFull1008", Config(Role::Fused, {Full(16)}), 1008, 64},  // 1009/16
        SingleCase{"FusedFullZero", Config(Role::Fused, {Full(16)}), 0, 1},      // ceil(1/16)
        // V = 999 > 256 chunked: max(8 + 16, ceil(258/16) = 17, 8 + ceil(258/16) = 25)
        SingleCase{"FusedSlidingChunked", Config(Role::Fused, {Sliding(16, 128)}), 1000, 25},
        // V = 199 one chunk: ceil((199 + 1 + 1) / 16)
        SingleCase{"FusedSlidingOneChunk", Config(Role::Fused, {Sliding(16, 128)}), 200, 13},
        // V = 256 = T, not chunked: ceil(258/16)
        SingleCase{"FusedSlidingAtBudget", Config(Role::Fused, {Sliding(16, 128)}), 257, 17},
        // V = 257 chunked: max(8 + 16, 17, 8 + ceil((1 + 2)/16) = 9)
        SingleCase{"FusedSlidingPastBudget", Config(Role::Fused, {Sliding(16, 128)}), 258, 24},
        // T 32 < PG: V = 99 chunked: max(8 + 2, ceil(34/16) = 3, 8 + ceil(34/16) = 11)
        SingleCase{"FusedSlidingSmallBudget",
                   With(Config(Role::Fused, {Sliding(16, 128)}),
                        [](SchedulerConfig& c) { c.max_scheduled_tokens = 32; }),
                   100, 11},
        // u = min(192, 63) = 63; l = b = 63; S = max(64, 2) = 64; F = G = 1 + 1 + ceil(127/64)
        SingleCase{"FusedState1000", Config(Role::Fused, {State(64)}), 1000, 4},
        SingleCase{"FusedStateZero", Config(Role::Fused, {State(64)}), 0, 0},
        // V = 99 one chunk: l = min(35, 63) = 35; F = 2 + ceil(99/64) = 4; G = 0
        SingleCase{"FusedState100", Config(Role::Fused, {State(64)}), 100, 4},
        // V = 9: l = 0; F = 2 + ceil(64/64) = 3
        SingleCase{"FusedState10", Config(Role::Fused, {State(64)}), 10, 3},
        // no prefix cache drops L: F = 0 + 1 + 1 = 2
        SingleCase{"FusedStateNoPrefixCache",
                   With(Config(Role::Fused, {State(64)}),
                        [](SchedulerConfig& c) { c.disable_prefix_cache = true; }),
                   10, 2},
        // depth 0: M = 0: ceil(1008/16)
        SingleCase{"FusedNoOverlap",
                   With(Config(Role::Fused, {Full(16)}),
                        [](SchedulerConfig& c) { c.overlap_schedule_depth = 0; }),
                   1008, 63},
        // W 4: M = 4: ceil(1009/16)
        SingleCase{"FusedWideDecode",
                   With(Config(Role::Fused, {Full(16)}),
                        [](SchedulerConfig& c) { c.decode_input_tokens = 4; }),
                   1005, 64},
        // P: M = 0: ceil(1008/16)
        SingleCase{"PrefillFull", Config(Role::P, {Full(16)}), 1008, 63},
        // P: V = 191: ceil((191 + 1 + 0) / 16)
        SingleCase{"PrefillSlidingOneChunk", Config(Role::P, {Sliding(16, 128)}), 192, 12},
        // P: S = 0: F = G = 1 + 1 + ceil(63/64) = 3
        SingleCase{"PrefillState1000", Config(Role::P, {State(64)}), 1000, 3},
        // D: M = 1: ceil(1009/16)
        SingleCase{"DecodeFull", Config(Role::D, {Full(16)}), 1008, 64},
        // D: S = 64: max(2, F = 1 + 1 + ceil(127/64), G = 4)
        SingleCase{"DecodeState1000", Config(Role::D, {State(64)}), 1000, 4},
        // D: V = 9, l = 0: max(2, 1 + 1 + ceil(64/64) = 3, 0)
        SingleCase{"DecodeState10", Config(Role::D, {State(64)}), 10, 3},
        // D, no prefix cache: max(2, 0 + 1 + 1 = 2, 0)
        SingleCase{"DecodeStateNoPrefixCache",
                   With(Config(Role::D, {State(64)}),
                        [](SchedulerConfig& c) { c.disable_prefix_cache = true; }),
                   10, 2},
        SingleCase{"DecodeStateZero", Config(Role::D, {State(64)}), 0, 0},
        // D: min(ceil(1001/16) = 63, 8 + ceil((127 + 1 + 1 + 15)/16) = 17)
        SingleCase{"DecodeSlidingLong", Config(Role::D, {Sliding(16, 128)}), 1000, 17},
        // D: min(ceil(101/16) = 7, 17)
        SingleCase{"DecodeSlidingShort", Config(Role::D, {Sliding(16, 128)}), 100, 7}),
    [](const ::testing::TestParamInfo<SingleCase>& info) { return std::string(info.param.name); });

// Mixes all three group kinds to show the model keeps each group's own geometry. Packing 4
// survives on group 0, and only the full group is prefix closed with zero lookback.
TEST(CapacityModel, RecordsEachGroupsGeometryAndMatcherInOrder) {
  const CapacityModel model(Config(Role::Fused, {Full(16, 4), Sliding(16, 128), State(64)}));
  ASSERT_EQ(model.groups().size(), 3u);
  const auto& g = model.groups();
  EXPECT_EQ(g[0].block_granularity, 16);
  EXPECT_EQ(g[0].cache_blocks_per_lcm_block, 4);
  EXPECT_TRUE(g[0].prefix_closed);
  EXPECT_EQ(g[0].boundary_lookback_pages, 0);
  EXPECT_FALSE(g[1].prefix_closed);
  EXPECT_EQ(g[1].boundary_lookback_pages, 8);  // (16 + 128 - 2) / 16
  EXPECT_FALSE(g[2].prefix_closed);
  EXPECT_EQ(g[2].boundary_lookback_pages, 1);  // (64 + 2 - 2) / 64
  // One entry per group in configuration order: 1001/16, sliding 25, state 4.
  EXPECT_EQ(model.SingleRequestGroupPages(1000), (std::vector<int64_t>{63, 25, 4}));
}

// The model must copy the config at construction. If it read the edited copy, depth 0 and page 64
// would give ceil(1008/64) = 16 instead of 64.
TEST(CapacityModel, KeepsItsOwnCopyOfTheConfiguration) {
  SchedulerConfig config = Config(Role::Fused, {Full(16)});
  const CapacityModel model(config);
  config.overlap_schedule_depth = 0;
  config.cache_groups[0].block_granularity = 64;
  EXPECT_EQ(model.SingleRequestGroupPages(1008), (std::vector<int64_t>{64}));  // 1009/16
}

// Validation happens in the constructor, so a bad config never yields a model. The rejected cases
// come back as invalid_argument with a "Scheduler:" message.
TEST(CapacityModel, ConstructionRunsTheCapacityChecks) {
  EXPECT_EQ(Outcome([] {
              CapacityModel model(With(Config(Role::Fused, {Full(16)}),
                                       [](SchedulerConfig& c) { c.prefix_granularity = 0; }));
            }),
            "invalid_argument: Scheduler: prefix_granularity must be > 0");
  // An empty group list is rejected, since every per-group result needs at least one entry.
  EXPECT_EQ(Outcome([] { CapacityModel model(Config(Role::Fused, {})); }),
            "invalid_argument: Scheduler: at least one cache group is required");
  // Capacity checks only: a tier size of 0 is not one of them.
  EXPECT_EQ(Outcome([] {
              // Zero device pages passes, because only capacity checks run here. Outcome reports
              // this as "no exception".
              CapacityModel model(With(Config(Role::Fused, {Full(16)}),
                                       [](SchedulerConfig& c) { c.num_device_pages = 0; }));
            }),
            "no exception");
}

// A negative limit fails at call time as runtime_error, not invalid_argument as the construction
// checks do.
TEST(CapacityModel, SingleRequestRejectsNegativeLimit) {
  const CapacityModel model(Config(Role::Fused, {Full(16)}));
  EXPECT_EQ(Outcome([&] { model.SingleRequestGroupPages(-1); }),
            "runtime_error: single-request token limit must be non-negative");
}

// Each group's pages are divided by its own packing and rounded up, then the results are summed.
// For example, {8, 3} at packings 4 and 2 gives 2 + 2 = 4.
TEST(CapacityModel, LcmBlocksRoundEachGroupUpToItsPacking) {
  const CapacityModel model(Config(Role::Fused, {Full(16, 4), Full(16, 2)}));
  EXPECT_EQ(model.LcmBlocksNeededFor(std::vector<int64_t>{5, 0}), 2);  // ceil(5/4) + 0
  EXPECT_EQ(model.LcmBlocksNeededFor(std::vector<int64_t>{8, 3}), 4);  // 2 + ceil(3/2)
  EXPECT_EQ(model.LcmBlocksNeededFor(std::vector<int64_t>{0, 0}), 0);
  // Demand must match the group count. A short vector is refused before any entry is read.
  EXPECT_EQ(Outcome([&] { model.LcmBlocksNeededFor(std::vector<int64_t>{5}); }),
            "runtime_error: page demand requires one entry per cache group");
  EXPECT_EQ(Outcome([&] {
              model.LcmBlocksNeededFor(std::vector<int64_t>{5, -1});
            }),
            "runtime_error: group page demand must be non-negative");
}

// usable is a budget in LCM blocks, not pages, and expected is the largest token limit whose
// single-request demand fits it. Zero or negative budgets give 0.
struct MaxCase {
  const char* name;
  SchedulerConfig config;
  int64_t usable;
  int32_t expected;
};

class MaxSingleRequestTokensTest : public ::testing::TestWithParam<MaxCase> {};

TEST_P(MaxSingleRequestTokensTest, LargestFittingLimit) {
  const MaxCase& c = GetParam();
  // The model is built inline per row. MaxSingleRequestTokens returns int32, so the Unbounded row
  // tops out at int32 max even with 2^40 blocks.
  EXPECT_EQ(CapacityModel(c.config).MaxSingleRequestTokens(c.usable), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, MaxSingleRequestTokensTest,
    ::testing::Values(
        // ceil((TL + 1)/16) <= 4 blocks: TL + 1 <= 64
        MaxCase{"Full", Config(Role::Fused, {Full(16)}), 4, 63},
        // not even TL 1 fits (ceil(2/16) = 1 > 0)
        MaxCase{"NoBlocks", Config(Role::Fused, {Full(16)}), 0, 0},
        MaxCase{"NegativeBlocks", Config(Role::Fused, {Full(16)}), -5, 0},
        // packing 4: pages <= 8: TL + 1 <= 128
        MaxCase{"Packed", Config(Role::Fused, {Full(16, 4)}), 2, 127},
        // P: M = 0: ceil(TL/16) <= 4
        MaxCase{"Prefill", Config(Role::P, {Full(16)}), 4, 64},
        // state takes 4 pages past TL 65, so full gets 6: TL + 1 <= 96
        MaxCase{"FullAndState", Config(Role::Fused, {Full(16), State(64)}), 10, 95},
        // the upper end of the search: ceil(2^31/16) = 2^27 pages fit
        MaxCase{"Unbounded", Config(Role::Fused, {Full(16)}), int64_t{1} << 40,
                std::numeric_limits<int32_t>::max()}),
    [](const ::testing::TestParamInfo<MaxCase>& info) { return std::string(info.param.name); });

// total is the token sum across the batch and context is the longest single request. Sliding rows
// use both: the window term is bounded by context, and the chunk term by min(T, total).
struct ConcurrentCase {
  const char* name;
  SchedulerConfig config;
  int64_t total;
  int32_t context;
  int64_t pages;  // of the config's only group
};

class ConcurrentGroupPagesTest : public ::testing::TestWithParam<ConcurrentCase> {};

TEST_P(ConcurrentGroupPagesTest, BatchPages) {
  const ConcurrentCase& c = GetParam();
  // Returns one page count per group for a batch of up to max_batch_size requests, not per
  // request.
  const std::vector<int64_t> pages =
      CapacityModel(c.config).ConcurrentGroupPages(c.total, c.context);
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0], c.pages);
}

// R 8, W 1, M 1 (Fused and D), T 256; D0 = 8 x ceil((M + p - 1)/p) + ceil(A/p).
INSTANTIATE_TEST_SUITE_P(
    Rows, ConcurrentGroupPagesTest,
    ::testing::Values(
        // D0 = 8 x 1 + ceil(1000/16) = 8 + 63
        ConcurrentCase{"Full", Config(Role::Fused, {Full(16)}), 1000, 1000, 71},
        // D0 = 8 + 0
        ConcurrentCase{"FullEmpty", Config(Role::Fused, {Full(16)}), 0, 0, 8},
        // P: M = 0: 8 x ceil(15/16) = 8 + 63
        ConcurrentCase{"PrefillFull", Config(Role::P, {Full(16)}), 1000, 1000, 71},
        // 8 x single(1000) = 8 x 4
        ConcurrentCase{"State", Config(Role::Fused, {State(64)}), 1000, 1000, 32},
        // 8 x single(0) = 0
        ConcurrentCase{"StateEmpty", Config(Role::Fused, {State(64)}), 0, 0, 0},
        // 8 x ceil((127 + 1 + 1 + 15)/16) = 72, + 8 + ceil(min(256, 1000)/16) = 16
        ConcurrentCase{"Sliding", Config(Role::Fused, {Sliding(16, 128)}), 1000, 1000, 96},
        // context 50 < window: 8 x ceil((50 + 17)/16) = 40, + 8 + ceil(100/16) = 7
        ConcurrentCase{"SlidingShortContext", Config(Role::Fused, {Sliding(16, 128)}), 100, 50, 55},
        // D: min(D0 = 71, 8 x (8 + 9) = 136)
        ConcurrentCase{"DecodeSlidingFewTokens", Config(Role::D, {Sliding(16, 128)}), 1000, 1000,
                       71},
        // D: min(D0 = 8 + 6250, 136)
        ConcurrentCase{"DecodeSlidingManyTokens", Config(Role::D, {Sliding(16, 128)}), 100000, 1000,
                       136}),
    [](const ::testing::TestParamInfo<ConcurrentCase>& info) {
      // Row names become case names, so each row must have a unique, identifier-safe name.
      return std::string(info.param.name);
    });

// Both arguments are checked with total first. When both are negative, only the total error is
// reported.
TEST(CapacityModel, ConcurrentRejectsNegativeArgumentsTotalFirst) {
  const CapacityModel model(Config(Role::Fused, {Full(16)}));
  EXPECT_EQ(Outcome([&] { model.ConcurrentGroupPages(-1, 10); }),
            "invalid_argument: CapacityModel: max_total_tokens must be >= 0");
  EXPECT_EQ(Outcome([&] { model.ConcurrentGroupPages(10, -1); }),
            "invalid_argument: CapacityModel: max_context_len must be >= 0");
  EXPECT_EQ(Outcome([&] { model.ConcurrentGroupPages(-1, -1); }),
            "invalid_argument: CapacityModel: max_total_tokens must be >= 0");
}

// A ceiling division that first added 15 to this total would pass int64 max. The expected value is
// exact: ceil((2^63 - 4) / 16) = 2^59, plus 8 partial decode pages.
TEST(CapacityModel, HugeTokenTotalDoesNotOverflow) {
  const CapacityModel model(Config(Role::Fused, {Full(16)}));
  const int64_t total = std::numeric_limits<int64_t>::max() - 3;
  // 8 + ceil((2^63 - 4)/16) = 8 + 2^59
  EXPECT_EQ(model.ConcurrentGroupPages(total, 10), (std::vector<int64_t>{8 + (int64_t{1} << 59)}));
}

// Counts that do not fit in 64 bits saturate instead of wrapping to a small or negative count.
TEST(CapacityModel, PageCountsPastTheInt64RangeSaturate) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // One-token pages: 8 partial pages on top of the whole total.
  const CapacityModel full(Config(Role::Fused, {Full(1)}));
  // With one-token pages, kMax tokens plus 8 partial pages exceed int64, so the result clamps to
  // kMax.
  EXPECT_EQ(full.ConcurrentGroupPages(kMax, 10), (std::vector<int64_t>{kMax}));

  // A batch of 2^31 - 1 requests, each with a window of about 2^32 pages.
  const auto wide = [](SchedulerConfig& c) {
    // Raising batch size, decode width and budget to int32 max makes each request's window term
    // about 2^32 pages. Times 2^31 - 1 requests, that overflows int64.
    c.max_batch_size = std::numeric_limits<int32_t>::max();
    c.decode_input_tokens = std::numeric_limits<int32_t>::max();
    c.max_scheduled_tokens = std::numeric_limits<int32_t>::max();
  };
  // Page size 1 keeps every window token a separate page, maximizing the per-request count.
  CacheGroupConfig sliding = Sliding(1, std::numeric_limits<int32_t>::max());
  const CapacityModel fused(With(Config(Role::Fused, {sliding}), wide));
  // The total is 0 here, so the saturation comes from the per-request window term alone.
  EXPECT_EQ(fused.ConcurrentGroupPages(0, std::numeric_limits<int32_t>::max()),
            (std::vector<int64_t>{kMax}));
  const CapacityModel decode(With(Config(Role::D, {sliding}), wide));
  // For D both alternatives of the min saturate, so the min stays kMax rather than picking a
  // wrapped small value.
  EXPECT_EQ(decode.ConcurrentGroupPages(kMax, std::numeric_limits<int32_t>::max()),
            (std::vector<int64_t>{kMax}));

  const CapacityModel two(Config(Role::Fused, {Full(16), Full(16)}));
  // Two kMax demands at packing 1 would sum past int64. The sum clamps at kMax too.
  EXPECT_EQ(two.LcmBlocksNeededFor(std::vector<int64_t>{kMax, kMax}), kMax);
}

}  // namespace
}  // namespace vantrel
