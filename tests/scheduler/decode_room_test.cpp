// A decode step writes from the position of the token it feeds: its pages come from the
// tokens the request holds, whatever earlier steps reserved.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "scheduler/scheduler_test_support.h"

namespace vantrel::testing {
namespace {

// One full-attention group of 4-token pages, host tier off. The requests have no output limit,
// so nothing is reserved for their output beyond the next step.
SchedulerConfig OneGroupConfig(int32_t decode_input_tokens = 1) {
  SchedulerConfig config = SmallConfig();
  config.disable_l2_cache = true;
  config.decode_input_tokens = decode_input_tokens;
  return config;
}

// Live pages of the request's row in the plan's forward batch.
std::size_t RowPages(const ExecutionPlan& plan, const std::string& id) {
  const ForwardBatch& batch = ForwardOf(plan);
  const auto it = std::find(batch.request_ids.begin(), batch.request_ids.end(), id);
  EXPECT_NE(it, batch.request_ids.end()) << id << " has no operation";
  if (it == batch.request_ids.end()) {
    return 0;
  }
  const std::vector<int32_t>& row =
      batch.block_tables.at("full")[static_cast<std::size_t>(it - batch.request_ids.begin())];
  return static_cast<std::size_t>(std::count_if(row.begin(), row.end(), [](int32_t page) {
    return page > 0;
  }));
}

struct LongResultCase {
  const char* name;
  int32_t prompt;
  // Decode steps answered with one token before the long result.
  int32_t decodes_before;
};

void PrintTo(const LongResultCase& c, std::ostream* out) { *out << c.name; }

class LongerResultThanReserved : public ::testing::TestWithParam<LongResultCase> {};

// A result of two tokens where one was reserved fits the request's page, so it is taken; the
// next decode then writes position 4 and must get the page that holds it.
TEST_P(LongerResultThanReserved, TheNextDecodeGetsAPageForThePositionItWrites) {
  const LongResultCase& c = GetParam();
  Scheduler scheduler(OneGroupConfig());
  scheduler.SubmitRequests({Spec("r", c.prompt, 0)});
  scheduler.NextExecutionPlan();
  for (int32_t step = 0; step < c.decodes_before; ++step) {
    Advance(scheduler, forward::ExtendResult{"r", {7}, {}});
    scheduler.NextExecutionPlan();
  }
  Advance(scheduler, forward::ExtendResult{"r", {7, 8}, {}});
  ASSERT_EQ(scheduler.RequestTokenSize("r"), 5);

  const ExecutionPlan plan = scheduler.NextExecutionPlan();
  EXPECT_EQ(RowPages(plan, "r"), 2u);
  ASSERT_NO_THROW(Advance(scheduler, forward::ExtendResult{"r", {9}, {}}));
  EXPECT_EQ(scheduler.FindRequest("r")->forwardResources("test").forwards_in_flight, 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, LongerResultThanReserved,
                         ::testing::Values(LongResultCase{"final_chunk_result", 3, 0},
                                           LongResultCase{"first_decode_result", 2, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// A decode planned before the longer result arrived was planned for the positions known then;
// its own result no longer fits, is refused, and the caller ends the request.
TEST(LongerResultThanReserved, ADecodePlannedBeforeItKeepsItsPagesAndItsResultIsRefused) {
  Scheduler scheduler(OneGroupConfig());
  scheduler.SubmitRequests({Spec("r", 3, 0)});
  scheduler.NextExecutionPlan();
  const ExecutionPlan ahead = scheduler.NextExecutionPlan();
  EXPECT_EQ(RowPages(ahead, "r"), 1u);
  Advance(scheduler, forward::ExtendResult{"r", {7, 8}, {}});
  EXPECT_THROW(Advance(scheduler, forward::ExtendResult{"r", {9}, {}}), std::invalid_argument);
  EXPECT_EQ(scheduler.FindRequest("r")->forwardResources("test").forwards_in_flight, 1);
  Advance(scheduler, forward::Finish{"r"});
  EXPECT_EQ(StateOf(scheduler, "r"), "Finished");
}

// Two-token decode steps whose results bring one token each: the tables follow the tokens,
// not the reserves, so they do not run ahead of the request.
TEST(ShorterResultsThanReserved, TheTablesFollowTheTokens) {
  Scheduler scheduler(OneGroupConfig(2));
  scheduler.SubmitRequests({Spec("r", 6, 0)});
  RunStep(scheduler);
  ExecutionPlan plan;
  for (int step = 0; step < 16; ++step) {
    plan = scheduler.NextExecutionPlan();
    Advance(scheduler, forward::ExtendResult{"r", {7}, {}});
  }
  // 23 tokens; the last decode wrote positions 21 and 22.
  ASSERT_EQ(scheduler.RequestTokenSize("r"), 23);
  EXPECT_EQ(RowPages(plan, "r"), 6u);
}

struct AheadCase {
  const char* name;
  int32_t prompt;
  // Forwards still in flight when each decode is planned.
  int32_t in_flight;
};

void PrintTo(const AheadCase& c, std::ostream* out) { *out << c.name; }

// Plans taken ahead of results: each decode feeds the token the forward before it is still to
// bring, the final chunk's first token included, so its row must hold that position although
// the token has not arrived.
class DecodesPlannedAheadOfResults : public ::testing::TestWithParam<AheadCase> {};

TEST_P(DecodesPlannedAheadOfResults, EachRowHoldsThePositionItsDecodeWrites) {
  const AheadCase& c = GetParam();
  SchedulerConfig config = OneGroupConfig();
  config.overlap_schedule_depth = 1;
  Scheduler scheduler(config);
  scheduler.SubmitRequests({Spec("r", c.prompt, 0)});
  scheduler.NextExecutionPlan();  // the final (only) chunk
  int32_t in_flight = 1;
  for (int32_t decode = 0; decode < 4; ++decode) {
    for (; in_flight > c.in_flight; --in_flight) {
      Advance(scheduler, forward::ExtendResult{"r", {7}, {}});  // the oldest forward's
    }
    // Decode `decode` feeds position prompt + decode.
    const ExecutionPlan plan = scheduler.NextExecutionPlan();
    ++in_flight;
    const ForwardBatch& batch = ForwardOf(plan);
    ASSERT_EQ(batch.decode_input_ids.size(), 1u) << "decode " << decode;
    const std::vector<int32_t>& row = batch.block_tables.at("full").front();
    const int32_t position = c.prompt + decode;
    const auto page = static_cast<std::size_t>(position / 4);
    EXPECT_TRUE(page < row.size() && row[page] > 0)
        << "decode " << decode << " writes position " << position << " but its row has "
        << row.size() << " pages of 4 tokens";
  }
}

// Prompts whose first and whose second decode open a page; results one plan late, and a
// caller that reports them two plans late.
INSTANTIATE_TEST_SUITE_P(Cases, DecodesPlannedAheadOfResults,
                         ::testing::Values(AheadCase{"prompt_11_one_in_flight", 11, 1},
                                           AheadCase{"prompt_12_one_in_flight", 12, 1},
                                           AheadCase{"prompt_11_two_in_flight", 11, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vantrel::testing
