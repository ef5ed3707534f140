/*
 * Tests hits on the host tier after a seeded prompt has been written back and the device tier
 * cleared. A new request's first plan then carries a LoadBackBatch that copies host pages into
 * fresh device pages. The device index and KV events change only when a LoadBackDone reports
 * success. The tests check that a request's next operation waits for its own load without holding
 * up the plan, that a failed load keeps every page of its request out of the index, events,
 * write-backs and storage keys, and that all device and host pages return once requests end.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "scheduler/scheduler_test_support.h"

namespace vantrel {
namespace {

using testing::CacheBatchOf;
using testing::ForwardOf;
using testing::FullGroup;
using testing::SlidingGroup;
using testing::SmallConfig;
using testing::Spec;
using testing::StateOf;

// With a window group, the host holds that group's pages of the window only.
SchedulerConfig HostConfig(bool window = true) {
  // Both groups use 4-token pages, so a 16-token prompt fills four full-group pages and the window
  // group covers 8 tokens.
  SchedulerConfig config = SmallConfig();
  config.cache_groups = {FullGroup("full", 4)};
  if (window) {
    config.cache_groups.push_back(SlidingGroup("swa", 4, 8));
  }
  // KV events are on so tests can assert, through DrainKvEvents, on what was announced.
  config.enable_kv_cache_events = true;
  // The tests compare storageKeys() counts before and after a request to show a failed load
  // records none.
  config.enable_l3_storage = true;
  return config;
}

// Runs a 16-token prompt to completion, writes its pages back and clears the device tier: the
// prompt's four prefix pages are on the host only.
void LeaveOnTheHost(Scheduler& scheduler) {
  scheduler.SubmitRequests({Spec("seed", 16, 2)});
  testing::RunStep(scheduler);
  testing::RunStep(scheduler);
  // The two steps after the finish let the write-back run; the assertion below requires it to have
  // landed before the device tier is cleared.
  testing::Advance(scheduler, forward::Finish{"seed"});
  testing::RunStep(scheduler);
  testing::RunStep(scheduler);
  ASSERT_FALSE(scheduler.TransferManager().HasTransfersInFlight());
  ASSERT_TRUE(scheduler.ClearL1Cache());
  // Drained so that later assertions see only events from the test's own steps.
  scheduler.DrainKvEvents();
}

// Sums index entries over every group for the device pool; a group with no entries for that pool
// adds zero.
std::size_t DeviceEntries(const Scheduler& scheduler) {
  std::size_t entries = 0;
  const CacheCoordinator& coordinator = scheduler.Coordinator();
  for (const CacheGroup& group : coordinator.groups()) {
    if (const auto* pool = group.index.Entries(coordinator.devicePool())) {
      entries += pool->entries.size();
    }
  }
  return entries;
}

// The block-table row of operation op in the named group of the plan's forward batch.
std::vector<int32_t> Row(const ExecutionPlan& plan, const std::string& group, std::size_t op) {
  return ForwardOf(plan).block_tables.at(group)[op];
}

// Both 16-token prompts hit 12 tokens, three 4-token full-group pages. Each request must get its
// own load destinations; neither may reuse the other's pages as if they were already cached.
TEST(HostHits, TwoRequestsOfOneStepGetTheirOwnCopiesNotEachOthersDestinations) {
  Scheduler scheduler(HostConfig(false));
  LeaveOnTheHost(scheduler);
  scheduler.SubmitRequests({Spec("a", 16, 2), Spec("b", 16, 2)});
  const ExecutionPlan plan = scheduler.NextExecutionPlan();
  ASSERT_EQ(ForwardOf(plan).request_ids, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(ForwardOf(plan).extend_prefix_lens, (std::vector<int32_t>{12, 12}));
  const auto* loads = CacheBatchOf<LoadBackBatch>(plan);
  ASSERT_NE(loads, nullptr);
  ASSERT_EQ(loads->op_ids.size(), 2u);
  const std::set<int32_t> a_pages(loads->dst_pages[0].begin(), loads->dst_pages[0].end());
  for (const int32_t page : loads->dst_pages[1]) {
    EXPECT_FALSE(a_pages.contains(page)) << page;
  }
  // Full group: both tables start with their own load destinations.
  const std::vector<int32_t> a_row = Row(plan, "full", 0);
  const std::vector<int32_t> b_row = Row(plan, "full", 1);
  // Three entries, one per hit page of 4 tokens.
  for (int i = 0; i < 3; ++i) {
    EXPECT_NE(a_row[static_cast<std::size_t>(i)], b_row[static_cast<std::size_t>(i)]);
  }
  // Nothing is indexed on the device or announced before a copy lands.
  EXPECT_EQ(DeviceEntries(scheduler), 0u);
  EXPECT_TRUE(scheduler.DrainKvEvents().empty());

  // Only a's load has landed, and that alone indexes device entries and yields the three expected
  // events; b's copy is still outstanding.
  testing::Advance(scheduler, cache::LoadBackDone{loads->op_ids[0], true});
  EXPECT_GT(DeviceEntries(scheduler), 0u);
  const std::vector<KvEvent> events = scheduler.DrainKvEvents();
  EXPECT_EQ(events.size(), 3u);
}

// budget becomes max_scheduled_tokens; the prompt is 16 shared tokens plus own_tokens, and
// first_chunk is the expected input length after a 16-token hit.
struct LoadWaitCase {
  const char* name;
  int32_t budget;
  // Tokens of the prompt after the 16 it shares with the seed, all of which the host holds.
  int32_t own_tokens;
  int32_t first_chunk;
  // Where the first chunk leaves the request: its next chunk or its first decode waits.
  const char* waiting_state;
};

class LoadBackWait : public ::testing::TestWithParam<LoadWaitCase> {};

// While the load is pending the plan has no forward operation for r and its state stays put; once
// the load succeeds, the next plan schedules r.
TEST_P(LoadBackWait, TheNextOperationWaitsForTheRequestsOwnLoadWithoutBlocking) {
  const LoadWaitCase& c = GetParam();
  SchedulerConfig config = HostConfig();
  config.max_scheduled_tokens = c.budget;
  Scheduler scheduler(config);
  LeaveOnTheHost(scheduler);
  const std::vector<int32_t> prompt = testing::SharedPrefixPrompt(16, c.own_tokens);
  scheduler.SubmitRequests({RequestSpec{"r", prompt, 4}});
  const ExecutionPlan first = scheduler.NextExecutionPlan();
  ASSERT_EQ(ForwardOf(first).extend_prefix_lens, std::vector<int32_t>{16});
  ASSERT_EQ(ForwardOf(first).input_lengths, std::vector<int32_t>{c.first_chunk});
  ASSERT_NE(CacheBatchOf<LoadBackBatch>(first), nullptr);
  ExecutionEvent results;
  // Supplies forward results for the first plan so r moves on to its waiting state before the load
  // completes.
  testing::AppendResults(ForwardOf(first), results);
  scheduler.Advance(results);
  ASSERT_EQ(StateOf(scheduler, "r"), c.waiting_state);

  const ExecutionPlan waiting = scheduler.NextExecutionPlan();
  EXPECT_TRUE(ForwardOf(waiting).request_ids.empty());
  EXPECT_EQ(StateOf(scheduler, "r"), c.waiting_state);
  const uint32_t op = CacheBatchOf<LoadBackBatch>(first)->op_ids.front();
  testing::Advance(scheduler, cache::LoadBackDone{op, true});
  EXPECT_EQ(ForwardOf(scheduler.NextExecutionPlan()).request_ids, std::vector<std::string>{"r"});
}

// With a budget of 8, 24 own tokens leave more chunks, so r stays Prefilling; with 64, the 8 own
// tokens finish the prompt and r waits as PrefillDone.
INSTANTIATE_TEST_SUITE_P(Cases, LoadBackWait,
                         ::testing::Values(LoadWaitCase{"later_chunk", 8, 24, 8, "Prefilling"},
                                           LoadWaitCase{"first_decode", 64, 8, 8, "PrefillDone"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The request finishes in the same event as its extend result, before its load reports. When the
// load then fails, nothing from r may be indexed, written back, announced or stored, and every
// device page is free.
TEST(HostHits, AFinishBeforeAFailedLoadPublishesAndStoresNothing) {
  Scheduler scheduler(HostConfig(false));
  LeaveOnTheHost(scheduler);
  const std::size_t storage_keys = scheduler.Coordinator().storageKeys().size();
  // 16 of the 24 prompt tokens are host hits; the chunk computes the other 8 and completes.
  scheduler.SubmitRequests({RequestSpec{"r", testing::SharedPrefixPrompt(16, 8), 4}});
  const ExecutionPlan plan = scheduler.NextExecutionPlan();
  ASSERT_EQ(ForwardOf(plan).input_lengths, std::vector<int32_t>{8});
  const auto* loads = CacheBatchOf<LoadBackBatch>(plan);
  ASSERT_NE(loads, nullptr);
  ExecutionEvent events;
  // The finish follows the result in one event, so the load is still outstanding when r ends.
  events.events = {forward::ExtendResult{"r", {7}, {}}, forward::Finish{"r"}};
  scheduler.Advance(events);
  ASSERT_EQ(StateOf(scheduler, "r"), "Finished");
  EXPECT_TRUE(scheduler.PendingWriteBacks().empty());
  EXPECT_EQ(DeviceEntries(scheduler), 0u);

  testing::Advance(scheduler, cache::LoadBackDone{loads->op_ids.front(), false});
  EXPECT_EQ(DeviceEntries(scheduler), 0u);
  EXPECT_EQ(CacheBatchOf<WriteBackBatch>(scheduler.NextExecutionPlan()), nullptr);
  EXPECT_TRUE(scheduler.DrainKvEvents().empty());
  EXPECT_EQ(scheduler.Coordinator().storageKeys().size(), storage_keys);
  EXPECT_EQ(scheduler.DevicePool().NumEmptyLcmBlocks(), scheduler.DevicePool().NumLcmBlocks());
}

// A budget of 8 spreads the 24 own tokens over several chunks. The failed load arrives in the same
// event as the first extend result, and all later steps must still keep r's pages out of the cache
// and the host pool unchanged.
TEST(HostHits, AFailedLoadKeepsEveryPageOfItsRequestOutOfTheCache) {
  SchedulerConfig config = HostConfig();
  config.max_scheduled_tokens = 8;
  Scheduler scheduler(config);
  LeaveOnTheHost(scheduler);
  const std::size_t storage_keys = scheduler.Coordinator().storageKeys().size();
  const int32_t host_free = scheduler.Coordinator().hostPool()->NumEmptyLcmBlocks();

  const std::vector<int32_t> prompt = testing::SharedPrefixPrompt(16, 24);
  scheduler.SubmitRequests({RequestSpec{"r", prompt, 6}});
  ExecutionPlan plan = scheduler.NextExecutionPlan();
  ASSERT_NE(CacheBatchOf<LoadBackBatch>(plan), nullptr);
  const uint32_t op = CacheBatchOf<LoadBackBatch>(plan)->op_ids.front();
  ExecutionEvent failed;
  failed.events = {cache::LoadBackDone{op, false}, forward::ExtendResult{"r", {}, {}}};
  scheduler.Advance(failed);

  // Later chunks, the window's look-back, decode steps and the finish: nothing of r is indexed,
  // announced, written back or recorded as a storage key.
  for (int step = 0; step < 12 && StateOf(scheduler, "r") != "gone"; ++step) {
    plan = testing::RunStep(scheduler);
    EXPECT_EQ(CacheBatchOf<WriteBackBatch>(plan), nullptr) << step;
    // 40 is the prompt (16 shared plus 24 own) and 6 the decode length, so the finish is sent once
    // r holds all of them.
    if (scheduler.RequestTokenSize("r") >= 40 + 6) {
      testing::Advance(scheduler, forward::Finish{"r"});
    }
  }
  EXPECT_EQ(StateOf(scheduler, "r"), "gone");
  EXPECT_EQ(DeviceEntries(scheduler), 0u);
  EXPECT_TRUE(scheduler.DrainKvEvents().empty());
  EXPECT_EQ(scheduler.Coordinator().storageKeys().size(), storage_keys);
  EXPECT_EQ(scheduler.Coordinator().hostPool()->NumEmptyLcmBlocks(), host_free);
  EXPECT_EQ(scheduler.DevicePool().NumEmptyLcmBlocks(), scheduler.DevicePool().NumLcmBlocks());
}

// a's load fails and b's succeeds; after both finish and the cache is cleared, every device and
// host LCM block must be empty again.
TEST(HostHits, EveryPageIsBackOnceBothRequestsEnd) {
  Scheduler scheduler(HostConfig(false));
  LeaveOnTheHost(scheduler);
  scheduler.SubmitRequests({Spec("a", 16, 2), Spec("b", 16, 2)});
  const ExecutionPlan plan = scheduler.NextExecutionPlan();
  const auto* loads = CacheBatchOf<LoadBackBatch>(plan);
  ASSERT_NE(loads, nullptr);
  ExecutionEvent done;
  done.events = {cache::LoadBackDone{loads->op_ids[0], false},
                 cache::LoadBackDone{loads->op_ids[1], true}};
  testing::AppendResults(ForwardOf(plan), done);
  scheduler.Advance(done);
  for (int step = 0; step < 3; ++step) {
    testing::RunStep(scheduler);
  }
  testing::Advance(scheduler, forward::Finish{"a"});
  testing::Advance(scheduler, forward::Finish{"b"});
  testing::RunStep(scheduler);
  testing::RunStep(scheduler);
  ASSERT_TRUE(scheduler.ClearCache());
  EXPECT_EQ(scheduler.DevicePool().NumEmptyLcmBlocks(), scheduler.DevicePool().NumLcmBlocks());
  EXPECT_EQ(scheduler.HostPool().NumEmptyLcmBlocks(), scheduler.HostPool().NumLcmBlocks());
}

}  // namespace
}  // namespace vantrel
