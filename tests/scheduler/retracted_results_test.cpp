// A server reports the result of every operation it launched, also for a request the caller
// retracted while the operation ran: such results are ignored, and never answer a forward
// planned after the retraction.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scheduler/scheduler_test_support.h"
#include "test_support/error_text.h"

namespace vantrel {
namespace {

using testing::Outcome;
using testing::RunStep;
using testing::StateOf;

SchedulerConfig OverlapConfig() {
  SchedulerConfig config = testing::SmallConfig();
  config.overlap_schedule_depth = 1;
  return config;
}

const fsm::ForwardResources& Resources(const Scheduler& scheduler, const std::string& id) {
  return scheduler.FindRequest(id)->forwardResources("test");
}

// a and b decode, with nothing in flight.
void StartDecoding(Scheduler& scheduler) {
  scheduler.SubmitRequests({testing::Spec("a", 6, 0), testing::Spec("b", 6, 0, 300)});
  RunStep(scheduler);
  RunStep(scheduler);
  ASSERT_EQ(StateOf(scheduler, "a"), "Decoding");
  ASSERT_EQ(StateOf(scheduler, "b"), "Decoding");
}

ExecutionEvent Results(const std::vector<std::string>& ids, int32_t token) {
  ExecutionEvent event;
  for (const std::string& id : ids) {
    event.events.emplace_back(forward::ExtendResult{id, {token}, {}});
  }
  return event;
}

TEST(RetractedResults, AResultOfTheRetractedRequestLeavesTheOthersOfItsEventToLand) {
  Scheduler scheduler(OverlapConfig());
  StartDecoding(scheduler);
  scheduler.NextExecutionPlan();
  const int32_t a_tokens = scheduler.RequestTokenSize("a");
  const int32_t b_tokens = scheduler.RequestTokenSize("b");
  testing::Advance(scheduler, forward::Retract{"a"});

  EXPECT_EQ(Outcome([&] { scheduler.Advance(Results({"a", "b"}, 7)); }), "no exception");
  EXPECT_EQ(StateOf(scheduler, "a"), "Retracted");
  EXPECT_EQ(scheduler.RequestTokenSize("a"), a_tokens);
  EXPECT_EQ(scheduler.RequestTokenSize("b"), b_tokens + 1);
  EXPECT_EQ(Resources(scheduler, "b").forwards_in_flight, 0);
}

TEST(RetractedResults, AResultPlannedBeforeTheRetractionNeverAnswersTheReadmittedChunk) {
  Scheduler scheduler(OverlapConfig());
  StartDecoding(scheduler);
  // Two decodes of each request in flight when the caller retracts a.
  scheduler.NextExecutionPlan();
  scheduler.NextExecutionPlan();
  const int32_t a_tokens = scheduler.RequestTokenSize("a");
  testing::Advance(scheduler, forward::Retract{"a"});
  const ExecutionPlan readmitted = scheduler.NextExecutionPlan();
  ASSERT_EQ(testing::ForwardOf(readmitted).request_ids, std::vector<std::string>{"a"});
  const fsm::ForwardResources& a = Resources(scheduler, "a");
  ASSERT_EQ(a.forwards_in_flight, 1);
  const int32_t reported = a.reported_tokens;

  // The results of the two plans taken before the retraction.
  scheduler.Advance(Results({"a", "b"}, 7));
  scheduler.Advance(Results({"a", "b"}, 8));
  EXPECT_EQ(scheduler.RequestTokenSize("a"), a_tokens);
  EXPECT_EQ(a.forwards_in_flight, 1);
  EXPECT_EQ(a.reported_tokens, reported);
  EXPECT_EQ(Resources(scheduler, "b").forwards_in_flight, 0);

  // The readmitted chunk's own result lands.
  scheduler.Advance(Results({"a"}, 9));
  EXPECT_EQ(scheduler.RequestTokenSize("a"), a_tokens + 1);
  EXPECT_EQ(scheduler.FindRequest("a")->tokens.tokens.back(), 9);
  EXPECT_EQ(a.forwards_in_flight, 0);
}

TEST(RetractedResults, AResultBeyondThoseInFlightAtTheRetractionIsRefused) {
  Scheduler scheduler(OverlapConfig());
  StartDecoding(scheduler);
  scheduler.NextExecutionPlan();
  testing::Advance(scheduler, forward::Retract{"a"});
  scheduler.Advance(Results({"a"}, 7));
  EXPECT_EQ(Outcome([&] { scheduler.Advance(Results({"a"}, 7)); }),
            "logic_error: FSM transition invalid: event=vantrel::fsm::ExtendResultEvent; "
            "state=vantrel::fsm::Retracted");
}

// A prefill worker's final chunk is answered by the result that brings its first token, also
// when an empty one came first.
TEST(RetractedResults, APrefillWorkersFinalChunkIsAnsweredByItsToken) {
  Scheduler scheduler(testing::SmallConfig(Role::P));
  testing::BringTo(scheduler, "a", "PrefillAwaitingResult");
  testing::Advance(scheduler, forward::Retract{"a"});
  EXPECT_EQ(Outcome([&] { testing::Advance(scheduler, forward::ExtendResult{"a", {}, {}}); }),
            "no exception");
  EXPECT_EQ(Outcome([&] { scheduler.Advance(Results({"a"}, 7)); }), "no exception");
  EXPECT_EQ(StateOf(scheduler, "a"), "Retracted");
  EXPECT_NE(Outcome([&] { scheduler.Advance(Results({"a"}, 7)); }), "no exception");
}

TEST(RetractedResults, ARetractionWithNothingInFlightLeavesNoResultToIgnore) {
  Scheduler scheduler(OverlapConfig());
  StartDecoding(scheduler);
  testing::Advance(scheduler, forward::Retract{"a"});
  EXPECT_EQ(Outcome([&] { scheduler.Advance(Results({"a"}, 7)); }),
            "logic_error: FSM transition invalid: event=vantrel::fsm::ExtendResultEvent; "
            "state=vantrel::fsm::Retracted");
}

}  // namespace
}  // namespace vantrel
