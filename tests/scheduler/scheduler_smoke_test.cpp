/*
 * Submits two 20-token requests that share a prefix and steps the scheduler twelve times, printing
 * each batch. Each request is finished once it reaches 23 tokens, 20 prompt plus 3 output, and
 * both must be gone by the end.
 */
#include "scheduler/scheduler_test_support.h"

namespace vantrel {
namespace {

using namespace testing;

TEST(SchedulerSmoke, TwoRequestsShareAPrefixAndFinish) {
  Scheduler scheduler(SmallConfig());
  scheduler.SubmitRequests({Spec("a", 20, 3), Spec("b", 20, 3)});
  for (int step = 0; step < 12; ++step) {
    ExecutionPlan plan = RunStep(scheduler);
    const ForwardBatch& batch = ForwardOf(plan);
    std::printf("step %d ops %zu: ", step, batch.request_ids.size());
    for (std::size_t i = 0; i < batch.request_ids.size(); ++i) {
      std::printf("%s(%d) ", batch.request_ids[i].c_str(), batch.input_lengths[i]);
    }
    std::printf("| a=%s b=%s\n", StateOf(scheduler, "a").c_str(), StateOf(scheduler, "b").c_str());
    for (const char* id : {"a", "b"}) {
      // Finishing is sent on every later step too, once the size reaches 23.
      if (scheduler.RequestTokenSize(id) >= 23) {
        Advance(scheduler, forward::Finish{id});
      }
    }
  }
  EXPECT_EQ(StateOf(scheduler, "a"), "gone");
  EXPECT_EQ(StateOf(scheduler, "b"), "gone");
}

}  // namespace
}  // namespace vantrel
