// Faults the randomized scheduler driver ran into, each reduced to the few steps that show it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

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

}  // namespace
}  // namespace vantrel
