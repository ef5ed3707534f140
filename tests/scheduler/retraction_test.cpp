#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "scheduler/scheduler_test_support.h"
#include "test_support/log_capture.h"

namespace vantrel {
namespace {

using testing::CacheBatchOf;
using testing::ForwardOf;
using testing::LogCapture;
using testing::SmallConfig;
using testing::Spec;
using testing::StateOf;

struct EligibilityCase {
  const char* name;
  int32_t max_new_tokens;
  int32_t num_retractions;
  // Output the request had produced when it was last admitted.
  int32_t produced;
  bool eligible;
};

class VictimEligibility : public ::testing::TestWithParam<EligibilityCase> {};

TEST_P(VictimEligibility, NeedsEnoughOutputAheadForEachRetraction) {
  const EligibilityCase& c = GetParam();
  Scheduler scheduler(SmallConfig());
  Request request(Spec("r", 8, c.max_new_tokens), 4, Role::Fused);
  request.num_retractions = c.num_retractions;
  request.tokens.tokens.resize(8 + static_cast<std::size_t>(c.produced), 1);
  request.tokens.prefill_target = 8 + c.produced;
  request.state = fsm::Prefilling{{&request.tokens, 4, ReqPoolIndex{}, {}, {}, 0}, {0, 4, 0}, 0};
  std::vector<Request*> requests{&request};
  EXPECT_EQ(scheduler.chooseVictim(requests) == &request, c.eligible);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VictimEligibility,
    ::testing::Values(EligibilityCase{"limit_4096", 4096, 0, 0, false},
                      EligibilityCase{"limit_4097", 4097, 0, 0, true},
                      EligibilityCase{"unlimited", 0, 0, 0, true},
                      EligibilityCase{"ten_thousand_once", 10000, 1, 0, true},
                      EligibilityCase{"ten_thousand_twice", 10000, 2, 0, false},
                      EligibilityCase{"output_counts_against_the_limit", 5000, 0, 1000, false},
                      EligibilityCase{"output_beyond_the_limit", 5000, 0, 6000, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ChooseVictim, TheLongestPrefillGoesFirst) {
  Scheduler scheduler(SmallConfig());
  std::vector<std::unique_ptr<Request>> owned;
  std::vector<Request*> requests;
  for (const auto& [id, tokens] :
       {std::pair{"short", 300}, std::pair{"long", 500}, std::pair{"tie", 500}}) {
    owned.push_back(std::make_unique<Request>(Spec(id, tokens, 0), 4, Role::Fused));
    Request& request = *owned.back();
    request.state = fsm::Prefilling{{&request.tokens, 4, ReqPoolIndex{}, {}, {}, 0}, {0, 4, 0}, 0};
    requests.push_back(&request);
  }
  EXPECT_EQ(scheduler.chooseVictim(requests)->request_id, "long");
}

// Eight device LCM blocks of one 4-token page each, host tier on. Two requests of 12 prompt
// tokens without an output limit fill the pool; at 16 computed tokens both need a new page.
SchedulerConfig PressureConfig() {
  SchedulerConfig config = SmallConfig();
  config.num_device_pages = 9;
  return config;
}

void FillAndBlock(Scheduler& scheduler, std::vector<RequestSpec> extra = {}) {
  scheduler.SubmitRequests({Spec("a", 12, 0, 100), Spec("b", 12, 0, 500)});
  for (int step = 0; step < 5; ++step) {
    testing::RunStep(scheduler);
  }
  ASSERT_EQ(scheduler.DevicePool().NumEmptyLcmBlocks(), 0);
  ASSERT_EQ(StateOf(scheduler, "a"), "Decoding");
  if (!extra.empty()) {
    scheduler.SubmitRequests(extra);
  }
}

TEST(CapacityRetraction, TakesTheBlockedRequestAndStoresItsPagesBestEffort) {
  Scheduler scheduler(PressureConfig());
  FillAndBlock(scheduler);
  LogCapture log;
  const ExecutionPlan plan = scheduler.NextExecutionPlan();
  // Both were blocked; "a" frees as many blocks as "b", holds as many tokens, and sorts first.
  EXPECT_EQ(StateOf(scheduler, "a"), "Retracted");
  EXPECT_EQ(StateOf(scheduler, "b"), "Decoding");
  EXPECT_TRUE(ForwardOf(plan).request_ids.empty());
  EXPECT_EQ(log.Text(),
            "[Scheduler] retract: released request a (17 tokens) with best-effort L2 store\n");
  const auto& retracted = std::get<fsm::Retracted>(scheduler.FindRequest("a")->state);
  EXPECT_TRUE(retracted.prefer_readmission);
  EXPECT_TRUE(retracted.had_output);
  EXPECT_EQ(retracted.retraction_seq, 1u);
  EXPECT_EQ(scheduler.FindRequest("a")->num_retractions, 1);
  EXPECT_EQ(scheduler.FindRequest("a")->tokens.prefill_target, 17);
  const WriteBackBatch* write_backs = CacheBatchOf<WriteBackBatch>(plan);
  ASSERT_NE(write_backs, nullptr);
  EXPECT_EQ(write_backs->source_pinned, std::vector<bool>{false});
  EXPECT_FALSE(scheduler.TransferManager().HasPinnedStoresInFlight());
}

TEST(CapacityRetraction, WithoutTheHostTierTheVictimWaitsLikeANewRequest) {
  SchedulerConfig config = PressureConfig();
  config.disable_l2_cache = true;
  Scheduler scheduler(config);
  FillAndBlock(scheduler);
  LogCapture log;
  const ExecutionPlan plan = scheduler.NextExecutionPlan();
  EXPECT_EQ(log.Text(), "[Scheduler] retract: released request a (17 tokens) for cache capacity\n");
  EXPECT_FALSE(std::get<fsm::Retracted>(scheduler.FindRequest("a")->state).prefer_readmission);
  EXPECT_EQ(plan.batches.size(), 1u);
}

TEST(CapacityRetraction, DecodeWorkerPrefersReadmissionEvenWithoutTheHostTier) {
  SchedulerConfig config = PressureConfig();
  config.disable_l2_cache = true;
  config.role = Role::D;
  Scheduler scheduler(config);
  for (const auto& [id, first] : {std::pair{"a", 100}, std::pair{"b", 500}}) {
    scheduler.SubmitRequests({Spec(id, 12, 0, first)});
    testing::Advance(scheduler, pd::BootstrappedEvent{id});
    testing::RunStep(scheduler);
    testing::Advance(scheduler, pd::RemotePrefillDoneEvent{id, 5});
  }
  const Request* retracted = nullptr;
  for (int step = 0; step < 8 && retracted == nullptr; ++step) {
    testing::RunStep(scheduler);
    for (const auto& request : scheduler.Requests()) {
      if (request->Is<fsm::Retracted>()) {
        retracted = request.get();
      }
    }
  }
  ASSERT_NE(retracted, nullptr);
  EXPECT_TRUE(std::get<fsm::Retracted>(retracted->state).prefer_readmission);
}

TEST(ChooseVictim, TheDecodeThatFreesTheMostBlocksGoesFirst) {
  SchedulerConfig config = SmallConfig();
  config.disable_l2_cache = true;
  Scheduler scheduler(config);
  // "zz" holds the most pages, the most tokens and the largest id, so only the number of blocks
  // its release frees puts it first. "shared" gives up little: a running twin (not eligible
  // itself) maps two of its pages as hits and keeps them.
  scheduler.SubmitRequests({Spec("shared", 12, 0, 100), Spec("zz", 20, 0, 500)});
  testing::RunStep(scheduler);
  testing::RunStep(scheduler);  // publishes the prompts' pages
  scheduler.SubmitRequests({Spec("twin", 12, 16, 100)});
  testing::RunStep(scheduler);
  testing::RunStep(scheduler);
  ASSERT_EQ(StateOf(scheduler, "shared"), "Decoding");
  ASSERT_EQ(StateOf(scheduler, "zz"), "Decoding");
  std::vector<Request*> requests;
  for (const auto& request : scheduler.Requests()) {
    requests.push_back(request.get());
  }
  const auto freed = [&](const char* id) {
    return scheduler.Coordinator().NumNewlyReleasableLcmBlocks(
        scheduler.FindRequest(id)->forwardResources("test").block_tables);
  };
  ASSERT_LT(freed("shared"), freed("zz"));
  ASSERT_LT(scheduler.RequestTokenSize("shared"), scheduler.RequestTokenSize("zz"));
  EXPECT_EQ(scheduler.chooseVictim(requests)->request_id, "zz");
}

TEST(CapacityRetraction, ABlockedNewRequestIsRetriedInTheSameStep) {
  Scheduler scheduler(PressureConfig());
  FillAndBlock(scheduler, {Spec("c", 4, 0, 900)});
  const ExecutionPlan plan = scheduler.NextExecutionPlan();
  EXPECT_EQ(StateOf(scheduler, "a"), "Retracted");
  EXPECT_EQ(ForwardOf(plan).request_ids, std::vector<std::string>{"c"});
  // The retraction's write-back ships in this plan, ahead of the step's own stores.
  const WriteBackBatch* write_backs = CacheBatchOf<WriteBackBatch>(plan);
  ASSERT_NE(write_backs, nullptr);
  EXPECT_FALSE(write_backs->source_pinned.front());
}

TEST(CapacityRetraction, GoesOnWithAnotherVictimWhileTheRetriedRequestIsStillBlocked) {
  Scheduler scheduler(PressureConfig());
  // "c" needs five pages: more than either running request gives back, fewer than both.
  FillAndBlock(scheduler, {Spec("c", 17, 0, 900)});
  const ExecutionPlan plan = scheduler.NextExecutionPlan();
  EXPECT_EQ(StateOf(scheduler, "a"), "Retracted");
  EXPECT_EQ(StateOf(scheduler, "b"), "Retracted");
  EXPECT_EQ(ForwardOf(plan).request_ids, std::vector<std::string>{"c"});
}

TEST(CapacityRetraction, ABlockedVictimHandsItsTurnToTheFirstWaitingRequest) {
  SchedulerConfig config = PressureConfig();
  config.max_batch_size = 2;
  Scheduler scheduler(config);
  // "c" waits for a request-pool slot, which is not being blocked.
  FillAndBlock(scheduler, {Spec("c", 4, 0, 900)});
  const ExecutionPlan plan = scheduler.NextExecutionPlan();
  EXPECT_EQ(StateOf(scheduler, "a"), "Retracted");
  EXPECT_EQ(ForwardOf(plan).request_ids, std::vector<std::string>{"c"});
}

TEST(CapacityRetraction, NoVictimIsTakenWhileItsResultIsOutstanding) {
  Scheduler scheduler(PressureConfig());
  scheduler.SubmitRequests({Spec("a", 12, 0, 100), Spec("b", 12, 0, 500)});
  for (int step = 0; step < 4; ++step) {
    testing::RunStep(scheduler);
  }
  scheduler.NextExecutionPlan();  // the results of this step never arrive
  const ExecutionPlan plan = scheduler.NextExecutionPlan();
  EXPECT_EQ(StateOf(scheduler, "a"), "Decoding");
  EXPECT_EQ(StateOf(scheduler, "b"), "Decoding");
  EXPECT_TRUE(ForwardOf(plan).request_ids.empty());
}

TEST(CapacityRetraction, NoRetractionWhileAPinnedStoreIsInFlight) {
  Scheduler scheduler(PressureConfig());
  scheduler.SubmitRequests({Spec("a", 12, 0, 100), Spec("b", 12, 0, 500)});
  testing::RunStep(scheduler);
  // The first decode step publishes the prompts and stores them to the host, pinned.
  const ExecutionPlan stores = scheduler.NextExecutionPlan();
  ASSERT_NE(CacheBatchOf<WriteBackBatch>(stores), nullptr);
  ExecutionEvent results;
  testing::AppendResults(ForwardOf(stores), results);
  scheduler.Advance(results);
  for (int step = 0; step < 3; ++step) {
    ExecutionPlan plan = scheduler.NextExecutionPlan();
    ExecutionEvent next;
    testing::AppendResults(ForwardOf(plan), next);
    scheduler.Advance(next);
  }
  ASSERT_TRUE(scheduler.TransferManager().HasPinnedStoresInFlight());
  scheduler.NextExecutionPlan();
  EXPECT_EQ(StateOf(scheduler, "a"), "Decoding");
  EXPECT_EQ(StateOf(scheduler, "b"), "Decoding");
}

TEST(CapacityRetraction, NoRetractionWhileALoadBackIsInFlight) {
  Scheduler scheduler(PressureConfig());
  // Two prefix pages of "x" only on the host.
  scheduler.SubmitRequests({Spec("seed", 8, 2, 300)});
  testing::RunStep(scheduler);
  testing::RunStep(scheduler);
  testing::Advance(scheduler, forward::Finish{"seed"});
  testing::RunStep(scheduler);  // ships the write-back and reports it done
  ASSERT_TRUE(scheduler.ClearL1Cache());

  // "x" completes its prompt over the host hits, whose copy stays in flight.
  scheduler.SubmitRequests({Spec("x", 9, 0, 300)});
  const ExecutionPlan loading = scheduler.NextExecutionPlan();
  const auto* loads = CacheBatchOf<LoadBackBatch>(loading);
  ASSERT_NE(loads, nullptr);
  testing::Advance(scheduler, forward::ExtendResult{"x", {7}, {}});
  ASSERT_EQ(StateOf(scheduler, "x"), "PrefillDone");

  // "a" decodes until the pool has no page left for it; both requests are eligible victims.
  scheduler.SubmitRequests({Spec("a", 12, 0, 100)});
  bool blocked = false;
  for (int step = 0; step < 16 && !blocked; ++step) {
    const ExecutionPlan plan = testing::RunStep(scheduler);
    blocked = ForwardOf(plan).request_ids.empty();
  }
  ASSERT_TRUE(blocked);
  ASSERT_TRUE(scheduler.TransferManager().HasLoadBacksInFlight());
  testing::RunStep(scheduler);
  EXPECT_EQ(StateOf(scheduler, "a"), "Decoding");
  EXPECT_EQ(StateOf(scheduler, "x"), "PrefillDone");

  // Once the copy landed, retraction makes room again.
  testing::Advance(scheduler, cache::LoadBackDone{loads->op_ids.front(), true});
  testing::RunStep(scheduler);
  EXPECT_TRUE(StateOf(scheduler, "a") == "Retracted" || StateOf(scheduler, "x") == "Retracted");
}

TEST(Readmission, ABlockedCandidateKeepsNewRequestsOut) {
  Scheduler scheduler(PressureConfig());
  FillAndBlock(scheduler);
  testing::RunStep(scheduler);
  ASSERT_EQ(StateOf(scheduler, "a"), "Retracted");
  ASSERT_TRUE(std::get<fsm::Retracted>(scheduler.FindRequest("a")->state).prefer_readmission);
  // "a" needs a fresh page beside its cached ones and cannot have it while "b" holds the rest;
  // "c" would fit by evicting what "a" left cached.
  scheduler.SubmitRequests({Spec("c", 4, 0, 900)});
  const ExecutionPlan plan = scheduler.NextExecutionPlan();
  EXPECT_EQ(StateOf(scheduler, "a"), "Retracted");
  EXPECT_EQ(StateOf(scheduler, "c"), "Submitted");
  for (const std::string& id : ForwardOf(plan).request_ids) {
    EXPECT_NE(id, "c");
  }
}

TEST(CapacityRetraction, SharesItsSequenceWithCallerRetractions) {
  Scheduler scheduler(PressureConfig());
  FillAndBlock(scheduler);
  scheduler.NextExecutionPlan();
  testing::Advance(scheduler, forward::Retract{"b"});
  EXPECT_EQ(std::get<fsm::Retracted>(scheduler.FindRequest("a")->state).retraction_seq, 1u);
  EXPECT_EQ(std::get<fsm::Retracted>(scheduler.FindRequest("b")->state).retraction_seq, 2u);
}

}  // namespace
}  // namespace vantrel
