#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "scheduler/scheduler_test_support.h"

namespace vantrel {
namespace {

using testing::ForwardOf;
using testing::FullGroup;
using testing::SharedPrefixPrompt;
using testing::SlidingGroup;
using testing::SmallConfig;
using testing::StateOf;

// A full-attention group and a 4-token window, both of 4-token pages, device tier only; a budget
// that takes each seed below in one chunk.
SchedulerConfig PromotionConfig() {
  SchedulerConfig config = SmallConfig();
  config.cache_groups = {FullGroup("full", 4), SlidingGroup("swa", 4, 4)};
  config.disable_l2_cache = true;
  config.max_scheduled_tokens = 16;
  return config;
}

// Leaves the shared prefix cached so that a prompt starting with its first 16 tokens matches 16
// tokens in the full group but only 8 in the window group, whose index keeps the window's tail
// page at 8 tokens (from a 9-token prompt) and at 20 (from a 20-token one), not at 12 or 16.
void CachePromotablePrefix(Scheduler& scheduler) {
  testing::CachePrompt(scheduler, RequestSpec{"short", SharedPrefixPrompt(9, 0), 2});
  testing::CachePrompt(scheduler, RequestSpec{"long", SharedPrefixPrompt(20, 0), 2});
}

// The chunk a plan gives `id`, as {start, tokens}; {-1, 0} when it has none.
std::pair<int32_t, int32_t> ChunkOf(const ExecutionPlan& plan, const std::string& id) {
  const ForwardBatch& batch = ForwardOf(plan);
  for (std::size_t i = 0; i < batch.extend_prefix_lens.size(); ++i) {
    if (batch.request_ids[i] == id) {
      return {batch.extend_prefix_lens[i], batch.input_lengths[i]};
    }
  }
  return {-1, 0};
}

struct PromotionCase {
  const char* name;
  // A new request of this many tokens ahead of "r" in the first step (none when 0), which
  // leaves "r" the rest of the budget.
  int32_t ahead;
  // The chunks of "r", a 28-token prompt that shares 16 tokens with the cached prefix, to the
  // end of its prompt.
  std::vector<std::pair<int32_t, int32_t>> chunks;
};

class PromotionBoundaryChunks : public ::testing::TestWithParam<PromotionCase> {
 protected:
  PromotionBoundaryChunks() : scheduler_(PromotionConfig()) {
    CachePromotablePrefix(scheduler_);
    if (GetParam().ahead > 0) {
      scheduler_.SubmitRequests({testing::Spec("ahead", GetParam().ahead, 2, 5000)});
    }
    scheduler_.SubmitRequests({RequestSpec{"r", SharedPrefixPrompt(16, 12), 2}});
  }

  Scheduler scheduler_;
};

TEST_P(PromotionBoundaryChunks, NoChunkCrossesTheBoundary) {
  for (const auto& chunk : GetParam().chunks) {
    EXPECT_EQ(ChunkOf(testing::RunStep(scheduler_), "r"), chunk);
  }
  EXPECT_EQ(StateOf(scheduler_, "r"), "PrefillDone");
}

TEST_P(PromotionBoundaryChunks, NewRequestsWaitBehindAPartialChunk) {
  scheduler_.SubmitRequests({testing::Spec("next", 4, 2, 7000)});
  for (std::size_t step = 0; step + 1 < GetParam().chunks.size(); ++step) {
    const ExecutionPlan plan = testing::RunStep(scheduler_);
    ASSERT_EQ(StateOf(scheduler_, "r"), "Prefilling") << step;
    // The chunk stopped at the boundary or the budget's end, with budget left for "next".
    EXPECT_EQ(ChunkOf(plan, "next").first, -1) << step;
    EXPECT_EQ(StateOf(scheduler_, "next"), "Submitted") << step;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PromotionBoundaryChunks,
    ::testing::Values(
        // The first chunk starts at the common hit of 8 and stops 8 tokens later, at 16.
        PromotionCase{"first_chunk_after_a_hit", 0, {{8, 8}, {16, 12}}},
        // The first chunk gets 4 tokens of budget; the next one stops at 16.
        PromotionCase{"later_chunk", 12, {{8, 4}, {12, 4}, {16, 12}}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vantrel
