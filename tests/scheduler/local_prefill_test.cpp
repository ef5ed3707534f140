/*
 * Checks admission into local prefill. Scheduler::nextReadmission's choice among retracted
 * requests is tested case by case. Batch size, token budget, continuing prefills, caller
 * retractions and a full batch each decide which requests one planned step's forward batch holds.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "scheduler/scheduler_test_support.h"

namespace vantrel {
namespace {

using testing::BringTo;
using testing::ForwardOf;
using testing::SmallConfig;
using testing::Spec;
using testing::StateOf;

// One row of a readmission case. seq orders retractions, and prefer_readmission and had_output are
// copied into the Retracted state.
struct Waiting {
  const char* id;
  // Not retracted when false.
  bool retracted;
  bool prefer_readmission;
  bool had_output;
  uint64_t seq;
};

struct ReadmissionCase {
  const char* name;
  std::vector<Waiting> requests;
  const char* chosen;
};

class NextReadmission : public ::testing::TestWithParam<ReadmissionCase> {};

TEST_P(NextReadmission, PrefersOutputThenTheEarliestRetraction) {
  std::vector<std::unique_ptr<Request>> owned;
  std::vector<Request*> requests;
  for (const Waiting& w : GetParam().requests) {
    owned.push_back(std::make_unique<Request>(Spec(w.id, 4), 4, Role::Fused));
    Request& request = *owned.back();
    // Only retracted rows are given a Retracted state. The rest keep what the Request constructor
    // sets.
    if (w.retracted) {
      request.state = fsm::Retracted{&request.tokens, 4, w.seq, w.prefer_readmission, w.had_output};
    }
    requests.push_back(&request);
  }
  // Picks among the given requests only, and returns nullptr when none qualifies.
  const Request* chosen = Scheduler::nextReadmission(requests);
  EXPECT_EQ(chosen == nullptr ? "none" : chosen->request_id, GetParam().chosen);
}

// Cases as traced: had_output outranks an earlier seq, a lower seq wins among equals, and list
// order breaks a full tie. A row without prefer_readmission is never chosen, nor is one never
// retracted.
INSTANTIATE_TEST_SUITE_P(
    Cases, NextReadmission,
    ::testing::Values(
        ReadmissionCase{"output_beats_an_earlier_retraction",
                        {{"early", true, true, false, 1}, {"output", true, true, true, 2}},
                        "output"},
        ReadmissionCase{"earliest_among_equals",
                        {{"seven", true, true, true, 7}, {"three", true, true, true, 3}},
                        "three"},
        ReadmissionCase{"first_in_list_on_a_tie",
                        {{"x", true, true, false, 4}, {"y", true, true, false, 4}},
                        "x"},
        ReadmissionCase{"caller_retractions_are_new_requests",
                        {{"caller", true, false, true, 1}, {"submitted", false, false, false, 0}},
                        "none"},
        ReadmissionCase{"empty", {}, "none"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LocalPrefill, BatchSizeLimitsNewAdmissionsThoughBudgetRemains) {
  SchedulerConfig config = SmallConfig();
  config.max_batch_size = 2;
  Scheduler scheduler(config);
  scheduler.SubmitRequests({Spec("a", 4), Spec("b", 4), Spec("c", 4)});
  const ExecutionPlan plan = scheduler.NextExecutionPlan();
  // max_batch_size 2 admits only "a" and "b". "c" stays Submitted.
  EXPECT_EQ(ForwardOf(plan).request_ids, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(StateOf(scheduler, "c"), "Submitted");
}

TEST(LocalPrefill, APartialChunkEndsTheStepsPrefillWork) {
  SchedulerConfig config = SmallConfig();
  config.max_scheduled_tokens = 100;
  config.num_device_pages = 129;
  config.num_host_pages = 129;
  Scheduler scheduler(config);
  scheduler.SubmitRequests({Spec("long", 150, 8), Spec("short", 20, 8, 900)});
  const ExecutionPlan plan = scheduler.NextExecutionPlan();
  // "long" takes the whole 100-token budget as a partial chunk.
  EXPECT_EQ(ForwardOf(plan).request_ids, std::vector<std::string>{"long"});
  EXPECT_EQ(ForwardOf(plan).input_lengths, std::vector<int32_t>{100});
  EXPECT_EQ(StateOf(scheduler, "long"), "Prefilling");
  // "short" is not admitted in that step.
  EXPECT_EQ(StateOf(scheduler, "short"), "Submitted");
}

TEST(LocalPrefill, CompletedPromptsLetTheNextRequestIn) {
  Scheduler scheduler(SmallConfig());
  scheduler.SubmitRequests({Spec("a", 10), Spec("b", 70, 8, 900)});
  const ExecutionPlan plan = scheduler.NextExecutionPlan();
  // a completes its prompt; b takes what is left of the budget (no boundary to align to).
  EXPECT_EQ(ForwardOf(plan).request_ids, (std::vector<std::string>{"a", "b"}));
  // 10 + 54 = 64: "b" gets exactly the budget that "a" leaves.
  EXPECT_EQ(ForwardOf(plan).input_lengths, (std::vector<int32_t>{10, 54}));
}

TEST(LocalPrefill, ContinuingPrefillsGoBeforeNewRequests) {
  SchedulerConfig config = SmallConfig();
  config.num_device_pages = 129;
  config.num_host_pages = 129;
  Scheduler scheduler(config);
  scheduler.SubmitRequests({Spec("first", 100, 8)});
  // After one step "first" is still mid-prefill.
  testing::RunStep(scheduler);
  scheduler.SubmitRequests({Spec("new", 8, 8, 900)});
  const ExecutionPlan plan = scheduler.NextExecutionPlan();
  // The continuing prefill comes first, then the new request.
  EXPECT_EQ(ForwardOf(plan).request_ids, (std::vector<std::string>{"first", "new"}));
}

TEST(LocalPrefill, CallerRetractedRequestsQueueWithNewOnesInListOrder) {
  SchedulerConfig config = SmallConfig();
  config.max_batch_size = 2;
  Scheduler scheduler(config);
  BringTo(scheduler, "r", "Decoding");
  testing::Advance(scheduler, forward::ExtendResult{"r", {5}, {}});
  testing::Advance(scheduler, forward::Retract{"r"});
  scheduler.SubmitRequests({Spec("new", 4, 8, 900), Spec("later", 4, 8, 700)});
  const ExecutionPlan plan = scheduler.NextExecutionPlan();
  // Caller-retracted "r" competes as a new request in list order. With max_batch_size 2, "later"
  // is left out.
  EXPECT_EQ(ForwardOf(plan).request_ids, (std::vector<std::string>{"r", "new"}));
  // Readmission prefills what the request had, its output included.
  EXPECT_EQ(ForwardOf(plan).prefill_lengths, (std::vector<int32_t>{8, 4}));
}

TEST(LocalPrefill, NoFreeSlotPassesARequestOverWithoutBlocking) {
  SchedulerConfig config = SmallConfig();
  config.max_batch_size = 1;
  Scheduler scheduler(config);
  // With max_batch_size 1, "r" already fills the only slot.
  BringTo(scheduler, "r", "PrefillDone");
  scheduler.SubmitRequests({Spec("waiting", 4, 8, 900)});
  const ExecutionPlan plan = scheduler.NextExecutionPlan();
  // Nothing blocked, so no retraction: the running request just decodes.
  EXPECT_EQ(ForwardOf(plan).request_ids, std::vector<std::string>{"r"});
  EXPECT_EQ(StateOf(scheduler, "r"), "Decoding");
}

}  // namespace
}  // namespace vantrel
