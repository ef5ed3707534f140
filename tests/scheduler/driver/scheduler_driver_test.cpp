// Seeded random runs of the whole scheduler in every role: requests from a few shared prefixes,
// each plan run as a model would, transfers completed or failed, peer events of a disaggregated
// pair, and the caller's events injected at random, invalid ones included. Every plan is
// checked against the request records, every refused event must change nothing, every request
// keeps moving and finishes, and the end leaves both pools empty. In content mode the driver
// also follows what every page holds, runs each plan's copies and forward in the caller's order
// with plans taken ahead of results, and checks what each forward reads and each index holds.
#include "scheduler/driver/scheduler_driver.h"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "scheduler/driver/run_record.h"
#include "scheduler/driver/scheduler_driver_support.h"

namespace vantrel::testing {
namespace {

#ifdef __OPTIMIZE__
constexpr uint32_t kSeeds = 12;
constexpr uint32_t kContentSeeds = 6;
constexpr int kSteps = 300;
#else
// The sanitizer build runs unoptimised: one shorter run per configuration keeps it to seconds.
constexpr uint32_t kSeeds = 1;
constexpr uint32_t kContentSeeds = 1;
constexpr int kSteps = 120;
#endif

// Retractions and refused clears log at info level; thousands of them would bury a failure.
class SchedulerDriverTest : public ::testing::TestWithParam<DriverCase> {
 protected:
  void SetUp() override {
    level_ = spdlog::get_level();
    spdlog::set_level(spdlog::level::warn);
  }
  void TearDown() override { spdlog::set_level(level_); }

 private:
  spdlog::level::level_enum level_ = spdlog::level::info;
};

// The first seeds of each configuration run with a record of what the caller saw, compared with
// the one kept in the recorded-runs file. VANTREL_WRITE_RECORDED_RUNS=<file> writes the records
// there instead, from a build that runs every step (an optimised one).
constexpr uint32_t kRecordedSeeds = 2;
constexpr uint32_t kRecordedContentSeeds = 1;

std::string RecordName(const DriverCase& c, uint32_t seed, bool content) {
  return std::string(c.name) + (content ? ":content:" : ":plain:") + std::to_string(seed);
}

void RunSeeds(const DriverCase& c, uint32_t first_seed, uint32_t seeds, bool content) {
  const char* write_to = std::getenv("VANTREL_WRITE_RECORDED_RUNS");
  const uint32_t recorded = content ? kRecordedContentSeeds : kRecordedSeeds;
  for (uint32_t seed = first_seed; seed < first_seed + seeds; ++seed) {
    // Printed first so that even a fatal abort names its seed.
    std::fprintf(stderr, "[driver] config %s seed %u%s\n", c.name, seed,
                 content ? " (content)" : "");
    SCOPED_TRACE("config " + std::string(c.name) + " seed " + std::to_string(seed) +
                 (content ? " in content mode" : ""));
    std::optional<RunRecord> record;
    if (seed < first_seed + recorded) {
      record.emplace();
    }
    {
      SchedulerDriver driver(c, seed, content, record ? &*record : nullptr);
      driver.Run(kSteps * c.step_factor);
    }
    if (::testing::Test::HasFailure()) {
      return;
    }
    if (!record) {
      continue;
    }
    const std::string name = RecordName(c, seed, content);
    if (write_to != nullptr) {
      std::ofstream(write_to, std::ios::app) << name << ' ' << record->Text() << '\n';
    } else {
      CompareWithRecord(name, *record, kSteps == 300);
    }
  }
}

TEST_P(SchedulerDriverTest, RandomRunsKeepEveryInvariant) {
  RunSeeds(GetParam(), 1, kSeeds, false);
}

TEST_P(SchedulerDriverTest, RandomRunsReadAndIndexOnlyTheRightContent) {
  RunSeeds(GetParam(), 1001, kContentSeeds, true);
}

INSTANTIATE_TEST_SUITE_P(
    Roles, SchedulerDriverTest,
    ::testing::Values(
        DriverCase{.name = "fused_host"},
        DriverCase{.name = "fused_mixed_host_window", .mixed = true, .sliding = true},
        DriverCase{
            .name = "fused_no_host_window_overlap", .host = false, .sliding = true, .overlap = 1},
        DriverCase{
            .name = "fused_mixed_no_host_state", .mixed = true, .host = false, .state = true},
        DriverCase{.name = "fused_host_storage_window_state",
                   .sliding = true,
                   .state = true,
                   .storage = true},
        DriverCase{.name = "fused_mixed_two_token_decode",
                   .mixed = true,
                   .sliding = true,
                   .decode_input_tokens = 2},
        DriverCase{.name = "fused_mixed_replayed_window",
                   .mixed = true,
                   .sliding = true,
                   .replayable = true,
                   .prefix_replay_tokens = 12},
        DriverCase{.name = "fused_no_prefix_cache", .sliding = true, .no_prefix_cache = true},
        DriverCase{.name = "decode_worker_replayed_window",
                   .role = Role::D,
                   .sliding = true,
                   .replayable = true,
                   .prefix_replay_tokens = 5},
        DriverCase{.name = "fused_two_slots_small_budget_shards",
                   .sliding = true,
                   .max_batch_size = 2,
                   .max_scheduled_tokens = 12,
                   .shards = 2},
        DriverCase{.name = "prefill_worker_host", .role = Role::P, .sliding = true},
        DriverCase{.name = "prefill_worker_storage_state_overlap",
                   .role = Role::P,
                   .state = true,
                   .storage = true,
                   .overlap = 1,
                   .max_batch_size = 3},
        DriverCase{
            .name = "prefill_worker_no_host_state", .role = Role::P, .host = false, .state = true},
        // Partial prompts over host hits whose load-backs land late, in a tier that holds few.
        DriverCase{.name = "prefill_worker_tight_host",
                   .role = Role::P,
                   .device_pages = 12,
                   .max_scheduled_tokens = 8,
                   .page_spread = 1,
                   .step_factor = 4,
                   .near_limit_share = 6},
        DriverCase{
            .name = "decode_worker_host_overlap", .role = Role::D, .sliding = true, .overlap = 1},
        DriverCase{
            .name = "decode_worker_no_host_state", .role = Role::D, .host = false, .state = true},
        DriverCase{.name = "decode_worker_host_state_small_budget",
                   .role = Role::D,
                   .state = true,
                   .max_scheduled_tokens = 9},
        // Tight: a few LCM blocks, small budgets, many requests near the size limit; where every
        // request has a limit of its own, capacity retraction has no victim to free the tier.
        DriverCase{.name = "fused_tight_no_host_window",
                   .host = false,
                   .sliding = true,
                   .device_pages = 10,
                   .max_scheduled_tokens = 64,
                   .page_spread = 0,
                   .step_factor = 4,
                   .near_limit_share = 6,
                   .bounded_output = true},
        DriverCase{.name = "fused_tight_host_window_state",
                   .sliding = true,
                   .state = true,
                   .device_pages = 14,
                   .max_scheduled_tokens = 16,
                   .page_spread = 2,
                   .step_factor = 4,
                   .near_limit_share = 6,
                   .bounded_output = true},
        DriverCase{.name = "fused_tight_mixed_no_host_state_overlap",
                   .mixed = true,
                   .host = false,
                   .state = true,
                   .overlap = 1,
                   .device_pages = 10,
                   .max_scheduled_tokens = 12,
                   .page_spread = 1,
                   .step_factor = 4,
                   .near_limit_share = 6},
        DriverCase{.name = "decode_worker_tight_no_host_window",
                   .role = Role::D,
                   .host = false,
                   .sliding = true,
                   .device_pages = 12,
                   .max_scheduled_tokens = 24,
                   .page_spread = 1,
                   .step_factor = 4,
                   .near_limit_share = 6,
                   .bounded_output = true},
        DriverCase{.name = "decode_worker_tight_host_window_state",
                   .role = Role::D,
                   .sliding = true,
                   .state = true,
                   .device_pages = 12,
                   .max_scheduled_tokens = 16,
                   .page_spread = 1,
                   .step_factor = 4,
                   .near_limit_share = 6}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vantrel::testing
