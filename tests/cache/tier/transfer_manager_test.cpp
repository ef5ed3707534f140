/*
 * Tests the tier transfer manager, which drains the coordinator's pending-store queue into
 * write-back operations that copy device pages to fresh host pages, and starts prefix loads from
 * host pages into device pages. Each test builds a ManagerFixture, caches or queues pages through
 * its helpers, starts operations, and then finishes them with CompleteWriteBack or
 * CompleteLoadBack by op id. The checks look at handle use counts, index entries, access epochs,
 * storage keys and reported mutations. Write-backs and load-backs draw their ids from one counter,
 * and an id is spent only when an operation actually starts. Completion publishes pages into the
 * indices, while destroying the manager drops operations in flight without publishing them.
 */
#include "cache/tier/transfer_manager.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cache/tier/tier_test_support.h"

namespace vantrel {
namespace {

using testing::ErrorText;
using testing::Mutation;
using testing::TierFixture;

// Keeps each transfer's content hash in transfer order, so a test can compare which keys shipped
// and in what sequence.
std::vector<std::string> HashesOf(const std::vector<CacheTransfer>& transfers) {
  std::vector<std::string> out;
  for (const CacheTransfer& t : transfers) {
    out.push_back(t.content_hash);
  }
  return out;
}

// Group 0 packs two pages per LCM block, group 1 one, so kernel page ids differ from LCM ids.
struct ManagerFixture : TierFixture {
  // Uses 8 device LCM blocks, prefix granularity 16 and, by default, 4 host blocks;
  // HostTierOffNeverStores passes -1 host blocks to turn the host tier off.
  explicit ManagerFixture(int32_t host_blocks = 4, bool storage_keys = false)
      : TierFixture({FullSpec(16, 2), FullSpec(16, 1)}, 16, 8, host_blocks, storage_keys) {}

  // Every stored key is in group 0. A hash whose device page is already cached reuses that page.
  // The queue is then drained in one start under `guard`.
  std::optional<WriteBackOperation> Store(const std::vector<std::string>& hashes,
                                          StoreSourceGuard guard = StoreSourceGuard::kPinned) {
    std::vector<CacheKey> keys;
    for (const std::string& hash : hashes) {
      keys.push_back(Key(0, hash));
    }
    QueueDevicePages(keys);
    return manager.StartPendingStores(guard);
  }

  // A load of a cached host page into a fresh device page.
  BlockTransfer HostHit(uint32_t group, const std::string& hash) {
    const CacheKey key = Key(group, hash);
    // A key already indexed on the host keeps its page, so two hits on one key share a single host
    // page.
    if (!Cached(host, key)) {
      Cache(host, key);
    }
    BlockTransfer transfer;
    transfer.group_id = group;
    transfer.host = Cached(host, key);
    transfer.device = FreshDevicePage(group);
    // The key is set only when storage keys are on; otherwise it stays default, and
    // LoadBackResolvesKernelPagesPerTransferGroup sees an empty content hash in the resulting
    // transfers.
    if (coordinator.storageKeysEnabled()) {
      transfer.key = key;
    }
    return transfer;
  }
  // A load of a page that outside storage fills into a fresh host page first.
  BlockTransfer Prefetch(uint32_t group, const std::string& hash) {
    BlockTransfer transfer;
    transfer.group_id = group;
    // The host page comes straight from the pool and is never indexed, so only the transfer holds
    // it; at(0) throws if the pool had no page to give.
    transfer.host = std::move(host.AcquireBlocks(group, 1, {}).at(0));
    transfer.device = FreshDevicePage(group);
    transfer.key = Key(group, hash);
    transfer.prefetch_from_storage = true;
    return transfer;
  }
  // The page is unindexed, so after a load finishes only the caller's handles keep it.
  CacheBlockRef FreshDevicePage(uint32_t group) {
    return std::move(device.AcquireBlocks(group, 1, {}).at(0));
  }
  // Errors from StartPrefixLoad propagate as exceptions, which PrefixLoadErrorTest reads through
  // ErrorText.
  LoadBackOperation Load(std::vector<BlockTransfer> transfers) {
    return manager.StartPrefixLoad(std::move(transfers));
  }
};

// ---- write-backs ----

TEST(TierTransferManagerTest, EmptyQueueStartsNoWriteBackAndUsesNoId) {
  ManagerFixture fx;
  // With nothing queued, no operation starts, id 0 stays unused and all four host blocks remain
  // empty.
  EXPECT_FALSE(fx.manager.StartPendingStores(StoreSourceGuard::kPinned).has_value());
  EXPECT_EQ(fx.manager.nextOpId(), 0u);
  EXPECT_EQ(fx.host.NumEmptyLcmBlocks(), 4);
  EXPECT_FALSE(fx.manager.HasTransfersInFlight());
}

TEST(TierTransferManagerTest, HostTierOffNeverStores) {
  ManagerFixture fx(-1);
  // Store still caches and queues "a" on the device, but with the host tier off no operation
  // starts.
  EXPECT_FALSE(fx.Store({"a"}).has_value());
  EXPECT_EQ(fx.manager.nextOpId(), 0u);
}

TEST(TierTransferManagerTest, WriteBackCopiesDevicePagesToFreshHostPages) {
  ManagerFixture fx;
  const std::optional<WriteBackOperation> op = fx.Store({"a", "b", "c"});
  ASSERT_TRUE(op.has_value());
  EXPECT_EQ(op->op_id, 0u);
  EXPECT_TRUE(op->source_pinned);
  // Starting drains the coordinator's queue completely.
  EXPECT_TRUE(fx.coordinator.pendingStores().empty());
  // In-flight write-backs are keyed by op id, and their tickets line up index for index with
  // op->transfers.
  const auto& tickets = fx.manager.writeBacksInFlight().at(0).tickets;
  ASSERT_EQ(op->transfers.size(), 3u);
  ASSERT_EQ(tickets.size(), 3u);
  const std::vector<std::string> hashes = {"a", "b", "c"};
  for (std::size_t i = 0; i < 3; ++i) {
    const CacheKey key = fx.Key(0, hashes[i]);
    const CacheTransfer& t = op->transfers[i];
    EXPECT_EQ(tickets[i].key, key);
    // Each transfer reads from the kernel page of the indexed device page and writes to the kernel
    // page of its ticket's fresh host page, with offset 0 and no prefetch.
    EXPECT_EQ(t, (CacheTransfer{0, fx.KernelPage(0, fx.Cached(fx.device, key)),
                                fx.KernelPage(0, tickets[i].host), hashes[i], 0, false}));
  }
  // Two pages per LCM block: the third page opens a second block.
  EXPECT_EQ(op->transfers[2].dst_page, 3);
}

// `setup` runs on the fixture before `queued` is stored; `stored` lists the hashes the resulting
// operation must carry, in order.
struct StoreFilterCase {
  const char* name;
  std::function<void(ManagerFixture&)> setup;
  std::vector<std::string> queued;
  std::vector<std::string> stored;  // empty: no operation
};

class StoreFilterTest : public ::testing::TestWithParam<StoreFilterCase> {};

TEST_P(StoreFilterTest, SkippedKeysLeaveTheQueueForGood) {
  const StoreFilterCase& c = GetParam();
  ManagerFixture fx;
  c.setup(fx);
  // Setup may itself start an operation, so the expected id is read only after setup runs.
  const uint32_t first_id = fx.manager.nextOpId();
  const std::optional<WriteBackOperation> op = fx.Store(c.queued);
  // The queue ends empty in every case: a skipped key is not put back.
  EXPECT_TRUE(fx.coordinator.pendingStores().empty());
  if (c.stored.empty()) {
    EXPECT_FALSE(op.has_value());
    // If nothing is left to ship, no id is spent.
    EXPECT_EQ(fx.manager.nextOpId(), first_id);
    return;
  }
  ASSERT_TRUE(op.has_value());
  EXPECT_EQ(op->op_id, first_id);
  EXPECT_EQ(HashesOf(op->transfers), c.stored);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StoreFilterTest,
    ::testing::Values(
        StoreFilterCase{"Plain", [](ManagerFixture&) {}, {"a", "b"}, {"a", "b"}},
        StoreFilterCase{"SameKeyTwice", [](ManagerFixture&) {}, {"a", "b", "a"}, {"a", "b"}},
        StoreFilterCase{"AlreadyOnHost",
                        [](ManagerFixture& fx) { fx.Cache(fx.host, fx.Key(0, "a")); },
                        {"a", "b"},
                        {"b"}},
        StoreFilterCase{"EvictedSinceQueued",
                        [](ManagerFixture& fx) {
                          // Queues "a" and then evicts its device page. The later Store queues "b"
                          // behind it, so the start meets "a" with its page gone and ships only
                          // "b".
                          fx.QueueDevicePages({fx.Key(0, "a")});
                          const CacheBlockLocation at =
                              fx.Cached(fx.device, fx.Key(0, "a"))->location();
                          ASSERT_TRUE(fx.coordinator.evictCachedBlock(0, at));
                        },
                        {"b"},
                        {"b"}},
        StoreFilterCase{"BeingStoredPinned",
                        [](ManagerFixture& fx) {
                          // "a" is already being written back by op 0, so the second start skips
                          // it; the next case checks that this holds under the best-effort guard
                          // too.
                          ASSERT_TRUE(fx.Store({"a"}, StoreSourceGuard::kPinned).has_value());
                        },
                        {"a", "b"},
                        {"b"}},
        StoreFilterCase{"BeingStoredBestEffort",
                        [](ManagerFixture& fx) {
                          ASSERT_TRUE(fx.Store({"a"}, StoreSourceGuard::kBestEffort).has_value());
                        },
                        {"a", "b"},
                        {"b"}},
        StoreFilterCase{"NothingLeft",
                        [](ManagerFixture& fx) { fx.Cache(fx.host, fx.Key(0, "a")); },
                        {"a"},
                        {}}),
    [](const ::testing::TestParamInfo<StoreFilterCase>& info) {
      // Case names become the test-name suffixes.
      return std::string(info.param.name);
    });

// `computing` is passed as the second argument to StartPendingStores; `stored` and `deferred` give
// the expected split of the queue.
struct StoreDeferralCase {
  const char* name;
  std::vector<std::string> queued;
  std::vector<std::string_view> computing;  // sorted
  std::vector<std::string> stored;
  // Back in the queue, in order.
  std::vector<std::string> deferred;
};

class StoreDeferralTest : public ::testing::TestWithParam<StoreDeferralCase> {};

TEST_P(StoreDeferralTest, PagesBeingComputedGoBackOnceAndTheRestShip) {
  const StoreDeferralCase& c = GetParam();
  ManagerFixture fx;
  std::vector<CacheKey> keys;
  for (const std::string& hash : c.queued) {
    keys.push_back(fx.Key(0, hash));
  }
  fx.QueueDevicePages(keys);
  // Keys whose hashes appear in `computing` go back on the queue instead of shipping.
  const std::optional<WriteBackOperation> op =
      fx.manager.StartPendingStores(StoreSourceGuard::kPinned, c.computing);
  ASSERT_TRUE(op.has_value());
  EXPECT_EQ(HashesOf(op->transfers), c.stored);
  std::vector<CacheKey> deferred;
  for (const std::string& hash : c.deferred) {
    deferred.push_back(fx.Key(0, hash));
  }
  // The queue now holds exactly the deferred keys, each once, in first-seen order.
  EXPECT_EQ(fx.coordinator.pendingStores(), deferred);
}

// Trace of DeferredKeepTheirOrder: the queue d,a,b,d,c with c and d computing ships a and b, and d
// then c go back once each, in the order they first appeared.
INSTANTIATE_TEST_SUITE_P(
    Cases, StoreDeferralTest,
    ::testing::Values(
        StoreDeferralCase{
            "RepeatedKeyGoesBackOnce", {"a", "b", "a", "c"}, {"a"}, {"b", "c"}, {"a"}},
        StoreDeferralCase{"DeferredKeepTheirOrder",
                          {"d", "a", "b", "d", "c"},
                          {"c", "d"},
                          {"a", "b"},
                          {"d", "c"}},
        StoreDeferralCase{"LastKeyDeferred", {"a", "b"}, {"b"}, {"a"}, {"b"}}),
    [](const ::testing::TestParamInfo<StoreDeferralCase>& info) {
      return std::string(info.param.name);
    });

TEST(TierTransferManagerTest, HostPagesServeTheQueueInOrderAndTheRestIsDropped) {
  ManagerFixture fx(1);  // one host LCM block: two pages of group 0
  // The two host slots go to "a" and "b" in queue order, and "c" finds no free slot.
  const std::optional<WriteBackOperation> op = fx.Store({"a", "b", "c"});
  ASSERT_TRUE(op.has_value());
  EXPECT_EQ(HashesOf(op->transfers), (std::vector<std::string>{"a", "b"}));
  // "c" is dropped, not requeued.
  EXPECT_TRUE(fx.coordinator.pendingStores().empty());
  // The dropped key's device page is no longer held by the manager.
  EXPECT_EQ(fx.Cached(fx.device, fx.Key(0, "c")).use_count(), 2u);

  // Every host page is held by the store in flight: nothing to allocate, no id used.
  EXPECT_FALSE(fx.Store({"c"}).has_value());
  // Store requeues "c" on its already-cached device page, but no host page is free, so the counter
  // stays at 1, just past op 0.
  EXPECT_EQ(fx.manager.nextOpId(), 1u);
}

class StoreLookAheadTest : public ::testing::TestWithParam<int> {};

// A store start looks each key up on the host a few keys ahead of its turn: queues shorter
// than that distance, as long and longer must each ship every key, and the look-ahead must
// stay inside the queue (the sanitizer build reports any read past it).
TEST_P(StoreLookAheadTest, EveryQueuedKeyShipsWhateverTheQueueLength) {
  const int keys = GetParam();
  // A single group with 24 device and 24 host blocks, enough room for the longest case of 17 keys.
  TierFixture fx({FullSpec(16)}, 16, 24, 24);
  fx.Cache(fx.host, fx.Key(0, "on host"));  // the lookups reach a host index
  std::vector<CacheKey> queued;
  std::vector<std::string> hashes;
  for (int k = 0; k < keys; ++k) {
    hashes.push_back("k" + std::to_string(k));
    queued.push_back(fx.Key(0, hashes.back()));
  }
  fx.QueueDevicePages(queued);
  const std::optional<WriteBackOperation> op =
      fx.manager.StartPendingStores(StoreSourceGuard::kPinned);
  ASSERT_TRUE(op.has_value());
  EXPECT_EQ(HashesOf(op->transfers), hashes);
}

// The lengths sit on each side of 8 and of 16, plus the one-key queue.
INSTANTIATE_TEST_SUITE_P(QueueLengths, StoreLookAheadTest, ::testing::Values(1, 7, 8, 9, 16, 17),
                         [](const auto& info) { return "keys_" + std::to_string(info.param); });

// `pinned` is the expected source_pinned for `guard`.
struct GuardCase {
  StoreSourceGuard guard;
  bool pinned;
};

class StoreGuardTest : public ::testing::TestWithParam<GuardCase> {};

TEST_P(StoreGuardTest, OnlyPinnedStoresHoldTheirDeviceSources) {
  const GuardCase c = GetParam();
  ManagerFixture fx;
  const std::optional<WriteBackOperation> op = fx.Store({"a"}, c.guard);
  ASSERT_TRUE(op.has_value());
  EXPECT_EQ(op->source_pinned, c.pinned);
  EXPECT_EQ(fx.manager.HasPinnedStoresInFlight(), c.pinned);
  EXPECT_TRUE(fx.manager.HasTransfersInFlight());
  EXPECT_FALSE(fx.manager.HasLoadBacksInFlight());

  // The ticket for the operation's only key, "a".
  const auto& ticket = fx.manager.writeBacksInFlight().at(op->op_id).tickets.at(0);
  // A pinned ticket holds the device source; a best-effort ticket holds an empty handle.
  EXPECT_EQ(static_cast<bool>(ticket.device), c.pinned);
  EXPECT_EQ(ticket.host.use_count(), 1u);  // not indexed until the copy is done
  // Handles: the index, the ticket when pinned, and the one taken here.
  CacheBlockRef source = fx.Cached(fx.device, fx.Key(0, "a"));
  EXPECT_EQ(source.use_count(), c.pinned ? 3u : 2u);
  const CacheBlockLocation at = source->location();
  // The local handle is dropped so that only the index, and the ticket when pinned, hold the page
  // when eviction is tried.
  source.reset();
  // An unpinned source may be evicted and handed out again at once.
  EXPECT_EQ(fx.coordinator.evictCachedBlock(0, at), !c.pinned);
}

INSTANTIATE_TEST_SUITE_P(Guards, StoreGuardTest,
                         ::testing::Values(GuardCase{StoreSourceGuard::kPinned, true},
                                           GuardCase{StoreSourceGuard::kBestEffort, false}));

class WriteBackCompletionTest : public ::testing::TestWithParam<bool> {};

TEST_P(WriteBackCompletionTest, PublishesHostCopiesOnceAndRemembersStorageKeys) {
  const bool storage_keys = GetParam();
  // The parameter turns storage keys on or off, which decides whether completion records them.
  ManagerFixture fx(4, storage_keys);
  const std::optional<WriteBackOperation> op = fx.Store({"a", "b"});
  ASSERT_TRUE(op.has_value());
  // The host handle is copied now, because the in-flight record goes away on completion.
  const CacheBlockRef host_a = fx.manager.writeBacksInFlight().at(op->op_id).tickets[0].host;
  // Epoch before completion, used to count how many fresh epochs publishing draws.
  const uint64_t epoch = fx.coordinator.accessEpoch();

  // Ids that name no write-back change nothing.
  fx.manager.CompleteWriteBack(op->op_id + 1);
  // The right id given to the load-back completer also does nothing: the store stays pinned and
  // "a" is not yet on the host.
  fx.manager.CompleteLoadBack(op->op_id, true);
  EXPECT_TRUE(fx.manager.HasPinnedStoresInFlight());
  EXPECT_FALSE(fx.coordinator.ContainsHostCachedBlock(fx.Key(0, "a")));

  fx.manager.CompleteWriteBack(op->op_id);
  EXPECT_FALSE(fx.manager.HasTransfersInFlight());
  EXPECT_EQ(fx.coordinator.accessEpoch(), epoch + 2);  // one fresh epoch per published page
  const PrefixCacheIndex::CacheEntry* entry = fx.CachedAt(fx.host, 0, host_a);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->key, fx.Key(0, "a"));
  // "a", first in the operation, takes the first of the two fresh epochs.
  EXPECT_EQ(entry->access_epoch, epoch + 1);
  EXPECT_TRUE(fx.coordinator.ContainsHostCachedBlock(fx.Key(0, "b")));
  // The device sources are back to their index's handle alone.
  EXPECT_EQ(fx.Cached(fx.device, fx.Key(0, "a")).use_count(), 2u);
  const CacheKeySet stored = {fx.Key(0, "a"), fx.Key(0, "b")};
  // Both stored keys are remembered only when storage keys are enabled; otherwise the set stays
  // empty.
  EXPECT_EQ(fx.coordinator.storageKeys(), storage_keys ? stored : CacheKeySet{});
  EXPECT_TRUE(fx.mutations.empty());  // host pages are never reported

  // A repeat completion of the same id draws no epoch, so publishing happens only once.
  fx.manager.CompleteWriteBack(op->op_id);
  EXPECT_EQ(fx.coordinator.accessEpoch(), epoch + 2);
}

INSTANTIATE_TEST_SUITE_P(StorageKeys, WriteBackCompletionTest, ::testing::Bool());

// ---- load-backs ----

TEST(TierTransferManagerTest, WriteBacksAndLoadBacksShareOneIdCounter) {
  ManagerFixture fx;
  // Ids run 0 to 3 across both kinds in start order, whatever the guard.
  EXPECT_EQ(fx.Store({"a"})->op_id, 0u);
  EXPECT_EQ(fx.Load({fx.HostHit(0, "x")}).op_id, 1u);
  EXPECT_EQ(fx.Store({"b"}, StoreSourceGuard::kBestEffort)->op_id, 2u);
  EXPECT_EQ(fx.Load({fx.HostHit(1, "y")}).op_id, 3u);
  EXPECT_EQ(fx.manager.nextOpId(), 4u);
  // A done event of the wrong kind finds nothing.
  fx.manager.CompleteWriteBack(1);
  fx.manager.CompleteLoadBack(0, true);
  // Ids 1 and 0 belong to the other kind, so both maps still hold their two operations.
  EXPECT_EQ(fx.manager.writeBacksInFlight().size(), 2u);
  EXPECT_EQ(fx.manager.loadBacksInFlight().size(), 2u);
}

TEST(TierTransferManagerTest, LoadBackResolvesKernelPagesPerTransferGroup) {
  ManagerFixture fx;
  std::vector<BlockTransfer> transfers;
  transfers.push_back(fx.HostHit(0, "x"));
  transfers.push_back(fx.HostHit(0, "y"));
  transfers.push_back(fx.HostHit(1, "x"));
  // Expected pages are resolved before the move, each through the allocator of that transfer's own
  // group.
  std::vector<CacheTransfer> expected;
  for (const BlockTransfer& t : transfers) {
    // Outside storage is off: the transfers carry the empty key, yet keep their own group.
    expected.push_back(CacheTransfer{t.group_id, fx.KernelPage(t.group_id, t.host),
                                     fx.KernelPage(t.group_id, t.device), "", 0, false});
  }
  const LoadBackOperation op = fx.Load(std::move(transfers));
  EXPECT_EQ(op.transfers, expected);
  EXPECT_EQ(op.transfers[1].src_page, 2);  // second slot of group 0's first host block
  EXPECT_TRUE(fx.manager.HasLoadBacksInFlight());
  // A load-back in flight never counts as a pinned store.
  EXPECT_FALSE(fx.manager.HasPinnedStoresInFlight());
}

// `transfers` builds the load handed to Load; `error` is the exact exception text expected.
struct LoadErrorCase {
  const char* name;
  std::function<std::vector<BlockTransfer>(ManagerFixture&)> transfers;
  std::string error;
};

class PrefixLoadErrorTest : public ::testing::TestWithParam<LoadErrorCase> {};

TEST_P(PrefixLoadErrorTest, StartsNothingAndReleasesTheTransfers) {
  const LoadErrorCase& c = GetParam();
  ManagerFixture fx;
  // An indexed host page whose use count shows whether the failed load let go of its transfers.
  fx.Cache(fx.host, fx.Key(0, "kept"));
  // Taken before the builder takes fresh device pages; an equal count afterwards shows they went
  // back to the pool.
  const int32_t device_empty = fx.device.NumEmptyLcmBlocks();
  std::vector<BlockTransfer> transfers = c.transfers(fx);
  EXPECT_EQ(ErrorText([&] { fx.Load(std::move(transfers)); }), c.error);
  EXPECT_EQ(fx.manager.nextOpId(), 0u);
  EXPECT_FALSE(fx.manager.HasTransfersInFlight());
  EXPECT_EQ(fx.device.NumEmptyLcmBlocks(), device_empty);
  // Index plus this lookup: no handle from the rejected transfers remains.
  EXPECT_EQ(fx.Cached(fx.host, fx.Key(0, "kept")).use_count(), 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PrefixLoadErrorTest,
    ::testing::Values(LoadErrorCase{"NoTransfers",
                                    [](ManagerFixture&) { return std::vector<BlockTransfer>{}; },
                                    "prefix load requires at least one block transfer"},
                      LoadErrorCase{"HostHitLeftTheHostIndex",
                                    [](ManagerFixture& fx) {
                                      std::vector<BlockTransfer> out;
                                      // A valid transfer comes first, so the check rejects the
                                      // whole load, not just the bad entry.
                                      out.push_back(fx.HostHit(0, "kept"));
                                      // A host page that no host entry holds, posing as a host hit.
                                      out.push_back(fx.Prefetch(0, "lost"));
                                      // With the flag cleared, the unindexed host page counts as a
                                      // hit and fails the host-index check.
                                      out.back().prefetch_from_storage = false;
                                      return out;
                                    },
                                    "pinned Host block lost its cache entry before load emission"},
                      LoadErrorCase{"NoDevicePage",
                                    [](ManagerFixture& fx) {
                                      std::vector<BlockTransfer> out;
                                      out.push_back(fx.HostHit(0, "kept"));
                                      // Empties the destination end of an otherwise valid host
                                      // hit.
                                      out.back().device.reset();
                                      return out;
                                    },
                                    "cache transfer requires pinned source and destination blocks"},
                      // A prefetch is exempt from the host-index check but not from this one.
                      LoadErrorCase{"PrefetchWithoutHostPage",
                                    [](ManagerFixture& fx) {
                                      std::vector<BlockTransfer> out;
                                      out.push_back(fx.HostHit(0, "kept"));
                                      out.push_back(fx.Prefetch(0, "far"));
                                      out.back().host.reset();
                                      return out;
                                    },
                                    "cache transfer requires pinned source and destination blocks"},
                      // A transfer that names no group of this coordinator is not resolved at all.
                      LoadErrorCase{"GroupOutOfRange",
                                    [](ManagerFixture& fx) {
                                      std::vector<BlockTransfer> out;
                                      out.push_back(fx.HostHit(0, "kept"));
                                      out.push_back(fx.HostHit(1, "other"));
                                      // The fixture has only groups 0 and 1.
                                      out.back().group_id = 2;
                                      return out;
                                    },
                                    "cache transfer group id out of range"}),
    [](const ::testing::TestParamInfo<LoadErrorCase>& info) {
      return std::string(info.param.name);
    });

TEST(TierTransferManagerTest, LoadBackHoldsBothEndsUntilDone) {
  ManagerFixture fx;
  BlockTransfer transfer = fx.HostHit(0, "x");
  const CacheBlockRef device = transfer.device;
  const CacheBlockRef host = transfer.host;
  const LoadBackOperation op = fx.Load({std::move(transfer)});
  // The test's copy plus the operation's hold; the transfer's own handle was moved in.
  EXPECT_EQ(device.use_count(), 2u);
  EXPECT_EQ(host.use_count(), 3u);  // index, transfer, this test
  // An id that names no load-back releases nothing, even when reported as failed.
  fx.manager.CompleteLoadBack(op.op_id + 7, false);
  EXPECT_EQ(device.use_count(), 2u);
  fx.manager.CompleteLoadBack(op.op_id, true);
  // Only the test's copy is left: the finished load let go of the device page and did not index
  // it.
  EXPECT_EQ(device.use_count(), 1u);
  EXPECT_EQ(host.use_count(), 2u);
  EXPECT_FALSE(fx.manager.HasTransfersInFlight());
}

TEST(TierTransferManagerTest, SuccessfulLoadWithoutOutsideStoragePublishesNothing) {
  ManagerFixture fx;
  BlockTransfer transfer = fx.HostHit(0, "x");
  const CacheBlockRef device = transfer.device;
  const LoadBackOperation op = fx.Load({std::move(transfer)});
  fx.manager.CompleteLoadBack(op.op_id, true);
  // With storage keys off, a successful load indexes no device page and reports no mutation.
  EXPECT_EQ(fx.CachedAt(fx.device, 0, device), nullptr);
  EXPECT_TRUE(fx.mutations.empty());
}

TEST(TierTransferManagerTest, SuccessfulLoadWithOutsideStoragePublishesWhatArrived) {
  ManagerFixture fx(4, /*storage_keys=*/true);
  std::vector<BlockTransfer> transfers;
  transfers.push_back(fx.HostHit(0, "x"));
  transfers.push_back(fx.Prefetch(0, "y"));
  const CacheBlockRef hit_device = transfers[0].device;
  const CacheBlockRef fetched_host = transfers[1].host;
  const CacheBlockRef fetched_device = transfers[1].device;
  // Host entry count before the load, to show that only the fetched page adds one.
  const int32_t host_entries = fx.coordinator.NumHostCachedBlocks();
  const LoadBackOperation op = fx.Load(std::move(transfers));
  // The prefetch flag and the key's hash carry into the operation's transfer.
  EXPECT_TRUE(op.transfers[1].prefetch_from_storage);
  EXPECT_EQ(op.transfers[1].content_hash, "y");

  fx.manager.CompleteLoadBack(op.op_id, true);
  // The host hit publishes only its device page; the fetched page lands on both tiers, host
  // first.
  EXPECT_EQ(fx.coordinator.NumHostCachedBlocks(), host_entries + 1);
  const PrefixCacheIndex::CacheEntry* host_y = fx.CachedAt(fx.host, 0, fetched_host);
  const PrefixCacheIndex::CacheEntry* device_x = fx.CachedAt(fx.device, 0, hit_device);
  const PrefixCacheIndex::CacheEntry* device_y = fx.CachedAt(fx.device, 0, fetched_device);
  ASSERT_NE(host_y, nullptr);
  ASSERT_NE(device_x, nullptr);
  ASSERT_NE(device_y, nullptr);
  EXPECT_EQ(device_x->key, fx.Key(0, "x"));
  EXPECT_EQ(host_y->key, fx.Key(0, "y"));
  EXPECT_EQ(device_y->key, fx.Key(0, "y"));
  // Epochs show the order of publishing: x's device page, then y on the host, then y on the
  // device.
  EXPECT_LT(device_x->access_epoch, host_y->access_epoch);
  EXPECT_LT(host_y->access_epoch, device_y->access_epoch);
  EXPECT_TRUE(fx.coordinator.storageKeys().contains(fx.Key(0, "y")));
  // Only device publications are reported, each as kStored, in transfer order.
  EXPECT_EQ(fx.mutations,
            (std::vector<std::pair<CacheKey, Mutation>>{{fx.Key(0, "x"), Mutation::kStored},
                                                        {fx.Key(0, "y"), Mutation::kStored}}));
}

TEST(TierTransferManagerTest, FailedPrefetchPublishesNothingAndReturnsTheHostPage) {
  ManagerFixture fx(4, /*storage_keys=*/true);
  const int32_t host_empty = fx.host.NumEmptyLcmBlocks();
  BlockTransfer transfer = fx.Prefetch(0, "y");
  const CacheBlockRef device = transfer.device;
  const LoadBackOperation op = fx.Load({std::move(transfer)});
  // On failure the device page stays unindexed, no host entry appears and the fetched host page
  // goes back to the pool.
  fx.manager.CompleteLoadBack(op.op_id, false);
  EXPECT_EQ(fx.CachedAt(fx.device, 0, device), nullptr);
  EXPECT_EQ(fx.coordinator.NumHostCachedBlocks(), 0);
  EXPECT_EQ(fx.host.NumEmptyLcmBlocks(), host_empty);
  EXPECT_TRUE(fx.mutations.empty());
  // Already completed: a late success does nothing.
  fx.manager.CompleteLoadBack(op.op_id, true);
  EXPECT_EQ(fx.CachedAt(fx.device, 0, device), nullptr);
}

TEST(TierTransferManagerTest, DestructionDropsOperationsInFlightWithoutPublishing) {
  ManagerFixture fx(4, /*storage_keys=*/true);
  const int32_t host_empty = fx.host.NumEmptyLcmBlocks();
  const int32_t device_empty = fx.device.NumEmptyLcmBlocks();
  {
    // A second manager over the same coordinator, scoped so that its destructor runs while a store
    // and a prefetch are still in flight.
    TierTransferManager manager(fx.coordinator);
    fx.Cache(fx.device, fx.Key(0, "a"));
    const std::vector<std::string> hashes = {"a"};
    fx.coordinator.QueueCachedBlocksForStore(hashes);
    ASSERT_TRUE(manager.StartPendingStores(StoreSourceGuard::kPinned).has_value());
    // The prefetch takes a host page and a device page, and both come back when the manager is
    // destroyed.
    manager.StartPrefixLoad({fx.Prefetch(0, "y")});
  }
  EXPECT_EQ(fx.coordinator.NumHostCachedBlocks(), 0);
  EXPECT_EQ(fx.host.NumEmptyLcmBlocks(), host_empty);
  // Only the device page cached for the store is still taken.
  EXPECT_EQ(fx.device.NumEmptyLcmBlocks(), device_empty - 1);
  // The dropped store's device source is held only by the index and this lookup.
  EXPECT_EQ(fx.Cached(fx.device, fx.Key(0, "a")).use_count(), 2u);
}

}  // namespace
}  // namespace vantrel
