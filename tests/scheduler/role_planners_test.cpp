#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scheduler/scheduler_test_support.h"

namespace vantrel {
namespace {

using testing::BringTo;
using testing::ForwardOf;
using testing::FullGroup;
using testing::SlidingGroup;
using testing::SmallConfig;
using testing::Spec;
using testing::StateGroup;
using testing::StateOf;

std::vector<std::string> Ids(const ForwardBatch& batch) { return batch.request_ids; }

// Eight requests decoding with one token each; a state group makes the mixed planner hold
// back one prefix page (4 tokens) for prefill while any prefill waits.
SchedulerConfig MixedConfig() {
  SchedulerConfig config = SmallConfig();
  config.cache_groups = {FullGroup("full", 4), StateGroup("state", 4)};
  config.enable_mixed_prefill_decode = true;
  config.max_scheduled_tokens = 10;
  config.max_batch_size = 16;
  config.disable_l2_cache = true;
  return config;
}

void EightDecoding(Scheduler& scheduler) {
  std::vector<RequestSpec> specs;
  for (int i = 0; i < 8; ++i) {
    specs.push_back(Spec("d" + std::to_string(i), 1, 8, 100 + i));
  }
  scheduler.SubmitRequests(specs);
  testing::RunStep(scheduler);
  testing::RunStep(scheduler);
  for (const auto& request : scheduler.Requests()) {
    ASSERT_TRUE(request->Is<fsm::Decoding>() || request->Is<fsm::PrefillDone>())
        << request->request_id;
  }
}

TEST(MixedFusedPlanner, HoldsBackBudgetForAWaitingPrefill) {
  Scheduler scheduler(MixedConfig());
  EightDecoding(scheduler);
  scheduler.SubmitRequests({Spec("new", 8, 8, 900)});
  const ExecutionPlan plan = scheduler.NextExecutionPlan();
  const ForwardBatch& batch = ForwardOf(plan);
  // Decodes stop once 1 + 4 exceeds the budget left: six of them, then four prefill tokens.
  ASSERT_EQ(batch.request_ids.size(), 7u);
  EXPECT_EQ(batch.request_ids.front(), "new");
  EXPECT_EQ(batch.input_lengths.front(), 4);
}

// A prompt longer than the budget goes on chunk by chunk beside the full decode batch: while it
// is partway through its prefill the decodes leave it the hold-back every step.
TEST(MixedFusedPlanner, HoldsBackBudgetForAPromptPartwayThroughItsPrefill) {
  Scheduler scheduler(MixedConfig());
  EightDecoding(scheduler);
  scheduler.SubmitRequests({Spec("long", 16, 8, 900)});
  for (int step = 0; step < 4; ++step) {
    SCOPED_TRACE(step);
    const ExecutionPlan plan = testing::RunStep(scheduler);
    const ForwardBatch& batch = ForwardOf(plan);
    ASSERT_EQ(batch.request_ids.size(), 7u);
    EXPECT_EQ(batch.request_ids.front(), "long");
    EXPECT_EQ(batch.input_lengths.front(), 4);
  }
  EXPECT_NE(StateOf(scheduler, "long"), "Prefilling");
}

TEST(MixedFusedPlanner, NoHoldBackWithoutWaitingPrefill) {
  Scheduler scheduler(MixedConfig());
  EightDecoding(scheduler);
  const ExecutionPlan plan = scheduler.NextExecutionPlan();
  EXPECT_EQ(ForwardOf(plan).request_ids.size(), 8u);
}

TEST(FusedPlanner, WithoutMixingAStepHoldsPrefillsOrDecodes) {
  Scheduler scheduler(SmallConfig());
  BringTo(scheduler, "running", "Decoding");
  scheduler.SubmitRequests({Spec("new", 4, 4, 900)});
  ExecutionPlan plan = testing::RunStep(scheduler);
  EXPECT_EQ(Ids(ForwardOf(plan)), std::vector<std::string>{"new"});
  plan = testing::RunStep(scheduler);
  EXPECT_EQ(Ids(ForwardOf(plan)), (std::vector<std::string>{"running", "new"}));
  EXPECT_TRUE(ForwardOf(plan).extend_prefix_lens.empty());
}

TEST(PrefillWorkerPlanner, HandsFinishedPrefillsToTheDecodeWorkerOnly) {
  Scheduler scheduler(SmallConfig(Role::P));
  BringTo(scheduler, "r", "PrefillDone");
  const ExecutionPlan plan = scheduler.NextExecutionPlan();
  EXPECT_TRUE(ForwardOf(plan).request_ids.empty());
  ASSERT_TRUE(plan.remote_decode.has_value());
  EXPECT_EQ(plan.remote_decode->request_ids, std::vector<std::string>{"r"});
  EXPECT_FALSE(scheduler.NextExecutionPlan().remote_decode.has_value());
}

TEST(PrefillWorkerPlanner, APromptAtTheRequestLimitIsPrefilledAndHandedOver) {
  Scheduler scheduler(SmallConfig(Role::P));
  const int32_t limit = scheduler.MaxSingleRequestTokens();
  scheduler.SubmitRequests({Spec("r", limit, 1000)});
  testing::Advance(scheduler, pd::BootstrappedEvent{"r"});
  // Four chunks of the step's 64 tokens; the last one completes the prompt.
  for (int step = 0; step < 4; ++step) {
    testing::RunStep(scheduler);
  }
  ASSERT_EQ(StateOf(scheduler, "r"), "PrefillDone");
  const ExecutionPlan plan = scheduler.NextExecutionPlan();
  ASSERT_TRUE(plan.remote_decode.has_value());
  EXPECT_EQ(plan.remote_decode->request_ids, std::vector<std::string>{"r"});
  testing::Advance(scheduler, pd::SucceededEvent{"r"});
  EXPECT_EQ(StateOf(scheduler, "r"), "Finished");
}

TEST(DecodeWorkerPlanner, AdmitsOneRemotePrefillPerStep) {
  Scheduler scheduler(SmallConfig(Role::D));
  for (const char* id : {"a", "b"}) {
    scheduler.SubmitRequests({Spec(id, 6, 4)});
    testing::Advance(scheduler, pd::BootstrappedEvent{id});
  }
  ExecutionPlan plan = scheduler.NextExecutionPlan();
  ASSERT_TRUE(plan.remote_prefill.has_value());
  EXPECT_EQ(plan.remote_prefill->request_ids, std::vector<std::string>{"a"});
  EXPECT_TRUE(ForwardOf(plan).request_ids.empty());
  EXPECT_EQ(StateOf(scheduler, "a"), "RemotePrefilling");
  EXPECT_EQ(StateOf(scheduler, "b"), "Submitted");
  plan = scheduler.NextExecutionPlan();
  EXPECT_EQ(plan.remote_prefill->request_ids, std::vector<std::string>{"b"});
}

TEST(DecodeWorkerPlanner, RemoteAdmissionCoversThePromptPastAPromotionBoundary) {
  SchedulerConfig config = SmallConfig(Role::D);
  config.cache_groups = {FullGroup("full", 4), SlidingGroup("swa", 4, 4)};
  config.disable_l2_cache = true;
  Scheduler scheduler(config);
  // "x" leaves all five of its prompt pages in the full group's index, but only the last ones
  // of the window group.
  scheduler.SubmitRequests({Spec("x", 20, 4)});
  testing::Advance(scheduler, pd::BootstrappedEvent{"x"});
  testing::RunStep(scheduler);
  testing::Advance(scheduler, pd::RemotePrefillDoneEvent{"x", 5});
  testing::RunStep(scheduler);
  testing::Advance(scheduler, forward::Finish{"x"});
  scheduler.NextExecutionPlan();

  // "y" shares x's first three pages: the full group matches 12 tokens, the window group none.
  const std::vector<int32_t> prompt = testing::SharedPrefixPrompt(12, 12);
  scheduler.SubmitRequests({RequestSpec{"y", prompt, 4}});
  testing::Advance(scheduler, pd::BootstrappedEvent{"y"});
  const ExecutionPlan plan = scheduler.NextExecutionPlan();
  ASSERT_TRUE(plan.remote_prefill.has_value());
  EXPECT_EQ(plan.remote_prefill->input_lengths, std::vector<int32_t>{24});
  const Request& y = *scheduler.FindRequest("y");
  ASSERT_TRUE(y.Is<fsm::RemotePrefilling>());
  EXPECT_EQ(y.CacheProgress().promotion_boundary, 12);
  // Every transferred token has a page, and the decode reserve follows them.
  const BlockTable& full = y.forwardResources("test").block_tables[0];
  EXPECT_GE(static_cast<int32_t>(full.blocks.size()) * 4 - full.reserved_tokens, 24);
  EXPECT_GE(full.reserved_tokens, 1);
  testing::Advance(scheduler, pd::RemotePrefillDoneEvent{"y", 5});
  EXPECT_EQ(y.NumComputedTokens(), 24);
  EXPECT_EQ(ForwardOf(scheduler.NextExecutionPlan()).request_ids, std::vector<std::string>{"y"});
}

// The pages of a remote prefill's window group start at its window; its decode reserve counts
// from there, not from the pages that left the window before the prompt ends.
TEST(DecodeWorkerPlanner, ARemotePrefillKeepsTheWindowGroupsDecodeReserve) {
  SchedulerConfig config = SmallConfig(Role::D);
  config.prefix_granularity = 16;
  config.cache_groups = {FullGroup("full", 16), SlidingGroup("swa", 16, 16)};
  config.disable_l2_cache = true;
  Scheduler scheduler(config);
  scheduler.SubmitRequests({Spec("r", 64, 1)});
  testing::Advance(scheduler, pd::BootstrappedEvent{"r"});
  const ExecutionPlan plan = scheduler.NextExecutionPlan();
  ASSERT_TRUE(plan.remote_prefill.has_value());
  const std::vector<int32_t>& row = plan.remote_prefill->block_tables.at("swa").front();
  ASSERT_EQ(row.size(), 5u);
  EXPECT_EQ(std::vector<int32_t>(row.begin(), row.begin() + 3), (std::vector<int32_t>{0, 0, 0}));
  EXPECT_GT(row[3], 0);
  EXPECT_GT(row[4], 0);
}

TEST(DecodeWorkerPlanner, ACallerRetractedRequestPrefillsLocally) {
  Scheduler scheduler(SmallConfig(Role::D));
  BringTo(scheduler, "r", "Decoding");
  testing::Advance(scheduler, forward::ExtendResult{"r", {6}, {}});
  testing::Advance(scheduler, forward::Retract{"r"});
  scheduler.SubmitRequests({Spec("next", 4, 4, 900)});
  testing::Advance(scheduler, pd::BootstrappedEvent{"next"});
  const ExecutionPlan plan = scheduler.NextExecutionPlan();
  EXPECT_EQ(Ids(ForwardOf(plan)), std::vector<std::string>{"r"});
  EXPECT_FALSE(plan.remote_prefill.has_value());
  EXPECT_EQ(StateOf(scheduler, "next"), "Submitted");
  const Request& r = *scheduler.FindRequest("r");
  EXPECT_EQ(r.forwardResources("test").forwards_in_flight, 1);
  // Its result is the local forward's: accepted like any other.
  testing::Advance(scheduler, forward::ExtendResult{"r", {7}, {}});
  EXPECT_EQ(StateOf(scheduler, "r"), "PrefillDone");
}

TEST(DecodeWorkerPlanner, APrefillingRequestIsTheStepsOnlyOperation) {
  SchedulerConfig config = SmallConfig(Role::D);
  config.max_scheduled_tokens = 8;
  Scheduler scheduler(config);
  BringTo(scheduler, "running", "Decoding");
  BringTo(scheduler, "r", "Decoding");
  testing::Advance(scheduler, forward::ExtendResult{"r", std::vector<int32_t>(14, 6), {}});
  testing::Advance(scheduler, forward::Retract{"r"});
  // Readmitted locally with a budget of 8: the first chunk leaves it in Prefilling.
  scheduler.NextExecutionPlan();
  ASSERT_EQ(StateOf(scheduler, "r"), "Prefilling");
  testing::Advance(scheduler, forward::ExtendResult{"r", {}, {}});
  const ExecutionPlan plan = scheduler.NextExecutionPlan();
  EXPECT_EQ(Ids(ForwardOf(plan)), std::vector<std::string>{"r"});
}

TEST(UnknownRolePlanner, PlansNothing) {
  SchedulerConfig config = SmallConfig();
  config.role = static_cast<Role>(7);
  Scheduler scheduler(config);
  scheduler.SubmitRequests({Spec("r", 4)});
  testing::Advance(scheduler, pd::BootstrappedEvent{"r"});
  const ExecutionPlan plan = scheduler.NextExecutionPlan();
  EXPECT_TRUE(ForwardOf(plan).request_ids.empty());
  EXPECT_FALSE(plan.remote_prefill.has_value());
  EXPECT_FALSE(plan.remote_decode.has_value());
  EXPECT_EQ(plan.batches.size(), 1u);
}

}  // namespace
}  // namespace vantrel
