#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "cache/coordinator/cache_coordinator.h"
#include "scheduler/scheduler_test_support.h"
#include "test_support/error_text.h"

namespace vantrel {
namespace {

using testing::CacheBatchOf;
using testing::FullGroup;
using testing::Outcome;
using testing::SmallConfig;
using testing::Spec;
using testing::StateOf;

// The prompt fits one step; the host tier is on.
SchedulerConfig WidePageConfig() {
  SchedulerConfig config = testing::WidePageConfig(128);
  config.disable_l2_cache = false;
  return config;
}

// A Decoding request of `tokens` tokens whose progress holds one hashed prefix page.
void DecodeTo(Scheduler& scheduler, int32_t tokens) {
  scheduler.SubmitRequests({Spec("r", 100, 64)});
  testing::RunStep(scheduler);    // the prompt, and its first token
  scheduler.NextExecutionPlan();  // first decode: publishes prefix page 0
  std::vector<int32_t> result(static_cast<std::size_t>(tokens - 101), 9);
  testing::Advance(scheduler, forward::ExtendResult{"r", result, {}});
  ASSERT_EQ(scheduler.RequestTokenSize("r"), tokens);
  ASSERT_EQ(scheduler.FindRequest("r")->CacheProgress().page_hashes.size(), 1u);
}

// The request's tokens with one more behind them, so that every page of them is hashed.
std::vector<int32_t> TokensWithOneMore(const Scheduler& scheduler, const std::string& id) {
  std::vector<int32_t> tokens = scheduler.FindRequest(id)->tokens.tokens;
  tokens.push_back(0);
  return tokens;
}

bool DeviceIndexHolds(const Scheduler& scheduler, const std::string& hash) {
  const CacheCoordinator& coordinator = scheduler.Coordinator();
  for (int32_t offset = 0; offset < 4; ++offset) {
    if (coordinator.groups()[0].index.Find(coordinator.devicePool(),
                                           CacheKey{0, 0, hash, offset}) == nullptr) {
      return false;
    }
  }
  return true;
}

TEST(FinishPublication, PublishesPagesCompletedBeforeTheLastTokenAndStoresThem) {
  Scheduler scheduler(WidePageConfig());
  DecodeTo(scheduler, 130);
  const std::vector<std::string> hashes =
      scheduler.PrefixHashesForTokens(scheduler.FindRequest("r")->tokens.tokens);
  ASSERT_EQ(hashes.size(), 2u);
  ASSERT_FALSE(DeviceIndexHolds(scheduler, hashes[1]));

  testing::Advance(scheduler, forward::Finish{"r"});
  EXPECT_EQ(StateOf(scheduler, "r"), "Finished");
  EXPECT_TRUE(DeviceIndexHolds(scheduler, hashes[1]));
  // Page 0 is on its way to the host since the decode step; page 1 goes now, sources pinned.
  ASSERT_EQ(scheduler.PendingWriteBacks().size(), 1u);
  const WriteBackOperation write_back = scheduler.PendingWriteBacks().front();
  EXPECT_TRUE(write_back.source_pinned);
  ASSERT_EQ(write_back.transfers.size(), 4u);
  for (const CacheTransfer& transfer : write_back.transfers) {
    EXPECT_EQ(transfer.content_hash, hashes[1]);
  }

  const ExecutionPlan plan = scheduler.NextExecutionPlan();
  EXPECT_EQ(StateOf(scheduler, "r"), "gone");
  const WriteBackBatch* shipped = CacheBatchOf<WriteBackBatch>(plan);
  ASSERT_NE(shipped, nullptr);
  EXPECT_EQ(shipped->op_ids, std::vector<uint32_t>{write_back.op_id});
  EXPECT_TRUE(scheduler.PendingWriteBacks().empty());
}

TEST(FinishPublication, LastTokenPageWaitsAndNothingIsStoredWithoutTheHostTier) {
  SchedulerConfig config = WidePageConfig();
  config.disable_l2_cache = true;
  Scheduler scheduler(config);
  DecodeTo(scheduler, 128);
  std::vector<int32_t> tokens = scheduler.FindRequest("r")->tokens.tokens;
  tokens.push_back(0);
  const std::vector<std::string> hashes = scheduler.PrefixHashesForTokens(tokens);
  testing::Advance(scheduler, forward::Finish{"r"});
  // 127 tokens were fed: page 1 is complete only with the unfed last token, so it waits.
  EXPECT_FALSE(DeviceIndexHolds(scheduler, hashes[1]));
  EXPECT_TRUE(scheduler.PendingWriteBacks().empty());
}

struct EmptyFinalResultCase {
  const char* name;
  // Decode steps planned after the empty result, before the Finish.
  int decodes;
};

void PrintTo(const EmptyFinalResultCase& c, std::ostream* out) { *out << c.name; }

class EmptyFinalResult : public ::testing::TestWithParam<EmptyFinalResultCase> {};

// A final chunk answered without a token leaves the prompt computed to its last token: the
// count of computed tokens must not fall back when the request decodes, and Finish ends it,
// with the events after it in the same advance applied too.
TEST_P(EmptyFinalResult, FinishEndsTheRequestAndPublishesThePrompt) {
  Scheduler scheduler(SmallConfig());
  scheduler.SubmitRequests({Spec("r", 8, 16), Spec("other", 5, 16, 500)});
  scheduler.NextExecutionPlan();
  testing::Advance(scheduler, forward::ExtendResult{"r", {}, {}});
  testing::Advance(scheduler, forward::ExtendResult{"other", {3}, {}});
  for (int step = 0; step < GetParam().decodes; ++step) {
    scheduler.NextExecutionPlan();
    EXPECT_EQ(scheduler.FindRequest("r")->NumComputedTokens(), 8);
  }
  const std::vector<std::string> hashes =
      scheduler.PrefixHashesForTokens(TokensWithOneMore(scheduler, "r"));

  ExecutionEvent event;
  event.events = {forward::Finish{"r"}, forward::Abort{"other"}};
  ASSERT_NO_THROW(scheduler.Advance(event));
  EXPECT_EQ(StateOf(scheduler, "r"), "Finished");
  EXPECT_EQ(StateOf(scheduler, "other"), "Finished");
  // The final chunk reported, so both prompt pages are complete and published.
  ASSERT_EQ(hashes.size(), 2u);
  for (const std::string& hash : hashes) {
    EXPECT_TRUE(scheduler.Coordinator().groups()[0].index.Find(scheduler.Coordinator().devicePool(),
                                                               CacheKey{0, 0, hash, 0}) != nullptr)
        << hash;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, EmptyFinalResult,
                         ::testing::Values(EmptyFinalResultCase{"finished_in_prefill_done", 0},
                                           EmptyFinalResultCase{"after_one_decode_step", 1},
                                           EmptyFinalResultCase{"after_two_decode_steps", 2}),
                         [](const auto& info) { return std::string(info.param.name); });

// A decode's result reports the positions it computed: a Finish with a later decode still in
// flight keeps on the device, and stores, the pages that reported decodes completed.
TEST(FinishPublication, WithADecodeInFlightKeepsAndStoresWhatEarlierDecodesReported) {
  Scheduler scheduler(SmallConfig());
  scheduler.SubmitRequests({Spec("r", 6, 16)});
  for (int step = 0; step < 3; ++step) {
    testing::RunStep(scheduler);  // the prompt, then two decodes: 9 tokens
  }
  scheduler.NextExecutionPlan();  // in flight; page 1 (positions 4 to 7) is complete
  const std::vector<std::string> hashes =
      scheduler.PrefixHashesForTokens(scheduler.FindRequest("r")->tokens.tokens);
  ASSERT_EQ(hashes.size(), 2u);

  testing::Advance(scheduler, forward::Finish{"r"});
  const CacheCoordinator& coordinator = scheduler.Coordinator();
  const CacheKey page_1{0, 0, hashes[1], 0};
  EXPECT_NE(coordinator.groups()[0].index.Find(coordinator.devicePool(), page_1), nullptr);
  std::vector<std::string> stored;
  for (const WriteBackOperation& write_back : scheduler.PendingWriteBacks()) {
    for (const CacheTransfer& transfer : write_back.transfers) {
      stored.push_back(transfer.content_hash);
    }
  }
  EXPECT_EQ(stored, std::vector<std::string>{hashes[1]});
}

TEST(FinishPublication, DecodeWorkerPublishesWithoutStoring) {
  Scheduler scheduler(SmallConfig(Role::D));
  testing::BringTo(scheduler, "r", "Decoding");
  testing::Advance(scheduler, forward::ExtendResult{"r", {1, 2, 3, 4}, {}});
  testing::Advance(scheduler, forward::Finish{"r"});
  EXPECT_EQ(StateOf(scheduler, "r"), "Finished");
  EXPECT_TRUE(scheduler.PendingWriteBacks().empty());
  EXPECT_FALSE(scheduler.TransferManager().HasTransfersInFlight());
}

TEST(ExtendResultCapacity, RefusesTokensPastTheRequestsPagesBeforeAnythingChanges) {
  Scheduler scheduler(SmallConfig());
  // Six prompt tokens with 16 to come: the tables hold 24 token slots.
  testing::BringTo(scheduler, "r", "Decoding");
  testing::BringTo(scheduler, "other", "Decoding");
  const Request& request = *scheduler.FindRequest("r");
  ASSERT_EQ(request.tokens.tokens.size(), 7u);
  const int32_t in_flight = request.forwardResources("test").forwards_in_flight;

  ExecutionEvent event;
  event.events = {forward::ExtendResult{"other", {1}, {}},
                  forward::ExtendResult{"r", std::vector<int32_t>(19, 1), {}},
                  forward::Abort{"other"}};
  EXPECT_EQ(Outcome([&] { scheduler.Advance(event); }),
            "invalid_argument: ExtendResult carries more tokens than the request's pages hold");
  EXPECT_EQ(request.tokens.tokens.size(), 7u);
  EXPECT_EQ(request.forwardResources("test").forwards_in_flight, in_flight);
  EXPECT_EQ(scheduler.RequestTokenSize("other"), 8);
  EXPECT_EQ(StateOf(scheduler, "other"), "Decoding");

  // Exactly the room the tables hold is accepted: every token but the new last has a slot.
  testing::Advance(scheduler, forward::ExtendResult{"r", std::vector<int32_t>(18, 1), {}});
  EXPECT_EQ(request.tokens.tokens.size(), 25u);
  EXPECT_NO_THROW(scheduler.NextExecutionPlan());
}

TEST(UpdateReserve, NegativeReserveIsRefusedAndLaterStepsStillPlan) {
  Scheduler scheduler(SmallConfig());
  testing::BringTo(scheduler, "r", "Decoding");
  testing::Advance(scheduler, forward::ExtendResult{"r", {1}, {}});
  EXPECT_EQ(Outcome([&] {
              testing::Advance(scheduler, forward::UpdateReserveNumTokens{"r", -1});
            }),
            "invalid_argument: UpdateReserveNumTokens requires a non-negative reserve");
  EXPECT_EQ(std::get<fsm::Decoding>(scheduler.FindRequest("r")->state).reserve_tokens, 1);
  const ExecutionPlan plan = scheduler.NextExecutionPlan();
  EXPECT_EQ(testing::ForwardOf(plan).request_ids, std::vector<std::string>{"r"});
}

}  // namespace
}  // namespace vantrel
