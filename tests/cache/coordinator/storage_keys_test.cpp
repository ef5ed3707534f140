/*
 * Exercises the coordinator's bounded record of storage keys: a set plus an oldest-first queue,
 * capped at the host block count. Keys arrive by explicit registration and by completed host
 * write-backs, and they leave by unregistration or by being pushed out when the cap is reached.
 * The tests cover ordering within one registration call, which keys are dropped or evicted at the
 * cap, that re-registering keeps a key's old place, that an out-of-range group rejects a whole
 * call, and that nothing is recorded when the feature is off. A randomized test replays operations
 * against a plain deque model, and the last test checks how prefix hashes expand into keys for
 * each group.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "cache/coordinator/cache_coordinator.h"
#include "coordinator_test_support.h"
#include "test_support/error_text.h"

namespace vantrel {
namespace {

using testing::ErrorText;
using Keys = std::vector<CacheKey>;

// Sets only the group, hash and offset. Every other key field keeps its default, so keys built
// here compare equal whenever those three match.
CacheKey K(const std::string& hash, int32_t offset, uint32_t group = 0) {
  CacheKey key;
  key.group_id = group;
  key.content_hash = hash;
  key.page_offset = offset;
  return key;
}

// Copies the coordinator's queue, oldest first, into a vector so that whole orders can be compared
// with EXPECT_EQ.
Keys Order(const CoordinatorFixture& f) {
  const auto& order = f.coordinator.storageKeyOrder();
  return Keys(order.begin(), order.end());
}

// One group of 16-token pages, one page per LCM block: the limit is the host block count.
struct KeyStore {
  // Four device LCM blocks and `limit` host blocks, with storage keys on. With one page per LCM
  // block, the key limit equals `limit`.
  explicit KeyStore(int32_t limit) : f({FullSpec(16)}, 64, 4, limit, true) {}

  // A completed write-back: the host copy is indexed, then dropped again so the host pool
  // never runs dry; the storage key outlives it.
  void WriteBack(const CacheKey& key) {
    // Takes one host page in the key's group. CacheHostBlock indexes it under the key, which is
    // what records the storage key.
    std::vector<CacheBlockRef> pages = f.host.AcquireBlocks(key.group_id, 1, {});
    ASSERT_EQ(pages.size(), 1u);
    const CacheBlockLocation at = pages[0]->location();
    f.coordinator.CacheHostBlock(pages[0], key);
    // Dropping the local ref leaves the index as the page's only holder, so the eviction below can
    // remove it while the storage key stays.
    pages.clear();
    ASSERT_TRUE(f.coordinator.groups()[key.group_id].index.Evict(f.host, at).has_value());
  }
  void Register(const Keys& keys) { f.coordinator.RegisterStorageKeys(keys); }
  void Unregister(const Keys& keys) { f.coordinator.UnregisterStorageKeys(keys); }

  // Set and queue agree: each key once, nothing else, within the limit.
  void ExpectConsistent() {
    const Keys order = Order(f);
    // Sizes must match, and the queue must stay within the limit.
    EXPECT_EQ(order.size(), f.coordinator.storageKeys().size());
    EXPECT_LE(order.size(), f.coordinator.storageKeyLimit());
    for (const CacheKey& key : order) {
      EXPECT_TRUE(f.coordinator.storageKeys().contains(key));
      // Each key appears exactly once in the queue, so the queue holds no duplicates.
      EXPECT_EQ(std::count(order.begin(), order.end(), key), 1);
    }
  }

  CoordinatorFixture f;
};

struct StorageKeys : ::testing::Test, KeyStore {
  StorageKeys() : KeyStore(3) {}
};

TEST(StorageKeysOff, NothingIsRecordedOrChecked) {
  struct Case {
    const char* name;
    bool enable;
    int32_t host_blocks;
  };
  // There are two ways for the feature to be off: no host pool at all (-1 host blocks), or the
  // switch set to false while 4 host blocks exist.
  for (const Case& c : {Case{"no host pool", true, -1}, Case{"switched off", false, 4}}) {
    SCOPED_TRACE(c.name);
    CoordinatorFixture f({FullSpec(16)}, 64, 4, c.host_blocks, c.enable);
    EXPECT_FALSE(f.coordinator.storageKeysEnabled());
    EXPECT_EQ(f.coordinator.storageKeyLimit(), 0u);
    // Not even the group check runs.
    const Keys keys{K("a", 0), K("b", 0, 7)};
    EXPECT_NO_THROW(f.coordinator.RegisterStorageKeys(keys));
    // Only a host pool allows the write-back path to run, and that path must record nothing
    // either.
    if (c.host_blocks > 0) {
      std::vector<CacheBlockRef> pages = f.host.AcquireBlocks(0, 1, {});
      f.coordinator.CacheHostBlock(pages[0], K("c", 0));
    }
    EXPECT_TRUE(f.coordinator.storageKeys().empty());
    EXPECT_TRUE(f.coordinator.storageKeyOrder().empty());
  }
}

TEST(StorageKeysOrder, RegistrationSortsByFirstAppearanceOfHashThenOffsetThenGroup) {
  struct Case {
    const char* name;
    Keys given;
    Keys expected;
  };
  const Case cases[] = {
      {"hash order is the call's, not the hash value",
       {K("b", 0), K("a", 0), K("b", 1)},
       {K("b", 0), K("b", 1), K("a", 0)}},
      {"lower offset first within a hash",
       {K("a", 2), K("a", 0), K("a", 1)},
       {K("a", 0), K("a", 1), K("a", 2)}},
      {"lower group first at the same offset",
       {K("a", 0, 1), K("a", 0, 0)},
       {K("a", 0, 0), K("a", 0, 1)}},
      {"same key twice is added once", {K("a", 0), K("a", 0), K("b", 0)}, {K("a", 0), K("b", 0)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh two-group coordinator for each case, so that group 1 is valid for the group
    // tie-break case.
    CoordinatorFixture two_groups({FullSpec(16), FullSpec(16)}, 64, 4, 2, true);
    two_groups.coordinator.RegisterStorageKeys(c.given);
    EXPECT_EQ(Order(two_groups), c.expected);
  }
}

TEST_F(StorageKeys, KeysBeyondTheLimitOfOneCallAreDroppedEvenIfKnown) {
  // Limit 3. The second call sorts its four keys to a0, a1, b0, b1 and keeps only the first three,
  // so b1 is dropped even though it was already registered.
  ASSERT_EQ(f.coordinator.storageKeyLimit(), 3u);
  Register({K("b", 1)});
  Register({K("a", 0), K("a", 1), K("b", 0), K("b", 1)});
  EXPECT_EQ(Order(f), (Keys{K("a", 0), K("a", 1), K("b", 0)}));
  ExpectConsistent();
}

TEST_F(StorageKeys, NewKeysEvictTheOldestKeysOutsideTheCall) {
  Register({K("x", 0), K("y", 0), K("z", 0)});
  // y is part of the call, so x and then z make room; y keeps its old place.
  Register({K("y", 0), K("n", 0), K("m", 0)});
  // The three new-or-kept keys fill the limit of 3 exactly, so both x and z had to go.
  EXPECT_EQ(Order(f), (Keys{K("y", 0), K("n", 0), K("m", 0)}));
  ExpectConsistent();
}

TEST_F(StorageKeys, ReRegisteringKeepsTheOldPlaceSoTheKeyIsEvictedFirst) {
  Register({K("x", 0), K("y", 0)});
  Register({K("x", 0)});
  EXPECT_EQ(Order(f), (Keys{K("x", 0), K("y", 0)}));
  // z takes the third place. w then evicts x, the oldest key, even though x was registered again
  // most recently.
  WriteBack(K("z", 0));
  WriteBack(K("w", 0));
  EXPECT_EQ(Order(f), (Keys{K("y", 0), K("z", 0), K("w", 0)}));
}

TEST_F(StorageKeys, OutOfRangeGroupFailsAndChangesNothing) {
  Register({K("x", 0)});
  // Group 1 is out of range in a one-group coordinator. The call throws before any change, so y is
  // not added either.
  EXPECT_EQ(ErrorText([&] {
              Register({K("y", 0), K("z", 0, 1)});
            }),
            "storage key group id out of range");
  EXPECT_EQ(Order(f), Keys{K("x", 0)});
  ExpectConsistent();
}

TEST_F(StorageKeys, UnregisteringRemovesKnownKeysAndIgnoresOthers) {
  Register({K("x", 0), K("y", 0), K("z", 0)});
  // q was never registered, so this call changes nothing.
  Unregister({K("q", 0)});
  EXPECT_EQ(Order(f), (Keys{K("x", 0), K("y", 0), K("z", 0)}));
  Unregister({K("y", 0), K("q", 1)});
  EXPECT_EQ(Order(f), (Keys{K("x", 0), K("z", 0)}));
  ExpectConsistent();
  // Registering nothing only tidies up.
  Register({});
  EXPECT_EQ(Order(f), (Keys{K("x", 0), K("z", 0)}));
}

TEST_F(StorageKeys, WriteBacksAreRememberedOldestOutFirst) {
  Register({K("x", 0), K("y", 0)});
  // x, y and a now fill all three places.
  WriteBack(K("a", 0));
  // At the limit: whatever registered them, the oldest go first.
  WriteBack(K("b", 0));
  // b pushed out x and c pushes out y, so write-backs also evict keys that came in through
  // registration.
  WriteBack(K("c", 0));
  EXPECT_EQ(Order(f), (Keys{K("a", 0), K("b", 0), K("c", 0)}));
  // A key already known neither moves nor evicts anything.
  WriteBack(K("a", 0));
  EXPECT_EQ(Order(f), (Keys{K("a", 0), K("b", 0), K("c", 0)}));
  ExpectConsistent();
}

TEST_F(StorageKeys, WriteBackAfterWithdrawalsFillsTheFreedRoomFirst) {
  WriteBack(K("a", 0));
  WriteBack(K("b", 0));
  WriteBack(K("c", 0));
  Unregister({K("b", 0)});
  WriteBack(K("d", 0));  // room was freed: nothing leaves
  EXPECT_EQ(Order(f), (Keys{K("a", 0), K("c", 0), K("d", 0)}));
  // a is now the oldest key, so e evicts it.
  WriteBack(K("e", 0));
  EXPECT_EQ(Order(f), (Keys{K("c", 0), K("d", 0), K("e", 0)}));
  ExpectConsistent();
}

// Skipping compaction when nothing is stale must not change what a queue compacted after every
// change would hold. Random write-backs, single-key declarations and withdrawals are checked
// against such a queue after every operation.
TEST(StorageKeysCompaction, SkippingCompactionKeepsTheOrderOfAlwaysCompacting) {
  // A limit of 5 against 12 hashes times 2 offsets gives 24 possible keys. Keys are therefore
  // often already known or already evicted.
  KeyStore t(5);
  std::deque<CacheKey> model;
  const std::size_t limit = t.f.coordinator.storageKeyLimit();
  ASSERT_EQ(limit, 5u);
  // The expected rule in its plainest form: a known key stays where it is, and a new key is
  // appended, with the oldest keys dropped until the queue is back within the limit.
  auto model_add = [&](const CacheKey& key) {
    if (std::find(model.begin(), model.end(), key) != model.end()) {
      return;
    }
    model.push_back(key);
    while (model.size() > limit) {
      model.pop_front();
    }
  };
  // A fixed seed keeps the 2000 steps reproducible, and the step number in the failure message
  // identifies where they first differ.
  std::mt19937 rng(7);
  for (int step = 0; step < 2000; ++step) {
    const CacheKey key = K("h" + std::to_string(rng() % 12), static_cast<int32_t>(rng() % 2));
    // Half of the steps are write-backs, a quarter are single-key registrations and a quarter are
    // withdrawals.
    switch (rng() % 4) {
      case 0:
      case 1:
        t.WriteBack(key);
        model_add(key);
        break;
      case 2:
        t.Register({key});
        model_add(key);
        break;
      default:
        t.Unregister({key});
        // Removing a key that is absent leaves the model unchanged, matching the coordinator's
        // handling of unknown keys.
        std::erase(model, key);
        break;
    }
    ASSERT_EQ(Order(t.f), Keys(model.begin(), model.end())) << "step " << step;
    t.ExpectConsistent();
  }
}

TEST(StorageKeysExpand, ExpandsEveryGroupByHashThenOffset) {
  // Two groups with 16- and 32-token pages and no host pool. Expansion needs no stored keys.
  CoordinatorFixture f({FullSpec(16), FullSpec(32)}, 64, 4, -1);
  const std::vector<std::string> hashes{"h1", "h2"};
  // With a prefix page of 64 tokens, group 0 has 64/16 = 4 offsets per hash and group 1 has 64/32
  // = 2. Keys run group by group, then hash by hash, then offset by offset.
  const Keys expected{K("h1", 0),    K("h1", 1),    K("h1", 2),    K("h1", 3),
                      K("h2", 0),    K("h2", 1),    K("h2", 2),    K("h2", 3),
                      K("h1", 0, 1), K("h1", 1, 1), K("h2", 0, 1), K("h2", 1, 1)};
  EXPECT_EQ(f.coordinator.ExpandPrefixKeys(hashes), expected);
  // An empty hash list expands to no keys.
  EXPECT_TRUE(f.coordinator.ExpandPrefixKeys({}).empty());
}

}  // namespace
}  // namespace vantrel
