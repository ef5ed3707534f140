// Faults the randomized scheduler driver ran into, each reduced to the few steps that show it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "scheduler/driver/scheduler_driver_support.h"
#include "scheduler/scheduler_test_support.h"

namespace vantrel {
namespace {

using namespace testing;

// Per block hash, announcements minus withdrawals so far.
void Count(Scheduler& scheduler, std::map<uint64_t, int>& balance) {
  for (const KvEvent& event : scheduler.DrainKvEvents()) {
    if (const auto* stored = std::get_if<KvBlockStoredEvent>(&event)) {
      ++balance[stored->block_hashes.front()];
    } else {
      --balance[std::get<KvBlockRemovedEvent>(event).block_hashes.front()];
    }
  }
}

// A finished request leaves its copy of two prefix pages cached; another request that computed
// the same two pages itself publishes them in an admission that has to evict that copy. Its own
// copy is then on the device and must be announced again after the withdrawal.
TEST(SchedulerDriverRegressions, APageRepublishedByTheAdmissionThatEvictedItsOldCopyIsAnnounced) {
  SchedulerConfig config = SmallConfig();
  config.disable_l2_cache = true;
  config.enable_kv_cache_events = true;
  config.num_device_pages = 7;
  config.max_scheduled_tokens = 17;
  Scheduler scheduler(config);
  RequestSpec first = Spec("a", 9, 1);
  RequestSpec second = Spec("b", 20, 0);
  scheduler.SubmitRequests({first, second});

  // Both compute the shared pages themselves: a the whole prompt, b its first two pages.
  ExecutionPlan plan = scheduler.NextExecutionPlan();
  ASSERT_EQ(ForwardOf(plan).request_ids, (std::vector<std::string>{"a", "b"}));
  ExecutionEvent results;
  AppendResults(ForwardOf(plan), results);
  scheduler.Advance(results);
  // a's finish publishes its copy and leaves it cached.
  Advance(scheduler, forward::Finish{"a"});
  std::map<uint64_t, int> balance;
  Count(scheduler, balance);
  ASSERT_EQ(balance.size(), 2u);

  // b's last chunk needs more pages than are free: a's cached copy goes, b's own comes in.
  plan = scheduler.NextExecutionPlan();
  ASSERT_EQ(ForwardOf(plan).request_ids, (std::vector<std::string>{"b"}));
  Count(scheduler, balance);
  const std::vector<std::string> hashes = scheduler.PrefixHashesForTokens(first.tokens);
  ASSERT_EQ(hashes.size(), 2u);
  for (const std::string& hash : hashes) {
    EXPECT_EQ(scheduler.Coordinator().DeviceBoundaryResidency(CacheKey{0, 0, hash, 0}),
              BoundaryResidency::kResident);
  }
  for (const auto& [block, announced] : balance) {
    EXPECT_EQ(announced, 1) << "block " << block << " is on the device but not announced";
  }
}

// A request waits for the load of its host-tier hits; another request with the same prefix is
// refused admission meanwhile. When the load lands, the pages it published are announced.
TEST(SchedulerDriverRegressions, ALoadedHostHitIsAnnouncedAfterAnotherRequestWasRefusedThePrefix) {
  SchedulerConfig config = SmallConfig();
  config.enable_kv_cache_events = true;
  Scheduler scheduler(config);
  const RequestSpec shared = Spec("p", 9, 1);
  scheduler.SubmitRequests({shared});
  RunStep(scheduler);
  Advance(scheduler, forward::Finish{"p"});
  RunStep(scheduler);  // ships and completes the write-back of p's two prefix pages
  ASSERT_TRUE(scheduler.ClearL1Cache());
  std::map<uint64_t, int> balance;
  Count(scheduler, balance);

  // a loads the two pages from the host tier; b, as long as a request may be, cannot fit
  // beside a and is refused.
  RequestSpec a = shared;
  a.request_id = "a";
  RequestSpec b = Spec("b", scheduler.MaxSingleRequestTokens() - 1, 1);
  std::copy(shared.tokens.begin(), shared.tokens.begin() + 8, b.tokens.begin());
  scheduler.SubmitRequests({a, b});
  const ExecutionPlan plan = scheduler.NextExecutionPlan();
  ASSERT_EQ(ForwardOf(plan).request_ids, (std::vector<std::string>{"a"}));
  const auto* loads = CacheBatchOf<LoadBackBatch>(plan);
  ASSERT_NE(loads, nullptr);

  Advance(scheduler, cache::LoadBackDone{loads->op_ids.front(), true});
  Count(scheduler, balance);
  ASSERT_EQ(balance.size(), 2u);
  for (const auto& [block, announced] : balance) {
    EXPECT_EQ(announced, 1) << "block " << block << " is on the device but not announced";
  }
}

// The page that holds each position a decode operation writes, in a group of `page` tokens.
bool RowHolds(const std::vector<int32_t>& row, int32_t page, int32_t first, int32_t last) {
  for (int32_t position = first; position <= last; ++position) {
    const auto index = static_cast<std::size_t>(position / page);
    if (index >= row.size() || row[index] <= 0) {
      return false;
    }
  }
  return true;
}

// A reserve raised by the caller may also be lowered, below the decode's input: the decode
// still feeds decode_input_tokens tokens, so its row needs a page for each of them.
TEST(SchedulerDriverRegressions, ADecodeWithAReserveBelowItsInputHasAPageForEveryInput) {
  SchedulerConfig config = SmallConfig();
  config.disable_l2_cache = true;
  config.decode_input_tokens = 2;
  Scheduler scheduler(config);
  // Without a limit of its own nothing of its output is reserved at admission.
  scheduler.SubmitRequests({Spec("a", 5, 0)});
  RunStep(scheduler);  // the prompt, and its first token: 6 tokens
  const ExecutionPlan first = scheduler.NextExecutionPlan();
  ASSERT_EQ(ForwardOf(first).decode_input_ids.size(), 1u);
  Advance(scheduler, forward::ExtendResult{"a", {7, 8}, {}});  // 8 tokens
  Advance(scheduler, forward::UpdateReserveNumTokens{"a", 1});

  const ExecutionPlan next = scheduler.NextExecutionPlan();
  const ForwardBatch& batch = ForwardOf(next);
  ASSERT_EQ(batch.decode_input_ids.size(), 1u);
  // The decode feeds the token at position 7 and the one after it.
  EXPECT_TRUE(RowHolds(batch.block_tables.at("full").front(), 4, 7, 8))
      << "the decode writes positions 7 and 8 but its row has "
      << batch.block_tables.at("full").front().size() << " pages of 4 tokens";
}

// A final chunk whose result brings no token leaves the last prompt token to be fed again:
// that decode attends to the window before it, which must still be held, also when it was
// planned before the empty result arrived, for the token that result was to bring.
class EmptyFinalChunkResult : public ::testing::TestWithParam<bool> {};

TEST_P(EmptyFinalChunkResult, TheNextDecodeKeepsTheWindowItAttendsTo) {
  const bool planned_ahead = GetParam();
  SchedulerConfig config = SmallConfig();
  config.prefix_granularity = 8;
  config.disable_l2_cache = true;
  config.cache_groups = {FullGroup("full", 4), SlidingGroup("swa", 8, 16)};
  Scheduler scheduler(config);
  scheduler.SubmitRequests({Spec("a", 23, 16)});
  const ExecutionPlan prefill = scheduler.NextExecutionPlan();
  ASSERT_EQ(ForwardOf(prefill).extend_prefix_lens, (std::vector<int32_t>{0}));
  if (!planned_ahead) {
    Advance(scheduler, forward::ExtendResult{"a", {}, {}});
  }
  const ExecutionPlan decode = scheduler.NextExecutionPlan();
  if (planned_ahead) {
    Advance(scheduler, forward::ExtendResult{"a", {}, {}});
  }
  // The decode feeds position 22 and attends to positions 7 to 22.
  const ForwardBatch& batch = ForwardOf(decode);
  ASSERT_EQ(batch.decode_input_ids.size(), 1u);
  EXPECT_TRUE(RowHolds(batch.block_tables.at("swa").front(), 8, 7, 22))
      << "the window page of positions 0 to 7 left the table before the decode that reads it";
}

INSTANTIATE_TEST_SUITE_P(SchedulerDriverRegressions, EmptyFinalChunkResult, ::testing::Bool(),
                         [](const auto& info) {
                           return std::string(info.param ? "planned_ahead" : "planned_after");
                         });

// A decode worker's request that hits a cached prefix gets the rest of its prompt from the peer.
// A replayable window group caches nothing, so the window before the hit must come from the
// peer too: the first decode attends to it.
TEST(SchedulerDriverRegressions, ARemotePrefillAfterAHitCoversTheWindowOfAReplayableGroup) {
  SchedulerConfig config = SmallConfig(Role::D);
  config.prefix_granularity = 8;
  config.disable_l2_cache = true;
  config.cache_groups = {FullGroup("full", 4, 2), SlidingGroup("swa", 8, 16)};
  config.cache_groups.back().replayable = true;
  Scheduler scheduler(config);
  const auto serve = [&](const RequestSpec& spec) {
    scheduler.SubmitRequests({spec});
    Advance(scheduler, pd::BootstrappedEvent{spec.request_id});
    return scheduler.NextExecutionPlan();
  };
  const RequestSpec first = Spec("a", 29, 4);
  ASSERT_TRUE(serve(first).remote_prefill.has_value());
  Advance(scheduler, pd::RemotePrefillDoneEvent{"a", 5});
  RunStep(scheduler);
  Advance(scheduler, forward::Finish{"a"});

  // b shares a's first 24 tokens, which the full-attention group now holds.
  RequestSpec second = Spec("b", 29, 4);
  std::copy(first.tokens.begin(), first.tokens.begin() + 24, second.tokens.begin());
  const ExecutionPlan plan = serve(second);
  ASSERT_TRUE(plan.remote_prefill.has_value());
  const ForwardBatch& remote = *plan.remote_prefill;
  ASSERT_GT(remote.extend_prefix_lens.front(), 0) << "b should hit a's pages";
  // The first decode feeds position 29 and attends to positions 14 to 29.
  EXPECT_TRUE(RowHolds(remote.block_tables.at("swa").front(), 8, 14, 28))
      << "the peer computes from position " << remote.extend_prefix_lens.front()
      << ", and no page of the window group holds the positions before it";
}

// A decode scheduled with a raised reserve may bring that many tokens, so a decode planned
// while it is still in flight feeds the token after all of them.
TEST(SchedulerDriverRegressions, ADecodePlannedBehindARaisedReserveHasAPageForWhereItFeeds) {
  SchedulerConfig config = SmallConfig();
  config.disable_l2_cache = true;
  Scheduler scheduler(config);
  scheduler.SubmitRequests({Spec("a", 5, 0)});
  RunStep(scheduler);  // the prompt and its first token: 6 tokens
  RunStep(scheduler);  // one decode: 7 tokens
  Advance(scheduler, forward::UpdateReserveNumTokens{"a", 2});
  const ExecutionPlan raised = scheduler.NextExecutionPlan();
  ASSERT_EQ(ForwardOf(raised).decode_input_ids.size(), 1u);
  // Planned before the raised decode reports, it feeds the token after the two that one brings.
  const ExecutionPlan behind = scheduler.NextExecutionPlan();
  ASSERT_EQ(ForwardOf(behind).decode_input_ids.size(), 1u);
  Advance(scheduler, forward::ExtendResult{"a", {7, 8}, {}});
  EXPECT_TRUE(RowHolds(ForwardOf(behind).block_tables.at("full").front(), 4, 8, 8))
      << "the decode behind the raised one feeds position 8, but its row has "
      << ForwardOf(behind).block_tables.at("full").front().size() << " pages of 4 tokens";
}

// A chunk's forward writes its pages in every group, so a plan taken before that chunk reported
// may copy none of them to the host: not the full-attention pages, nor the window's, nor the
// state checkpoint. Here the plan after the final chunk holds the request's first decode: the
// window has moved past a page that chunk computes, which a later hit on the last full prefix
// page still needs, so it stays cached.
TEST(SchedulerDriverRegressions, APlanAheadOfTheFinalChunkWritesBackNoPageOfItInAnyGroup) {
  SchedulerConfig config = SmallConfig();
  config.prefix_granularity = 8;
  config.max_scheduled_tokens = 32;
  config.cache_groups = {FullGroup("full", 4, 2), SlidingGroup("swa", 8, 16), StateGroup("ssm", 8)};
  Scheduler scheduler(config);
  scheduler.SubmitRequests({Spec("r", 63, 4)});
  RunStep(scheduler);
  const ExecutionPlan last = scheduler.NextExecutionPlan();
  const ForwardBatch& chunk = ForwardOf(last);
  ASSERT_EQ(chunk.extend_prefix_lens, (std::vector<int32_t>{32}));
  std::set<std::pair<uint32_t, int32_t>> computing;
  for (uint32_t g = 0; g < config.cache_groups.size(); ++g) {
    const int32_t page = config.cache_groups[g].block_granularity;
    const std::vector<int32_t>& row = chunk.block_tables.at(config.cache_groups[g].group_id)[0];
    for (int32_t position = 32; position < 63; ++position) {
      const auto index = static_cast<std::size_t>(position / page);
      if (index < row.size() && row[index] > 0) {
        computing.emplace(g, row[index]);
      }
    }
  }
  const ExecutionPlan decode = scheduler.NextExecutionPlan();
  ASSERT_EQ(ForwardOf(decode).decode_input_ids.size(), 1u);
  if (const WriteBackBatch* write_backs = CacheBatchOf<WriteBackBatch>(decode)) {
    for (std::size_t op = 0; op < write_backs->op_ids.size(); ++op) {
      for (std::size_t t = 0; t < write_backs->src_pages[op].size(); ++t) {
        const uint32_t group = write_backs->group_ids[op][t];
        EXPECT_FALSE(computing.contains({group, write_backs->src_pages[op][t]}))
            << "page " << write_backs->src_pages[op][t] << " of group "
            << config.cache_groups[group].group_id
            << " is written back before the chunk that computes it reported";
      }
    }
  }
}

// Two requests without a limit of their own keep retracting each other as capacity victims, one
// prefill chunk at a time, while a third request that holds pages for its first chunk is never
// given its next one: each step's prefill pass ends at the first of the two.
TEST(SchedulerDriverRegressions, RequestsRetractingEachOtherLetAPrefillThatHoldsPagesGoOn) {
  SchedulerConfig config = SmallConfig();
  config.prefix_granularity = 8;
  config.disable_l2_cache = true;
  config.num_device_pages = 10;
  config.max_scheduled_tokens = 12;
  config.enable_mixed_prefill_decode = true;
  config.cache_groups = {FullGroup("full", 4, 2), StateGroup("ssm", 8)};
  Scheduler scheduler(config);
  scheduler.SubmitRequests({Spec("x", 30, 0, 100), Spec("y", 25, 0, 500)});
  RunStep(scheduler);
  scheduler.SubmitRequests({Spec("z", 13, 2, 900)});
  int retractions = 0;
  for (int step = 0; step < 60 && scheduler.RequestTokenSize("z") == 13; ++step) {
    RunStep(scheduler);
    retractions = scheduler.FindRequest("x")->num_retractions;
  }
  EXPECT_GT(scheduler.RequestTokenSize("z"), 13)
      << "z is " << StateOf(scheduler, "z") << " after 60 steps, x was retracted " << retractions
      << " times";
}

// A decode worker prefills a request the caller retracted itself, chunk by chunk: a request
// within the size limit gets back into an empty device tier, though a chunk's window pages
// come on top of what the remote admission the limit was sized for needs; where a whole
// chunk does not fit, it goes on one prefix page at a time.
TEST(SchedulerDriverRegressions, ARequestRetractedOnADecodeWorkerIsPrefilledAgainInAnEmptyTier) {
  SchedulerConfig config = SmallConfig(Role::D);
  config.prefix_granularity = 8;
  config.num_device_pages = 38;
  config.num_host_pages = 40;
  config.max_scheduled_tokens = 40;
  config.overlap_schedule_depth = 1;
  config.cache_groups = {FullGroup("full", 4, 2), SlidingGroup("swa", 8, 16)};
  Scheduler scheduler(config);
  scheduler.SubmitRequests({Spec("a", scheduler.MaxSingleRequestTokens() - 3, 3)});
  Advance(scheduler, pd::BootstrappedEvent{"a"});
  ASSERT_TRUE(scheduler.NextExecutionPlan().remote_prefill.has_value());
  Advance(scheduler, pd::RemotePrefillDoneEvent{"a", 5});
  Advance(scheduler, forward::Retract{"a"});
  ASSERT_TRUE(scheduler.ClearCache());
  for (int step = 0; step < 80 && StateOf(scheduler, "a") != "Decoding"; ++step) {
    RunStep(scheduler);
  }
  EXPECT_EQ(StateOf(scheduler, "a"), "Decoding")
      << "retracted " << scheduler.FindRequest("a")->num_retractions
      << " times; the device tier is empty: " << scheduler.DevicePool().NumEmptyLcmBlocks()
      << " of " << scheduler.DevicePool().NumLcmBlocks() << " LCM blocks free";
}

}  // namespace
}  // namespace vantrel
