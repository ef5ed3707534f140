// A server reports the result of every operation it launched, also for a request the caller
// retracted while the operation ran: such results are ignored, and never answer a forward
// planned after the retraction.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scheduler/scheduler_test_support.h"
#include "test_support/log_capture.h"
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
  testing::LogCapture log;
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
  // Its one result came: it is admitted again, and a caller a plan behind is not warned.
  EXPECT_EQ(testing::ForwardOf(scheduler.NextExecutionPlan()).request_ids,
            std::vector<std::string>{"a"});
  EXPECT_EQ(log.Text().find("waits for the results"), std::string::npos) << log.Text();
}

TEST(RetractedResults, ARequestWaitsForTheResultsInFlightAtItsRetractionBeforeItRunsAgain) {
  Scheduler scheduler(OverlapConfig());
  StartDecoding(scheduler);
  // Two decodes of each request in flight when the caller retracts a.
  scheduler.NextExecutionPlan();
  scheduler.NextExecutionPlan();
  const int32_t a_tokens = scheduler.RequestTokenSize("a");
  testing::Advance(scheduler, forward::Retract{"a"});
  EXPECT_EQ(testing::ForwardOf(scheduler.NextExecutionPlan()).request_ids,
            std::vector<std::string>{"b"});
  EXPECT_EQ(StateOf(scheduler, "a"), "Retracted");

  // The results of the two plans taken before the retraction, then of the plan after it.
  scheduler.Advance(Results({"a", "b"}, 7));
  EXPECT_EQ(testing::ForwardOf(scheduler.NextExecutionPlan()).request_ids,
            std::vector<std::string>{"b"});
  scheduler.Advance(Results({"a", "b"}, 8));
  scheduler.Advance(Results({"b"}, 8));
  EXPECT_EQ(scheduler.RequestTokenSize("a"), a_tokens);
  const ExecutionPlan readmitted = scheduler.NextExecutionPlan();
  ASSERT_EQ(testing::ForwardOf(readmitted).request_ids, std::vector<std::string>{"a"});
  const fsm::ForwardResources& a = Resources(scheduler, "a");
  EXPECT_EQ(a.forwards_in_flight, 1);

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

// Role P with results a plan late: the caller retracts a prompt whose partial chunk and final
// chunk are both in flight, then answers them in order, the final chunk maybe first with an
// empty result. Each result answers the oldest of the two; once both are answered the prompt is
// admitted again and its own results land.
TEST(RetractedResults, APrefillWorkerRetractedWithTwoChunksInFlightRunsAgainOnceBothAreAnswered) {
  struct Case {
    const char* name;
    std::vector<std::vector<int32_t>> final_chunk_results;
  };
  const Case cases[] = {{"first_token", {{7}}}, {"empty_then_first_token", {{}, {7}}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SchedulerConfig config = testing::SmallConfig(Role::P);
    config.overlap_schedule_depth = 1;
    Scheduler scheduler(config);
    const int32_t prompt = config.max_scheduled_tokens + 6;
    scheduler.SubmitRequests({testing::Spec("a", prompt, 4)});
    testing::Advance(scheduler, pd::BootstrappedEvent{"a"});
    scheduler.NextExecutionPlan();
    ASSERT_EQ(testing::ForwardOf(scheduler.NextExecutionPlan()).request_ids,
              std::vector<std::string>{"a"});
    ASSERT_EQ(Resources(scheduler, "a").forwards_in_flight, 2);
    testing::Advance(scheduler, forward::Retract{"a"});

    EXPECT_EQ(Outcome([&] {
                testing::Advance(scheduler, forward::ExtendResult{"a", {}, {}});
              }),
              "no exception");
    for (const std::vector<int32_t>& tokens : c.final_chunk_results) {
      EXPECT_EQ(Outcome([&] {
                  testing::Advance(scheduler, forward::ExtendResult{"a", tokens, {}});
                }),
                "no exception");
    }
    EXPECT_EQ(StateOf(scheduler, "a"), "Retracted");
    EXPECT_EQ(scheduler.RequestTokenSize("a"), prompt);

    EXPECT_EQ(testing::ForwardOf(testing::RunStep(scheduler, 9)).request_ids,
              std::vector<std::string>{"a"})
        << "not admitted again once both results came";
    for (int step = 0; step < 3 && StateOf(scheduler, "a") == "Prefilling"; ++step) {
      testing::RunStep(scheduler, 9);
    }
    EXPECT_EQ(StateOf(scheduler, "a"), "PrefillDone");
    EXPECT_EQ(scheduler.RequestTokenSize("a"), prompt + 1);
    EXPECT_EQ(scheduler.FindRequest("a")->tokens.tokens.back(), 9);
  }
}

TEST(RetractedResults, ARetractionWithNothingInFlightLeavesNoResultToIgnore) {
  Scheduler scheduler(OverlapConfig());
  StartDecoding(scheduler);
  testing::Advance(scheduler, forward::Retract{"a"});
  EXPECT_EQ(Outcome([&] { scheduler.Advance(Results({"a"}, 7)); }),
            "logic_error: FSM transition invalid: event=vantrel::fsm::ExtendResultEvent; "
            "state=vantrel::fsm::Retracted");
}

// A caller that drops the results of the operations it had in flight: nothing answers the wrong
// operation, the request waits, retracted, and the caller is told once.
TEST(RetractedResults, ARequestWhoseStaleResultsNeverComeWaitsRetractedUntilItIsEnded) {
  for (const bool finish : {false, true}) {
    SCOPED_TRACE(finish ? "finished" : "aborted");
    testing::LogCapture log;
    Scheduler scheduler(OverlapConfig());
    StartDecoding(scheduler);
    scheduler.NextExecutionPlan();
    scheduler.NextExecutionPlan();
    testing::Advance(scheduler, forward::Retract{"a"});
    for (int step = 0; step < 6; ++step) {
      const ExecutionPlan plan = scheduler.NextExecutionPlan();
      EXPECT_EQ(testing::ForwardOf(plan).request_ids, std::vector<std::string>{"b"});
      scheduler.Advance(Results({"b"}, 7));
    }
    EXPECT_EQ(StateOf(scheduler, "a"), "Retracted");
    const std::string warning =
        "[Scheduler] request a waits for the results of 2 operations planned before its "
        "retraction: it is not admitted until they are reported, or until it is aborted";
    const std::string text = log.Text();
    EXPECT_NE(text.find(warning), std::string::npos) << text;
    EXPECT_EQ(text.find(warning), text.rfind(warning)) << "warned more than once:\n" << text;
    if (finish) {
      testing::Advance(scheduler, forward::Finish{"a"});
    } else {
      testing::Advance(scheduler, forward::Abort{"a"});
    }
    EXPECT_EQ(StateOf(scheduler, "a"), "Finished");
  }
}

// Ids need only be unique among live requests: a request submitted under the id of one that
// ended with operations in flight never takes their results for its own.
TEST(RetractedResults, AResultOfAnEndedRequestNeverLandsOnALaterOneWithItsId) {
  struct Case {
    const char* name;
    // The late results come before the new request is submitted.
    bool answered_before;
  };
  for (const Case c : {Case{"answered_after", false}, Case{"answered_before", true}}) {
    SCOPED_TRACE(c.name);
    Scheduler scheduler(OverlapConfig());
    StartDecoding(scheduler);
    scheduler.NextExecutionPlan();
    testing::Advance(scheduler, forward::Abort{"a"});
    scheduler.NextExecutionPlan();
    if (c.answered_before) {
      EXPECT_EQ(Outcome([&] { scheduler.Advance(Results({"a", "b"}, 7)); }), "no exception");
    }
    scheduler.SubmitRequests({testing::Spec("a", 5, 0, 500)});
    if (!c.answered_before) {
      // Not planned while the ended request's result may still come.
      EXPECT_EQ(testing::ForwardOf(scheduler.NextExecutionPlan()).request_ids,
                std::vector<std::string>{"b"});
      EXPECT_EQ(Outcome([&] { scheduler.Advance(Results({"a", "b"}, 7)); }), "no exception");
      EXPECT_EQ(StateOf(scheduler, "a"), "Submitted");
      EXPECT_EQ(scheduler.RequestTokenSize("a"), 5);
    }
    const ExecutionPlan plan = scheduler.NextExecutionPlan();
    const std::vector<std::string>& ids = testing::ForwardOf(plan).request_ids;
    ASSERT_FALSE(ids.empty());
    EXPECT_EQ(ids.front(), "a");
    scheduler.Advance(Results({"a"}, 9));
    EXPECT_EQ(scheduler.RequestTokenSize("a"), 6);
    EXPECT_EQ(scheduler.FindRequest("a")->tokens.tokens.back(), 9);
  }
}

TEST(RetractedResults, ANewRequestUnderAnIdWhoseResultsNeverComeWaitsAndIsNamedOnce) {
  testing::LogCapture log;
  Scheduler scheduler(OverlapConfig());
  StartDecoding(scheduler);
  scheduler.NextExecutionPlan();
  testing::Advance(scheduler, forward::Finish{"a"});
  scheduler.NextExecutionPlan();
  scheduler.Advance(Results({"b"}, 7));
  scheduler.SubmitRequests({testing::Spec("a", 5, 0, 500)});
  for (int step = 0; step < 5; ++step) {
    EXPECT_EQ(testing::ForwardOf(scheduler.NextExecutionPlan()).request_ids,
              std::vector<std::string>{"b"});
    scheduler.Advance(Results({"b"}, 7));
  }
  EXPECT_EQ(StateOf(scheduler, "a"), "Submitted");
  const std::string warning =
      "[Scheduler] request a waits for the results of 1 operations planned before an earlier "
      "request with its id ended: it is not admitted until they are reported, or until it is "
      "aborted";
  const std::string text = log.Text();
  EXPECT_NE(text.find(warning), std::string::npos) << text;
  EXPECT_EQ(text.find(warning), text.rfind(warning)) << text;
  testing::Advance(scheduler, forward::Abort{"a"});
  EXPECT_EQ(StateOf(scheduler, "a"), "Finished");
}

}  // namespace
}  // namespace vantrel
