// The prefill worker retracts nobody, so every prompt it admits must be able to finish: a
// prompt waiting for its load-back holds new ones back, and a final chunk answered without its
// first token stays in flight until the token comes.
#include <gtest/gtest.h>

#include <numeric>
#include <set>
#include <string>
#include <vector>

#include "scheduler/scheduler_test_support.h"

namespace vantrel {
namespace {

using testing::StateOf;

// `length` tokens from `first` on.
std::vector<int32_t> Prompt(int32_t first, int32_t length) {
  std::vector<int32_t> tokens(static_cast<std::size_t>(length));
  std::iota(tokens.begin(), tokens.end(), first);
  return tokens;
}

// A server in front of a prefill worker: results at once, load-backs one plan late, hand-overs
// answered by the decode worker at once.
class PrefillWorkerServer {
 public:
  explicit PrefillWorkerServer(Scheduler& scheduler) : scheduler_(scheduler) {}

  void Submit(const std::string& id, std::vector<int32_t> tokens) {
    scheduler_.SubmitRequests({RequestSpec{id, std::move(tokens), 1}});
    testing::Advance(scheduler_, pd::BootstrappedEvent{id});
  }

  void Step() {
    ExecutionPlan plan = scheduler_.NextExecutionPlan();
    ExecutionEvent event;
    for (const uint32_t id : late_loads_) {
      event.events.emplace_back(cache::LoadBackDone{id, true});
    }
    late_loads_.clear();
    if (const auto* loads = testing::CacheBatchOf<LoadBackBatch>(plan)) {
      late_loads_ = loads->op_ids;
    }
    if (const auto* stores = testing::CacheBatchOf<WriteBackBatch>(plan)) {
      for (const uint32_t id : stores->op_ids) {
        event.events.emplace_back(cache::WriteBackDone{id});
      }
    }
    testing::AppendResults(testing::ForwardOf(plan), event);
    if (plan.remote_decode) {
      for (const std::string& id : plan.remote_decode->request_ids) {
        event.events.emplace_back(pd::SucceededEvent{id});
        handed_over_.insert(id);
      }
    }
    scheduler_.Advance(event);
  }

  bool HandedOver(const std::string& id) const { return handed_over_.contains(id); }

 private:
  Scheduler& scheduler_;
  std::vector<uint32_t> late_loads_;
  std::set<std::string> handed_over_;
};

TEST(PrefillWorkerProgress, APromptWaitingForItsLoadBackHoldsNewPromptsBack) {
  SchedulerConfig config = testing::SmallConfig(Role::P);
  config.cache_groups = {testing::FullGroup("full", 4, 2)};
  config.num_device_pages = 1 + 12;
  config.max_scheduled_tokens = 8;
  Scheduler scheduler(config);
  PrefillWorkerServer server(scheduler);

  // The first 32 tokens of each prompt reach the host tier, then leave the device.
  for (const int32_t first : {1000, 2000}) {
    const std::string id = "warm" + std::to_string(first);
    server.Submit(id, Prompt(first, 33));
    for (int step = 0; step < 20 && !server.HandedOver(id); ++step) {
      server.Step();
    }
    ASSERT_TRUE(server.HandedOver(id));
  }
  server.Step();
  ASSERT_TRUE(scheduler.ClearL1Cache());

  // Each prompt needs 8 of the 12 LCM blocks; a first chunk takes 5.
  server.Submit("a", Prompt(1000, 59));
  server.Submit("b", Prompt(2000, 59));
  for (int step = 0; step < 100 && !(server.HandedOver("a") && server.HandedOver("b")); ++step) {
    server.Step();
  }
  EXPECT_TRUE(server.HandedOver("a")) << StateOf(scheduler, "a");
  EXPECT_TRUE(server.HandedOver("b")) << StateOf(scheduler, "b");
}

TEST(PrefillWorkerProgress, AFinalChunkAnsweredWithoutItsTokenWaitsForIt) {
  Scheduler scheduler(testing::SmallConfig(Role::P));
  testing::BringTo(scheduler, "r", "PrefillAwaitingResult");
  testing::Advance(scheduler, forward::ExtendResult{"r", {}, {}});
  EXPECT_EQ(StateOf(scheduler, "r"), "PrefillAwaitingResult");
  EXPECT_EQ(scheduler.FindRequest("r")->forwardResources("test").forwards_in_flight, 1);

  testing::Advance(scheduler, forward::ExtendResult{"r", {5}, {}});
  EXPECT_EQ(StateOf(scheduler, "r"), "PrefillDone");
  const ExecutionPlan plan = scheduler.NextExecutionPlan();
  ASSERT_TRUE(plan.remote_decode.has_value());
  EXPECT_EQ(plan.remote_decode->request_ids, std::vector<std::string>{"r"});
  EXPECT_EQ(plan.remote_decode->decode_input_ids, std::vector<int32_t>{5});
}

}  // namespace
}  // namespace vantrel
