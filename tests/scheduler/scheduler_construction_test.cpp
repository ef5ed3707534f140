/*
 * Tests what the Scheduler constructor checks and sets up, each case starting from SmallConfig
 * with one or two fields changed. It covers rejected configs, when a host tier exists, the largest
 * request size, the mutation listener, copying of the config, and the log level taken from
 * SPDLOG_LEVEL. LogLevelEnvironment sets or clears that variable around a test and puts the
 * process-wide level back afterwards.
 */
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "scheduler/capacity_model.h"
#include "scheduler/scheduler_test_support.h"
#include "test_support/error_text.h"

namespace vantrel {
namespace {

using testing::FullGroup;
using testing::Outcome;
using testing::SlidingGroup;
using testing::SmallConfig;

// Each config must fail inside the constructor. One device page leaves nothing beyond the null
// page, and a default SchedulerConfig has a zero prefix_granularity. The compared text carries the
// exception kind and its message.
TEST(SchedulerConstruction, ValidatesBeforeBuildingAnything) {
  SchedulerConfig config = SmallConfig();
  config.num_device_pages = 1;
  EXPECT_EQ(Outcome([&] { Scheduler scheduler(config); }),
            "invalid_argument: Scheduler: device cache must contain a null page and usable "
            "capacity");
  EXPECT_EQ(Outcome([] { Scheduler scheduler(SchedulerConfig{}); }),
            "invalid_argument: Scheduler: prefix_granularity must be > 0");
}

// One case per row: the inputs (disable_l2, num_host_pages, role) and the expected host-tier flag,
// host LCM block count and write-through flag.
struct TierCase {
  const char* name;
  bool disable_l2;
  int32_t num_host_pages;
  Role role;
  bool host_tier;
  int32_t host_lcm_blocks;
  bool write_through;
};

class SchedulerTiers : public ::testing::TestWithParam<TierCase> {};

// With L2 on and 65 host pages, both the fused and decode roles get a 64-block host tier, but only
// the fused one writes through. One page, a negative count or the L2 switch off leave no tier and
// a host pool of 0 blocks. The device pool has 64 blocks in every case.
TEST_P(SchedulerTiers, HostTierNeedsTwoPagesAndTheL2Switch) {
  const TierCase& c = GetParam();
  SchedulerConfig config = SmallConfig(c.role);
  config.disable_l2_cache = c.disable_l2;
  config.num_host_pages = c.num_host_pages;
  Scheduler scheduler(config);
  EXPECT_EQ(scheduler.HostTierOn(), c.host_tier);
  EXPECT_EQ(scheduler.Coordinator().hostPool() != nullptr, c.host_tier);
  EXPECT_EQ(scheduler.HostPool().NumLcmBlocks(), c.host_lcm_blocks);
  EXPECT_EQ(scheduler.Coordinator().hostWriteThrough(), c.write_through);
  EXPECT_EQ(scheduler.DevicePool().NumLcmBlocks(), 64);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SchedulerTiers,
    ::testing::Values(TierCase{"on", false, 65, Role::Fused, true, 64, true},
                      TierCase{"decode_worker", false, 65, Role::D, true, 64, false},
                      TierCase{"one_page", false, 1, Role::Fused, false, 0, false},
                      TierCase{"negative", false, -3, Role::P, false, 0, false},
                      TierCase{"switched_off", true, 65, Role::Fused, false, 0, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Scheduler asks the capacity model about 40 pages when num_device_pages is 41, one fewer than
// configured. Plain SmallConfig yields 256 tokens.
TEST(SchedulerConstruction, LargestRequestComesFromTheCapacityModel) {
  SchedulerConfig config = SmallConfig();
  config.cache_groups = {FullGroup("full", 4), SlidingGroup("swa", 4, 16)};
  config.num_device_pages = 41;
  Scheduler scheduler(config);
  EXPECT_EQ(scheduler.MaxSingleRequestTokens(), CapacityModel(config).MaxSingleRequestTokens(40));
  EXPECT_EQ(Scheduler(SmallConfig()).MaxSingleRequestTokens(), 256);
}

// The coordinator's mutation_listener is set only when enable_kv_cache_events is true.
TEST(SchedulerConstruction, ListenerOnlyWithKvEvents) {
  SchedulerConfig config = SmallConfig();
  EXPECT_FALSE(static_cast<bool>(Scheduler(config).Coordinator().mutation_listener));
  config.enable_kv_cache_events = true;
  EXPECT_TRUE(static_cast<bool>(Scheduler(config).Coordinator().mutation_listener));
}

// Changing the caller's config after construction changes nothing inside the scheduler, which
// keeps SmallConfig's max_batch_size of 8 and 1025 full-group pages.
TEST(SchedulerConstruction, CopiesItsConfiguration) {
  SchedulerConfig config = SmallConfig();
  Scheduler scheduler(config);
  config.max_batch_size = 1;
  config.cache_groups[0].total_pages = 3;
  EXPECT_EQ(scheduler.Config().max_batch_size, 8);
  EXPECT_EQ(scheduler.CacheGroupTotalPages("full"), 1025);
}

// Sets or clears SPDLOG_LEVEL and puts the process-wide level back afterwards.
class LogLevelEnvironment {
 public:
  // Saves the current level before touching the environment so the destructor can restore it. A
  // null value unsets the variable, which gives the "unset" case.
  explicit LogLevelEnvironment(const char* value) : level_(spdlog::get_level()) {
    if (value != nullptr) {
      setenv("SPDLOG_LEVEL", value, 1);
    } else {
      unsetenv("SPDLOG_LEVEL");
    }
  }
  // Always unsets the variable rather than restoring any value it had before.
  ~LogLevelEnvironment() {
    unsetenv("SPDLOG_LEVEL");
    spdlog::set_level(level_);
  }
  // Not copyable, so only one object restores the level.
  LogLevelEnvironment(const LogLevelEnvironment&) = delete;
  LogLevelEnvironment& operator=(const LogLevelEnvironment&) = delete;

 private:
  spdlog::level::level_enum level_;
};

struct LevelCase {
  const char* name;
  const char* value;
  spdlog::level::level_enum expected;
};

class SchedulerLogLevel : public ::testing::TestWithParam<LevelCase> {};

// The level is forced to critical first, so the unset case shows that the constructor leaves the
// level alone. Both the global level and the default logger's level are checked.
TEST_P(SchedulerLogLevel, SetFromTheEnvironmentByExactName) {
  const LevelCase& c = GetParam();
  LogLevelEnvironment environment(c.value);
  spdlog::set_level(spdlog::level::critical);
  Scheduler scheduler(SmallConfig());
  EXPECT_EQ(spdlog::get_level(), c.expected);
  EXPECT_EQ(spdlog::default_logger()->level(), c.expected);
}

// Names match exactly and only in lower case. "warning"/"warn" give warn and "error"/"err" give
// err, while "WARN", an empty value and "verbose" all give off.
INSTANTIATE_TEST_SUITE_P(
    Cases, SchedulerLogLevel,
    ::testing::Values(LevelCase{"unset_keeps_level", nullptr, spdlog::level::critical},
                      LevelCase{"trace", "trace", spdlog::level::trace},
                      LevelCase{"debug", "debug", spdlog::level::debug},
                      LevelCase{"info", "info", spdlog::level::info},
                      LevelCase{"warning", "warning", spdlog::level::warn},
                      LevelCase{"warn", "warn", spdlog::level::warn},
                      LevelCase{"upper_case_is_unknown", "WARN", spdlog::level::off},
                      LevelCase{"error", "error", spdlog::level::err},
                      LevelCase{"err", "err", spdlog::level::err},
                      LevelCase{"critical", "critical", spdlog::level::critical},
                      LevelCase{"off", "off", spdlog::level::off},
                      LevelCase{"empty", "", spdlog::level::off},
                      LevelCase{"unknown", "verbose", spdlog::level::off}),
    [](const auto& info) { return std::string(info.param.name); });

// The level the constructor set stays after the scheduler is destroyed.
TEST(SchedulerLogLevel, OutlivesTheScheduler) {
  LogLevelEnvironment environment("error");
  { Scheduler scheduler(SmallConfig()); }
  EXPECT_EQ(spdlog::get_level(), spdlog::level::err);
}

}  // namespace
}  // namespace vantrel
