/*
 * Tests the Scheduler's read-only queries and its cache clearing. BringTo drives request "r" into
 * a named state, and then the tests check the queue counts for each role, the answers for unknown
 * ids and groups, active LCM blocks, prefix hashes, the hashes of waiting requests, and when
 * clearing is refused and what it logs.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cache/prefix/prefix_hasher.h"
#include "scheduler/scheduler_test_support.h"
#include "test_support/error_text.h"
#include "test_support/log_capture.h"

namespace vantrel {
namespace {

using testing::BringTo;
using testing::LogCapture;
using testing::Outcome;
using testing::SmallConfig;
using testing::Spec;

// counts is ordered as the vector built in the test: bootstrapping, waiting, decoding, prefill,
// remote prefill, PD transfer.
struct CountCase {
  const char* state;
  Role role;
  // Bootstrapping, waiting, decoding, prefill, remote prefill, PD transfer.
  std::vector<int32_t> counts;
};

class SchedulerCounts : public ::testing::TestWithParam<CountCase> {};

// On the P role, a prefilling or decoding request also counts as a PD transfer. On the D role,
// remote prefilling counts in prefill, remote prefill and transfer. Retracted counts as waiting,
// and Finished counts nowhere. PdTransferPinned must be true exactly when the transfer count is 1.
TEST_P(SchedulerCounts, CountEachStateWhereItBelongs) {
  const CountCase& c = GetParam();
  Scheduler scheduler(SmallConfig(c.role));
  BringTo(scheduler, "r", c.state);
  const std::vector<int32_t> counts{scheduler.BootstrappingSize(), scheduler.WaitingSize(),
                                    scheduler.DecodingSize(),      scheduler.PrefillSize(),
                                    scheduler.RemotePrefillSize(), scheduler.PdTransferSize()};
  EXPECT_EQ(counts, c.counts);
  EXPECT_EQ(scheduler.PdTransferPinned("r"), c.counts[5] == 1);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SchedulerCounts,
    ::testing::Values(CountCase{"Bootstrapping", Role::P, {1, 0, 0, 0, 0, 0}},
                      CountCase{"Submitted", Role::Fused, {0, 1, 0, 0, 0, 0}},
                      CountCase{"Submitted", Role::D, {0, 1, 0, 0, 0, 0}},
                      CountCase{"Prefilling", Role::Fused, {0, 0, 0, 1, 0, 0}},
                      CountCase{"Prefilling", Role::P, {0, 0, 0, 1, 0, 1}},
                      CountCase{"RemotePrefilling", Role::D, {0, 0, 0, 1, 1, 1}},
                      CountCase{"PrefillAwaitingResult", Role::P, {0, 0, 0, 1, 0, 1}},
                      CountCase{"PrefillDone", Role::Fused, {0, 0, 0, 1, 0, 0}},
                      CountCase{"PrefillDone", Role::D, {0, 0, 0, 1, 0, 0}},
                      CountCase{"Decoding", Role::Fused, {0, 0, 1, 0, 0, 0}},
                      CountCase{"Decoding", Role::P, {0, 0, 1, 0, 0, 1}},
                      CountCase{"Retracted", Role::Fused, {0, 1, 0, 0, 0, 0}},
                      CountCase{"Finished", Role::Fused, {0, 0, 0, 0, 0, 0}}),
    [](const auto& info) {
      // The same state appears under several roles, so the role's numeric value makes each test
      // name unique.
      return std::string(info.param.state) + "_" +
             std::to_string(static_cast<int>(info.param.role));
    });

// An unknown id answers -1 or false instead of throwing. The decoding request holds 7 tokens, and
// a two-token result brings it to 9.
TEST(SchedulerQueries, UnknownIdsAnswerWithoutThrowing) {
  Scheduler scheduler(SmallConfig());
  EXPECT_EQ(scheduler.RequestTokenSize("nobody"), -1);
  EXPECT_FALSE(scheduler.PdTransferPinned("nobody"));
  BringTo(scheduler, "r", "Decoding");
  EXPECT_EQ(scheduler.RequestTokenSize("r"), 7);
  testing::Advance(scheduler, forward::ExtendResult{"r", {1, 2}, {}});
  EXPECT_EQ(scheduler.RequestTokenSize("r"), 9);
}

// Member-function pointers let one loop check that both group queries throw std::out_of_range
// naming the unknown group.
TEST(SchedulerQueries, UnknownGroupIsOutOfRange) {
  Scheduler scheduler(SmallConfig());
  EXPECT_EQ(scheduler.CacheGroupTotalPages("full"), 1025);
  EXPECT_EQ(scheduler.CacheGroupAvailablePages("full"), 64);
  for (const auto& query :
       {&Scheduler::CacheGroupTotalPages, &Scheduler::CacheGroupAvailablePages}) {
    try {
      (scheduler.*query)("swa");
      // Reached only if the query returned without throwing.
      ADD_FAILURE() << "no exception";
    } catch (const std::out_of_range& e) {
      EXPECT_STREQ(e.what(), "Scheduler: unknown cache group 'swa'");
    }
  }
}

TEST(SchedulerQueries, ActiveBlocksCountRunningRequestsOnly) {
  Scheduler scheduler(SmallConfig());
  EXPECT_EQ(scheduler.ActiveLcmBlocks(), 0);
  BringTo(scheduler, "r", "Decoding");
  // Six prompt tokens plus the reserve for the rest of its output: 23 tokens, six pages.
  EXPECT_EQ(scheduler.ActiveLcmBlocks(), 6);
  // After retraction the request's blocks no longer count as active.
  testing::Advance(scheduler, forward::Retract{"r"});
  EXPECT_EQ(scheduler.ActiveLcmBlocks(), 0);
}

struct HashCountCase {
  int32_t tokens;
  std::size_t hashes;
};

class PrefixHashesForTokens : public ::testing::TestWithParam<HashCountCase> {};

// With 4-token pages, only pages that end before the last token are hashed: 4 tokens give 0
// hashes, 5 give 1, 8 give 1 and 9 give 2. The first hash must match ComputePrefixHashes over the
// first four tokens alone.
TEST_P(PrefixHashesForTokens, NeverHashThePageOfTheLastToken) {
  Scheduler scheduler(SmallConfig());
  const RequestSpec spec = Spec("x", GetParam().tokens);
  const std::vector<std::string> hashes = scheduler.PrefixHashesForTokens(spec.tokens);
  ASSERT_EQ(hashes.size(), GetParam().hashes);
  if (!hashes.empty()) {
    const std::vector<std::span<const int32_t>> first{
        std::span<const int32_t>(spec.tokens).first(4)};
    EXPECT_EQ(hashes[0], ComputePrefixHashes(first, std::string())[0]);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, PrefixHashesForTokens,
                         ::testing::Values(HashCountCase{0, 0}, HashCountCase{4, 0},
                                           HashCountCase{5, 1}, HashCountCase{8, 1},
                                           HashCountCase{9, 2}));

// a and b carry the same tokens, so a's hashes appear once, followed by the three hashes of c's 13
// tokens, in submission order.
TEST(WaitingPrefixHashes, SameRequestsContributeOnceInFirstSeenOrder) {
  Scheduler scheduler(SmallConfig());
  scheduler.SubmitRequests({Spec("a", 9), Spec("b", 9), Spec("c", 13, 16, 500)});
  const std::vector<std::string> a = scheduler.PrefixHashesForTokens(Spec("a", 9).tokens);
  std::vector<std::string> expected = a;
  for (const std::string& h : scheduler.PrefixHashesForTokens(Spec("c", 13, 16, 500).tokens)) {
    expected.push_back(h);
  }
  EXPECT_EQ(scheduler.WaitingPrefixHashes(), expected);
}

// While a prefill is under way, newly submitted requests add no hashes.
TEST(WaitingPrefixHashes, PrefillUnderWayKeepsNewRequestsOut) {
  Scheduler scheduler(SmallConfig());
  BringTo(scheduler, "long", "Prefilling");
  scheduler.SubmitRequests({Spec("new", 9)});
  EXPECT_TRUE(scheduler.WaitingPrefixHashes().empty());
}

// With a batch of one already taken by the decoding request, nothing could be admitted, so the
// list is empty.
TEST(WaitingPrefixHashes, FullBatchWithoutReadmissionIsEmpty) {
  SchedulerConfig config = SmallConfig();
  config.max_batch_size = 1;
  Scheduler scheduler(config);
  BringTo(scheduler, "r", "Decoding");
  scheduler.SubmitRequests({Spec("new", 9)});
  EXPECT_TRUE(scheduler.WaitingPrefixHashes().empty());
}

// Before the result arrives, only new's 9 tokens contribute, giving 2 hashes. After it, r's single
// 7-token hash leads, for 3 in total.
TEST(WaitingPrefixHashes, CallerRetractedRequestCountsAsNew) {
  SchedulerConfig config = SmallConfig();
  config.max_batch_size = 2;
  Scheduler scheduler(config);
  BringTo(scheduler, "r", "Retracted");
  scheduler.SubmitRequests({Spec("new", 9, 16, 900)});
  // Until the result of its decode in flight at the retraction comes, it waits for that.
  EXPECT_EQ(scheduler.WaitingPrefixHashes().size(), 2u);
  testing::Advance(scheduler, forward::ExtendResult{"r", {7}, {}});
  // One free slot: the retracted request (seven tokens, one hash) goes first, in list order.
  const std::vector<std::string> expected = scheduler.PrefixHashesForTokens(Spec("r", 7).tokens);
  EXPECT_EQ(scheduler.WaitingPrefixHashes().size(), 3u);
  EXPECT_EQ(scheduler.WaitingPrefixHashes().front(), expected.front());
}

// With the host tier on, the store of the first page is still in flight, so all three calls
// refuse. The three calls leave two identical log lines that report tier_transfers.
TEST(SchedulerClearing, RefusedWhileATransferIsInFlight) {
  Scheduler scheduler(SmallConfig());
  // Its first decode step published the prompt's first page and started storing it to the host.
  BringTo(scheduler, "r", "Decoding");
  ASSERT_TRUE(scheduler.TransferManager().HasTransfersInFlight());
  LogCapture log;
  EXPECT_FALSE(scheduler.CanClearCache());
  EXPECT_FALSE(scheduler.ClearCache());
  EXPECT_FALSE(scheduler.ClearL1Cache());
  EXPECT_EQ(log.Text(),
            "[Scheduler] flush L1 cache rejected: pd_transfers=false tier_transfers=true\n"
            "[Scheduler] flush L1 cache rejected: pd_transfers=false tier_transfers=true\n");
}

// Turning off L2 starts no host transfer, so pinning is the only reason a clear can fail.
SchedulerConfig DeviceOnlyConfig() {
  SchedulerConfig config = SmallConfig();
  config.disable_l2_cache = true;
  return config;
}

// On a decode worker, remote prefilling pins pages for the PD transfer, and the log reports
// pd_transfers=true.
TEST(SchedulerClearing, RefusedWhilePagesArePinnedForAPdTransfer) {
  Scheduler scheduler(SmallConfig(Role::D));
  BringTo(scheduler, "r", "RemotePrefilling");
  LogCapture log;
  EXPECT_FALSE(scheduler.ClearL1Cache());
  EXPECT_EQ(log.Text(),
            "[Scheduler] flush L1 cache rejected: pd_transfers=true tier_transfers=false\n");
}

TEST(SchedulerClearing, RefusedWhileACachedPageIsPinned) {
  Scheduler scheduler(DeviceOnlyConfig());
  BringTo(scheduler, "r", "Decoding");
  // The decode step published the prompt's first page, which the request still holds.
  LogCapture log;
  EXPECT_FALSE(scheduler.ClearCache());
  EXPECT_FALSE(scheduler.ClearL1Cache());
  EXPECT_EQ(log.Text(),
            "[Scheduler] flush cache rejected: cached blocks are still pinned\n"
            "[Scheduler] flush L1 cache rejected: cached blocks are still pinned\n");
}

// Once the abort releases the pages, both clears succeed, and all 64 device LCM blocks are empty
// again.
TEST(SchedulerClearing, CompletesOnceNothingHoldsThePages) {
  Scheduler scheduler(DeviceOnlyConfig());
  BringTo(scheduler, "r", "Decoding");
  testing::Advance(scheduler, forward::Abort{"r"});
  LogCapture log;
  EXPECT_TRUE(scheduler.CanClearCache());
  EXPECT_TRUE(scheduler.ClearL1Cache());
  EXPECT_TRUE(scheduler.ClearCache());
  EXPECT_EQ(log.Text(),
            "[Scheduler] flush L1 cache completed\n[Scheduler] flush cache completed\n");
  EXPECT_EQ(scheduler.DevicePool().NumEmptyLcmBlocks(), 64);
}

}  // namespace
}  // namespace vantrel
