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

TEST(DecodeBatch, StopsOnceTheBudgetIsSpentWithoutLookingFurther) {
  SchedulerConfig config = SmallConfig();
  config.max_scheduled_tokens = 3;
  Scheduler scheduler(config);
  scheduler.SubmitRequests({Spec("a", 1), Spec("b", 1), Spec("c", 1), Spec("d", 1)});
  testing::RunStep(scheduler);  // a, b and c prefill their one token
  testing::RunStep(scheduler);  // d prefills; without mixing nobody decodes beside it
  const ExecutionPlan plan = scheduler.NextExecutionPlan();
  EXPECT_EQ(ForwardOf(plan).request_ids, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(testing::StateOf(scheduler, "d"), "PrefillDone");
}

TEST(DecodeBatch, DecodeWorkerChargesNoBudget) {
  SchedulerConfig config = SmallConfig(Role::D);
  config.max_scheduled_tokens = 1;
  Scheduler scheduler(config);
  for (const char* id : {"a", "b", "c", "d"}) {
    BringTo(scheduler, id, "PrefillDone");
  }
  const ExecutionPlan plan = scheduler.NextExecutionPlan();
  EXPECT_EQ(ForwardOf(plan).request_ids.size(), 4u);
}

TEST(DecodeBatch, BatchSizeBoundsTheOperations) {
  SchedulerConfig config = SmallConfig(Role::D);
  config.max_batch_size = 2;
  Scheduler scheduler(config);
  BringTo(scheduler, "a", "PrefillDone");
  BringTo(scheduler, "b", "PrefillDone");
  const ExecutionPlan plan = scheduler.NextExecutionPlan();
  EXPECT_EQ(ForwardOf(plan).request_ids, (std::vector<std::string>{"a", "b"}));
}

TEST(DecodeStep, SteadyStepConsumesReservedSlotsWithoutTheCache) {
  Scheduler scheduler(SmallConfig());
  BringTo(scheduler, "r", "Decoding");
  testing::Advance(scheduler, forward::ExtendResult{"r", {1}, {}});
  const Request& request = *scheduler.FindRequest("r");
  const int32_t reserved = request.forwardResources("test").block_tables[0].reserved_tokens;
  const std::size_t hashes = request.CacheProgress().page_hashes.size();
  const uint64_t epoch = scheduler.Coordinator().accessEpoch();
  const ExecutionPlan plan = scheduler.NextExecutionPlan();
  EXPECT_EQ(ForwardOf(plan).request_ids, std::vector<std::string>{"r"});
  EXPECT_EQ(request.forwardResources("test").block_tables[0].reserved_tokens, reserved - 1);
  EXPECT_EQ(request.CacheProgress().page_hashes.size(), hashes);
  EXPECT_EQ(scheduler.Coordinator().accessEpoch(), epoch);
  // No admission ran, so no group got a fresh-page entry.
  EXPECT_TRUE(plan.pages_to_zero.empty());
}

TEST(DecodeStep, AdmitsWhenTheReserveRunsOut) {
  SchedulerConfig config = SmallConfig();
  Scheduler scheduler(config);
  // No output beyond the first token: the prompt's final chunk reserves one decode token.
  scheduler.SubmitRequests({Spec("r", 3, 0)});
  testing::RunStep(scheduler);
  const Request& request = *scheduler.FindRequest("r");
  ASSERT_EQ(request.forwardResources("test").block_tables[0].reserved_tokens, 1);
  testing::RunStep(scheduler);                             // takes the reserved slot of token 3
  const ExecutionPlan plan = testing::RunStep(scheduler);  // token 4 needs a new page
  EXPECT_EQ(plan.pages_to_zero.at("full").size(), 1u);
  EXPECT_EQ(request.forwardResources("test").block_tables[0].blocks.size(), 2u);
}

TEST(DecodeStep, OnlyTheFirstDecodeAfterThePromptStoresWhatItPublishes) {
  // One full-attention group, so only the publisher's request decides what goes to the host.
  Scheduler scheduler(SmallConfig());
  scheduler.SubmitRequests({Spec("r", 5, 16)});
  testing::RunStep(scheduler);
  ASSERT_EQ(testing::StateOf(scheduler, "r"), "PrefillDone");
  testing::RunStep(scheduler);  // publishes prompt page 0 and stores it
  ASSERT_FALSE(scheduler.TransferManager().HasTransfersInFlight());
  // Decoding from 6 to 12 tokens publishes page 1 on the device, but stores nothing.
  while (scheduler.RequestTokenSize("r") < 12) {
    ASSERT_EQ(testing::StateOf(scheduler, "r"), "Decoding");
    const ExecutionPlan plan = testing::RunStep(scheduler);
    ASSERT_EQ(ForwardOf(plan).request_ids, std::vector<std::string>{"r"});
    EXPECT_EQ(testing::CacheBatchOf<WriteBackBatch>(plan), nullptr)
        << scheduler.RequestTokenSize("r");
  }
  const std::string page1 =
      scheduler.PrefixHashesForTokens(scheduler.FindRequest("r")->tokens.tokens)[1];
  const CacheKey key{0, 0, page1, 0};
  const CacheCoordinator& coordinator = scheduler.Coordinator();
  ASSERT_NE(coordinator.groups()[0].index.Find(coordinator.devicePool(), key), nullptr);
  EXPECT_FALSE(coordinator.ContainsHostCachedBlock(key));
}

// A sliding window of 8 tokens over 4-token pages: from 11 computed tokens on, the next token
// no longer sees page 0.
SchedulerConfig WindowConfig() {
  SchedulerConfig config = SmallConfig();
  config.cache_groups = {FullGroup("full", 4), SlidingGroup("swa", 4, 8)};
  config.disable_l2_cache = true;
  return config;
}

const BlockTable& WindowTable(const Scheduler& scheduler, const std::string& id) {
  return scheduler.FindRequest(id)->forwardResources("test").block_tables[1];
}

TEST(DecodeStep, DropsAnExpiredPageOnlyItsTableHolds) {
  Scheduler scheduler(WindowConfig());
  // Prompt 10; the first decode publishes prefix pages 0 and 1.
  scheduler.SubmitRequests({Spec("r", 10)});
  testing::RunStep(scheduler);
  testing::RunStep(scheduler);
  ASSERT_EQ(scheduler.FindRequest("r")->NumComputedTokens(), 11);
  ASSERT_EQ(WindowTable(scheduler, "r").leading_null_blocks, 0);
  // Reserved slots are left, but page 0 would go back to the index alone: worth an admission.
  ASSERT_GE(WindowTable(scheduler, "r").reserved_tokens, 1);
  testing::RunStep(scheduler);
  EXPECT_EQ(WindowTable(scheduler, "r").leading_null_blocks, 1);
  EXPECT_FALSE(WindowTable(scheduler, "r").blocks[0]);
}

TEST(DecodeStep, KeepsAnExpiredPageAnotherRequestStillHolds) {
  Scheduler scheduler(WindowConfig());
  scheduler.SubmitRequests({Spec("r", 10)});
  testing::RunStep(scheduler);
  testing::RunStep(scheduler);
  // "twin" maps r's cached pages 0 and 1 as hits and prefills the rest of its prompt.
  scheduler.SubmitRequests({Spec("twin", 12, 16)});
  testing::RunStep(scheduler);
  ASSERT_EQ(scheduler.FindRequest("r")->NumComputedTokens(), 11);
  ASSERT_GE(WindowTable(scheduler, "r").reserved_tokens, 1);
  const ExecutionPlan plan = testing::RunStep(scheduler);
  ASSERT_EQ(ForwardOf(plan).request_ids.size(), 2u);
  // Releasing r's handle on the shared page would free nothing: no admission, the page stays.
  EXPECT_EQ(WindowTable(scheduler, "r").leading_null_blocks, 0);
  EXPECT_TRUE(WindowTable(scheduler, "r").blocks[0]);
}

TEST(DecodeStep, PrefillWorkerHandsOverTheFirstTokenAndItsCandidates) {
  Scheduler scheduler(SmallConfig(Role::P));
  BringTo(scheduler, "r", "PrefillAwaitingResult");
  testing::Advance(scheduler, forward::ExtendResult{"r", {42}, {7, 8}});
  const ExecutionPlan plan = scheduler.NextExecutionPlan();
  EXPECT_TRUE(ForwardOf(plan).request_ids.empty());
  ASSERT_TRUE(plan.remote_decode.has_value());
  EXPECT_EQ(plan.remote_decode->request_ids, std::vector<std::string>{"r"});
  EXPECT_EQ(plan.remote_decode->decode_input_ids, std::vector<int32_t>{42});
  EXPECT_EQ(plan.remote_decode->spec_candidate_ids, (std::vector<std::vector<int32_t>>{{7, 8}}));
  EXPECT_TRUE(scheduler.FindRequest("r")->spec_candidate_ids.empty());
  EXPECT_EQ(testing::StateOf(scheduler, "r"), "Decoding");
}

TEST(DecodeStep, DecodeWorkerFeedsTheBootstrapTokenOnce) {
  Scheduler scheduler(SmallConfig(Role::D));
  BringTo(scheduler, "r", "PrefillDone");
  ExecutionPlan plan = scheduler.NextExecutionPlan();
  EXPECT_EQ(ForwardOf(plan).decode_input_ids, std::vector<int32_t>{5});
  testing::Advance(scheduler, forward::ExtendResult{"r", {6}, {}});
  plan = scheduler.NextExecutionPlan();
  EXPECT_EQ(ForwardOf(plan).decode_input_ids, std::vector<int32_t>{-1});
}

TEST(DecodeStep, FusedDecodesLeaveTheInputToTheExecutor) {
  Scheduler scheduler(SmallConfig());
  BringTo(scheduler, "r", "PrefillDone");
  testing::Advance(scheduler, forward::ExtendResult{"r", {6}, {9}});
  const ExecutionPlan plan = scheduler.NextExecutionPlan();
  EXPECT_EQ(ForwardOf(plan).decode_input_ids, std::vector<int32_t>{-1});
  EXPECT_EQ(ForwardOf(plan).spec_candidate_ids, (std::vector<std::vector<int32_t>>{{}}));
  EXPECT_EQ(ForwardOf(plan).input_lengths, std::vector<int32_t>{1});
  EXPECT_EQ(ForwardOf(plan).prefill_lengths, std::vector<int32_t>{6});
}

}  // namespace
}  // namespace vantrel
