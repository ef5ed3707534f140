// Planning ahead of results publishes pages that forwards in flight are still computing. A
// request that ends or is retracted before they report takes those entries out of the device
// index, since nothing tells any more whether the pages were written; entries that another
// request computed and reported stay.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scheduler/scheduler_test_support.h"

namespace vantrel {
namespace {

// Prompts of 9 tokens: two prefix pages of 4 tokens are hashed, the last token never is.
constexpr int32_t kPrompt = 9;

SchedulerConfig AheadConfig() {
  SchedulerConfig config = testing::SmallConfig();
  config.overlap_schedule_depth = 1;
  config.disable_l2_cache = true;
  return config;
}

int32_t DeviceHit(const Scheduler& scheduler) {
  const std::vector<std::string> hashes =
      scheduler.PrefixHashesForTokens(testing::Spec("probe", kPrompt).tokens);
  return scheduler.Coordinator().ProbePrefix(hashes).device.hit_tokens;
}

struct EndCase {
  const char* name;
  ExecutionEvent::Event event;
  // The forwards in flight report before the event.
  bool reported_first;
  int32_t hit_after;
};

class AheadPublication : public ::testing::TestWithParam<EndCase> {};

TEST_P(AheadPublication, IsWithdrawnWhenTheRequestEndsBeforeItsForwardsReport) {
  const EndCase& c = GetParam();
  Scheduler scheduler(AheadConfig());
  scheduler.SubmitRequests({testing::Spec("a", kPrompt, 0)});
  scheduler.NextExecutionPlan();
  // A decode planned ahead of the final chunk's result publishes the prompt's pages.
  scheduler.NextExecutionPlan();
  ASSERT_EQ(DeviceHit(scheduler), 8);
  if (c.reported_first) {
    ExecutionEvent results;
    results.events = {forward::ExtendResult{"a", {7}, {}}, forward::ExtendResult{"a", {8}, {}}};
    scheduler.Advance(results);
  }
  testing::Advance(scheduler, c.event);
  EXPECT_EQ(DeviceHit(scheduler), c.hit_after);
}

INSTANTIATE_TEST_SUITE_P(
    Ends, AheadPublication,
    ::testing::Values(EndCase{"abort", forward::Abort{"a"}, false, 0},
                      EndCase{"retract", forward::Retract{"a"}, false, 0},
                      EndCase{"finish", forward::Finish{"a"}, false, 0},
                      EndCase{"abort_after_the_results", forward::Abort{"a"}, true, 8},
                      EndCase{"retract_after_the_results", forward::Retract{"a"}, true, 8}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WithdrawalOnEnd, KeepsAPageAnotherRequestComputedAndReported) {
  Scheduler scheduler(AheadConfig());
  // a and b compute the same prompt in one step; the decodes planned ahead publish a's pages
  // first and switch b onto them.
  scheduler.SubmitRequests({testing::Spec("a", kPrompt, 0), testing::Spec("b", kPrompt, 0)});
  ASSERT_EQ(testing::ForwardOf(scheduler.NextExecutionPlan()).request_ids.size(), 2u);
  scheduler.NextExecutionPlan();
  testing::Advance(scheduler, forward::ExtendResult{"b", {7}, {}});
  testing::Advance(scheduler, forward::Abort{"a"});
  EXPECT_EQ(DeviceHit(scheduler), 8);

  scheduler.SubmitRequests({testing::Spec("c", kPrompt, 0)});
  const ExecutionPlan plan = scheduler.NextExecutionPlan();
  const ForwardBatch& batch = testing::ForwardOf(plan);
  ASSERT_EQ(batch.request_ids, std::vector<std::string>{"c"});
  EXPECT_EQ(batch.extend_prefix_lens, std::vector<int32_t>{8});
}

}  // namespace
}  // namespace vantrel
