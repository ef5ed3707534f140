/*
 * Checks how CacheCoordinator publishes a request's finished pages into each group's prefix index.
 * It covers which slots each group kind keeps, the boundary kind and access epoch stamped on
 * entries, when write-through queues pending stores, and how single device or host pages,
 * duplicates and evictions are handled. The Publication helper wraps a CoordinatorFixture and
 * installs a mutation listener that logs every stored or evicted key, along with whether the index
 * already showed that change when the listener ran. Tests drive CacheCompletedBlocks or
 * CacheFullBlocks with fixture block tables, then read entries back by page location and compare
 * the listener log and pendingStores with the expected keys.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cache/coordinator/cache_coordinator.h"
#include "coordinator_test_support.h"
#include "test_support/error_text.h"

namespace vantrel {
namespace {

using testing::ErrorText;
using Mutation = CacheCoordinator::CacheMutation;
using Kind = CacheBoundaryKind;

// Packs the hashes, the first hash index not yet published, the request's boundary kind, the store
// request and the state checkpoints (token counts) into the CompletedPages a publication reads;
// state_kind, when set, overrides the kind for state groups.
RequestProgress Progress(std::span<const std::string> hashes, int32_t first_unpublished,
                         Kind kind = Kind::kInterior, bool store = false,
                         std::span<const int32_t> state_boundaries = {},
                         std::optional<Kind> state_kind = std::nullopt) {
  RequestProgress progress;
  progress.completed_pages =
      CompletedPages{hashes, first_unpublished, kind, state_kind, store, state_boundaries};
  // Set to zero rather than left empty because CacheCompletedBlocks rejects completed pages
  // without computed progress, as BadArgumentsAreRejected expects.
  progress.computed_tokens = 0;
  return progress;
}

// A coordinator with a listener that records each call and whether the index already showed
// the change when it was made.
struct Publication {
  // The default prefix granularity of 64 tokens gives a FullSpec(16) group four pages per hash;
  // storage keys are always on here, and write_through decides whether published pages are queued
  // as pending stores.
  Publication(std::vector<CacheGroupSpec> specs, bool write_through = false,
              int32_t prefix_granularity = 64)
      : f(std::move(specs), prefix_granularity, 64, 8, /*storage_keys=*/true, write_through) {
    f.coordinator.mutation_listener = [this](const CacheKey& key, Mutation what) {
      // Looking the key up inside the callback records whether the index changed before the
      // listener ran: stores must already be visible and evicted keys already gone.
      const bool indexed = f.coordinator.groups()[key.group_id].index.Find(f.device, key);
      calls.push_back(Call{key, what, indexed});
    };
  }
  struct Call {
    CacheKey key;
    Mutation what;
    bool indexed;
  };

  std::size_t DeviceEntries(uint32_t group) const {
    const auto* entries = f.coordinator.groups()[group].index.Entries(f.device);
    return entries == nullptr ? 0 : entries->entries.size();
  }
  // Looks up the device-tier entry at the page's current location, returning null when that
  // location is not indexed.
  const PrefixCacheIndex::CacheEntry* EntryAt(uint32_t group, const CacheBlockRef& page) const {
    return f.coordinator.groups()[group].index.FindAt(f.device, page->location());
  }
  // Returns the logged keys in call order and fails the test if any call was not a store or ran
  // before the index held its key.
  std::vector<CacheKey> StoredKeys() const {
    std::vector<CacheKey> keys;
    for (const Call& call : calls) {
      EXPECT_EQ(call.what, Mutation::kStored);
      EXPECT_TRUE(call.indexed) << "listener ran before the index changed";
      keys.push_back(call.key);
    }
    return keys;
  }

  CoordinatorFixture f;
  std::vector<Call> calls;
};

// Each case publishes into one group and lists the table slots that must end up indexed.
// FullSpec(16) with first_unpublished 1 of two hashes gives slots 4 to 7. StateSpec(64) keeps only
// the page ending at each checkpoint, so boundary 192 maps to slot 192 / 64 - 1 = 2. With
// StateSpec(16), boundaries 64 and 192 map to slots 3 and 11.
TEST(Publication, EachGroupKindPublishesOnlyWhatItKeeps) {
  struct Case {
    const char* name;
    CacheGroupSpec spec;
    int num_hashes;
    int32_t first_unpublished;
    std::vector<int32_t> state_boundaries;
    Kind kind;
    std::optional<Kind> state_kind;
    int32_t table_pages;
    std::vector<int32_t> slots;
    Kind published_kind;
  };
  const Case cases[] = {
      {"full attention: the new prefix pages",
       FullSpec(16),
       2,
       1,
       {},
       Kind::kInterior,
       std::nullopt,
       8,
       {4, 5, 6, 7},
       Kind::kInterior},
      {"full attention from the start",
       FullSpec(32),
       2,
       0,
       {},
       Kind::kPrefillEnd,
       std::nullopt,
       4,
       {0, 1, 2, 3},
       Kind::kPrefillEnd},
      // Window 34 at page 16 looks back 3 pages.
      {"sliding window: the window before the end",
       SlidingSpec(16, 34),
       5,
       4,
       {},
       Kind::kInterior,
       std::nullopt,
       20,
       {17, 18, 19},
       Kind::kInterior},
      {"sliding window ignores what was published before",
       SlidingSpec(16, 34),
       5,
       0,
       {},
       Kind::kPromotion,
       std::nullopt,
       20,
       {17, 18, 19},
       Kind::kPromotion},
      {"state: the page ending at each new checkpoint",
       StateSpec(64),
       3,
       1,
       {64, 192},
       Kind::kPrefillEnd,
       std::nullopt,
       3,
       {2},
       Kind::kPrefillEnd},
      {"state: several pages per prefix page",
       StateSpec(16),
       3,
       0,
       {64, 192},
       Kind::kPrefillEnd,
       std::nullopt,
       12,
       {3, 11},
       Kind::kPrefillEnd},
      {"state: checkpoints past the complete pages wait",
       StateSpec(64),
       2,
       0,
       {192},
       Kind::kPrefillEnd,
       std::nullopt,
       3,
       {},
       Kind::kInterior},
      {"state: interior pages are not checkpoints",
       StateSpec(64),
       3,
       1,
       {64, 192},
       Kind::kInterior,
       std::nullopt,
       3,
       {},
       Kind::kInterior},
      {"state: its own kind replaces the request's",
       StateSpec(64),
       3,
       1,
       {192},
       Kind::kInterior,
       Kind::kPromotion,
       3,
       {2},
       Kind::kPromotion},
      {"replayable: nothing",
       SlidingSpec(16, 34, true),
       5,
       0,
       {},
       Kind::kPromotion,
       std::nullopt,
       20,
       {},
       Kind::kInterior},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Write-through is on and every case asks for a store, so each published key must also appear
    // in pendingStores.
    Publication p({c.spec}, /*write_through=*/true);
    std::vector<BlockTable> tables;
    tables.push_back(p.f.DeviceTable(0, c.table_pages));
    const std::vector<std::string> hashes = Hashes(c.num_hashes);
    const RequestProgress progress =
        Progress(hashes, c.first_unpublished, c.kind, true, c.state_boundaries, c.state_kind);
    // The request's epoch 5 is passed in, so entries carry 5 while the coordinator's own epoch
    // counter stays at zero.
    p.f.coordinator.CacheCompletedBlocks(tables, progress, 5);

    // One key per group page across all hashes, so a table slot number indexes straight into this
    // list.
    const std::vector<CacheKey> all_keys = p.f.coordinator.keysForGroup(hashes, 0);
    std::vector<CacheKey> expected;
    for (const int32_t slot : c.slots) {
      const auto* entry = p.EntryAt(0, tables[0].blocks[static_cast<size_t>(slot)]);
      ASSERT_NE(entry, nullptr) << "slot " << slot;
      EXPECT_EQ(entry->key, all_keys[static_cast<size_t>(slot)]);
      EXPECT_EQ(entry->logical_block, slot);
      EXPECT_EQ(entry->access_epoch, 5u);
      EXPECT_EQ(entry->boundary_kind, c.published_kind);
      expected.push_back(all_keys[static_cast<size_t>(slot)]);
    }
    // Matching the entry count to the slot list catches any extra slot that was indexed.
    EXPECT_EQ(p.DeviceEntries(0), c.slots.size());
    EXPECT_EQ(p.StoredKeys(), expected);
    EXPECT_EQ(p.f.coordinator.pendingStores(), expected);
    EXPECT_EQ(p.f.coordinator.accessEpoch(), 0u) << "the request's epoch is used, none issued";

    // Publishing the same pages again only refreshes them.
    p.calls.clear();
    // A later epoch on the same pages must only raise access_epoch, with no listener calls, new
    // entries or repeated pending stores.
    p.f.coordinator.CacheCompletedBlocks(tables, progress, 6);
    EXPECT_TRUE(p.calls.empty());
    EXPECT_EQ(p.DeviceEntries(0), c.slots.size());
    EXPECT_EQ(p.f.coordinator.pendingStores(), expected);
    for (const int32_t slot : c.slots) {
      EXPECT_EQ(p.EntryAt(0, tables[0].blocks[static_cast<size_t>(slot)])->access_epoch, 6u);
    }
  }
}

// Each case uses one 64-token prefix page, so the table has 64 / block_granularity pages: four for
// a 16-token group and one for StateSpec(64). CacheFullBlocks carries no store flag, so through it
// only the sliding-window group is queued.
TEST(Publication, WriteThroughQueuesSlidingWindowsAlwaysAndOthersOnRequest) {
  struct Case {
    const char* name;
    bool write_through;
    CacheGroupSpec spec;
    bool full_blocks_call;  // CacheFullBlocks, which never asks for stores
    bool store;
    bool queued;
  };
  const Case cases[] = {
      {"sliding window, no store asked", true, SlidingSpec(16, 64), true, false, true},
      {"sliding window, store asked", true, SlidingSpec(16, 64), false, true, true},
      {"full attention, no store asked", true, FullSpec(16), true, false, false},
      {"full attention, completed without store", true, FullSpec(16), false, false, false},
      {"full attention, store asked", true, FullSpec(16), false, true, true},
      {"state, store asked", true, StateSpec(64), false, true, true},
      {"write-through off", false, SlidingSpec(16, 64), false, true, false},
      {"replayable", true, SlidingSpec(16, 64, true), false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Publication p({c.spec}, c.write_through);
    std::vector<BlockTable> tables;
    const int32_t pages = 64 / c.spec.block_granularity;
    tables.push_back(p.f.DeviceTable(0, pages));
    const std::vector<std::string> hashes = Hashes(1);
    // The single checkpoint at 64 lets the state group publish its only page.
    const std::vector<int32_t> checkpoints{64};
    if (c.full_blocks_call) {
      p.f.coordinator.CacheFullBlocks(tables, hashes, 1, 0, Kind::kInterior);
    } else {
      p.f.coordinator.CacheCompletedBlocks(
          tables, Progress(hashes, 0, Kind::kPrefillEnd, c.store, checkpoints), 1);
    }
    const bool replayable = c.spec.replayable;
    // Every non-replayable case publishes the whole table: a 64-token window at 16 tokens per page
    // spans all four pages, and the state checkpoint covers its one page.
    EXPECT_EQ(p.calls.size(), replayable ? 0u : static_cast<size_t>(pages));
    // Queuing is all or nothing for the table: either every published page is pending or none is.
    EXPECT_EQ(p.f.coordinator.pendingStores().size(), c.queued ? static_cast<size_t>(pages) : 0u);
  }
}

// CacheFullBlocks gets one hash and a first slot of 2, meaning the third prefix page, and each
// group scales that to its own page index: 2 × 4 = 8 for FullSpec(16) and 2 × 2 = 4 for
// FullSpec(32). The replayable sliding-window group publishes nothing.
TEST(Publication, EveryGroupOfACallPublishesFromItsOwnSlot) {
  Publication p({FullSpec(16), FullSpec(32), SlidingSpec(16, 64, true)});
  std::vector<BlockTable> tables;
  tables.push_back(p.f.DeviceTable(0, 12));
  tables.push_back(p.f.DeviceTable(1, 6));
  tables.push_back(p.f.DeviceTable(2, 12));
  const std::vector<std::string> hashes = Hashes(3);
  // One prefix page, the third of the request.
  p.f.coordinator.CacheFullBlocks(tables, std::span(hashes).subspan(2), 1, 2, Kind::kInterior);
  EXPECT_EQ(p.DeviceEntries(0), 4u);
  EXPECT_EQ(p.DeviceEntries(1), 2u);
  EXPECT_EQ(p.DeviceEntries(2), 0u);
  EXPECT_NE(p.EntryAt(0, tables[0].blocks[8]), nullptr);
  EXPECT_NE(p.EntryAt(1, tables[1].blocks[4]), nullptr);
  // Slot 3 belongs to the second prefix page, which this call did not publish.
  EXPECT_EQ(p.EntryAt(1, tables[1].blocks[3]), nullptr);
  // Slot 5 is the second FullSpec(32) page of hash h2, so its key carries that hash and page
  // offset 1 within the prefix page.
  EXPECT_EQ(p.EntryAt(1, tables[1].blocks[5])->key.content_hash, "h2");
  EXPECT_EQ(p.EntryAt(1, tables[1].blocks[5])->key.page_offset, 1);
}

// Snapshots every table page's reference count at each listener call. All four pages must show a
// count of 2 at every one of the four calls, which the test reads as one reference from the table
// and one from the index.
TEST(Publication, ListenerSeesEveryNewPageHeldOnlyByTableAndIndex) {
  CoordinatorFixture f({FullSpec(16)}, 64, 8, -1);
  std::vector<BlockTable> tables;
  tables.push_back(f.DeviceTable(0, 4));
  std::vector<std::vector<uint32_t>> seen;
  f.coordinator.mutation_listener = [&](const CacheKey&, CacheCoordinator::CacheMutation) {
    std::vector<uint32_t>& counts = seen.emplace_back();
    for (const CacheBlockRef& page : tables[0].blocks) {
      counts.push_back(page.use_count());
    }
  };
  f.coordinator.CacheFullBlocks(tables, Hashes(1), 1, 0, Kind::kInterior);
  ASSERT_EQ(seen.size(), 4u);
  for (const std::vector<uint32_t>& counts : seen) {
    EXPECT_EQ(counts, std::vector<uint32_t>(4, 2u)) << "the table and the index, nothing else";
  }
}

// Republishing one page with different kinds keeps the largest under the order kInterior <
// kPrefillEnd < kPromotion, while only the first publication reaches the listener.
TEST(Publication, EntriesKeepTheLargestBoundaryKind) {
  struct Case {
    std::vector<Kind> published;
    Kind kept;
  };
  const Case cases[] = {
      {{Kind::kInterior}, Kind::kInterior},
      {{Kind::kInterior, Kind::kPrefillEnd, Kind::kInterior}, Kind::kPrefillEnd},
      {{Kind::kPromotion, Kind::kInterior, Kind::kPrefillEnd}, Kind::kPromotion},
      {{Kind::kPrefillEnd, Kind::kPromotion}, Kind::kPromotion},
  };
  for (const Case& c : cases) {
    Publication p({FullSpec(64)});
    std::vector<BlockTable> tables;
    tables.push_back(p.f.DeviceTable(0, 1));
    const std::vector<std::string> hashes = Hashes(1);
    for (const Kind kind : c.published) {
      p.f.coordinator.CacheFullBlocks(tables, hashes, 1, 0, kind);
    }
    EXPECT_EQ(p.EntryAt(0, tables[0].blocks[0])->boundary_kind, c.kept);
    EXPECT_EQ(p.calls.size(), 1u);
  }
}

// Slot 1 is emptied before publishing. The other three are indexed, and their page_offset still
// equals their slot, so keys follow table positions rather than a count of non-null pages.
TEST(Publication, NullEntriesInsideTheWindowAreSkippedWithKeysAligned) {
  Publication p({FullSpec(16)});
  std::vector<BlockTable> tables;
  tables.push_back(p.f.DeviceTable(0, 4));
  tables[0].EvictToNull(1).reset();
  const std::vector<std::string> hashes = Hashes(1);
  p.f.coordinator.CacheFullBlocks(tables, hashes, 1, 0, Kind::kInterior);
  EXPECT_EQ(p.DeviceEntries(0), 3u);
  for (const int slot : {0, 2, 3}) {
    EXPECT_EQ(p.EntryAt(0, tables[0].blocks[static_cast<size_t>(slot)])->key.page_offset, slot);
  }
  EXPECT_FALSE(tables[0].blocks[1]);
}

// Both tables start with their own pages for the same hash. Publishing the second finds the first
// table's entries and switches its slots to those pages, so its own four pages go back to the
// pool.
TEST(Publication, ASecondRequestWithTheSamePrefixSharesTheFirstsPages) {
  Publication p({FullSpec(16)});
  std::vector<BlockTable> first;
  first.push_back(p.f.DeviceTable(0, 4));
  std::vector<BlockTable> second;
  second.push_back(p.f.DeviceTable(0, 4));
  const std::vector<std::string> hashes = Hashes(1);
  p.f.coordinator.CacheFullBlocks(first, hashes, 1, 0, Kind::kInterior);
  const int32_t free_before = p.f.device.NumEmptyLcmBlocks();
  p.f.coordinator.CacheFullBlocks(second, hashes, 2, 0, Kind::kInterior);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(second[0].blocks[i]->location(), first[0].blocks[i]->location());
    // The second publication at epoch 2 refreshes the existing entries instead of adding new ones.
    EXPECT_EQ(p.EntryAt(0, first[0].blocks[i])->access_epoch, 2u);
  }
  // Four LCM blocks come back to the empty count, and the listener saw only the first table's four
  // stores.
  EXPECT_EQ(p.f.device.NumEmptyLcmBlocks(), free_before + 4) << "duplicates went back";
  EXPECT_EQ(p.calls.size(), 4u);
  EXPECT_EQ(p.DeviceEntries(0), 4u);
}

// An empty hash list publishes nothing, even with write-through on and a promotion kind.
TEST(Publication, EmptyHashListChangesNothing) {
  Publication p({FullSpec(16)}, true);
  std::vector<BlockTable> tables;
  tables.push_back(p.f.DeviceTable(0, 4));
  p.f.coordinator.CacheFullBlocks(tables, {}, 1, 0, Kind::kPromotion);
  EXPECT_EQ(p.DeviceEntries(0), 0u);
  EXPECT_TRUE(p.calls.empty());
  EXPECT_TRUE(p.f.coordinator.pendingStores().empty());
}

TEST(Publication, BadArgumentsAreRejected) {
  // The state group comes first, so each failure is met before anything is published.
  Publication p({StateSpec(64), FullSpec(16)});
  std::vector<BlockTable> tables;
  tables.push_back(p.f.DeviceTable(0, 2));
  tables.push_back(p.f.DeviceTable(1, 8));
  // A one-element vector does not match the two groups, which triggers the size-mismatch errors.
  std::vector<BlockTable> one_table(1);
  const std::vector<std::string> hashes = Hashes(2);
  const std::vector<int32_t> unaligned{100};
  const std::vector<int32_t> zero{0};
  RequestProgress no_computed = Progress(hashes, 0);
  // Clearing computed_tokens after Progress sets it yields the only case that fails the
  // computed-progress check.
  no_computed.computed_tokens.reset();
  auto& c = p.f.coordinator;
  struct Case {
    const char* message;
    std::function<void()> call;
  };
  // With two hashes, first_unpublished 2 and -1 both leave an empty range. The boundary 100 is not
  // a multiple of the 64-token prefix page, and 0 is not positive. first_slot 1 needs state slots
  // 1 and 2 of a two-page table.
  const Case cases[] = {
      {"tables/groups size mismatch",
       [&] { c.CacheFullBlocks(one_table, {}, 1, 0, Kind::kInterior); }},
      {"tables/groups size mismatch",
       [&] { c.CacheCompletedBlocks(one_table, Progress(hashes, 0), 1); }},
      {"publication requires completed pages", [&] { c.CacheCompletedBlocks(tables, {}, 1); }},
      {"completed page range must be non-empty",
       [&] { c.CacheCompletedBlocks(tables, Progress(hashes, 2), 1); }},
      {"completed page range must be non-empty",
       [&] { c.CacheCompletedBlocks(tables, Progress(hashes, -1), 1); }},
      {"completed pages require the request's computed progress",
       [&] { c.CacheCompletedBlocks(tables, no_computed, 1); }},
      {"materialized state boundary must be positive and prefix-aligned",
       [&] {
         c.CacheCompletedBlocks(tables, Progress(hashes, 0, Kind::kPrefillEnd, false, unaligned),
                                1);
       }},
      {"materialized state boundary must be positive and prefix-aligned",
       [&] {
         c.CacheCompletedBlocks(tables, Progress(hashes, 0, Kind::kPrefillEnd, false, zero), 1);
       }},
      {"first_slot must be >= 0",
       [&] { c.CacheFullBlocks(tables, hashes, 1, -1, Kind::kInterior); }},
      {"publish window exceeds table size",
       [&] { c.CacheFullBlocks(tables, hashes, 1, 1, Kind::kInterior); }},
  };
  // ErrorText turns each thrown error into its message so it can be compared exactly.
  for (const Case& error : cases) {
    EXPECT_EQ(ErrorText(error.call), error.message);
  }
  // No failing call left an entry in either group.
  EXPECT_EQ(p.DeviceEntries(0), 0u);
  EXPECT_EQ(p.DeviceEntries(1), 0u);
}

TEST(Publication, ValidationWithoutCompletedPagesChecksNothing) {
  // With no completed_pages, a default-constructed progress passes validation.
  EXPECT_NO_THROW(CacheCoordinator::validateProgress(RequestProgress{}));
}

// CacheDeviceBlock issues its own epoch and reports the key as stored, yet leaves pendingStores
// empty even with write-through on a sliding-window group.
TEST(Publication, LoadedDevicePagesAreReportedButNeverQueued) {
  Publication p({SlidingSpec(16, 64)}, /*write_through=*/true);
  std::vector<CacheBlockRef> pages = p.f.device.AcquireBlocks(0, 2, {});
  const CacheKey key = p.f.coordinator.keysForGroup(Hashes(1), 0)[0];
  p.f.coordinator.CacheDeviceBlock(pages[0], key);
  EXPECT_EQ(p.f.coordinator.accessEpoch(), 1u);
  EXPECT_EQ(p.StoredKeys(), std::vector<CacheKey>{key});
  EXPECT_TRUE(p.f.coordinator.pendingStores().empty());
  const auto* entry = p.EntryAt(0, pages[0]);
  EXPECT_EQ(entry->access_epoch, 1u);
  // The page was indexed outside any block table, so it has no logical block and records -1.
  EXPECT_EQ(entry->logical_block, -1);
  // A second copy of the same content switches to the cached page; no new report.
  const CacheBlockLocation duplicate = pages[1]->location();
  // A second page with the same key is redirected to the cached page's location. The call still
  // issues epoch 2 and refreshes the existing entry, seen through the pointer taken earlier.
  p.f.coordinator.CacheDeviceBlock(pages[1], key);
  EXPECT_EQ(pages[1]->location(), pages[0]->location());
  EXPECT_NE(pages[1]->location(), duplicate);
  EXPECT_EQ(p.calls.size(), 1u);
  EXPECT_EQ(p.f.coordinator.accessEpoch(), 2u);
  EXPECT_EQ(entry->access_epoch, 2u);
}

// Host-tier indexing raises the coordinator epoch and adds the key to storageKeys, but never calls
// the listener.
TEST(Publication, HostPagesAreIndexedSilentlyAndBecomeStorageKeys) {
  Publication p({FullSpec(16)});
  std::vector<CacheBlockRef> pages = p.f.host.AcquireBlocks(0, 1, {});
  const CacheKey key = p.f.coordinator.keysForGroup(Hashes(1), 0)[2];
  p.f.coordinator.CacheHostBlock(pages[0], key);
  EXPECT_TRUE(p.calls.empty());
  EXPECT_EQ(p.f.coordinator.accessEpoch(), 1u);
  EXPECT_TRUE(p.f.coordinator.ContainsHostCachedBlock(key));
  EXPECT_EQ(p.f.coordinator.groups()[0].index.FindAt(p.f.host, pages[0]->location())->access_epoch,
            1u);
  EXPECT_TRUE(p.f.coordinator.storageKeys().contains(key));
}

TEST(Publication, SinglePageChecks) {
  // Built with -1 as its last argument; the first check below expects this coordinator to report
  // that it has no host pool.
  CoordinatorFixture no_host({FullSpec(16)}, 64, 4, -1);
  Publication p({FullSpec(16)});
  const CacheKey key = p.f.coordinator.keysForGroup(Hashes(1), 0)[0];
  CacheKey other_group = key;
  // Group 1 does not exist in a one-group coordinator, so this key must be rejected by both
  // single-page calls.
  other_group.group_id = 1;
  std::vector<CacheBlockRef> device = p.f.device.AcquireBlocks(0, 1, {});
  std::vector<CacheBlockRef> host = p.f.host.AcquireBlocks(0, 1, {});
  CacheBlockRef empty;
  EXPECT_EQ(ErrorText([&] { no_host.coordinator.CacheHostBlock(host[0], key); }),
            "CacheHostBlock requires a host pool");
  EXPECT_EQ(ErrorText([&] { p.f.coordinator.CacheHostBlock(host[0], other_group); }),
            "CacheHostBlock group id out of range");
  EXPECT_EQ(ErrorText([&] { p.f.coordinator.CacheDeviceBlock(empty, key); }),
            "CacheDeviceBlock requires a destination block");
  EXPECT_EQ(ErrorText([&] { p.f.coordinator.CacheDeviceBlock(device[0], other_group); }),
            "CacheDeviceBlock group id out of range");
  // None of the rejected calls reached the listener.
  EXPECT_TRUE(p.calls.empty());
}

// Eviction needs a cached location that no table holds. The spare page was never cached, slot 0 is
// still held by the table, and slot 1 becomes evictable only after the table drops it.
TEST(Publication, EvictionReportsOnlyEntriesItRemoved) {
  Publication p({FullSpec(16)});
  std::vector<BlockTable> tables;
  tables.push_back(p.f.DeviceTable(0, 4));
  p.f.coordinator.CacheFullBlocks(tables, Hashes(1), 1, 0, Kind::kInterior);
  p.calls.clear();
  const CacheBlockLocation pinned = tables[0].blocks[0]->location();
  const CacheBlockLocation unpinned = tables[0].blocks[1]->location();
  const CacheKey unpinned_key = p.EntryAt(0, tables[0].blocks[1])->key;
  tables[0].EvictToNull(1).reset();
  std::vector<CacheBlockRef> spare = p.f.device.AcquireBlocks(0, 1, {});

  EXPECT_FALSE(p.f.coordinator.evictCachedBlock(0, spare[0]->location())) << "not cached";
  EXPECT_FALSE(p.f.coordinator.evictCachedBlock(0, pinned)) << "a table holds it";
  EXPECT_TRUE(p.calls.empty());
  EXPECT_TRUE(p.f.coordinator.evictCachedBlock(0, unpinned));
  ASSERT_EQ(p.calls.size(), 1u);
  EXPECT_EQ(p.calls[0].key, unpinned_key);
  EXPECT_EQ(p.calls[0].what, Mutation::kEvicted);
  // Unlike stores, the evicted key is already gone from the index when the listener runs.
  EXPECT_FALSE(p.calls[0].indexed) << "the listener sees the index without the entry";
  EXPECT_EQ(p.DeviceEntries(0), 3u);
  // A second eviction of the same location finds no entry and returns false.
  EXPECT_FALSE(p.f.coordinator.evictCachedBlock(0, unpinned));
}

}  // namespace
}  // namespace vantrel
