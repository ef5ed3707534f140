/*
 * Checks chunked prefill across steps: each later chunk hashes and publishes only the pages it
 * completed, and only the final chunk carries the decode reserve. The final chunk also replaces
 * the recorded state boundary, and a prefill-only worker ends its prompt awaiting the first token.
 * A chunk is cut at a promotion boundary, and the page ending there is indexed with the kPromotion
 * kind. WideConfig's budget is the per-step token count seen in the chunk comments.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scheduler/scheduler_test_support.h"

namespace vantrel {
namespace {

using testing::ForwardOf;
using testing::FullGroup;
using testing::SlidingGroup;
using testing::SmallConfig;
using testing::Spec;
using testing::StateOf;

SchedulerConfig WideConfig(int32_t budget) { return testing::WidePageConfig(budget); }

const fsm::Prefilling& PrefillingState(const Scheduler& scheduler, const std::string& id) {
  return std::get<fsm::Prefilling>(scheduler.FindRequest(id)->state);
}

// The numbers fit 64-token pages: 100 computed tokens complete one page and 200 complete three.
// Hashing lags one step, since pages are hashed when the next chunk is planned.
TEST(LaterChunks, HashAndPublishOnlyThePagesCompletedSinceTheLastChunk) {
  Scheduler scheduler(WideConfig(100));
  scheduler.SubmitRequests({Spec("r", 400, 8)});
  testing::RunStep(scheduler);  // tokens 0..100
  // After the first chunk nothing has been hashed yet.
  EXPECT_TRUE(scheduler.FindRequest("r")->CacheProgress().page_hashes.empty());
  testing::RunStep(scheduler);  // publishes page 0, computes 100..200
  EXPECT_EQ(scheduler.FindRequest("r")->CacheProgress().page_hashes.size(), 1u);
  testing::RunStep(scheduler);  // publishes pages 1 and 2, computes 200..300
  const fsm::CacheProgress& progress = scheduler.FindRequest("r")->CacheProgress();
  ASSERT_EQ(progress.page_hashes.size(), 3u);
  // A 193-token prompt holds exactly three full 64-token pages, so its hash chain matches the
  // three recorded so far.
  const std::vector<std::string> expected =
      scheduler.PrefixHashesForTokens(std::vector<int32_t>(Spec("r", 193).tokens));
  EXPECT_EQ(progress.page_hashes, expected);
  const CacheCoordinator& coordinator = scheduler.Coordinator();
  // The third page is in group 0's device index, not only in the request's progress.
  EXPECT_NE(
      coordinator.groups()[0].index.Find(coordinator.devicePool(), CacheKey{0, 0, expected[2], 3}),
      nullptr);
}

TEST(LaterChunks, IntermediateChunksReserveNothingForDecoding) {
  Scheduler scheduler(WideConfig(100));
  scheduler.SubmitRequests({Spec("r", 300, 8)});
  testing::RunStep(scheduler);
  // Chunks of 100 tokens over a 300-token prompt: the first two reserve nothing for decoding.
  EXPECT_EQ(PrefillingState(scheduler, "r").reserve_tokens, 0);
  testing::RunStep(scheduler);
  EXPECT_EQ(PrefillingState(scheduler, "r").reserve_tokens, 0);
  const ExecutionPlan plan = testing::RunStep(scheduler);
  // The last chunk completes the prompt and carries the decode reserve.
  EXPECT_EQ(ForwardOf(plan).input_lengths, std::vector<int32_t>{100});
  // The third chunk finishes the prompt, moves to PrefillDone and reserves one token.
  EXPECT_EQ(std::get<fsm::PrefillDone>(scheduler.FindRequest("r")->state).reserve_tokens, 1);
}

TEST(LaterChunks, TheFinalChunkRecordsTheLastBoundaryItCrosses) {
  Scheduler scheduler(WideConfig(200));
  scheduler.SubmitRequests({Spec("r", 300, 8)});
  // Budget 200: the first chunk stops at 200 and records 192, the last page boundary it crosses.
  testing::RunStep(scheduler);  // 0..200: boundary 192
  EXPECT_EQ(scheduler.FindRequest("r")->CacheProgress().state_boundaries,
            std::vector<int32_t>{192});
  // Planning alone, with no results reported, moves the request on.
  scheduler.NextExecutionPlan();  // 200..300: pages 0..2 hashed, boundary 256 added
  const fsm::CacheProgress& progress = scheduler.FindRequest("r")->CacheProgress();
  EXPECT_EQ(progress.page_hashes.size(), 3u);
  // The boundary list is replaced, not appended to: only 256 remains.
  EXPECT_EQ(progress.state_boundaries, std::vector<int32_t>{256});
  EXPECT_EQ(StateOf(scheduler, "r"), "PrefillDone");
}

TEST(LaterChunks, PrefillWorkerEndsThePromptAwaitingItsFirstToken) {
  SchedulerConfig config = WideConfig(200);
  config.role = Role::P;
  Scheduler scheduler(config);
  scheduler.SubmitRequests({Spec("r", 300, 8)});
  // A prefill worker is advanced past bootstrapping before chunks are planned.
  testing::Advance(scheduler, pd::BootstrappedEvent{"r"});
  testing::RunStep(scheduler);
  scheduler.NextExecutionPlan();
  // Two chunks cover 300 tokens. Instead of PrefillDone the prompt ends in PrefillAwaitingResult.
  EXPECT_EQ(StateOf(scheduler, "r"), "PrefillAwaitingResult");
}

TEST(LaterChunks, AChunkStopsAtThePromotionBoundaryAndPublishesItsPagesAsSuch) {
  SchedulerConfig config = SmallConfig();
  config.cache_groups = {FullGroup("full", 4), SlidingGroup("swa", 4, 4)};
  config.disable_l2_cache = true;
  Scheduler scheduler(config);
  // "x" leaves all its prompt pages in the full group's index, only the last in the window's.
  scheduler.SubmitRequests({Spec("x", 20, 4)});
  testing::RunStep(scheduler);
  testing::RunStep(scheduler);
  // "x" is finished, so its pages remain only as cache entries for "y" to match.
  testing::Advance(scheduler, forward::Finish{"x"});
  scheduler.NextExecutionPlan();

  const std::vector<int32_t> prompt = testing::SharedPrefixPrompt(12, 12);
  scheduler.SubmitRequests({RequestSpec{"y", prompt, 4}});
  ExecutionPlan plan = testing::RunStep(scheduler);
  // The window group matched nothing: the chunk starts at 0 and stops at the full group's 12.
  EXPECT_EQ(ForwardOf(plan).extend_prefix_lens, std::vector<int32_t>{0});
  EXPECT_EQ(ForwardOf(plan).input_lengths, std::vector<int32_t>{12});
  // The first chunk ends at the promotion boundary of 12.
  EXPECT_EQ(scheduler.FindRequest("y")->CacheProgress().promotion_boundary, 12);

  plan = testing::RunStep(scheduler);
  EXPECT_EQ(ForwardOf(plan).input_lengths, std::vector<int32_t>{12});
  // Once the chunk past it is planned, the promotion boundary is reset to 0.
  EXPECT_EQ(scheduler.FindRequest("y")->CacheProgress().promotion_boundary, 0);
  const CacheCoordinator& coordinator = scheduler.Coordinator();
  const std::string hash2 = scheduler.PrefixHashesForTokens(prompt)[2];
  const auto* entry =
      coordinator.groups()[0].index.Find(coordinator.devicePool(), CacheKey{0, 0, hash2, 0});
  ASSERT_NE(entry, nullptr);
  // Page 2 (tokens 8..12) ends at the promotion boundary, so its index entry is marked as a
  // promotion.
  EXPECT_EQ(entry->boundary_kind, CacheBoundaryKind::kPromotion);
}

}  // namespace
}  // namespace vantrel
