/*
 * Checks that, with KV cache events on, the scheduler queues a stored or removed announcement for
 * each cache page it publishes or withdraws, and that stored events carry the chained HashKvBlock
 * values. Drain empties the queue once per call and splits it by kind. KvEventBoundaries is
 * checked alongside as the scheduler's own record. The scenarios cover two requests publishing the
 * same pages, two cache groups, clearing, partial eviction, pages indexed without a boundary,
 * loads from outside storage and a sliding window's look-back.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "scheduler/kv_block_hash.h"
#include "scheduler/scheduler_test_support.h"

namespace vantrel {
namespace {

using testing::FullGroup;
using testing::SmallConfig;
using testing::Spec;

TEST(HashKvBlock, MatchesTheByteLayoutOutsideRoutersRecompute) {
  const std::vector<int32_t> first{1, 2, 3};
  // Pinned constants: the hash must stay bit-for-bit equal to what an outside router computes from
  // the same tokens. The second call chains onto the first result as its parent.
  EXPECT_EQ(HashKvBlock(first, std::nullopt), 0x45758b3483e5d1dcULL);
  const std::vector<int32_t> second{-1, 7};
  EXPECT_EQ(HashKvBlock(second, 0x45758b3483e5d1dcULL), 0x9d08053d00b57761ULL);
  // A parent of 0 is still a parent: the flag byte tells the two apart.
  EXPECT_EQ(HashKvBlock({}, 0), 0xff230907651f612cULL);
  EXPECT_NE(HashKvBlock({}, 0), HashKvBlock({}, std::nullopt));
}

// Base config for every test here: events on and the L2 cache off. The storage test turns L2 back
// on itself.
SchedulerConfig EventsConfig() {
  SchedulerConfig config = SmallConfig();
  config.enable_kv_cache_events = true;
  config.disable_l2_cache = true;
  return config;
}

struct Announcements {
  std::vector<KvBlockStoredEvent> stored;
  std::vector<KvBlockRemovedEvent> removed;
};

// Stored events are moved out of the drained vector. Every other event is read as a removed event,
// so std::get throws bad_variant_access for any third alternative.
Announcements Drain(Scheduler& scheduler) {
  Announcements out;
  for (KvEvent& event : scheduler.DrainKvEvents()) {
    if (auto* stored = std::get_if<KvBlockStoredEvent>(&event)) {
      out.stored.push_back(std::move(*stored));
    } else {
      out.removed.push_back(std::get<KvBlockRemovedEvent>(event));
    }
  }
  return out;
}

// Even after a request reaches Decoding, nothing is queued and no boundary is recorded.
TEST(KvCacheEvents, OffMeansNoListenerAndNoEvents) {
  SchedulerConfig config = EventsConfig();
  config.enable_kv_cache_events = false;
  Scheduler scheduler(config);
  testing::BringTo(scheduler, "r", "Decoding");
  EXPECT_TRUE(scheduler.DrainKvEvents().empty());
  EXPECT_TRUE(scheduler.KvEventBoundaries().empty());
}

TEST(KvCacheEvents, PagesAreAnnouncedOnceWithTheirChain) {
  Scheduler scheduler(EventsConfig());
  scheduler.SubmitRequests({Spec("a", 9), Spec("b", 9)});
  testing::RunStep(scheduler);  // both prompts computed, nothing published yet
  EXPECT_TRUE(Drain(scheduler).stored.empty());
  EXPECT_TRUE(scheduler.KvEventBoundaries().empty());

  // Only two stored events although two requests publish: a page already announced is not
  // announced again.
  testing::RunStep(scheduler);  // both publish pages 0 and 1; only the first announces them
  const Announcements events = Drain(scheduler);
  ASSERT_EQ(events.stored.size(), 2u);
  EXPECT_TRUE(events.removed.empty());
  EXPECT_EQ(scheduler.KvEventBoundaries().size(), 2u);

  // Block size 4 on a 9-token prompt: page 0 is tokens 0..4 and page 1 is tokens 4..8. The ninth
  // token is a partial page and is never announced.
  const std::vector<int32_t> prompt = Spec("a", 9).tokens;
  const std::vector<int32_t> page0(prompt.begin(), prompt.begin() + 4);
  const std::vector<int32_t> page1(prompt.begin() + 4, prompt.begin() + 8);
  // Page 0 has no parent. Page 1's hash chains on hash0, which is also its parent_block_hash.
  const uint64_t hash0 = HashKvBlock(page0, std::nullopt);
  EXPECT_EQ(events.stored[0].block_hashes, std::vector<uint64_t>{hash0});
  EXPECT_EQ(events.stored[0].parent_block_hash, std::nullopt);
  EXPECT_EQ(events.stored[0].token_ids, page0);
  EXPECT_EQ(events.stored[0].block_size, 4);
  EXPECT_EQ(events.stored[1].block_hashes, std::vector<uint64_t>{HashKvBlock(page1, hash0)});
  EXPECT_EQ(events.stored[1].parent_block_hash, hash0);
  EXPECT_EQ(events.stored[1].token_ids, page1);
  // The queue is empty after a drain, so no event is handed out twice.
  EXPECT_TRUE(scheduler.DrainKvEvents().empty());
}

TEST(KvCacheEvents, OnlyPagesEveryGroupIndexesAreAnnounced) {
  SchedulerConfig config = EventsConfig();
  config.cache_groups = {FullGroup("full", 4), testing::SlidingGroup("swa", 4, 4)};
  Scheduler scheduler(config);
  // One chunk of 20 tokens: the window group indexes only the pages still in its window when
  // the prompt is published, the full group all of them.
  const std::vector<int32_t> prompt = Spec("r", 20).tokens;
  scheduler.SubmitRequests({Spec("r", 20)});
  testing::RunStep(scheduler);
  testing::RunStep(scheduler);

  const CacheCoordinator& coordinator = scheduler.Coordinator();
  // Reports whether a prefix hash sits in the device index of the given group.
  const auto indexed = [&](uint32_t group, const std::string& hash) {
    return coordinator.groups()[group].index.Find(coordinator.devicePool(),
                                                  CacheKey{0, group, hash, 0}) != nullptr;
  };
  std::vector<std::vector<int32_t>> resident;
  std::size_t partial = 0;
  // The first decode brought a 21st token, so the hashes cover every prompt page.
  const std::vector<std::string> hashes =
      scheduler.PrefixHashesForTokens(scheduler.FindRequest("r")->tokens.tokens);
  // 21 tokens at 4 per page give 5 full pages, hence 5 hashes.
  ASSERT_EQ(hashes.size(), 5u);
  for (std::size_t i = 0; i < hashes.size(); ++i) {
    ASSERT_TRUE(indexed(0, hashes[i])) << i;
    if (indexed(1, hashes[i])) {
      // Pages the window group also indexes are kept as token slices. For example, i = 3 gives
      // tokens 12..16.
      resident.emplace_back(prompt.begin() + static_cast<std::ptrdiff_t>(4 * i),
                            prompt.begin() + static_cast<std::ptrdiff_t>(4 * i + 4));
    } else {
      ++partial;
    }
  }
  // At least one page must be missing from the window group, or the check below could not tell
  // "every group" from "any group".
  ASSERT_GT(partial, 0u);
  std::vector<std::vector<int32_t>> announced;
  for (const KvBlockStoredEvent& event : Drain(scheduler).stored) {
    announced.push_back(event.token_ids);
  }
  // Announcements are exactly the pages both groups index, in prefix order.
  EXPECT_EQ(announced, resident);
}

TEST(KvCacheEvents, ClearingWithdrawsEachAnnouncedPageOnce) {
  Scheduler scheduler(EventsConfig());
  scheduler.SubmitRequests({Spec("a", 9), Spec("b", 13, 16, 500)});
  testing::RunStep(scheduler);
  testing::RunStep(scheduler);
  // Five pages are announced across the two requests' prompts.
  ASSERT_EQ(Drain(scheduler).stored.size(), 5u);
  // "b" still runs and pins its pages: clearing is refused and nothing is withdrawn.
  EXPECT_FALSE(scheduler.ClearL1Cache());
  EXPECT_TRUE(Drain(scheduler).removed.empty());
  testing::Advance(scheduler, forward::Abort{"a"});
  testing::Advance(scheduler, forward::Abort{"b"});
  // With both requests aborted, nothing pins their pages and clearing succeeds.
  ASSERT_TRUE(scheduler.ClearL1Cache());
  const Announcements events = Drain(scheduler);
  // Each of the five announced pages is withdrawn exactly once. No boundaries remain afterwards.
  EXPECT_EQ(events.removed.size(), 5u);
  EXPECT_TRUE(scheduler.KvEventBoundaries().empty());
}

TEST(KvCacheEvents, APartlyEvictedPageIsWithdrawnAndAnnouncedAgainWhenWholeAgain) {
  SchedulerConfig config = EventsConfig();
  config.cache_groups = {FullGroup("a", 4), FullGroup("b", 2)};
  Scheduler scheduler(config);
  scheduler.SubmitRequests({Spec("r", 9)});
  testing::RunStep(scheduler);
  testing::RunStep(scheduler);
  const Announcements first = Drain(scheduler);
  ASSERT_EQ(first.stored.size(), 2u);
  testing::Advance(scheduler, forward::Abort{"r"});

  // One of the two pages group "b" keeps for prefix page 0 leaves the device index.
  CacheCoordinator& coordinator = scheduler.Coordinator();
  // The second full group is built with 2 rather than 4. The key's last field picks one of the
  // pages it holds for prefix page 0.
  const std::string hash0 = scheduler.PrefixHashesForTokens(Spec("r", 9).tokens)[0];
  const auto* entry =
      coordinator.groups()[1].index.Find(coordinator.devicePool(), CacheKey{0, 1, hash0, 1});
  ASSERT_NE(entry, nullptr);
  // Evicting one of group "b"'s pages is enough to withdraw prefix page 0 as a whole. It yields
  // exactly one removed event, with page 0's hashes.
  ASSERT_TRUE(coordinator.evictCachedBlock(1, entry->block->location()));
  Announcements events = Drain(scheduler);
  ASSERT_EQ(events.removed.size(), 1u);
  EXPECT_EQ(events.removed[0].block_hashes, first.stored[0].block_hashes);
  // The withdrawal leaves the boundary count at 2.
  EXPECT_EQ(scheduler.KvEventBoundaries().size(), 2u);

  // A request with the same prompt computes the page again and makes it whole.
  scheduler.SubmitRequests({Spec("again", 9)});
  testing::RunStep(scheduler);
  testing::RunStep(scheduler);
  events = Drain(scheduler);
  // Only page 0 is announced again. Page 1 was never withdrawn, so it is not repeated.
  ASSERT_EQ(events.stored.size(), 1u);
  EXPECT_EQ(events.stored[0].block_hashes, first.stored[0].block_hashes);
  EXPECT_TRUE(events.removed.empty());
}

TEST(KvCacheEvents, IndexingWithoutABoundaryPassesWithoutAnEvent) {
  Scheduler scheduler(EventsConfig());
  scheduler.SubmitRequests({Spec("r", 9)});
  testing::RunStep(scheduler);
  testing::RunStep(scheduler);
  ASSERT_EQ(Drain(scheduler).stored.size(), 2u);
  // A page the device indexes behind the scheduler's back: its content has no boundary.
  CacheCoordinator& coordinator = scheduler.Coordinator();
  // The test indexes this block directly under a key it makes up, so the scheduler never published
  // it.
  std::vector<CacheBlockRef> page = coordinator.devicePool().AcquireBlocks(0, 1, {});
  ASSERT_EQ(page.size(), 1u);
  coordinator.CacheDeviceBlock(page[0], CacheKey{0, 0, std::string(64, 'a'), 0});
  page.clear();
  // Indexing a page with no boundary queues no stored event.
  EXPECT_TRUE(scheduler.DrainKvEvents().empty());
  ASSERT_TRUE(coordinator.evictCachedBlock(
      0, coordinator.groups()[0]
             .index.Find(coordinator.devicePool(), CacheKey{0, 0, std::string(64, 'a'), 0})
             ->block->location()));
  // Evicting that page queues no removed event either.
  EXPECT_TRUE(scheduler.DrainKvEvents().empty());
}

TEST(KvCacheEvents, OutsideStoragePagesAreAnnouncedWhenTheirLoadLandsAndWithdrawnLater) {
  SchedulerConfig config = EventsConfig();
  // L2 back on and outside storage enabled, so prompt pages can be loaded instead of computed.
  config.disable_l2_cache = false;
  config.enable_l3_storage = true;
  Scheduler scheduler(config);
  const std::vector<int32_t> prompt = Spec("r", 13).tokens;
  const std::vector<std::string> hashes = scheduler.PrefixHashesForTokens(prompt);
  // Registers every prefix key of the 13-token prompt in storage before submission, so the whole
  // prompt matches there.
  scheduler.Coordinator().RegisterStorageKeys(scheduler.Coordinator().ExpandPrefixKeys(hashes));

  scheduler.SubmitRequests({Spec("r", 13)});
  const ExecutionPlan plan = scheduler.NextExecutionPlan();
  const auto* loads = testing::CacheBatchOf<LoadBackBatch>(plan);
  ASSERT_NE(loads, nullptr);
  ASSERT_EQ(loads->op_ids.size(), 1u);
  // One flag per page: 13 tokens give 3 full pages, all fetched from storage.
  ASSERT_EQ(loads->prefetch_from_storage[0], (std::vector<uint8_t>{1, 1, 1}));
  // Nothing is announced while the load is only planned.
  EXPECT_TRUE(Drain(scheduler).stored.empty());

  testing::Advance(scheduler, cache::LoadBackDone{loads->op_ids[0], true});
  // The pages are announced once the load is reported done.
  EXPECT_EQ(Drain(scheduler).stored.size(), 3u);
  testing::Advance(scheduler, forward::Abort{"r"});
  ASSERT_TRUE(scheduler.ClearL1Cache());
  // Loaded pages are withdrawn like computed ones when the cache is cleared.
  EXPECT_EQ(Drain(scheduler).removed.size(), 3u);
  EXPECT_TRUE(scheduler.KvEventBoundaries().empty());
}

TEST(KvCacheEvents, WindowLookBackOverAPageWithoutBoundaryAnnouncesNothing) {
  SchedulerConfig config = EventsConfig();
  config.cache_groups = {FullGroup("full", 4), testing::SlidingGroup("swa", 4, 8)};
  Scheduler scheduler(config);
  scheduler.SubmitRequests({Spec("r", 9)});
  testing::RunStep(scheduler);
  testing::RunStep(scheduler);  // publishes prefix pages 0 and 1
  ASSERT_EQ(Drain(scheduler).stored.size(), 2u);

  // Prefix page 1 leaves the device index in both groups while the request keeps its pages.
  CacheCoordinator& coordinator = scheduler.Coordinator();
  const std::string hash1 = scheduler.PrefixHashesForTokens(Spec("r", 9).tokens)[1];
  // Takes prefix page 1 out of both groups' device indexes while the request still holds its
  // pages.
  for (uint32_t group = 0; group < 2; ++group) {
    const CacheKey key{0, group, hash1, 0};
    const auto* entry = coordinator.groups()[group].index.Find(coordinator.devicePool(), key);
    ASSERT_NE(entry, nullptr);
    ASSERT_TRUE(coordinator.WithdrawDeviceBlock(group, entry->block->location(), key));
  }
  // Both groups withdrawing one page gives a single removed event.
  ASSERT_EQ(Drain(scheduler).removed.size(), 1u);
  ASSERT_TRUE(scheduler.KvEventBoundaries().size() == 1u);

  // At 12 computed tokens prefix page 2 is published, and the window's look-back indexes the
  // request's page of prefix page 1 again: it has no boundary, so it passes without an event.
  for (int step = 0; step < 3; ++step) {
    testing::RunStep(scheduler);
  }
  const Announcements events = Drain(scheduler);
  ASSERT_EQ(events.stored.size(), 1u);
  // Only prefix page 2 is announced. Page 1 came back without a boundary, so it produced no event.
  EXPECT_EQ(events.stored[0].token_ids, std::vector<int32_t>({108, 7, 7, 7}));
  // The window group's index holds page 1 again even though no event was queued.
  EXPECT_NE(coordinator.groups()[1].index.Find(coordinator.devicePool(), CacheKey{0, 1, hash1, 0}),
            nullptr);
}

}  // namespace
}  // namespace vantrel
