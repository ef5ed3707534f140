#include "scheduler/operations/prefill_chunk.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cache/coordinator/coordinator_test_support.h"
#include "test_support/error_text.h"

namespace vantrel {
namespace {

using testing::ErrorText;

// Coordinators with prefix granularity 64 that differ in what the chunk rules look at.
enum class Groups { kPlain, kReplay32, kReplay100, kState };

std::vector<CacheGroupSpec> SpecsOf(Groups groups) {
  switch (groups) {
    case Groups::kPlain:
      return {FullSpec(16)};
    case Groups::kReplay32:
      return {SlidingSpec(16, 32, true), FullSpec(16)};
    case Groups::kReplay100:
      return {FullSpec(16), SlidingSpec(4, 100, true)};
    case Groups::kState:
      return {FullSpec(16), StateSpec(64)};
  }
  return {};
}

CoordinatorFixture MakeFixture(Groups groups) {
  return CoordinatorFixture(SpecsOf(groups), 64, 4, -1);
}

struct MinCase {
  Groups groups;
  int32_t expected;
};

TEST(MinPrefillChunkTokens, HoldsBackReplayWindowPlusProgressOrOneStatePage) {
  const std::vector<MinCase> cases{
      {Groups::kPlain, 0},        // no replay, no state group
      {Groups::kReplay32, 96},    // 32 + max(64, 32)
      {Groups::kReplay100, 200},  // 100 + max(64, 100)
      {Groups::kState, 64},       // replay 0, state group: g
  };
  for (const MinCase& c : cases) {
    CoordinatorFixture f = MakeFixture(c.groups);
    EXPECT_EQ(MinPrefillChunkTokens(f.coordinator), c.expected) << static_cast<int>(c.groups);
  }
}

struct WindowCase {
  int32_t chunk, remaining, window, expected;
};

TEST(ChunkKeepingFinalWindow, ShortensChunkSoLastChunkHoldsWindow) {
  const std::vector<WindowCase> cases{
      {100, 120, 32, 88},   // 20 left < 32: cut to 120 - 32
      {100, 132, 32, 100},  // 32 left = window: kept
      {120, 120, 32, 120},  // chunk is the whole rest
      {10, 20, 32, 0},      // rest 20 < window: max(0, 20 - 32)
      {0, 10, 32, 0},       // 10 left < 32: max(0, -22)
      {0, 50, 0, 0},        // window 0 never cuts
      {49, 50, 0, 49},      // window 0 <= 1 left
      {0, 0, 32, 0},        // nothing to prefill
  };
  for (const WindowCase& c : cases) {
    EXPECT_EQ(ChunkKeepingFinalWindow(c.chunk, c.remaining, c.window), c.expected)
        << c.chunk << "/" << c.remaining << "/" << c.window;
  }
}

TEST(ChunkKeepingFinalWindow, RejectsChunkOutsidePromptAndNegativeWindow) {
  const std::string beyond = "a chunk cannot exceed the unscheduled prompt";
  EXPECT_EQ(ErrorText([] { ChunkKeepingFinalWindow(-1, 10, 0); }), beyond);
  EXPECT_EQ(ErrorText([] { ChunkKeepingFinalWindow(11, 10, 0); }), beyond);
  EXPECT_EQ(ErrorText([] { ChunkKeepingFinalWindow(5, 10, -1); }),
            "replay_window must be non-negative");
  // The chunk is checked first.
  EXPECT_EQ(ErrorText([] { ChunkKeepingFinalWindow(11, 10, -1); }), beyond);
}

struct AlignCase {
  int32_t start, remaining, budget, target, expected;
};

TEST(AlignPrefillChunk, CutsToPageBoundaryAndTarget) {
  // Prefix granularity 64 throughout.
  const std::vector<AlignCase> cases{
      {128, 1000, 300, 0, 256},    // aligned start: 300 down to 256
      {100, 1000, 300, 0, 28},     // 100 mod 64 = 36: 28 to the next boundary
      {100, 1000, 20, 0, 0},       // next boundary 28 away > budget 20
      {128, 250, 300, 0, 250},     // last chunk (k = remaining) is never cut
      {0, 1000, 50, 0, 0},         // aligned start, 50 rounds down to 0
      {0, 10, 0, 0, 0},            // no budget: k = 0, rounds to 0
      {0, 0, 10, 0, 0},            // nothing left: k = remaining = 0
      {0, 1000, 300, 192, 192},    // min(300, 192 - 0), aligned
      {0, 1000, 300, 100, 64},     // min(300, 100) = 100, down to 64
      {256, 1000, 300, 192, 256},  // target behind start is ignored: 300 down to 256
      {0, 150, 300, 150, 150},     // target at the prompt end: k = remaining
      {0, 200, 300, 150, 128},     // target cuts to 150 < remaining, down to 128
      {100, 1000, 300, 192, 28},   // target gives 92, unaligned start: 28 to boundary
      {120, 1000, 8, 0, 8},        // next boundary exactly the budget away
  };
  for (const AlignCase& c : cases) {
    EXPECT_EQ(AlignPrefillChunk(c.start, c.remaining, c.budget, 64, c.target), c.expected)
        << c.start << "/" << c.remaining << "/" << c.budget << "/" << c.target;
  }
}

TEST(AlignPrefillChunk, RejectsNegativePositionsThenGranularity) {
  const std::string negative = "prefill positions must be non-negative";
  EXPECT_EQ(ErrorText([] { AlignPrefillChunk(-1, 10, 10, 64, 0); }), negative);
  EXPECT_EQ(ErrorText([] { AlignPrefillChunk(0, -1, 10, 64, 0); }), negative);
  EXPECT_EQ(ErrorText([] { AlignPrefillChunk(0, 10, -1, 64, 0); }), negative);
  EXPECT_EQ(ErrorText([] { AlignPrefillChunk(0, 10, 10, 0, 0); }),
            "prefix_granularity must be > 0");
  EXPECT_EQ(ErrorText([] { AlignPrefillChunk(-1, 10, 10, 0, 0); }), negative);
}

struct ChunkCase {
  const char* name;
  Groups groups;
  int32_t start;
  bool replay;
  int32_t remaining, budget, target, expected;
};

class PrefillChunkTokensTest : public ::testing::TestWithParam<ChunkCase> {};

TEST_P(PrefillChunkTokensTest, Chunk) {
  const ChunkCase& c = GetParam();
  CoordinatorFixture f = MakeFixture(c.groups);
  EXPECT_EQ(PrefillChunkTokens(f.coordinator, c.start, c.replay, c.remaining, c.budget, c.target),
            c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PrefillChunkTokensTest,
    ::testing::Values(
        // no target, no state group: min(500, 200), not page-aligned
        ChunkCase{"PlainUnaligned", Groups::kPlain, 0, false, 500, 200, 0, 200},
        // budget 0 and below schedule nothing
        ChunkCase{"NoBudget", Groups::kPlain, 0, false, 500, 0, 0, 0},
        ChunkCase{"NegativeBudget", Groups::kPlain, 0, false, 500, -5, 0, 0},
        // nothing left: min(0, 100) = 0
        ChunkCase{"NothingLeft", Groups::kPlain, 0, false, 0, 100, 0, 0},
        // replay min(32, 64) = 32 paid first: 100 - 32 = 68 new tokens
        ChunkCase{"ReplayPaysFromBudget", Groups::kReplay32, 64, true, 1000, 100, 0, 68},
        // replay min(32, 16) = 16: 100 - 16 = 84
        ChunkCase{"ReplayShorterThanWindow", Groups::kReplay32, 16, true, 1000, 100, 0, 84},
        // budget 32 - replay 32 = 0
        ChunkCase{"ReplayEatsBudget", Groups::kReplay32, 64, true, 1000, 32, 0, 0},
        // no replay flag: full budget 100
        ChunkCase{"LaterChunkNoReplay", Groups::kReplay32, 64, false, 1000, 100, 0, 100},
        // min(120, 100) = 100 leaves 20 < 32: cut to 120 - 32 = 88
        ChunkCase{"KeepsFinalWindow", Groups::kReplay32, 0, false, 120, 100, 0, 88},
        // state group forces alignment: 200 down to 192
        ChunkCase{"StateAligned", Groups::kState, 0, false, 500, 200, 0, 192},
        // state group, start 100: 28 to the next boundary
        ChunkCase{"StateToBoundary", Groups::kState, 100, false, 500, 200, 0, 28},
        // state group, boundary 28 away > budget 20: nothing
        ChunkCase{"StateBoundaryOutOfBudget", Groups::kState, 100, false, 500, 20, 0, 0},
        // state group, last chunk 150 is not cut
        ChunkCase{"StateLastChunk", Groups::kState, 0, false, 150, 200, 0, 150},
        // target 192 stops the chunk: min(300, 192), aligned
        ChunkCase{"StopsAtTarget", Groups::kPlain, 0, false, 500, 300, 192, 192},
        // target behind start: 300 down to 256
        ChunkCase{"TargetBehind", Groups::kPlain, 256, false, 500, 300, 192, 256},
        // target 192 with window 32: 500 - 192 = 308 >= 32 left, kept
        ChunkCase{"TargetWithWindow", Groups::kReplay32, 0, false, 500, 300, 192, 192},
        // aligned chunk 8 (to target 128) would leave 12 < 32: window rule makes it 0, so the
        // whole rest min(20, 300) = 20 is taken, running past the target to 140
        ChunkCase{"CrossesTargetToKeepWindow", Groups::kReplay32, 120, false, 20, 300, 128, 20},
        // same but budget 10: aligned 8 -> 0 by the window, fallback min(20, 10) = 10 leaves
        // 10 < 32: max(0, 20 - 32) = 0
        ChunkCase{"CannotKeepWindow", Groups::kReplay32, 120, false, 20, 10, 128, 0},
        // aligned 8 = min(20, 8): the window's 0 is final
        ChunkCase{"AlignedEqualsBudgetChunk", Groups::kReplay32, 120, false, 20, 8, 128, 0}),
    [](const ::testing::TestParamInfo<ChunkCase>& info) { return std::string(info.param.name); });

TEST(PrefillChunkTokensErrors, PassOnTheChecksOfTheRules) {
  CoordinatorFixture plain = MakeFixture(Groups::kPlain);
  CoordinatorFixture state = MakeFixture(Groups::kState);
  // The replay of a negative start is rejected by the coordinator.
  EXPECT_EQ(ErrorText([&] { PrefillChunkTokens(plain.coordinator, -1, true, 10, 10, 0); }),
            "hit tokens must be non-negative");
  // With alignment the positions are checked there.
  EXPECT_EQ(ErrorText([&] { PrefillChunkTokens(state.coordinator, -1, false, 10, 10, 0); }),
            "prefill positions must be non-negative");
  EXPECT_EQ(ErrorText([&] { PrefillChunkTokens(state.coordinator, 0, false, -1, 10, 0); }),
            "prefill positions must be non-negative");
  // Without it a negative rest makes a chunk outside the prompt.
  EXPECT_EQ(ErrorText([&] { PrefillChunkTokens(plain.coordinator, 0, false, -1, 10, 0); }),
            "a chunk cannot exceed the unscheduled prompt");
}

}  // namespace
}  // namespace vantrel
