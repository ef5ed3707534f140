// The largest integers a caller may pass, driven through plans and results in every role. None
// may overflow (the sanitizer build halts at the first that does), a value accepted before
// stays accepted, and a value beyond every need plans as an ordinary value beyond every need.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "scheduler/driver/run_record.h"
#include "scheduler/scheduler_test_support.h"
#include "test_support/error_text.h"
#include "test_support/log_capture.h"

namespace vantrel::testing {
namespace {

constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
constexpr int32_t kMin = std::numeric_limits<int32_t>::min();

// A caller's run: every step the pending PD events and reserve updates, a plan, and the results
// of everything the plan launched, reported at once or one plan late.
struct Drive {
  SchedulerConfig config;
  std::vector<RequestSpec> specs;
  // Sent for every decoding request before each plan.
  std::optional<int32_t> reserve = std::nullopt;
  // Storage keys registered after submission: one per offset for each prompt page of the first
  // request.
  std::vector<int32_t> storage_key_offsets = {};
  bool late_results = false;
  int32_t steps = 12;
};

struct Watched {
  // What the caller saw at each step.
  std::vector<uint32_t> steps;
  // The first exception, "no exception" when there was none.
  std::string outcome = "no exception";
  // Tokens of each request when it was last seen, in submission order.
  std::vector<std::size_t> tokens;
};

Watched Watch(const Drive& drive) {
  Watched watched;
  RunRecord record;
  std::optional<Scheduler> scheduler;
  const std::vector<RequestSpec>& specs = drive.specs;
  watched.outcome = Outcome([&] {
    scheduler.emplace(drive.config);
    scheduler->SubmitRequests(specs);
  });
  if (watched.outcome != "no exception") {
    return watched;
  }
  watched.tokens.assign(specs.size(), 0);
  const Role role = drive.config.role;
  const auto step = [&](ExecutionEvent& owed) {
    ExecutionEvent before;
    for (const auto& request : scheduler->Requests()) {
      if (request->Is<fsm::Bootstrapping>()) {
        before.events.emplace_back(pd::BootstrappedEvent{request->request_id});
      }
      if (drive.reserve && request->Is<fsm::Decoding>()) {
        before.events.emplace_back(
            forward::UpdateReserveNumTokens{request->request_id, *drive.reserve});
      }
      // The caller ends a request at its limit; a prefill worker's requests end when handed over.
      const int32_t limit = request->max_new_tokens;
      if (role != Role::P && limit > 0 && request->Is<fsm::Decoding>() &&
          request->tokens.tokens.size() >=
              static_cast<std::size_t>(request->prompt_length) + static_cast<std::size_t>(limit)) {
        before.events.emplace_back(forward::Finish{request->request_id});
      }
    }
    scheduler->Advance(before);
    const ExecutionPlan plan = scheduler->NextExecutionPlan();
    DigestPlan(record.digest(), plan);
    ExecutionEvent results;
    AppendTransfersDone(plan, results);
    AppendResults(ForwardOf(plan), results);
    if (plan.remote_prefill) {
      for (const std::string& id : plan.remote_prefill->request_ids) {
        results.events.emplace_back(pd::RemotePrefillDoneEvent{id, kMax});
      }
    }
    if (plan.remote_decode) {
      for (const std::string& id : plan.remote_decode->request_ids) {
        results.events.emplace_back(pd::SucceededEvent{id});
      }
    }
    if (drive.late_results) {
      std::swap(owed, results);
    }
    scheduler->Advance(results);
    DigestKvEvents(record.digest(), scheduler->DrainKvEvents());
    for (std::size_t i = 0; i < specs.size(); ++i) {
      const int32_t size = scheduler->RequestTokenSize(specs[i].request_id);
      watched.tokens[i] = size < 0 ? watched.tokens[i] : static_cast<std::size_t>(size);
    }
    record.EndStep(*scheduler, false);
  };
  watched.outcome = Outcome([&] {
    if (!drive.storage_key_offsets.empty()) {
      std::vector<CacheKey> keys;
      for (const std::string& hash : scheduler->PrefixHashesForTokens(specs.front().tokens)) {
        for (const int32_t offset : drive.storage_key_offsets) {
          keys.push_back(CacheKey{0, 0, hash, offset});
        }
      }
      scheduler->Coordinator().RegisterStorageKeys(keys);
    }
    ExecutionEvent owed;
    for (int32_t i = 0; i < drive.steps; ++i) {
      step(owed);
    }
    scheduler->Advance(owed);
  });
  watched.steps = record.steps();
  return watched;
}

// Every combination of role, overlap depth and result timing the configuration allows.
std::vector<Drive> Variants(const Drive& drive) {
  std::vector<Drive> variants;
  for (const Role role : {Role::Fused, Role::P, Role::D}) {
    for (const int32_t overlap : {0, 1}) {
      if (overlap == 1 && drive.config.decode_input_tokens == 0) {
        continue;
      }
      for (const bool late : {false, true}) {
        Drive variant = drive;
        variant.config.role = role;
        variant.config.overlap_schedule_depth = overlap;
        variant.late_results = late;
        variants.push_back(variant);
      }
    }
  }
  return variants;
}

std::string Describe(const Drive& drive) {
  const char* roles[] = {"P", "D", "Fused"};
  return std::string("role ") + roles[static_cast<int>(drive.config.role)] + ", overlap " +
         std::to_string(drive.config.overlap_schedule_depth) +
         (drive.late_results ? ", late results" : ", prompt results");
}

// Pages of 2^20 tokens: the device tier holds 2^32 tokens, so a single request may be as long
// as the 32-bit range allows.
SchedulerConfig HugeTier() {
  SchedulerConfig config = SmallConfig();
  config.prefix_granularity = 1 << 20;
  config.cache_groups = {FullGroup("full", 1 << 20)};
  config.num_device_pages = 4097;
  config.num_host_pages = 9;
  config.max_scheduled_tokens = kMax;
  return config;
}

// Two requests, one without an output limit, in the small tier of 64 pages of 4 tokens.
Drive SmallDrive() { return Drive{SmallConfig(), {Spec("a", 6, 0), Spec("b", 9, 20)}}; }

struct LikeOrdinaryCase {
  const char* name;
  Drive base;
  // Sets the value at its extreme, or at an ordinary value that is equally beyond every need.
  std::function<void(Drive&, bool extreme)> set;
};

void PrintTo(const LikeOrdinaryCase& c, std::ostream* out) { *out << c.name; }

class ExtremeCallerIntegers : public ::testing::TestWithParam<LikeOrdinaryCase> {};

TEST_P(ExtremeCallerIntegers, AreAcceptedAndPlanAsAnOrdinaryValueBeyondEveryNeed) {
  const LikeOrdinaryCase& c = GetParam();
  for (const Drive& variant : Variants(c.base)) {
    SCOPED_TRACE(Describe(variant));
    Drive extreme = variant;
    c.set(extreme, true);
    Drive ordinary = variant;
    c.set(ordinary, false);
    const Watched seen = Watch(extreme);
    const Watched expected = Watch(ordinary);
    EXPECT_EQ(seen.outcome, "no exception");
    EXPECT_EQ(expected.outcome, "no exception");
    EXPECT_EQ(seen.steps, expected.steps);
    for (std::size_t i = 0; i < seen.tokens.size(); ++i) {
      EXPECT_GT(seen.tokens[i], extreme.specs[i].tokens.size()) << "request " << i << " ran";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExtremeCallerIntegers,
    ::testing::Values(
        // Neither reserve fits the tier: the decode is blocked and the request is taken by
        // capacity retraction (or waits for its forward in flight), as for any reserve too
        // large to meet.
        LikeOrdinaryCase{"reserve", SmallDrive(),
                         [](Drive& d, bool extreme) { d.reserve = extreme ? kMax : 100000; }},
        LikeOrdinaryCase{"reserve_one_below_the_limit", SmallDrive(),
                         [](Drive& d, bool extreme) { d.reserve = extreme ? kMax - 1 : 100000; }},
        LikeOrdinaryCase{"max_new_tokens",
                         Drive{HugeTier(), {Spec("a", 6, 0), Spec("b", 9, 20)}},
                         [](Drive& d, bool extreme) {
                           d.specs[1].max_new_tokens = extreme ? kMax - 9 : 100000;
                         }},
        LikeOrdinaryCase{"max_scheduled_tokens", SmallDrive(),
                         [](Drive& d, bool extreme) {
                           d.config.max_scheduled_tokens = extreme ? kMax : 1 << 20;
                         }},
        LikeOrdinaryCase{"max_scheduled_tokens_mixed", SmallDrive(),
                         [](Drive& d, bool extreme) {
                           d.config.enable_mixed_prefill_decode = true;
                           d.config.max_scheduled_tokens = extreme ? kMax : 1 << 20;
                         }},
        LikeOrdinaryCase{"prefix_replay_tokens", SmallDrive(),
                         [](Drive& d, bool extreme) {
                           d.config.prefix_replay_tokens = extreme ? kMax : 1 << 20;
                         }},
        LikeOrdinaryCase{"sliding_window_tokens", SmallDrive(),
                         [](Drive& d, bool extreme) {
                           const int32_t window = extreme ? kMax : 1 << 20;
                           d.config.cache_groups = {FullGroup(), SlidingGroup("swa", 4, window)};
                         }},
        // The largest replay window the budget allows.
        LikeOrdinaryCase{"replayable_window", SmallDrive(),
                         [](Drive& d, bool extreme) {
                           CacheGroupConfig window =
                               SlidingGroup("swa", 4, extreme ? kMax / 2 : 1 << 20);
                           window.replayable = true;
                           d.config.cache_groups = {FullGroup(), window};
                           d.config.max_scheduled_tokens = kMax;
                         }},
        LikeOrdinaryCase{"num_host_pages", SmallDrive(),
                         [](Drive& d, bool extreme) {
                           d.config.num_host_pages = extreme ? kMin : 0;
                         }},
        // Keys no probe ever names, at the offsets' extremes or at ordinary offsets.
        LikeOrdinaryCase{"storage_key_offsets", SmallDrive(),
                         [](Drive& d, bool extreme) {
                           d.config.enable_l3_storage = true;
                           d.storage_key_offsets = extreme ? std::vector<int32_t>{kMin, -1, kMax}
                                                           : std::vector<int32_t>{7, 8, 9};
                         }}),
    [](const auto& info) { return std::string(info.param.name); });

struct AcceptedCase {
  const char* name;
  Drive drive;
};

void PrintTo(const AcceptedCase& c, std::ostream* out) { *out << c.name; }

class ExtremeCallerIntegersWithoutPeer : public ::testing::TestWithParam<AcceptedCase> {};

// Values for which no ordinary value plans the same: they are accepted, and every request they
// reach makes progress.
TEST_P(ExtremeCallerIntegersWithoutPeer, AreAcceptedAndEveryRequestRuns) {
  for (const Drive& variant : Variants(GetParam().drive)) {
    SCOPED_TRACE(Describe(variant));
    const Watched seen = Watch(variant);
    // A limit past what the roles that decode can hold is refused at submission, as before.
    if (seen.outcome ==
            "invalid_argument: Scheduler: request token limit exceeds cache capacity" ||
        seen.outcome == "invalid_argument: Scheduler: request token limit exceeds int32 range") {
      EXPECT_NE(variant.config.role, Role::P);
      continue;
    }
    EXPECT_EQ(seen.outcome, "no exception");
    for (std::size_t i = 0; i < seen.tokens.size(); ++i) {
      EXPECT_GT(seen.tokens[i], variant.specs[i].tokens.size()) << "request " << i << " ran";
    }
  }
}

Drive HugeDrive(int32_t decode_input_tokens, bool mixed = false) {
  Drive drive{HugeTier(), {Spec("a", 6, 0), Spec("b", 9, 2)}};
  drive.config.decode_input_tokens = decode_input_tokens;
  drive.config.enable_mixed_prefill_decode = mixed;
  return drive;
}

// Pages of `page` tokens, so large that the requests' output allowance fits the 32-bit range.
Drive LargePageDrive(int32_t page, int32_t device_pages, std::vector<RequestSpec> specs) {
  Drive drive{SmallConfig(), std::move(specs)};
  drive.config.prefix_granularity = page;
  drive.config.cache_groups = {FullGroup("full", page)};
  drive.config.num_device_pages = device_pages;
  drive.config.num_host_pages = 4;
  drive.config.max_scheduled_tokens = kMax;
  return drive;
}

Drive WithGroup(Drive drive, CacheGroupConfig group) {
  drive.config.cache_groups.push_back(std::move(group));
  return drive;
}

Drive WithDevicePages(Drive drive, int32_t device_pages) {
  drive.config.num_device_pages = device_pages;
  return drive;
}

Drive WithDecodeInput(Drive drive, int32_t decode_input_tokens) {
  drive.config.decode_input_tokens = decode_input_tokens;
  return drive;
}

// Prompts of extreme token ids, with KV-cache events and outside storage on.
Drive ExtremeTokenIds() {
  Drive drive{SmallConfig(), {Spec("a", 21, 0, kMin), Spec("b", 21, 4, kMax - 21)}};
  drive.specs[1].tokens[3] = kMin;
  drive.config.enable_kv_cache_events = true;
  drive.config.enable_l3_storage = true;
  drive.config.cache_groups = {FullGroup("full", 2, 2), SlidingGroup("swa", 4, 8)};
  drive.storage_key_offsets = {0, 1, kMax};
  return drive;
}

Drive WithTotalPages(int32_t total_pages) {
  Drive drive = SmallDrive();
  drive.config.cache_groups[0].total_pages = total_pages;
  return drive;
}

// 3 x 2^19 tokens a page: a reserve near the limit, rounded up to whole pages, passes it.
constexpr int32_t kOddPage = 3 << 19;

INSTANTIATE_TEST_SUITE_P(
    Cases, ExtremeCallerIntegersWithoutPeer,
    ::testing::Values(
        // Each decode feeds nearly the whole 32-bit range: a decode planned ahead of a result
        // cannot be met.
        AcceptedCase{"decode_input_tokens", HugeDrive(kMax - 20)},
        AcceptedCase{"decode_input_tokens_mixed", HugeDrive(kMax - 20, true)},
        // A state group holds a prefix page back for waiting prefills beside the decodes.
        AcceptedCase{"decode_input_tokens_mixed_state",
                     WithDevicePages(WithGroup(HugeDrive(kMax - 20, true),
                                               StateGroup("state", 1 << 20)),
                                     8193)},
        // Only the prefill worker, which never decodes, takes the largest width.
        AcceptedCase{"decode_input_tokens_max", HugeDrive(kMax)},
        AcceptedCase{"decode_input_tokens_odd_page",
                     WithDecodeInput(LargePageDrive(kOddPage, 2800, {Spec("a", 6, 0)}), kMax - 6)},
        AcceptedCase{"decode_input_tokens_odd_page_state",
                     WithDecodeInput(WithGroup(LargePageDrive(kOddPage, 2800, {Spec("a", 6, 0)}),
                                               StateGroup("state", kOddPage)),
                                     kMax - 6)},
        AcceptedCase{"max_new_tokens_odd_page",
                     LargePageDrive(kOddPage, 2800, {Spec("a", 6, kMax - 6)})},
        AcceptedCase{"max_new_tokens_window",
                     WithGroup(LargePageDrive(1 << 20, 4097, {Spec("a", 6, kMax - 6)}),
                               SlidingGroup("swa", 1 << 20, kMax))},
        AcceptedCase{"prefix_granularity",
                     LargePageDrive(kMax, 4, {Spec("a", 6, kMax - 6), Spec("b", 9, 0)})},
        AcceptedCase{"prefix_granularity_state",
                     WithGroup(LargePageDrive(kMax, 9, {Spec("a", 6, 10), Spec("b", 9, 0)}),
                               StateGroup("state", kMax))},
        AcceptedCase{"token_ids", ExtremeTokenIds()},
        // Sizes nothing: it is only reported back.
        AcceptedCase{"total_pages", WithTotalPages(kMax)}),
    [](const auto& info) { return std::string(info.param.name); });

// Live pages of the request's row in the plan's forward batch; none without an operation.
std::size_t RowPages(const ExecutionPlan& plan, const std::string& id) {
  const ForwardBatch& batch = ForwardOf(plan);
  const auto it = std::find(batch.request_ids.begin(), batch.request_ids.end(), id);
  if (it == batch.request_ids.end()) {
    return 0;
  }
  const std::vector<int32_t>& row =
      batch.block_tables.at("full")[static_cast<std::size_t>(it - batch.request_ids.begin())];
  return static_cast<std::size_t>(
      std::count_if(row.begin(), row.end(), [](int32_t page) { return page > 0; }));
}

// In a tier of 2^32 tokens a reserve near the limit fits and is planned. A decode planned while
// its result is outstanding would write past the 32-bit positions with the same reserve: it is
// not planned, as any decode whose room cannot be had, and the request waits for its result.
TEST(ExtremeReserve, IsPlannedWhenItFitsAndWaitsWhenItWouldPassThe32BitPositions) {
  SchedulerConfig config = HugeTier();
  config.overlap_schedule_depth = 1;
  Scheduler scheduler(config);
  scheduler.SubmitRequests({Spec("a", 5, 0)});
  RunStep(scheduler);
  ASSERT_EQ(StateOf(scheduler, "a"), "PrefillDone");
  scheduler.NextExecutionPlan();
  Advance(scheduler, forward::ExtendResult{"a", {7}, {}});
  ASSERT_EQ(scheduler.RequestTokenSize("a"), 7);

  const int32_t reserve = kMax - 100;
  Advance(scheduler, forward::UpdateReserveNumTokens{"a", reserve});
  const ExecutionPlan fits = scheduler.NextExecutionPlan();
  // The write position, 6, plus the reserve, in pages of 2^20 tokens.
  const int64_t extent = int64_t{6} + reserve;
  EXPECT_EQ(RowPages(fits, "a"), static_cast<std::size_t>((extent + (1 << 20) - 1) >> 20));

  Advance(scheduler, forward::UpdateReserveNumTokens{"a", reserve});
  const ExecutionPlan ahead = scheduler.NextExecutionPlan();
  EXPECT_EQ(RowPages(ahead, "a"), 0u);
  EXPECT_EQ(StateOf(scheduler, "a"), "Decoding");

  Advance(scheduler, forward::ExtendResult{"a", {7}, {}});
  const ExecutionPlan after = scheduler.NextExecutionPlan();
  EXPECT_GT(RowPages(after, "a"), 0u);
  EXPECT_NO_THROW(Advance(scheduler, forward::ExtendResult{"a", {7}, {}}));
  EXPECT_EQ(scheduler.RequestTokenSize("a"), 9);
}

// With nothing in flight, a reserve that would pass the 32-bit positions cannot be met however
// large the tier: capacity retraction takes the request, as it takes one whose reserve the
// tier cannot hold.
TEST(ExtremeReserve, PastThe32BitPositionsIsRetractedLikeOneTheTierCannotHold) {
  struct Case {
    const char* name;
    SchedulerConfig config;
    int32_t reserve;
  };
  const Case cases[] = {{"past_the_positions", HugeTier(), kMax},
                        {"past_the_tier", SmallConfig(), 100000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    Scheduler scheduler(c.config);
    scheduler.SubmitRequests({Spec("a", 5, 0)});
    RunStep(scheduler);
    RunStep(scheduler);
    ASSERT_EQ(StateOf(scheduler, "a"), "Decoding");
    Advance(scheduler, forward::UpdateReserveNumTokens{"a", c.reserve});
    const ExecutionPlan plan = scheduler.NextExecutionPlan();
    EXPECT_EQ(RowPages(plan, "a"), 0u);
    EXPECT_EQ(StateOf(scheduler, "a"), "Retracted");
    EXPECT_NE(log.Text().find("retract: released request a (7 tokens)"), std::string::npos)
        << log.Text();
  }
}

// A first chunk that reserves nearly the whole 32-bit range for its first decode: rounded up to
// whole pages the reserve passes the limit, in a dense group and in a sparse (state) one. Each
// table keeps it as reserved slots, so that decode finds its room there and takes no page.
TEST(ExtremeReserve, RoundedUpPastTheLimitStillHoldsTheFirstDecode) {
  const Drive dense = LargePageDrive(kOddPage, 2800, {Spec("a", 6, 0)});
  for (const Drive& base : {dense, WithGroup(dense, StateGroup("state", kOddPage))}) {
    SCOPED_TRACE(base.config.cache_groups.size() == 1 ? "dense" : "with a state group");
    const Drive drive = WithDecodeInput(base, kMax - 6);
    Scheduler scheduler(drive.config);
    scheduler.SubmitRequests(drive.specs);
    const ExecutionPlan prefill = RunStep(scheduler);
    const std::size_t pages = RowPages(prefill, "a");
    ASSERT_EQ(pages, static_cast<std::size_t>((int64_t{kMax} + kOddPage - 1) / kOddPage));
    const int32_t available = scheduler.CacheGroupAvailablePages("full");

    const ExecutionPlan decode = scheduler.NextExecutionPlan();
    EXPECT_EQ(RowPages(decode, "a"), pages);
    EXPECT_EQ(scheduler.CacheGroupAvailablePages("full"), available);
    for (const auto& [group, zeroed] : decode.pages_to_zero) {
      EXPECT_TRUE(zeroed.empty()) << group;
    }
  }
}

// Mixed steps with a state group hold a prefix page (2^20 tokens) of the budget back for a
// waiting prompt: a decode goes beside the prompt only when its width and the hold-back fit the
// budget of kMax together, also when their sum passes the 32-bit range.
TEST(ExtremeDecodeWidth, DecodesBesideAWaitingPromptOnlyWhenItFitsWithTheHoldBack) {
  constexpr int32_t kHoldBack = 1 << 20;
  struct Case {
    const char* name;
    int32_t width;
    std::vector<std::string> planned;
  };
  const Case cases[] = {
      {"sum_is_the_budget", kMax - kHoldBack, {"b", "a"}},
      {"sum_one_past_the_budget", kMax - kHoldBack + 1, {"b"}},
      {"near_the_limit", kMax - 20, {"b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Drive drive =
        WithDevicePages(WithGroup(HugeDrive(c.width, true), StateGroup("state", kHoldBack)), 8193);
    Scheduler scheduler(drive.config);
    scheduler.SubmitRequests({Spec("a", 6, 0)});
    RunStep(scheduler);
    ASSERT_EQ(StateOf(scheduler, "a"), "PrefillDone");
    scheduler.SubmitRequests({Spec("b", 9, 2, 500)});
    EXPECT_EQ(ForwardOf(scheduler.NextExecutionPlan()).request_ids, c.planned);
  }
}

// What was refused before is refused still, with the same text.
TEST(RefusedCallerIntegers, StayRefusedAtTheirExtremes) {
  struct Case {
    const char* name;
    std::function<void(Scheduler&)> call;
    const char* outcome;
  };
  const Case cases[] = {
      {"max_new_tokens", [](Scheduler& s) { s.SubmitRequests({Spec("a", 4, kMin)}); },
       "invalid_argument: Scheduler: max_new_tokens must be non-negative"},
      {"reserve",
       [](Scheduler& s) {
         s.SubmitRequests({Spec("a", 4, 0)});
         RunStep(s);
         Advance(s, forward::UpdateReserveNumTokens{"a", kMin});
       },
       "invalid_argument: UpdateReserveNumTokens requires a non-negative reserve"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scheduler scheduler(SmallConfig());
    EXPECT_EQ(Outcome([&] { c.call(scheduler); }), c.outcome);
  }
}

}  // namespace
}  // namespace vantrel::testing
