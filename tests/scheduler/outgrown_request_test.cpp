// A request without a limit of its own can decode past what the device tier holds. Retracted
// then, it can never run again: it waits, retracted, for the caller to end it, and holds back
// no other request. One retracted holding exactly the size limit still fits, and runs again.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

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

void PrintTo(const OutgrownCase& c, std::ostream* out) { *out << c.name; }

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

// Nothing else runs, so every step stalls. The outgrown request is neither admitted again (its
// chunks fit the tier, its whole prefill does not) nor started over by the last resort: either
// would evict the unpinned cached pages of others for a prefill that never fits.
TEST_P(OutgrownRequest, LeavesTheCachedPagesOfOthersAloneWhileNothingElseRuns) {
  const OutgrownCase& c = GetParam();
  SchedulerConfig config = testing::SmallConfig(c.role);
  config.num_device_pages = 1 + 6;
  config.disable_l2_cache = !c.host;
  // Chunks that fit the tier: only the size of the whole prefill tells that it never fits.
  config.max_scheduled_tokens = 8;
  Scheduler scheduler(config);
  Submit(scheduler, testing::Spec("long", 4, 0));
  for (int step = 0; step < 100 && StateOf(scheduler, "long") != "Retracted"; ++step) {
    Step(scheduler);
  }
  ASSERT_EQ(StateOf(scheduler, "long"), "Retracted");
  ASSERT_GT(scheduler.RequestTokenSize("long"), scheduler.MaxSingleRequestTokens());
  const RequestSpec cached = testing::Spec("cached", 9, 1, 500);
  Submit(scheduler, cached);
  for (int step = 0; step < 6 && scheduler.RequestTokenSize("cached") < 10; ++step) {
    Step(scheduler);
  }
  ASSERT_EQ(scheduler.RequestTokenSize("cached"), 10);
  testing::Advance(scheduler, forward::Finish{"cached"});
  const std::vector<std::string> hashes = scheduler.PrefixHashesForTokens(cached.tokens);
  ASSERT_EQ(scheduler.Coordinator().ProbePrefix(hashes).device.hit_tokens, 8);

  for (int step = 0; step < 4; ++step) {
    Step(scheduler);
  }
  EXPECT_EQ(StateOf(scheduler, "long"), "Retracted");
  EXPECT_EQ(scheduler.Coordinator().ProbePrefix(hashes).device.hit_tokens, 8);
}

INSTANTIATE_TEST_SUITE_P(Roles, OutgrownRequest,
                         ::testing::Values(OutgrownCase{"fused_host", Role::Fused, true},
                                           OutgrownCase{"fused_no_host", Role::Fused, false},
                                           OutgrownCase{"decode_worker", Role::D, false}),
                         [](const auto& info) { return std::string(info.param.name); });

struct AtTheLimitCase {
  const char* name;
  int32_t width;
  int32_t overlap;
  // Retracted for capacity, with the host tier on, when another request needs the tier;
  // otherwise by the caller.
  bool for_capacity;
};

void PrintTo(const AtTheLimitCase& c, std::ostream* out) { *out << c.name; }

class RetractedAtTheLimit : public ::testing::TestWithParam<AtTheLimitCase> {};

// A request without a limit of its own, retracted holding exactly the size limit: its prefill
// again, with its decode reserve capped at what it may still hold, fits the tier. It is admitted
// again, and nobody is told it can never run.
TEST_P(RetractedAtTheLimit, IsAdmittedAgainAndPrefillsEveryTokenItHolds) {
  const AtTheLimitCase& c = GetParam();
  testing::LogCapture log;
  // Four LCM blocks: 32 tokens, less what decodes planned ahead may add.
  SchedulerConfig config = testing::FourBlocks(Role::Fused, c.width);
  config.overlap_schedule_depth = c.overlap;
  if (c.for_capacity) {
    config.num_host_pages = 1 + 8;
    config.disable_l2_cache = false;
  }
  Scheduler scheduler(config);
  const int32_t limit = scheduler.MaxSingleRequestTokens();
  Submit(scheduler, testing::Spec("a", 1, 0));
  for (int step = 0; step < 60 && scheduler.RequestTokenSize("a") < limit; ++step) {
    Step(scheduler);
  }
  ASSERT_EQ(scheduler.RequestTokenSize("a"), limit);
  if (c.for_capacity) {
    Submit(scheduler, testing::Spec("b", 8, 1, 500));
    for (int step = 0; step < 10 && StateOf(scheduler, "b") != "Decoding"; ++step) {
      Step(scheduler);
    }
    ASSERT_EQ(StateOf(scheduler, "a"), "Retracted");
    ASSERT_EQ(StateOf(scheduler, "b"), "Decoding");
    testing::Advance(scheduler, forward::Finish{"b"});
  } else {
    testing::Advance(scheduler, forward::Retract{"a"});
  }
  ASSERT_EQ(scheduler.RequestTokenSize("a"), limit);

  for (int step = 0; step < 10 && (StateOf(scheduler, "a") == "Retracted" ||
                                   StateOf(scheduler, "a") == "Prefilling");
       ++step) {
    Step(scheduler);
  }
  EXPECT_EQ(StateOf(scheduler, "a"), "PrefillDone");
  EXPECT_EQ(scheduler.RequestTokenSize("a"), limit + 1);
  EXPECT_EQ(log.Text().find("more than the device tier holds"), std::string::npos) << log.Text();
  testing::Advance(scheduler, forward::Finish{"a"});
  EXPECT_EQ(StateOf(scheduler, "a"), "Finished");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RetractedAtTheLimit,
    ::testing::Values(AtTheLimitCase{"caller_width_1", 1, 0, false},
                      AtTheLimitCase{"caller_width_2", 2, 0, false},
                      AtTheLimitCase{"caller_width_2_planned_ahead", 2, 1, false},
                      AtTheLimitCase{"capacity_width_2", 2, 0, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vantrel
