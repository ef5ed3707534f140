/*
 * Tests the scheduler's first prefill chunk for a request. They check how much of a prompt it
 * takes from cached prefixes and how much it leaves to compute, what happens with the prefix cache
 * off, and that a blocked admission leaves the request, the plan and the cache untouched. They
 * also check that a refusal is remembered until the cache state version changes, and that every
 * group gets a pages_to_zero entry in block-table order. Each test builds a Scheduler from a
 * config, submits Spec requests, calls NextExecutionPlan and reads the forward operation through
 * ForwardOf.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scheduler/scheduler_test_support.h"

namespace vantrel {
namespace {

using testing::BringTo;
using testing::CachePrompt;
using testing::ForwardOf;
using testing::FullGroup;
using testing::SmallConfig;
using testing::Spec;
using testing::StateOf;

// Shared by the hit cases and the prefix-cache-off test; only the device page count differs from
// the wide-page config.
SchedulerConfig WideConfig() {
  SchedulerConfig config = testing::WidePageConfig(16384);
  config.num_device_pages = 1400;
  return config;
}

// expected_hit is the extend_prefix_len the first plan must report, and the test expects the rest
// of the prompt, prompt minus expected_hit, as the input length.
struct HitCase {
  const char* name;
  int32_t cached_prompt;
  int32_t prompt;
  int32_t replay_tokens;
  int32_t expected_hit;
  // With a sliding-window group of this many tokens beside the full-attention one; 0: none.
  int32_t window = 0;
};

class FirstChunkHit : public ::testing::TestWithParam<HitCase> {};

// Even a prompt fully covered by the cached one keeps its tail to compute: a 128-token prompt
// under a 200-token cached prompt reports a hit of 64 and an input of 64.
TEST_P(FirstChunkHit, LeavesTheLastPromptTokensToCompute) {
  const HitCase& c = GetParam();
  SchedulerConfig config = WideConfig();
  // Applied before the Scheduler is built, so the same config drives both CachePrompt and the
  // request under test.
  config.prefix_replay_tokens = c.replay_tokens;
  if (c.window > 0) {
    config.cache_groups.push_back(testing::SlidingGroup("window", 16, c.window));
  }
  Scheduler scheduler(config);
  // Seeds the cache with a prompt the request shares, so the hit depends only on the two lengths
  // and the config.
  CachePrompt(scheduler, Spec("cached", c.cached_prompt, 4));
  scheduler.SubmitRequests({Spec("r", c.prompt, 4)});
  const ExecutionPlan plan = scheduler.NextExecutionPlan();
  ASSERT_EQ(ForwardOf(plan).request_ids, std::vector<std::string>{"r"});
  EXPECT_EQ(ForwardOf(plan).extend_prefix_lens, std::vector<int32_t>{c.expected_hit});
  EXPECT_EQ(ForwardOf(plan).input_lengths, std::vector<int32_t>{c.prompt - c.expected_hit});
}

// Each expected hit is a whole multiple of 64. For example, replay_tokens_300 with a 1000-token
// prompt reports 640 and computes 360, and longer_than_the_cached_prefix reports 128 of 400 and
// computes 272.
INSTANTIATE_TEST_SUITE_P(
    Cases, FirstChunkHit,
    ::testing::Values(HitCase{"only_the_first_page_of_128", 200, 128, 0, 64},
                      HitCase{"hit_past_the_leading_probe", 9000, 9000, 0, 8960},
                      HitCase{"miss_inside_the_widened_probe", 4200, 9000, 0, 4160},
                      HitCase{"no_page_of_64_tokens", 200, 64, 0, 0},
                      HitCase{"replay_tokens_0_and_1_alike", 200, 129, 1, 128},
                      HitCase{"replay_tokens_300", 1000, 1000, 300, 640},
                      HitCase{"longer_than_the_cached_prefix", 130, 400, 0, 128},
                      // The window group matches only where the cached prompt's last window
                      // sits, past the leading probe: the full-attention match decides whether
                      // the probe widens.
                      HitCase{"window_hit_past_the_leading_probe", 9000, 9000, 0, 8960, 256},
                      HitCase{"window_miss_inside_the_widened_probe", 4200, 9000, 0, 4160, 256},
                      HitCase{"window_inside_the_leading_probe", 1000, 1000, 0, 960, 256}),
    [](const auto& info) { return std::string(info.param.name); });

// With disable_prefix_cache, a new request ignores another request's cached pages, so its hit is
// 0. After a retract, the same request finds 192 of its own 200 tokens.
TEST(FirstChunk, PrefixCacheOffIgnoresHitsExceptForReadmission) {
  SchedulerConfig config = WideConfig();
  config.disable_prefix_cache = true;
  Scheduler scheduler(config);
  CachePrompt(scheduler, Spec("cached", 200, 4));
  scheduler.SubmitRequests({Spec("new", 200, 4)});
  const ExecutionPlan plan = testing::RunStep(scheduler);
  EXPECT_EQ(ForwardOf(plan).extend_prefix_lens, std::vector<int32_t>{0});
  testing::RunStep(scheduler);
  // The retract happens after two steps, so "new" has computed its prompt before it gives its
  // place up.
  testing::Advance(scheduler, forward::Retract{"new"});
  // The retracted request still finds what it had computed itself.
  const ExecutionPlan again = scheduler.NextExecutionPlan();
  ASSERT_EQ(ForwardOf(again).request_ids, std::vector<std::string>{"new"});
  EXPECT_EQ(ForwardOf(again).extend_prefix_lens, std::vector<int32_t>{192});
}

// Admission of y fails for lack of pages, and the test checks that nothing was half done: no page
// is queued for zeroing, y stays Submitted and the access epoch is unchanged.
TEST(FirstChunk, BlockedAdmissionLeavesTheRequestAndThePlanAsTheyWere) {
  SchedulerConfig config = SmallConfig();
  config.num_device_pages = 5;
  Scheduler scheduler(config);
  // "x" holds two of the four pages; "y" needs three.
  scheduler.SubmitRequests({Spec("x", 4, 2)});
  testing::RunStep(scheduler);
  scheduler.SubmitRequests({Spec("y", 8, 4, 900)});
  // Read before planning, so any page the failed admission touched would move the epoch.
  const uint64_t epoch = scheduler.Coordinator().accessEpoch();
  const ExecutionPlan plan = scheduler.NextExecutionPlan();
  EXPECT_EQ(ForwardOf(plan).request_ids, std::vector<std::string>{"x"});
  for (const auto& [group, pages] : plan.pages_to_zero) {
    EXPECT_TRUE(pages.empty()) << group;
  }
  EXPECT_EQ(StateOf(scheduler, "y"), "Submitted");
  EXPECT_EQ(scheduler.Coordinator().accessEpoch(), epoch);
  // Two empty LCM blocks remain, the same count that was too few for y.
  EXPECT_EQ(scheduler.DevicePool().NumEmptyLcmBlocks(), 2);
}

// The refusal is stored with the coordinator's StateVersion. While the version is unchanged the
// next step reuses the answer instead of trying y again; the abort of x changes the version, so y
// is retried, admitted, and its refusal cleared.
TEST(FirstChunk, ARefusalIsRememberedUntilTheCacheChanges) {
  SchedulerConfig config = SmallConfig();
  config.num_device_pages = 5;
  Scheduler scheduler(config);
  scheduler.SubmitRequests({Spec("x", 4, 2)});
  testing::RunStep(scheduler);
  testing::RunStep(scheduler);
  scheduler.SubmitRequests({Spec("y", 8, 4, 900)});
  scheduler.NextExecutionPlan();
  const Request& y = *scheduler.FindRequest("y");
  ASSERT_TRUE(y.refused_admission.has_value());
  EXPECT_EQ(y.refused_admission->cache_version, scheduler.Coordinator().StateVersion());
  // Nothing changed: the next step knows the answer and still plans x alone.
  EXPECT_EQ(ForwardOf(scheduler.NextExecutionPlan()).request_ids, std::vector<std::string>{"x"});
  EXPECT_EQ(StateOf(scheduler, "y"), "Submitted");
  // x gives its pages back: the cache changed, so y is tried again and admitted.
  testing::Advance(scheduler, forward::Abort{"x"});
  EXPECT_EQ(ForwardOf(scheduler.NextExecutionPlan()).request_ids, std::vector<std::string>{"y"});
  EXPECT_FALSE(scheduler.FindRequest("y")->refused_admission.has_value());
}

// With two groups, the plan has exactly one pages_to_zero key per configured group even when part
// of the prompt is a cache hit.
TEST(FirstChunk, EveryGroupGetsAnEntryInThePagesToZero) {
  SchedulerConfig config = SmallConfig();
  config.cache_groups = {FullGroup("full", 4), testing::SlidingGroup("swa", 4, 4)};
  Scheduler scheduler(config);
  CachePrompt(scheduler, Spec("cached", 12, 4));
  scheduler.SubmitRequests({Spec("r", 9, 0)});
  const ExecutionPlan plan = scheduler.NextExecutionPlan();
  ASSERT_EQ(ForwardOf(plan).request_ids, std::vector<std::string>{"r"});
  EXPECT_EQ(plan.pages_to_zero.size(), 2u);
  EXPECT_TRUE(plan.pages_to_zero.count("full"));
  EXPECT_TRUE(plan.pages_to_zero.count("swa"));
}

// Fresh pages are zeroed in the same order as they appear in the request's block table row for the
// group.
TEST(FirstChunk, FreshPagesAreZeroedInTableOrder) {
  Scheduler scheduler(SmallConfig());
  scheduler.SubmitRequests({Spec("a", 6, 4)});
  const ExecutionPlan plan = scheduler.NextExecutionPlan();
  const std::vector<int32_t>& row = ForwardOf(plan).block_tables.at("full").front();
  EXPECT_EQ(plan.pages_to_zero.at("full"), row);
  EXPECT_EQ(row.size(), 3u);  // 6 prompt tokens plus 4 to come
}

TEST(FirstChunk, PrefillWorkerWaitsForTheFirstTokenOfACompletePrompt) {
  Scheduler scheduler(SmallConfig(Role::P));
  // Drives request "r" to the named state on a prefill-role scheduler before its resources are
  // inspected.
  BringTo(scheduler, "r", "PrefillAwaitingResult");
  const Request& request = *scheduler.FindRequest("r");
  // Nothing is reserved for decoding on the prefill worker: six tokens, two pages.
  EXPECT_EQ(request.forwardResources("test").block_tables[0].blocks.size(), 2u);
}

}  // namespace
}  // namespace vantrel
