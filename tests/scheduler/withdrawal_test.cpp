// Planning ahead of results publishes pages that forwards in flight are still computing. A
// request that ends or is retracted before they report takes those entries out of the device
// index, since nothing tells any more whether the pages were written; entries that another
// request computed and reported stay.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "scheduler/scheduler_test_support.h"
#include "test_support/error_text.h"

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

// Three steps planned ahead of every result publish both pages of a's prompt; then the caller
// aborts a before it reports. Beside it b computes a prompt of its own in chunks and reports its
// first one: which of a's pages stay indexed depends on what b reported of pages with the same
// content.
struct BesideCase {
  const char* name;
  // The step's budget: a takes its 9 tokens, b what is left, in whole prefix pages.
  int32_t budget;
  // The first token of b's prompt: 100 repeats a's prompt, anything else is other content.
  int32_t b_first;
  // b is submitted after a's steps and is still waiting to be admitted at the abort.
  bool b_waits;
  int32_t hit_after;
};

void PrintTo(const BesideCase& c, std::ostream* out) { *out << c.name; }

class WithdrawalBeside : public ::testing::TestWithParam<BesideCase> {};

TEST_P(WithdrawalBeside, KeepsOnlyThePagesAnotherRequestReportedWithTheSameContent) {
  const BesideCase& c = GetParam();
  SchedulerConfig config = AheadConfig();
  config.max_scheduled_tokens = c.budget;
  Scheduler scheduler(config);
  scheduler.SubmitRequests({testing::Spec("a", kPrompt, 0)});
  if (!c.b_waits) {
    scheduler.SubmitRequests({testing::Spec("b", kPrompt, 0, c.b_first)});
  }
  ASSERT_EQ(testing::ForwardOf(scheduler.NextExecutionPlan()).request_ids.size(),
            c.b_waits ? 1u : 2u);
  // b's next chunk, then the decodes.
  scheduler.NextExecutionPlan();
  scheduler.NextExecutionPlan();
  ASSERT_EQ(DeviceHit(scheduler), 8);
  if (c.b_waits) {
    scheduler.SubmitRequests({testing::Spec("b", kPrompt, 0, c.b_first)});
  } else {
    // b's first chunk reports; whatever b planned after it is still in flight.
    testing::Advance(scheduler, forward::ExtendResult{"b", {}, {}});
  }

  EXPECT_EQ(testing::Outcome([&] { testing::Advance(scheduler, forward::Abort{"a"}); }),
            "no exception");
  EXPECT_EQ(DeviceHit(scheduler), c.hit_after);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WithdrawalBeside,
    ::testing::Values(
        // b reported exactly to the end of page 1: both pages hold what b wrote.
        BesideCase{"same_prompt_reported_to_the_page_end", 17, 100, false, 8},
        // b reported page 0 only: page 1 holds nothing anybody reported.
        BesideCase{"same_prompt_reported_one_page_short", 13, 100, false, 4},
        // b reported pages of other content at the same positions: they vouch for nothing.
        BesideCase{"other_prompt_reported", 64, 500, false, 0},
        // b waits to be admitted: it holds no pages and vouches for none.
        BesideCase{"other_request_waiting_to_be_admitted", 64, 100, true, 0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vantrel
