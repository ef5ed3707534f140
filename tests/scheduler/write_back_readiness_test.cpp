// No write-back copies a page before the forward that computes it has reported: a caller may
// copy a pinned write-back as soon as it has the plan, ahead of every forward still running.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "scheduler/scheduler_test_support.h"

namespace vantrel::testing {
namespace {

using Page = std::pair<std::size_t, int32_t>;

// 4-token pages and prefix pages, both tiers on, a budget of 16 tokens.
SchedulerConfig ChunkedConfig(int32_t overlap_depth, bool host = true) {
  SchedulerConfig config = SmallConfig();
  config.max_scheduled_tokens = 16;
  config.overlap_schedule_depth = overlap_depth;
  config.disable_l2_cache = !host;
  return config;
}

// The device pages whose positions the plan's prefill for `id` computes.
std::set<Page> WrittenPages(const ExecutionPlan& plan, const std::string& id) {
  std::set<Page> pages;
  const ForwardBatch& batch = ForwardOf(plan);
  for (std::size_t i = 0; i < batch.extend_prefix_lens.size(); ++i) {
    if (batch.request_ids[i] != id) {
      continue;
    }
    const std::vector<int32_t>& row = batch.block_tables.at("full")[i];
    const int32_t first = batch.extend_prefix_lens[i] / 4;
    const int32_t last = (batch.extend_prefix_lens[i] + batch.input_lengths[i] - 1) / 4;
    for (int32_t slot = first; slot <= last; ++slot) {
      pages.emplace(0, row[static_cast<std::size_t>(slot)]);
    }
  }
  return pages;
}

std::set<Page> WriteBackSources(const ExecutionPlan& plan) {
  std::set<Page> sources;
  if (const WriteBackBatch* write_backs = CacheBatchOf<WriteBackBatch>(plan)) {
    for (std::size_t op = 0; op < write_backs->op_ids.size(); ++op) {
      for (std::size_t t = 0; t < write_backs->src_pages[op].size(); ++t) {
        sources.emplace(write_backs->group_ids[op][t], write_backs->src_pages[op][t]);
      }
    }
  }
  return sources;
}

std::set<Page> Overlap(const std::set<Page>& a, const std::set<Page>& b) {
  std::set<Page> both;
  for (const Page& page : a) {
    if (b.contains(page)) {
      both.insert(page);
    }
  }
  return both;
}

class PlansAheadOfResults : public ::testing::TestWithParam<int32_t> {};

// A 40-token prompt in chunks of 16, each plan taken before the previous chunk reported: a
// chunk's pages are written through only once its result is in, and then they are.
TEST_P(PlansAheadOfResults, WriteThroughWaitsForTheChunksResult) {
  Scheduler scheduler(ChunkedConfig(GetParam()));
  scheduler.SubmitRequests({Spec("r", 40, 4)});
  const ExecutionPlan first = scheduler.NextExecutionPlan();
  const ExecutionPlan second = scheduler.NextExecutionPlan();
  EXPECT_EQ(Overlap(WriteBackSources(second), WrittenPages(first, "r")), std::set<Page>{});

  Advance(scheduler, forward::ExtendResult{"r", {}, {}});
  const ExecutionPlan third = scheduler.NextExecutionPlan();
  EXPECT_EQ(Overlap(WriteBackSources(third), WrittenPages(second, "r")), std::set<Page>{});
  // The first chunk's four pages have reported: their deferred stores ship now.
  EXPECT_EQ(Overlap(WriteBackSources(third), WrittenPages(first, "r")).size(), 4u);
}

// Finish before the final chunk reported: nothing of that chunk is published or stored.
TEST_P(PlansAheadOfResults, FinishBeforeTheFinalResultPublishesAndStoresNothingOfIt) {
  Scheduler scheduler(ChunkedConfig(GetParam()));
  scheduler.SubmitRequests({Spec("r", 8, 4)});
  scheduler.NextExecutionPlan();
  Advance(scheduler, forward::Finish{"r"});
  EXPECT_TRUE(scheduler.PendingWriteBacks().empty());
  const ExecutionPlan next = scheduler.NextExecutionPlan();
  EXPECT_EQ(CacheBatchOf<WriteBackBatch>(next), nullptr);
  EXPECT_EQ(scheduler.Coordinator().NumAvailableLcmBlocks(),
            scheduler.DevicePool().NumEmptyLcmBlocks());
}

// The same with a decode planned in between, which published the final chunk's pages ahead of
// its result: the Finish takes them back out of the device index, so a later request with the
// same prompt computes them itself.
TEST_P(PlansAheadOfResults, FinishTakesBackPagesPublishedAheadOfTheirResult) {
  Scheduler scheduler(ChunkedConfig(GetParam(), false));
  scheduler.SubmitRequests({Spec("r", 12, 4)});
  scheduler.NextExecutionPlan();
  scheduler.NextExecutionPlan();
  Advance(scheduler, forward::Finish{"r"});
  scheduler.SubmitRequests({Spec("again", 12, 4)});
  const ExecutionPlan plan = scheduler.NextExecutionPlan();
  ASSERT_EQ(ForwardOf(plan).request_ids, std::vector<std::string>{"again"});
  EXPECT_EQ(ForwardOf(plan).extend_prefix_lens.front(), 0);
}

INSTANTIATE_TEST_SUITE_P(Depths, PlansAheadOfResults, ::testing::Values(0, 1),
                         [](const auto& info) { return "depth_" + std::to_string(info.param); });

}  // namespace
}  // namespace vantrel::testing
