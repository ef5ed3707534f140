// Admitted requests keep moving: a window that still has to grow after admission, pages another
// running request holds, or pages that share LCM blocks with cached ones must not leave requests
// waiting for each other for ever.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "scheduler/scheduler_test_support.h"
#include "test_support/log_capture.h"

namespace vantrel::testing {
namespace {

// 8-token prefix pages, a budget of `budget`, `device_pages` device pages, host tier off.
SchedulerConfig TightConfig(int32_t device_pages, int32_t budget,
                            std::vector<CacheGroupConfig> groups) {
  SchedulerConfig config;
  config.prefix_granularity = 8;
  config.num_device_pages = device_pages;
  config.num_host_pages = 1;
  config.disable_l2_cache = true;
  config.max_scheduled_tokens = budget;
  config.max_batch_size = 8;
  config.cache_groups = std::move(groups);
  return config;
}

// A full-attention group of 4-token pages two to an LCM block and a 16-token window over
// 8-token pages: ten device pages hold two short requests only if their windows stop growing.
SchedulerConfig TightWindowConfig() {
  return TightConfig(10, 64, {FullGroup("full", 4, 2), SlidingGroup("window", 8, 16)});
}

struct Arrival {
  RequestSpec spec;
  int step;
};

// Serves the requests as a model would, one token per decode and per completed prompt, and
// ends each once it produced `max_new_tokens`; the ids that finished within `steps` steps.
// `planned` sees each plan before its results are reported.
std::set<std::string> Serve(
    Scheduler& scheduler, const std::vector<Arrival>& arrivals, int steps,
    const std::function<void(const Scheduler&, const ExecutionPlan&)>& planned = {}) {
  std::map<std::string, int32_t> left;
  std::set<std::string> finished;
  for (int step = 0; step < steps && finished.size() < arrivals.size(); ++step) {
    for (const Arrival& arrival : arrivals) {
      if (arrival.step == step) {
        scheduler.SubmitRequests({arrival.spec});
        left[arrival.spec.request_id] = arrival.spec.max_new_tokens;
      }
    }
    const ExecutionPlan plan = scheduler.NextExecutionPlan();
    if (planned) {
      planned(scheduler, plan);
    }
    ExecutionEvent event;
    AppendTransfersDone(plan, event);
    const ForwardBatch& batch = ForwardOf(plan);
    AppendResults(batch, event);
    const std::size_t prefills = batch.extend_prefix_lens.size();
    for (std::size_t i = 0; i < batch.request_ids.size(); ++i) {
      const std::string& id = batch.request_ids[i];
      if ((i >= prefills || CompletesPrefill(batch, i)) && --left[id] == 0) {
        event.events.emplace_back(forward::Finish{id});
        finished.insert(id);
      }
    }
    scheduler.Advance(event);
  }
  return finished;
}

SchedulerConfig Mixed(SchedulerConfig config) {
  config.enable_mixed_prefill_decode = true;
  return config;
}

SchedulerConfig TwoTokenDecodes(SchedulerConfig config) {
  config.decode_input_tokens = 2;
  return config;
}

struct ProgressCase {
  const char* name;
  SchedulerConfig config;
  std::vector<Arrival> arrivals;
};

void PrintTo(const ProgressCase& c, std::ostream* out) { *out << c.name; }

class EveryRequestFinishes : public ::testing::TestWithParam<ProgressCase> {};

TEST_P(EveryRequestFinishes, WithinABoundOfSteps) {
  const ProgressCase& c = GetParam();
  Scheduler scheduler(c.config);
  const std::set<std::string> finished = Serve(scheduler, c.arrivals, 300);
  for (const Arrival& arrival : c.arrivals) {
    EXPECT_TRUE(finished.contains(arrival.spec.request_id))
        << arrival.spec.request_id << " is " << StateOf(scheduler, arrival.spec.request_id);
  }
}

std::vector<ProgressCase> ProgressCases() {
  return {

      // Both windows must grow after admission, and neither may be retracted.
      ProgressCase{"windows_growing_after_admission_prompt_10",
                   TightWindowConfig(),
                   {{Spec("a", 10, 8, 100), 0}, {Spec("b", 10, 8, 500), 0}}},
      ProgressCase{"windows_growing_after_admission_prompt_14",
                   TightWindowConfig(),
                   {{Spec("a", 14, 4, 100), 0}, {Spec("b", 14, 4, 500), 0}}},
      // The decoding request shares its window pages with nobody, the prefilling one cannot
      // get the page it needs while the other holds its pages, and neither may be retracted.
      ProgressCase{"two_requests_that_may_not_be_retracted",
                   Mixed(TightConfig(15, 16,
                                     {FullGroup("full", 4, 2), SlidingGroup("window", 4, 12, 2),
                                      StateGroup("state", 8)})),
                   {{Spec("decoding", 10, 9, 100), 1}, {Spec("prefilling", 24, 4, 1000), 2}}},
      // The last prompt holds pages alone, but shares LCM blocks with pages the two before it
      // left in the cache, and cannot get the state page of its next chunk.
      ProgressCase{
          "a_lone_prefill_among_cached_pages",
          TwoTokenDecodes(TightConfig(9, 16, {FullGroup("full", 4, 2), StateGroup("state", 8)})),
          {{Spec("first", 8, 3, 100), 0},
           {Spec("second", 7, 12, 100), 2},
           {Spec("lone", 26, 6, 2000), 6}}},
  };
}

ProgressCase ProgressCaseNamed(std::string_view name) {
  for (ProgressCase& c : ProgressCases()) {
    if (c.name == name) {
      return c;
    }
  }
  ADD_FAILURE() << "no case " << name;
  return {};
}

INSTANTIATE_TEST_SUITE_P(Cases, EveryRequestFinishes, ::testing::ValuesIn(ProgressCases()),
                         [](const auto& info) { return std::string(info.param.name); });

struct WindowReserveCase {
  const char* name;
  int32_t max_new_tokens;
  // Pages of the window row in the first prefill.
  std::size_t pages;
  int32_t prompt = 10;
  SchedulerConfig config = TightWindowConfig();
};

void PrintTo(const WindowReserveCase& c, std::ostream* out) { *out << c.name; }

class FirstChunkWindowReserve : public ::testing::TestWithParam<WindowReserveCase> {};

// A 10-token prompt with a 16-token window over 8-token pages: three pages are the window's
// steady size; with less output ahead, what prompt and output need; without a limit, only the
// decode reserve. A chunked prompt reserves no more than the request itself may ever hold at
// once, though a longer request could hold more.
TEST_P(FirstChunkWindowReserve, ReachesTheSteadySizeOrWhatTheOutputNeeds) {
  const WindowReserveCase& c = GetParam();
  Scheduler scheduler(c.config);
  scheduler.SubmitRequests({Spec("r", c.prompt, c.max_new_tokens)});
  const ExecutionPlan plan = scheduler.NextExecutionPlan();
  const std::vector<int32_t>& row = ForwardOf(plan).block_tables.at("window").front();
  EXPECT_EQ(row.size(), c.pages);
  EXPECT_EQ(std::count(row.begin(), row.end(), 0), 0);
}

// 16-token chunks and an 8-token window over 8-token pages: a 30-token prompt's second chunk
// leaves page 0 before it needs page 3, so it never holds more than three pages.
SchedulerConfig ChunkedWindowConfig() {
  return TightConfig(40, 16, {FullGroup("full", 4, 2), SlidingGroup("window", 8, 8)});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FirstChunkWindowReserve,
    ::testing::Values(WindowReserveCase{"output_8", 8, 3}, WindowReserveCase{"output_1", 1, 2},
                      WindowReserveCase{"no_limit", 0, 2},
                      WindowReserveCase{"chunked_prompt_short_output", 1, 3, 30,
                                        ChunkedWindowConfig()}),
    [](const auto& info) { return std::string(info.param.name); });

// Retracting a request that capacity retraction may not take is logged as any capacity
// retraction, and the blocked request runs in the same step.
TEST(LastResortRetraction, IsLoggedAsACapacityRetractionAndRunsTheBlockedRequest) {
  const ProgressCase c = ProgressCaseNamed("two_requests_that_may_not_be_retracted");
  Scheduler scheduler(c.config);
  for (const Arrival& arrival : c.arrivals) {
    scheduler.SubmitRequests({arrival.spec});
  }
  LogCapture log;
  for (int step = 0; step < 100 && log.Text().empty(); ++step) {
    const ExecutionPlan plan = RunStep(scheduler);
    if (!log.Text().empty()) {
      EXPECT_EQ(
          log.Text(),
          "[Scheduler] retract: released request prefilling (24 tokens) for cache capacity\n");
      EXPECT_EQ(ForwardOf(plan).request_ids, std::vector<std::string>{"decoding"});
    }
  }
  EXPECT_FALSE(log.Text().empty());
}

// Seven device LCM blocks, each two 4-token full-attention pages or one state page, mixed
// steps. Both requests have a limit of their own, so only the last resort could retract
// either, and together they need more blocks than there are. While one's prompt cannot go on,
// the other decodes with the budget held back for it, as it would without mixing: neither is
// taken out, and nobody is started over among the other's cached pages.
TEST(TwoRequestsBeyondTheTier, BothFinishInMixedStepsWithoutTakingEachOtherOut) {
  LogCapture log;
  Scheduler scheduler(
      Mixed(TightConfig(8, 8, {FullGroup("full", 4, 2), StateGroup("state", 8)})));
  bool started_over = false;
  const std::set<std::string> finished =
      Serve(scheduler, {{Spec("a", 15, 11, 1000), 0}, {Spec("b", 18, 11, 1100), 0}}, 300,
            [&](const Scheduler& now, const ExecutionPlan&) {
              for (const char* id : {"a", "b"}) {
                const Request* request = now.FindRequest(id);
                started_over = started_over || (request != nullptr && request->started_over_alone);
              }
            });
  EXPECT_TRUE(finished.contains("a")) << "a is " << StateOf(scheduler, "a");
  EXPECT_TRUE(finished.contains("b")) << "b is " << StateOf(scheduler, "b");
  EXPECT_FALSE(started_over);
  EXPECT_EQ(log.Text().find("retract:"), std::string::npos) << log.Text();
}

}  // namespace
}  // namespace vantrel::testing
