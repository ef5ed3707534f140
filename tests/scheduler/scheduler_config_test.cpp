/*
 * Tests SchedulerConfig's default values and its two validators, ValidateCapacityInputs and
 * Validate. Small builders make cache group configs and a valid baseline config, and each
 * parameterized case applies one mutation to that baseline and gives the exact error message it
 * expects. Every case runs against both validators: capacity-rule cases must fail the same way in
 * both, while cases with capacity_rule false must pass ValidateCapacityInputs and fail only in
 * Validate. Many cases break two rules at once, so the expected message records which rule is
 * checked first. Outcome's result is compared against "no exception" or "invalid_argument: "
 * followed by the message.
 */
#include "scheduler/scheduler_config.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <type_traits>

#include "test_support/error_text.h"

namespace vantrel {
namespace {

using testing::Outcome;

// Pins the enum's storage type and its numeric values (P 0, D 1, Fused 2), so any code that stores
// or passes the role as a plain int32 keeps the same meaning.
static_assert(std::is_same_v<std::underlying_type_t<Role>, std::int32_t>);
static_assert(static_cast<int>(Role::P) == 0 && static_cast<int>(Role::D) == 1 &&
              static_cast<int>(Role::Fused) == 2);

// A full-suffix group with 16 total pages; the default granularity of 16 divides ValidConfig's
// prefix_granularity of 64, so a group from this builder passes the divide rule unless a case
// overrides the granularity.
CacheGroupConfig Group(std::string id, std::int32_t granularity = 16) {
  CacheGroupConfig group;
  group.group_id = std::move(id);
  group.block_granularity = granularity;
  group.total_pages = 16;
  group.transfer_policy = CacheTransferPolicy::FullSuffix;
  return group;
}

// Its granularity of 64 equals the baseline prefix_granularity, so one state block is one whole
// prefix page; this is why the Mamba budget rule rejects a budget of 63 and accepts 64.
CacheGroupConfig StateGroup(std::string id) {
  CacheGroupConfig group = Group(std::move(id), 64);
  group.family = CacheGroupFamily::State;
  group.transfer_policy = CacheTransferPolicy::LatestSnapshot;
  return group;
}

// Only groups built with replayable true take part in the replay-budget rule and the
// replay-with-state conflict; a non-replayable window of any size needs no budget.
CacheGroupConfig SlidingGroup(std::string id, std::int32_t window, bool replayable) {
  CacheGroupConfig group = Group(std::move(id));
  group.retention = CacheGroupConfig::Retention::SlidingWindow;
  group.sliding_window_tokens = window;
  group.replayable = replayable;
  return group;
}

// The baseline every case mutates, and it passes both validators. Its budget of 256 sits exactly
// on the replay boundary for a 128-token window: 128 + max(128, 64) = 256.
SchedulerConfig ValidConfig() {
  SchedulerConfig config;
  config.prefix_granularity = 64;
  config.num_device_pages = 16;
  config.cache_groups = {Group("full")};
  config.max_scheduled_tokens = 256;
  config.max_batch_size = 8;
  return config;
}

// Every numeric field defaults to zero except decode_input_tokens (1), and role defaults to Fused;
// because prefix_granularity is zero, the DefaultRecord case shows a default record failing on
// that rule first.
TEST(SchedulerConfigDefaults, MatchThePythonConstructor) {
  const SchedulerConfig config;
  EXPECT_EQ(config.prefix_granularity, 0);
  EXPECT_EQ(config.num_host_pages, 0);
  EXPECT_EQ(config.num_device_pages, 0);
  EXPECT_TRUE(config.cache_groups.empty());
  EXPECT_EQ(config.max_scheduled_tokens, 0);
  EXPECT_EQ(config.max_batch_size, 0);
  EXPECT_EQ(config.decode_input_tokens, 1);
  EXPECT_EQ(config.overlap_schedule_depth, 0);
  EXPECT_FALSE(config.disable_l2_cache);
  EXPECT_FALSE(config.enable_l3_storage);
  EXPECT_FALSE(config.enable_kv_cache_events);
  EXPECT_FALSE(config.enable_mixed_prefill_decode);
  EXPECT_EQ(config.role, Role::Fused);
  EXPECT_FALSE(config.disable_prefix_cache);
  EXPECT_EQ(config.prefix_replay_tokens, 0);
}

// name becomes the gtest parameter name through the suites' name generators, so it must be unique
// and contain only identifier characters.
struct ConfigCase {
  const char* name;
  std::function<void(SchedulerConfig&)> mutate;
  // Empty when the configuration is valid.
  std::string error;
  // False when ValidateCapacityInputs accepts the configuration and only Validate rejects it.
  bool capacity_rule = true;
};

class SchedulerConfigValidation : public ::testing::TestWithParam<ConfigCase> {};

// The expected message names the first rule that fails, not every rule the mutation breaks. For a
// case with capacity_rule false, ValidateCapacityInputs must report "no exception" while Validate
// still throws.
TEST_P(SchedulerConfigValidation, FirstFailedRuleWins) {
  const ConfigCase& c = GetParam();
  SchedulerConfig config = ValidConfig();
  c.mutate(config);
  // Builds the exact text Outcome is expected to return, so both the exception type and the
  // message must match.
  const std::string full = c.error.empty() ? "no exception" : "invalid_argument: " + c.error;
  const std::string capacity = c.capacity_rule ? full : "no exception";
  EXPECT_EQ(Outcome([&] { config.ValidateCapacityInputs(); }), capacity);
  EXPECT_EQ(Outcome([&] { config.Validate(); }), full);
}

const char* const kOverlap = "Scheduler: overlap_schedule_depth must be 0 or 1";
const char* const kMamba = "Scheduler: Mamba max_scheduled_tokens must cover one cache block";
const char* const kReplayBudget =
    "Scheduler: max_scheduled_tokens must cover the replayable groups' largest "
    "sliding_window_tokens plus max(that window, prefix_granularity)";
const char* const kReplayWithState =
    "Scheduler: bounded-replay cache groups cannot be combined with snapshot-state groups";
const char* const kL3 = "Scheduler: L3 storage requires Host L2 cache";

// Sets the role and changes only the first group's policy, so it relies on cache_groups holding at
// least one group, as ValidConfig's does.
void WithRole(SchedulerConfig& c, Role role, CacheTransferPolicy policy) {
  c.role = role;
  c.cache_groups[0].transfer_policy = policy;
}

// Rules that both validators enforce. Taken together, the cases fix this order:
// prefix_granularity, at least one group, batch size, decode_input_tokens, token budget, overlap
// depth, overlap against decode tokens, and then the per-group rules.
INSTANTIATE_TEST_SUITE_P(
    CapacityRules, SchedulerConfigValidation,
    ::testing::Values(
        ConfigCase{"Valid", [](SchedulerConfig&) {}, ""},
        ConfigCase{"DefaultRecord", [](SchedulerConfig& c) { c = SchedulerConfig{}; },
                   "Scheduler: prefix_granularity must be > 0"},
        ConfigCase{"NegativePrefixGranularity",
                   [](SchedulerConfig& c) { c.prefix_granularity = -64; },
                   "Scheduler: prefix_granularity must be > 0"},
        ConfigCase{"NoGroups", [](SchedulerConfig& c) { c.cache_groups.clear(); },
                   "Scheduler: at least one cache group is required"},
        ConfigCase{"NoGroupsBeforeBatchSize",
                   [](SchedulerConfig& c) {
                     // Both the group rule and the batch-size rule are broken; the group rule is
                     // reported.
                     c.cache_groups.clear();
                     c.max_batch_size = -1;
                   },
                   "Scheduler: at least one cache group is required"},
        ConfigCase{"NegativeBatchSize", [](SchedulerConfig& c) { c.max_batch_size = -1; },
                   "Scheduler: max_batch_size must be >= 0"},
        ConfigCase{"ZeroBatchSize", [](SchedulerConfig& c) { c.max_batch_size = 0; }, ""},
        ConfigCase{"NegativeDecodeTokens",
                   [](SchedulerConfig& c) {
                     // The budget is also zeroed, and the decode_input_tokens rule is still
                     // reported ahead of the budget rule.
                     c.decode_input_tokens = -1;
                     c.max_scheduled_tokens = 0;
                   },
                   "Scheduler: decode_input_tokens must be >= 0"},
        ConfigCase{"ZeroTokenBudget", [](SchedulerConfig& c) { c.max_scheduled_tokens = 0; },
                   "Scheduler: max_scheduled_tokens must be > 0"},
        ConfigCase{"OverlapTwo", [](SchedulerConfig& c) { c.overlap_schedule_depth = 2; },
                   kOverlap},
        ConfigCase{"OverlapNegative",
                   [](SchedulerConfig& c) {
                     // The range check on the depth comes before the rule that overlapped decode
                     // needs decode_input_tokens above zero.
                     c.overlap_schedule_depth = -1;
                     c.decode_input_tokens = 0;
                   },
                   kOverlap},
        ConfigCase{"OverlapWithoutDecodeTokens",
                   [](SchedulerConfig& c) {
                     // Depth 1 is in range, so only the decode-token requirement fails; the next
                     // case shows that depth 1 passes with the default of one decode token.
                     c.overlap_schedule_depth = 1;
                     c.decode_input_tokens = 0;
                   },
                   "Scheduler: overlapped decode requires decode_input_tokens > 0"},
        ConfigCase{"OverlapWithDecodeTokens",
                   [](SchedulerConfig& c) { c.overlap_schedule_depth = 1; }, ""},
        ConfigCase{"GroupRulesAfterSchedulerRules",
                   [](SchedulerConfig& c) {
                     // A scheduler-level rule outranks a group rule even though the group is the
                     // one that is broken.
                     c.cache_groups[0].block_granularity = 0;
                     c.overlap_schedule_depth = 3;
                   },
                   kOverlap},
        ConfigCase{"GroupCapacityRule",
                   [](SchedulerConfig& c) { c.cache_groups[0].block_granularity = 0; },
                   "Cache group 'full': block_granularity must be > 0"},
        ConfigCase{"GranularityNotDividing",
                   [](SchedulerConfig& c) { c.cache_groups[0].block_granularity = 48; },
                   "Cache group 'full': block_granularity must divide the scheduler "
                   "prefix_granularity"},
        ConfigCase{"GranularityDividingOnSecondGroup",
                   [](SchedulerConfig& c) { c.cache_groups.push_back(Group("swa", 64)); }, ""},
        ConfigCase{"HistorySnapshotInFused",
                   [](SchedulerConfig& c) {
                     // Fused accepts LatestSnapshot on a full group, while the P and D cases below
                     // reject the same policy as not matching the destination layout. Unspecified
                     // passes only in Fused.
                     WithRole(c, Role::Fused, CacheTransferPolicy::LatestSnapshot);
                   },
                   ""},
        ConfigCase{
            "UnspecifiedInFused",
            [](SchedulerConfig& c) { WithRole(c, Role::Fused, CacheTransferPolicy::Unspecified); },
            ""},
        ConfigCase{
            "UnspecifiedInP",
            [](SchedulerConfig& c) { WithRole(c, Role::P, CacheTransferPolicy::Unspecified); },
            "Cache group 'full': PD cache requires an explicit transfer_policy"},
        ConfigCase{
            "UnspecifiedInD",
            [](SchedulerConfig& c) { WithRole(c, Role::D, CacheTransferPolicy::Unspecified); },
            "Cache group 'full': PD cache requires an explicit transfer_policy"},
        ConfigCase{
            "HistorySnapshotInP",
            [](SchedulerConfig& c) { WithRole(c, Role::P, CacheTransferPolicy::LatestSnapshot); },
            "Cache group 'full': transfer_policy does not match its scheduler "
            "destination layout"},
        ConfigCase{
            "HistorySnapshotInD",
            [](SchedulerConfig& c) { WithRole(c, Role::D, CacheTransferPolicy::LatestSnapshot); },
            "Cache group 'full': transfer_policy does not match its scheduler "
            "destination layout"},
        ConfigCase{"StateSuffixInD",
                   [](SchedulerConfig& c) {
                     // In D, a state group must use its snapshot policy; forcing FullSuffix onto
                     // it is rejected and reported under the state group's own id.
                     c.role = Role::D;
                     c.cache_groups.push_back(StateGroup("mamba"));
                     c.cache_groups[1].transfer_policy = CacheTransferPolicy::FullSuffix;
                   },
                   "Cache group 'mamba': transfer_policy does not match its scheduler "
                   "destination layout"},
        ConfigCase{"MatchingPoliciesInP",
                   [](SchedulerConfig& c) {
                     // In P, the full group keeps FullSuffix and the state group keeps
                     // LatestSnapshot, so each policy matches its layout.
                     c.role = Role::P;
                     c.cache_groups.push_back(StateGroup("mamba"));
                   },
                   ""},
        ConfigCase{"StateBudgetBelowPrefixPage",
                   [](SchedulerConfig& c) {
                     // A budget of 63 cannot cover one 64-token state block.
                     c.cache_groups = {StateGroup("mamba")};
                     c.max_scheduled_tokens = 63;
                   },
                   kMamba},
        ConfigCase{"StateBudgetOfOnePrefixPage",
                   [](SchedulerConfig& c) {
                     c.cache_groups = {StateGroup("mamba")};
                     c.max_scheduled_tokens = 64;
                   },
                   ""},
        ConfigCase{"StateBeforeBadGroupNamesMamba",
                   [](SchedulerConfig& c) {
                     // Groups are checked one at a time in list order, so mamba's budget rule is
                     // reported before the later group's divide rule; the next case swaps the
                     // order and the message swaps with it.
                     c.cache_groups = {StateGroup("mamba"), Group("bad", 48)};
                     c.max_scheduled_tokens = 63;
                   },
                   kMamba},
        ConfigCase{"BadGroupBeforeStateNamesDivide",
                   [](SchedulerConfig& c) {
                     c.cache_groups = {Group("bad", 48), StateGroup("mamba")};
                     c.max_scheduled_tokens = 63;
                   },
                   "Cache group 'bad': block_granularity must divide the scheduler "
                   "prefix_granularity"},
        ConfigCase{"PolicyBeforeMambaWithinGroup",
                   [](SchedulerConfig& c) {
                     // Within one group, the transfer-policy rule is checked before the state
                     // block budget.
                     c.role = Role::P;
                     c.cache_groups = {StateGroup("mamba")};
                     c.cache_groups[0].transfer_policy = CacheTransferPolicy::Unspecified;
                     c.max_scheduled_tokens = 63;
                   },
                   "Cache group 'mamba': PD cache requires an explicit transfer_policy"},
        ConfigCase{"ReplayWindow128Budget255",
                   [](SchedulerConfig& c) {
                     // Required budget = largest replayable window + max(that window,
                     // prefix_granularity) = 128 + max(128, 64) = 256, so 255 fails.
                     c.cache_groups.push_back(SlidingGroup("swa", 128, true));
                     c.max_scheduled_tokens = 255;
                   },
                   kReplayBudget},
        ConfigCase{
            "ReplayWindow128Budget256",
            [](SchedulerConfig& c) { c.cache_groups.push_back(SlidingGroup("swa", 128, true)); },
            ""},
        ConfigCase{"ReplayWindow32Budget95",
                   [](SchedulerConfig& c) {
                     // 32 + max(32, 64) = 96: here the prefix granularity outweighs the window, so
                     // 95 fails and 96 passes.
                     c.cache_groups.push_back(SlidingGroup("swa", 32, true));
                     c.max_scheduled_tokens = 95;
                   },
                   kReplayBudget},
        ConfigCase{"ReplayWindow32Budget96",
                   [](SchedulerConfig& c) {
                     c.cache_groups.push_back(SlidingGroup("swa", 32, true));
                     c.max_scheduled_tokens = 96;
                   },
                   ""},
        ConfigCase{"LargestReplayWindowCounts",
                   [](SchedulerConfig& c) {
                     // The largest replayable window (128) decides the budget, so 255 fails even
                     // though the 32-token group alone would need only 96.
                     c.cache_groups.push_back(SlidingGroup("swa", 128, true));
                     c.cache_groups.push_back(SlidingGroup("swa_small", 32, true));
                     c.max_scheduled_tokens = 255;
                   },
                   kReplayBudget},
        ConfigCase{"HugeReplayWindowDoesNotOverflow",
                   [](SchedulerConfig& c) {
                     // The required budget is above INT32_MAX, so even the largest budget must be
                     // rejected; a sum that wrapped to a small or negative value would let this
                     // case pass.
                     c.cache_groups.push_back(SlidingGroup("swa", 0x7fffffff, true));
                     c.max_scheduled_tokens = 0x7fffffff;
                   },
                   kReplayBudget},
        ConfigCase{"NonReplayableWindowNeedsNoBudget",
                   [](SchedulerConfig& c) {
                     // A non-replayable 4096-token window next to a state group needs no replay
                     // budget and causes no conflict, so 64 tokens, enough for the state block,
                     // are sufficient.
                     c.cache_groups.push_back(SlidingGroup("swa", 4096, false));
                     c.cache_groups.push_back(StateGroup("mamba"));
                     c.max_scheduled_tokens = 64;
                   },
                   ""},
        ConfigCase{"ReplayBudgetBeforeStateConflict",
                   [](SchedulerConfig& c) {
                     // With the state group listed first, the budget rule is still reported before
                     // the replay-with-state conflict.
                     c.cache_groups.push_back(StateGroup("mamba"));
                     c.cache_groups.push_back(SlidingGroup("swa", 128, true));
                     c.max_scheduled_tokens = 255;
                   },
                   kReplayBudget},
        ConfigCase{"ReplayWithState",
                   [](SchedulerConfig& c) {
                     // The baseline budget of 256 meets the 128-window rule, so only the conflict
                     // between replay and snapshot-state groups remains.
                     c.cache_groups.push_back(SlidingGroup("swa", 128, true));
                     c.cache_groups.push_back(StateGroup("mamba"));
                   },
                   kReplayWithState}),
    [](const ::testing::TestParamInfo<ConfigCase>& info) { return info.param.name; });

// Mostly rules that only Validate enforces. Cases without a false flag show where capacity rules
// still come first. These cases fix the order: device pages, group total_pages, duplicate ids,
// prefix_replay_tokens, L3.
INSTANTIATE_TEST_SUITE_P(
    FullRules, SchedulerConfigValidation,
    ::testing::Values(
        ConfigCase{"OneDevicePage", [](SchedulerConfig& c) { c.num_device_pages = 1; },
                   "Scheduler: device cache must contain a null page and usable capacity", false},
        ConfigCase{"CapacityRulesBeforeDevicePages",
                   [](SchedulerConfig& c) {
                     // A bad group granularity is a capacity rule, so both validators report it
                     // before the device-page rule.
                     c.num_device_pages = 0;
                     c.cache_groups.push_back(Group("swa", 0));
                   },
                   "Cache group 'swa': block_granularity must be > 0"},
        ConfigCase{"DevicePagesBeforeGroupPageCount",
                   [](SchedulerConfig& c) {
                     // One device page cannot hold a null page plus usable capacity, and this is
                     // reported before the group page count.
                     c.num_device_pages = 1;
                     c.cache_groups[0].total_pages = 0;
                   },
                   "Scheduler: device cache must contain a null page and usable capacity", false},
        ConfigCase{"GroupPageCountOnSecondGroup",
                   [](SchedulerConfig& c) {
                     // A zero page count fails even on a later group.
                     c.cache_groups.push_back(Group("swa"));
                     c.cache_groups[1].total_pages = 0;
                   },
                   "Cache group 'swa': total_pages must include the null page", false},
        ConfigCase{"RepeatedGroupId",
                   [](SchedulerConfig& c) { c.cache_groups.push_back(Group("full", 32)); },
                   "Scheduler: cache group id 'full' is used by more than one cache group", false},
        ConfigCase{"RepeatedGroupIdNotAdjacent",
                   [](SchedulerConfig& c) {
                     // Duplicate ids are found even when the copies are not next to each other.
                     c.cache_groups.push_back(Group("swa"));
                     c.cache_groups.push_back(Group("mamba"));
                     c.cache_groups.push_back(Group("swa"));
                   },
                   "Scheduler: cache group id 'swa' is used by more than one cache group", false},
        ConfigCase{"GroupPageCountBeforeRepeatedId",
                   [](SchedulerConfig& c) {
                     // The duplicate "full" group also has zero pages, and the page-count rule is
                     // reported first.
                     c.cache_groups.push_back(Group("full"));
                     c.cache_groups[1].total_pages = 0;
                   },
                   "Cache group 'full': total_pages must include the null page", false},
        ConfigCase{"RepeatedIdBeforeReplayTokens",
                   [](SchedulerConfig& c) {
                     // The duplicate id is reported before the negative replay tokens.
                     c.cache_groups.push_back(Group("full"));
                     c.prefix_replay_tokens = -1;
                   },
                   "Scheduler: cache group id 'full' is used by more than one cache group", false},
        ConfigCase{"NegativeReplayTokens", [](SchedulerConfig& c) { c.prefix_replay_tokens = -1; },
                   "Scheduler: prefix_replay_tokens must be >= 0", false},
        ConfigCase{"ReplayTokensBeforeL3",
                   [](SchedulerConfig& c) {
                     // Negative replay tokens are reported before the L3 rule.
                     c.prefix_replay_tokens = -1;
                     c.enable_l3_storage = true;
                   },
                   "Scheduler: prefix_replay_tokens must be >= 0", false},
        ConfigCase{"L3WithoutHostPages", [](SchedulerConfig& c) { c.enable_l3_storage = true; },
                   kL3, false},
        ConfigCase{"L3WithOneHostPage",
                   [](SchedulerConfig& c) {
                     // L3 needs more than one host page: one page fails, while two pages pass
                     // (L3WithHostTier).
                     c.enable_l3_storage = true;
                     c.num_host_pages = 1;
                   },
                   kL3, false},
        ConfigCase{"L3WithL2Disabled",
                   [](SchedulerConfig& c) {
                     // Two host pages are still refused for L3 when the L2 cache is disabled.
                     c.enable_l3_storage = true;
                     c.num_host_pages = 2;
                     c.disable_l2_cache = true;
                   },
                   kL3, false},
        ConfigCase{"L3WithHostTier",
                   [](SchedulerConfig& c) {
                     // L3 with two host pages and L2 enabled passes; the case after it shows that
                     // a negative host page count is accepted while L3 is off.
                     c.enable_l3_storage = true;
                     c.num_host_pages = 2;
                   },
                   ""},
        ConfigCase{"NegativeHostPagesLeaveTierOff",
                   [](SchedulerConfig& c) { c.num_host_pages = -3; }, ""}),
    [](const ::testing::TestParamInfo<ConfigCase>& info) { return info.param.name; });

}  // namespace
}  // namespace vantrel
