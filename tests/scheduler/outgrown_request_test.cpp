// A request without a limit of its own can decode past what the device tier holds. Retracted
// then, it can never run again: it waits, retracted, for the caller to end it, and holds back
// no other request.
#include <gtest/gtest.h>

#include <string>

#include "scheduler/scheduler_test_support.h"
#include "test_support/log_capture.h"

namespace vantrel {
namespace {

using testing::StateOf;

struct OutgrownCase {
  const char* name;
  Role role;
  bool host;
};

class OutgrownRequest : public ::testing::TestWithParam<OutgrownCase> {};

std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

// One step as a server runs it: copies, results, and a decode worker's peer answering at once.
ExecutionPlan Step(Scheduler& scheduler) {
  ExecutionPlan plan = scheduler.NextExecutionPlan();
  ExecutionEvent event;
  testing::AppendTransfersDone(plan, event);
  testing::AppendResults(testing::ForwardOf(plan), event);
  if (plan.remote_prefill) {
    for (const std::string& id : plan.remote_prefill->request_ids) {
      event.events.emplace_back(pd::RemotePrefillDoneEvent{id, 5});
    }
  }
  scheduler.Advance(event);
  return plan;
}

void Submit(Scheduler& scheduler, RequestSpec spec) {
  const std::string id = spec.request_id;
  scheduler.SubmitRequests({std::move(spec)});
  if (scheduler.Config().role != Role::Fused) {
    testing::Advance(scheduler, pd::BootstrappedEvent{id});
  }
}

TEST_P(OutgrownRequest, WaitsRetractedForTheCallerWithoutHoldingBackNewRequests) {
  const OutgrownCase& c = GetParam();
  SchedulerConfig config = testing::SmallConfig(c.role);
  config.num_device_pages = 1 + 6;
  config.disable_l2_cache = !c.host;
  testing::LogCapture log;
  Scheduler scheduler(config);
  const int32_t limit = scheduler.MaxSingleRequestTokens();
  Submit(scheduler, testing::Spec("long", 4, 0));
  for (int step = 0; step < 100 && StateOf(scheduler, "long") != "Retracted"; ++step) {
    Step(scheduler);
  }
  ASSERT_EQ(StateOf(scheduler, "long"), "Retracted");
  ASSERT_GT(scheduler.RequestTokenSize("long"), limit);

  Submit(scheduler, testing::Spec("small", 4, 1, 500));
  bool ran = false;
  for (int step = 0; step < 4 && !ran; ++step) {
    const ExecutionPlan plan = Step(scheduler);
    for (const ForwardBatch* batch :
         {&testing::ForwardOf(plan), plan.remote_prefill ? &*plan.remote_prefill : nullptr}) {
      ran = ran || (batch != nullptr && !batch->request_ids.empty() &&
                    batch->request_ids.front() == "small");
    }
  }
  EXPECT_TRUE(ran) << "the request that fits got no operation";
  for (int step = 0; step < 4; ++step) {
    Step(scheduler);
  }
  EXPECT_EQ(StateOf(scheduler, "long"), "Retracted");
  const std::string warning = "[Scheduler] request long holds " +
                              std::to_string(scheduler.RequestTokenSize("long")) +
                              " tokens, more than the device tier holds (" +
                              std::to_string(limit) +
                              "): it stays retracted until it is finished or aborted";
  EXPECT_EQ(Count(log.Text(), warning), 1u) << log.Text();

  testing::Advance(scheduler, forward::Finish{"long"});
  EXPECT_EQ(StateOf(scheduler, "long"), "Finished");
}

INSTANTIATE_TEST_SUITE_P(Roles, OutgrownRequest,
                         ::testing::Values(OutgrownCase{"fused_host", Role::Fused, true},
                                           OutgrownCase{"fused_no_host", Role::Fused, false},
                                           OutgrownCase{"decode_worker", Role::D, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vantrel
