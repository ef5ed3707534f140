/*
 * Tests of what one scheduler step's plan holds: the single forward batch of an empty step, when a
 * finished request leaves and its write-back ships, and the settings or roles under which no
 * write-back ships. Each test builds a Scheduler, brings requests to a state with the support
 * helpers, then plans steps and inspects the batches, pending write-backs and request states. The
 * last test checks that a step which throws keeps the write-backs it took, so a later step still
 * ships them.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "scheduler/scheduler_test_support.h"
#include "test_support/error_text.h"

namespace vantrel {
namespace {

using testing::BringTo;
using testing::CacheBatchOf;
using testing::ForwardOf;
using testing::Outcome;
using testing::SmallConfig;
using testing::Spec;
using testing::StateOf;

TEST(ExecutionStep, AStepWithoutRequestsHoldsOneEmptyForwardBatch) {
  Scheduler scheduler(SmallConfig());
  const ExecutionPlan plan = scheduler.NextExecutionPlan();
  ASSERT_EQ(plan.batches.size(), 1u);
  EXPECT_TRUE(ForwardOf(plan).request_ids.empty());
  EXPECT_TRUE(plan.pages_to_zero.empty());
  EXPECT_FALSE(plan.remote_decode.has_value());
  EXPECT_FALSE(plan.remote_prefill.has_value());
}

// A Decoding request whose Finish leaves a write-back for the next step.
void FinishWithNewPages(Scheduler& scheduler, const std::string& id) {
  BringTo(scheduler, id, "Decoding");
  // Four new tokens are reported before the Finish, and the check below needs exactly one
  // write-back left pending after it.
  testing::Advance(scheduler, forward::ExtendResult{id, {1, 2, 3, 4}, {}});
  testing::Advance(scheduler, forward::Finish{id});
  ASSERT_EQ(scheduler.PendingWriteBacks().size(), 1u);
}

TEST(ExecutionStep, FinishedRequestsLeaveAtTheNextStepAndTheirWriteBackShipsSecond) {
  Scheduler scheduler(SmallConfig());
  FinishWithNewPages(scheduler, "r");
  const uint32_t op_id = scheduler.PendingWriteBacks().front().op_id;
  // Still held, so its id is still taken.
  EXPECT_EQ(StateOf(scheduler, "r"), "Finished");
  // While the finished request is still held, a second submit under its id must fail.
  EXPECT_NE(Outcome([&] { scheduler.SubmitRequests({Spec("r", 4)}); }), "no exception");

  // Planning the step drops the finished request and ships its write-back as a second batch after
  // the forward batch, which frees the id for the submit at the end.
  const ExecutionPlan plan = scheduler.NextExecutionPlan();
  EXPECT_EQ(StateOf(scheduler, "r"), "gone");
  ASSERT_EQ(plan.batches.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<ForwardBatch>(plan.batches[0]));
  const WriteBackBatch* write_backs = CacheBatchOf<WriteBackBatch>(plan);
  ASSERT_NE(write_backs, nullptr);
  EXPECT_EQ(write_backs->op_ids, std::vector<uint32_t>{op_id});
  EXPECT_NO_THROW(scheduler.SubmitRequests({Spec("r", 4)}));
}

TEST(ExecutionStep, NoWriteBackEverShipsWithTheHostTierOff) {
  SchedulerConfig config = SmallConfig();
  config.disable_l2_cache = true;
  Scheduler scheduler(config);
  scheduler.SubmitRequests({Spec("a", 9, 6), Spec("b", 9, 6)});
  // Over eight steps, with a finished after the fourth, every plan holds only its forward batch.
  for (int step = 0; step < 8; ++step) {
    const ExecutionPlan plan = testing::RunStep(scheduler);
    EXPECT_EQ(plan.batches.size(), 1u);
    testing::Advance(scheduler, forward::Finish{step == 3 ? "a" : "nobody"});
  }
}

TEST(ExecutionStep, DecodeWorkerStartsNoStoresOfItsOwn) {
  Scheduler scheduler(SmallConfig(Role::D));
  BringTo(scheduler, "r", "Decoding");
  for (int step = 0; step < 6; ++step) {
    const ExecutionPlan plan = testing::RunStep(scheduler);
    EXPECT_EQ(CacheBatchOf<WriteBackBatch>(plan), nullptr);
  }
  // Beyond planning no store, the decode role has no transfer of any kind in flight.
  EXPECT_FALSE(scheduler.TransferManager().HasTransfersInFlight());
}

TEST(ExecutionStep, PrefillWorkerLeavesARequestAwaitingItsFirstToken) {
  Scheduler scheduler(SmallConfig(Role::P));
  BringTo(scheduler, "r", "PrefillAwaitingResult");
  const ExecutionPlan plan = scheduler.NextExecutionPlan();
  // The request waits on its first token, so the step plans no forward for it and sends no remote
  // decode.
  EXPECT_TRUE(ForwardOf(plan).request_ids.empty());
  EXPECT_FALSE(plan.remote_decode.has_value());
  EXPECT_EQ(StateOf(scheduler, "r"), "PrefillAwaitingResult");
}

TEST(ExecutionStep, AStepThatThrowsKeepsTheWriteBacksItTook) {
  Scheduler scheduler(SmallConfig());
  BringTo(scheduler, "next", "Decoding");
  FinishWithNewPages(scheduler, "done");
  const uint32_t op_id = scheduler.PendingWriteBacks().front().op_id;
  // "next" completes its second prefix page; publishing it at the next step fails inside the
  // cache.
  testing::Advance(scheduler, forward::ExtendResult{"next", {11, 12, 13, 14}, {}});
  // Any cache mutation now throws, so publishing the completed page fails inside the step.
  scheduler.Coordinator().mutation_listener = [](const CacheKey&, CacheCoordinator::CacheMutation) {
    throw std::runtime_error("listener failed");
  };
  EXPECT_EQ(Outcome([&] { scheduler.NextExecutionPlan(); }), "runtime_error: listener failed");
  // The failed step must put back the write-back it had taken, with the same op id, rather than
  // lose it.
  ASSERT_EQ(scheduler.PendingWriteBacks().size(), 1u);
  EXPECT_EQ(scheduler.PendingWriteBacks().front().op_id, op_id);

  // With the listener cleared the step succeeds, and the kept write-back ships first in its batch.
  scheduler.Coordinator().mutation_listener = nullptr;
  const ExecutionPlan plan = scheduler.NextExecutionPlan();
  const WriteBackBatch* write_backs = CacheBatchOf<WriteBackBatch>(plan);
  ASSERT_NE(write_backs, nullptr);
  EXPECT_EQ(write_backs->op_ids.front(), op_id);
}

}  // namespace
}  // namespace vantrel
