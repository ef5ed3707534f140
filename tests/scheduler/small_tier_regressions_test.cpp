// Faults that the small-tier driver's caller runs into, each reduced to the few steps that show
// it: a device tier of a few LCM blocks, requests at the size limit, a decode width above one,
// and a caller that retracts, aborts and reports as a serving process may.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "scheduler/driver/warning_log.h"
#include "scheduler/scheduler_test_support.h"
#include "test_support/log_capture.h"
#include "scheduler/serving_loop.h"
#include "test_support/error_text.h"

namespace vantrel {
namespace {

using testing::AppendTransfersDone;
using testing::ForwardOf;
using testing::FourBlocks;
using testing::Spec;
using testing::StateOf;

// Runs the plans as a model and a peer would, every result at once with one token where the
// operation yields one, until the request holds `tokens` tokens; false when it does not within
// `steps` plans.
bool RunUntil(Scheduler& scheduler, const std::string& id, int32_t tokens, int steps = 40) {
  for (int step = 0; step < steps && scheduler.RequestTokenSize(id) < tokens; ++step) {
    const ExecutionPlan plan = scheduler.NextExecutionPlan();
    ExecutionEvent event;
    AppendTransfersDone(plan, event);
    testing::AppendResults(ForwardOf(plan), event);
    if (plan.remote_prefill) {
      for (const std::string& remote : plan.remote_prefill->request_ids) {
        event.events.emplace_back(pd::RemotePrefillDoneEvent{remote, 7});
      }
    }
    scheduler.Advance(event);
  }
  return scheduler.RequestTokenSize(id) >= tokens;
}

void Submit(Scheduler& scheduler, const RequestSpec& spec) {
  scheduler.SubmitRequests({spec});
  if (scheduler.Config().role != Role::Fused) {
    testing::Advance(scheduler, pd::BootstrappedEvent{spec.request_id});
  }
}

class FourBlockRoles : public ::testing::TestWithParam<Role> {};

// Width 2: the re-prefill of 31 tokens must not reserve two positions past them, or its final
// chunk never fits the four blocks.
TEST_P(FourBlockRoles, ARequestRetractedOneTokenShortOfItsLimitIsAdmittedAgainAndEnds) {
  Scheduler scheduler(FourBlocks(GetParam(), 2));
  ASSERT_EQ(scheduler.MaxSingleRequestTokens(), 32);
  Submit(scheduler, Spec("a", 1, 31));
  ASSERT_TRUE(RunUntil(scheduler, "a", 31));
  ASSERT_EQ(scheduler.RequestTokenSize("a"), 31);
  testing::Advance(scheduler, forward::Retract{"a"});

  EXPECT_TRUE(RunUntil(scheduler, "a", 32))
      << StateOf(scheduler, "a") << " at " << scheduler.RequestTokenSize("a") << " tokens";
}

// Width 3: the request's own last decode, at 31 tokens, must not ask for 33 positions.
TEST_P(FourBlockRoles, ARequestWhoseLimitFillsTheTierDecodesToItsLastTokenAtWidthThree) {
  Scheduler scheduler(FourBlocks(GetParam(), 3));
  ASSERT_EQ(scheduler.MaxSingleRequestTokens(), 32);
  Submit(scheduler, Spec("a", 1, 31));

  EXPECT_TRUE(RunUntil(scheduler, "a", 32))
      << StateOf(scheduler, "a") << " at " << scheduler.RequestTokenSize("a") << " tokens";
}

INSTANTIATE_TEST_SUITE_P(Roles, FourBlockRoles, ::testing::Values(Role::Fused, Role::D),
                         [](const auto& info) {
                           return std::string(info.param == Role::Fused ? "Fused" : "D");
                         });

// Role D, width 1, a window of 8 tokens over pages of one to an LCM block, a budget that takes
// a whole request at once: the caller retracts a request of 27 + 5 tokens; it is readmitted
// in one chunk of all its 29 tokens, which must not need a window page for every position.
TEST(SmallTierRegressions, ADecodeWorkerReadmitsARequestTheCallerRetractedWithinTheSizeLimit) {
  SchedulerConfig config = FourBlocks(Role::D, 1);
  config.num_device_pages = 10;
  config.max_scheduled_tokens = 64;
  config.cache_groups.push_back(testing::SlidingGroup("swa", 4, 8));
  Scheduler scheduler(config);
  ASSERT_EQ(scheduler.MaxSingleRequestTokens(), 32);
  Submit(scheduler, Spec("a", 27, 5));
  ASSERT_TRUE(RunUntil(scheduler, "a", 29));
  testing::Advance(scheduler, forward::Retract{"a"});

  EXPECT_TRUE(RunUntil(scheduler, "a", 32))
      << StateOf(scheduler, "a") << " at " << scheduler.RequestTokenSize("a") << " tokens";
}

// A request without a limit of its own decodes to exactly the size limit and is retracted for
// capacity there: its re-prefill never fits, so it must not stand in front of the requests
// submitted after it.
TEST(SmallTierRegressions, ARequestRetractedHoldingExactlyTheSizeLimitHoldsNoAdmissionBack) {
  SchedulerConfig config = FourBlocks(Role::Fused, 2);
  config.num_host_pages = 9;
  config.disable_l2_cache = false;
  Scheduler scheduler(config);
  Submit(scheduler, Spec("a", 1, 0));
  ASSERT_TRUE(RunUntil(scheduler, "a", 32));
  Submit(scheduler, Spec("b", 8, 1, 500));
  ASSERT_TRUE(RunUntil(scheduler, "b", 9));
  ASSERT_EQ(StateOf(scheduler, "a"), "Retracted");
  testing::Advance(scheduler, forward::Finish{"b"});

  Submit(scheduler, Spec("c", 8, 1, 700));
  EXPECT_TRUE(RunUntil(scheduler, "c", 9)) << "c is " << StateOf(scheduler, "c");
}

// Width 2, a budget that takes the whole request at once: a request without a limit of its own,
// retracted one token short of the size limit, either runs again (its last token fits) or is
// named as one that can never run again.
TEST(SmallTierRegressions, ARequestWithoutALimitRetractedJustShortOfTheSizeLimitRunsOrIsNamed) {
  SchedulerConfig config = FourBlocks(Role::Fused, 2);
  config.max_scheduled_tokens = 64;
  Scheduler scheduler(config);
  Submit(scheduler, Spec("lone", 1, 0));
  ASSERT_TRUE(RunUntil(scheduler, "lone", 31));
  testing::WarningLog log;
  testing::Advance(scheduler, forward::Retract{"lone"});

  const bool ran = RunUntil(scheduler, "lone", 32, 10);
  const std::vector<std::string> warnings = log.Take();
  EXPECT_TRUE(ran || std::any_of(warnings.begin(), warnings.end(),
                                 [](const std::string& line) {
                                   return line.find("lone") != std::string::npos;
                                 }))
      << "lone stays " << StateOf(scheduler, "lone") << " at " << scheduler.RequestTokenSize("lone")
      << " tokens, unnamed";
}

// b's first chunk takes the pages a's next decode needs; b, the longest prefill, is retracted
// for a, readmitted, retracted again, and from then on neither of them brings a token.
TEST(SmallTierRegressions, ARequestRetractedBeforeItBringsATokenDoesNotStarveADecode) {
  SchedulerConfig config = FourBlocks(Role::Fused, 1);
  config.prefix_granularity = 4;
  config.num_device_pages = 6;
  config.max_batch_size = 4;
  config.cache_groups.push_back(testing::SlidingGroup("swa", 4, 12, 2));
  Scheduler scheduler(config);
  Submit(scheduler, Spec("a", 2, 0));
  ASSERT_TRUE(RunUntil(scheduler, "a", 4));
  Submit(scheduler, Spec("b", 15, 0, 500));

  int progress = 0;
  for (int step = 0; step < 40; ++step) {
    const int32_t before = scheduler.RequestTokenSize("a") + scheduler.RequestTokenSize("b");
    RunUntil(scheduler, "a", scheduler.RequestTokenSize("a") + 1, 1);
    progress += scheduler.RequestTokenSize("a") + scheduler.RequestTokenSize("b") > before;
  }
  EXPECT_GE(progress, 30) << "a at " << scheduler.RequestTokenSize("a") << " tokens, b "
                          << StateOf(scheduler, "b") << " at " << scheduler.RequestTokenSize("b");
}

// a decodes with results a plan late; the caller retracts it while a decode is in flight.
class RetractedInFlight : public ::testing::Test {
 protected:
  RetractedInFlight() : scheduler_(Config()) {
    scheduler_.SubmitRequests({Spec("a", 6, 0)});
    testing::RunStep(scheduler_);
    testing::RunStep(scheduler_);
    const ExecutionPlan plan = scheduler_.NextExecutionPlan();
    EXPECT_EQ(ForwardOf(plan).request_ids, std::vector<std::string>{"a"});
    tokens_ = scheduler_.RequestTokenSize("a");
    testing::Advance(scheduler_, forward::Retract{"a"});
  }
  static SchedulerConfig Config() {
    SchedulerConfig config = testing::SmallConfig();
    config.overlap_schedule_depth = 1;
    return config;
  }
  Scheduler scheduler_;
  int32_t tokens_ = 0;
};

TEST_F(RetractedInFlight, ItIsNotAdmittedAgainBeforeTheResultOfThatDecodeCame) {
  EXPECT_TRUE(ForwardOf(scheduler_.NextExecutionPlan()).request_ids.empty());
  EXPECT_EQ(StateOf(scheduler_, "a"), "Retracted");
  testing::Advance(scheduler_, forward::ExtendResult{"a", {9}, {}});
  EXPECT_EQ(scheduler_.RequestTokenSize("a"), tokens_);

  const ExecutionPlan readmitted = scheduler_.NextExecutionPlan();
  EXPECT_EQ(ForwardOf(readmitted).request_ids, std::vector<std::string>{"a"});
  ExecutionEvent event;
  testing::AppendResults(ForwardOf(readmitted), event);
  scheduler_.Advance(event);
  EXPECT_EQ(scheduler_.RequestTokenSize("a"), tokens_ + 1) << "its own result was not taken";
}

TEST_F(RetractedInFlight, ACallerThatNeverSendsThatResultSeesItStayRetractedUntilItEndsIt) {
  for (int step = 0; step < 5; ++step) {
    EXPECT_TRUE(ForwardOf(scheduler_.NextExecutionPlan()).request_ids.empty());
  }
  EXPECT_EQ(StateOf(scheduler_, "a"), "Retracted");
  testing::Advance(scheduler_, forward::Abort{"a"});
  EXPECT_EQ(StateOf(scheduler_, "a"), "Finished");
}

// A result of an aborted request comes after a new request under its id was submitted.
TEST(SmallTierRegressions, AResultOfAnAbortedRequestNeverLandsOnANewRequestUnderItsId) {
  SchedulerConfig config = testing::SmallConfig();
  config.overlap_schedule_depth = 1;
  Scheduler scheduler(config);
  scheduler.SubmitRequests({Spec("a", 6, 0), Spec("b", 6, 0, 300)});
  testing::RunStep(scheduler);
  testing::RunStep(scheduler);
  scheduler.NextExecutionPlan();  // a and b decode; their results are still to come
  testing::Advance(scheduler, forward::Abort{"a"});
  scheduler.NextExecutionPlan();  // removes a; b decodes again
  scheduler.SubmitRequests({Spec("a", 5, 0, 900)});
  const std::vector<std::string> planned = ForwardOf(scheduler.NextExecutionPlan()).request_ids;
  EXPECT_EQ(std::count(planned.begin(), planned.end(), "a"), 0)
      << "the new a is planned while the old one's result may still come";
  const int32_t b_tokens = scheduler.RequestTokenSize("b");

  ExecutionEvent late;
  late.events.emplace_back(forward::ExtendResult{"a", {9}, {}});
  late.events.emplace_back(forward::ExtendResult{"b", {9}, {}});
  EXPECT_EQ(testing::Outcome([&] { scheduler.Advance(late); }), "no exception");
  EXPECT_EQ(scheduler.RequestTokenSize("a"), 5);
  EXPECT_EQ(scheduler.RequestTokenSize("b"), b_tokens + 1);
}

// Role D: the peer reports the remote prefill that was running when the caller retracted it.
TEST(SmallTierRegressions, APeerReportOfARemotePrefillRetractedMeanwhileIsIgnored) {
  Scheduler scheduler(testing::SmallConfig(Role::D));
  Submit(scheduler, Spec("a", 6, 4));
  Submit(scheduler, Spec("b", 6, 4, 300));
  const ExecutionPlan plan = scheduler.NextExecutionPlan();
  ASSERT_TRUE(plan.remote_prefill.has_value());
  ASSERT_EQ(plan.remote_prefill->request_ids, std::vector<std::string>{"a"});
  testing::Advance(scheduler, forward::Retract{"a"});

  ExecutionEvent late;
  late.events.emplace_back(pd::RemotePrefillDoneEvent{"a", 5});
  late.events.emplace_back(forward::Abort{"b"});
  EXPECT_EQ(testing::Outcome([&] { scheduler.Advance(late); }), "no exception");
  EXPECT_EQ(scheduler.RequestTokenSize("a"), 6);
  EXPECT_EQ(StateOf(scheduler, "b"), "Finished") << "the event after the late report was lost";
}

// Role P, a replayable window: the caller retracts a, handed over after its one-token prompt;
// a's second prefill runs beside b's first chunk, and a is handed over and succeeds. Nothing
// else holds pages, so b's prompt must go on.
TEST(SmallTierRegressions, APrefillWorkerGoesOnWithAPromptWhenNothingElseHoldsPages) {
  SchedulerConfig config = FourBlocks(Role::P, 2);
  config.num_device_pages = 8;
  config.num_host_pages = 11;
  config.disable_l2_cache = false;
  config.max_scheduled_tokens = 16;
  config.max_batch_size = 4;
  config.prefix_replay_tokens = 8;
  config.cache_groups.push_back(testing::SlidingGroup("replay", 4, 8, 2));
  config.cache_groups.back().replayable = true;
  Scheduler scheduler(config);
  scheduler.SubmitRequests({Spec("a", 1, 0), Spec("b", 30, 3, 500)});
  testing::Advance(scheduler, pd::BootstrappedEvent{"a"});
  testing::RunStep(scheduler);
  ASSERT_TRUE(scheduler.NextExecutionPlan().remote_decode.has_value());
  testing::Advance(scheduler, forward::Retract{"a"});
  testing::Advance(scheduler, pd::BootstrappedEvent{"b"});
  ASSERT_EQ(ForwardOf(testing::RunStep(scheduler)).request_ids.size(), 2u);
  ASSERT_TRUE(scheduler.NextExecutionPlan().remote_decode.has_value());
  testing::Advance(scheduler, pd::SucceededEvent{"a"});

  EXPECT_TRUE(RunUntil(scheduler, "b", 31)) << "b is " << StateOf(scheduler, "b") << " with "
                                            << scheduler.ActiveLcmBlocks() << " LCM blocks";
}

// Mixed steps hold back a state group's prefix page of budget for the waiting prompt, all of a
// budget of 8; the two decoding requests hold both request slots, so the prompt cannot start:
// the decodes must still run.
TEST(SmallTierRegressions, MixedStepsDecodeWhileTheWaitingPromptHasNoRequestSlot) {
  SchedulerConfig config = FourBlocks(Role::Fused, 1);
  config.num_device_pages = 9;
  config.enable_mixed_prefill_decode = true;
  config.cache_groups.push_back(testing::StateGroup("ssm", 8));
  Scheduler scheduler(config);
  scheduler.SubmitRequests({Spec("a", 3, 0), Spec("b", 3, 0, 300)});
  ASSERT_TRUE(RunUntil(scheduler, "b", 4));
  scheduler.SubmitRequests({Spec("c", 6, 1, 600)});
  const int32_t a_tokens = scheduler.RequestTokenSize("a");

  EXPECT_TRUE(RunUntil(scheduler, "a", a_tokens + 2, 6)) << "a is " << StateOf(scheduler, "a");
}

// Width 2, mixed steps, a window and a state group, eight LCM blocks (a size limit of 16): c
// and b take each other out as a last resort, each time a token longer, until b's prefill again
// would reserve two positions past its limit; a, submitted last, waits behind them.
TEST(SmallTierRegressions, RequestsThatTakeEachOtherOutInMixedStepsAllEnd) {
  SchedulerConfig config = FourBlocks(Role::Fused, 2);
  config.enable_mixed_prefill_decode = true;
  config.num_device_pages = 1 + 8;
  config.cache_groups = {testing::FullGroup("full", 4, 2), testing::SlidingGroup("swa", 4, 12, 2),
                         testing::StateGroup("ssm", 8)};
  for (const int32_t decode_tokens : {1, 2}) {
    SCOPED_TRACE(decode_tokens);
    Scheduler scheduler(config);
    ASSERT_EQ(scheduler.MaxSingleRequestTokens(), 16);
    testing::ServingLoop server(scheduler);
    server.SetDecodeTokens(decode_tokens);
    for (int step = 0; step < 8; ++step) {
      if (step == 1) server.Submit(Spec("c", 10, 5, 100));
      if (step == 4) server.Submit(Spec("b", 12, 4, 200));
      if (step == 6) server.Submit(Spec("a", 14, 1, 300));
      server.Step();
    }
    EXPECT_TRUE(server.RunUntilEnded({"a", "b", "c"}, 200)) << server.Log();
  }
}

// Role P, a state group beside full attention: r2's prompt is r0's, whose first prefix page is
// still on the device and whose second is on the host only. That hit costs the state group a
// page more than a prefill of the prompt, so it can never be placed, yet every LCM block is
// free or holds only unpinned cached pages: the prompt must be admitted all the same.
TEST(SmallTierRegressions, APrefillWorkerAdmitsAPromptWhoseHitNeedsMoreThanItsPrefill) {
  SchedulerConfig config = FourBlocks(Role::P, 1);
  config.num_device_pages = 1 + 5;
  config.num_host_pages = 1 + 11;
  config.disable_l2_cache = false;
  config.max_batch_size = 4;
  config.cache_groups.push_back(testing::StateGroup("ssm", 8));
  Scheduler scheduler(config);
  testing::ServingLoop server(scheduler);
  for (const auto& [id, length] : {std::pair{"r0", 17}, {"r1", 9}}) {
    server.Submit(RequestSpec{id, testing::SharedPrefixPrompt(length, 0), 1});
    ASSERT_TRUE(server.RunUntilEnded({id}, 30)) << id << " is " << StateOf(scheduler, id);
  }
  server.Submit(RequestSpec{"r2", testing::SharedPrefixPrompt(17, 0), 1});
  // The plan that starts r2 over in whole free blocks has evicted every unpinned cached page
  // and runs r2's first chunk.
  const ExecutionPlan plan = server.Step();
  EXPECT_EQ(ForwardOf(plan).request_ids, std::vector<std::string>{"r2"});
  for (const CacheGroup& group : scheduler.Coordinator().groups()) {
    const auto* entries = group.index.Entries(scheduler.DevicePool());
    EXPECT_EQ(entries != nullptr ? entries->unpinned : 0u, 0u);
  }
  EXPECT_TRUE(server.RunUntilEnded({"r2"}, 30)) << "r2 is " << StateOf(scheduler, "r2");
}

// Mixed steps over full attention and a state group, width 1: y's prompt arrives while x
// decodes, and mixed steps must not trade the tier between them one token at a time: no more
// retractions and no more prefill than the same run without mixing.
TEST(SmallTierRegressions, MixedStepsRetractAndPrefillNoMoreThanUnmixedOnes) {
  SchedulerConfig config = FourBlocks(Role::Fused, 1);
  config.num_device_pages = 1 + 8;
  config.cache_groups.push_back(testing::StateGroup("ssm", 8));
  struct Run {
    int32_t prefill_tokens = 0;
    std::size_t retractions = 0;
  };
  const auto run = [&](bool mixed) {
    config.enable_mixed_prefill_decode = mixed;
    testing::LogCapture log;
    Scheduler scheduler(config);
    EXPECT_EQ(scheduler.MaxSingleRequestTokens(), 40);
    testing::ServingLoop server(scheduler);
    Run seen;
    for (int step = 0; step < 200 && !(step > 6 && server.Ended("x") && server.Ended("y"));
         ++step) {
      if (step == 0) server.Submit(Spec("x", 27, 11, 100));
      if (step == 6) server.Submit(Spec("y", 25, 15, 300));
      const ExecutionPlan plan = server.Step();
      const ForwardBatch& batch = ForwardOf(plan);
      for (std::size_t i = 0; i < batch.extend_prefix_lens.size(); ++i) {
        seen.prefill_tokens += batch.input_lengths[i];
      }
    }
    EXPECT_TRUE(server.Ended("x") && server.Ended("y")) << server.Log();
    const std::string text = log.Text();
    for (std::size_t at = text.find("retract:"); at != std::string::npos;
         at = text.find("retract:", at + 1)) {
      ++seen.retractions;
    }
    return seen;
  };
  const Run unmixed = run(false);
  const Run mixed = run(true);
  EXPECT_EQ(unmixed.retractions, 0u);
  EXPECT_LE(mixed.retractions, 2u) << "at most one for each request";
  EXPECT_EQ(mixed.prefill_tokens, unmixed.prefill_tokens);
}

}  // namespace
}  // namespace vantrel
