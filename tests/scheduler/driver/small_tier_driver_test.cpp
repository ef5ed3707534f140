// Seeded runs of a caller over device tiers of 3 to 10 LCM blocks, in every role and decode
// width, each seed drawing its group mix, switches and caller habits. A fault that one run in a
// few thousand meets must show in CI: the optimised build runs 18,000 short runs, split
// into shards that ctest spreads over the cores; the sanitizer build runs a few hundred.
//
// For local runs: VANTREL_SMALL_TIER_SEEDS=<n> runs n seeds per shard instead (a soak run),
// from VANTREL_SMALL_TIER_FIRST_SEED (default 1) on; VANTREL_SMALL_TIER_CALM=1 keeps the caller
// out of the situations where results or peer reports of an earlier plan are still owed;
// VANTREL_SMALL_TIER_TRACE=1 prints every step's plan and events. A failure names its role,
// width and seed; --gtest_filter on the role and width with VANTREL_SMALL_TIER_FIRST_SEED set to
// the seed and VANTREL_SMALL_TIER_SEEDS=1 runs it alone.
#include "scheduler/driver/small_tier_driver.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "scheduler/driver/small_tier_case.h"

namespace vantrel::testing {
namespace {

#ifdef __OPTIMIZE__
constexpr uint32_t kSeedsPerShard = 500;
#else
constexpr uint32_t kSeedsPerShard = 12;
#endif
constexpr uint32_t kShards = 4;
// Shard k of a role and width runs the seeds from 1 + k * kShardStride on.
constexpr uint32_t kShardStride = 100000;
// Failures shown in full (VANTREL_SMALL_TIER_SHOWN sets another number); the others are
// listed by seed.
constexpr uint32_t kShownFailures = 3;

struct Shard {
  Role role = Role::Fused;
  int32_t width = 1;
  uint32_t index = 0;
};

uint32_t EnvNumber(const char* name, uint32_t fallback) {
  const char* value = std::getenv(name);
  return value == nullptr || *value == '\0'
             ? fallback
             : static_cast<uint32_t>(std::strtoul(value, nullptr, 10));
}

const char* RoleName(Role role) {
  return role == Role::Fused ? "Fused" : role == Role::P ? "P" : "D";
}

class SmallTierDriverTest : public ::testing::TestWithParam<Shard> {};

TEST_P(SmallTierDriverTest, EveryRequestEndsAndNoResultAnswersAnotherOperation) {
  const Shard shard = GetParam();
  const bool soak = std::getenv("VANTREL_SMALL_TIER_SEEDS") != nullptr;
  const uint32_t seeds = EnvNumber("VANTREL_SMALL_TIER_SEEDS", kSeedsPerShard);
  const uint32_t first =
      EnvNumber("VANTREL_SMALL_TIER_FIRST_SEED", 1) + (soak ? 0 : shard.index * kShardStride);
  const bool calm = EnvNumber("VANTREL_SMALL_TIER_CALM", 0) != 0;
  const bool trace = EnvNumber("VANTREL_SMALL_TIER_TRACE", 0) != 0;
  const std::size_t shown = EnvNumber("VANTREL_SMALL_TIER_SHOWN", kShownFailures);
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::string> failures;
  int64_t steps = 0;
  int64_t retractions = 0;
  int64_t caller_retractions = 0;
  int longest_life = 0;
  for (uint32_t seed = first; seed < first + seeds; ++seed) {
    SmallTierCase c = DrawSmallTierCase(shard.role, shard.width, seed);
    if (calm) {
      c.Calm();
    }
    const std::string name = std::string(RoleName(shard.role)) + " width " +
                             std::to_string(shard.width) + " seed " + std::to_string(seed);
    if (trace) {
      std::fprintf(stderr, "[small-tier] %s: %s\n", name.c_str(), c.Describe().c_str());
    }
    SmallTierDriver driver(c, seed, trace);
    if (const std::optional<std::string> failure = driver.Run()) {
      failures.push_back(name + " (" + c.Describe() + "): " + *failure);
    }
    steps += driver.steps();
    retractions += driver.retractions();
    caller_retractions += driver.caller_retractions();
    longest_life = std::max(longest_life, driver.longest_life());
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  std::fprintf(stderr,
               "[small-tier] %s width %d: %u runs from seed %u, %zu failed; %lld steps, %lld "
               "capacity and %lld caller retractions, longest life %d steps; %lld ms\n",
               RoleName(shard.role), shard.width, seeds, first, failures.size(),
               static_cast<long long>(steps), static_cast<long long>(retractions),
               static_cast<long long>(caller_retractions), longest_life,
               static_cast<long long>(elapsed.count()));
  for (std::size_t i = 0; i < failures.size() && i < shown; ++i) {
    ADD_FAILURE() << failures[i];
  }
  if (failures.size() > shown) {
    std::string rest;
    for (std::size_t i = shown; i < failures.size(); ++i) {
      const std::size_t what = failures[i].find("): step ");
      rest += "\n" + failures[i].substr(0, failures[i].find(" (")) + ": " +
              (what == std::string::npos ? failures[i] : failures[i].substr(what + 3, 200));
    }
    ADD_FAILURE() << failures.size() - shown << " more of " << seeds << " runs failed:" << rest;
  }
}

std::vector<Shard> Shards() {
  std::vector<Shard> shards;
  for (const Role role : {Role::Fused, Role::P, Role::D}) {
    for (int32_t width = 1; width <= 3; ++width) {
      for (uint32_t index = 0; index < kShards; ++index) {
        shards.push_back(Shard{role, width, index});
      }
    }
  }
  return shards;
}

INSTANTIATE_TEST_SUITE_P(RolesAndWidths, SmallTierDriverTest, ::testing::ValuesIn(Shards()),
                         [](const auto& info) {
                           return std::string(RoleName(info.param.role)) + "_width" +
                                  std::to_string(info.param.width) + "_shard" +
                                  std::to_string(info.param.index);
                         });

}  // namespace
}  // namespace vantrel::testing
