#include "cache/tier/store_key_set.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

namespace vantrel {
namespace {

struct KeySetUse {
  // Key i is {group, "h" + text, offset} of keys[i]; inserted in order.
  struct Key {
    uint32_t group = 0;
    int text = 0;
    int32_t offset = 0;
  };
  std::vector<Key> keys;
  // Passed to clear before the use.
  std::size_t expected = 0;
};

struct KeySetCase {
  const char* name;
  std::vector<KeySetUse> uses;
};

std::vector<KeySetUse::Key> Distinct(int count, int first_text = 0) {
  std::vector<KeySetUse::Key> keys;
  for (int i = 0; i < count; ++i) {
    keys.push_back({0, first_text + i, 0});
  }
  return keys;
}

std::vector<KeySetUse::Key> Twice(std::vector<KeySetUse::Key> keys) {
  const std::vector<KeySetUse::Key> again = keys;
  keys.insert(keys.end(), again.begin(), again.end());
  return keys;
}

class StoreKeySetTest : public ::testing::TestWithParam<KeySetCase> {};

// Each use tells a key already inserted since its clear, as a set of key values does.
TEST_P(StoreKeySetTest, TellsRepeatedKeysWithinEachUse) {
  StoreKeySet set;
  for (std::size_t u = 0; u < GetParam().uses.size(); ++u) {
    const KeySetUse& use = GetParam().uses[u];
    std::vector<CacheKey> keys;
    keys.reserve(use.keys.size());  // the set holds the keys by address
    for (const KeySetUse::Key& k : use.keys) {
      keys.push_back(CacheKey{0, k.group, "h" + std::to_string(k.text), k.offset});
    }
    set.clear(use.expected);
    std::unordered_set<CacheKey, CacheKeyHash> model;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      EXPECT_EQ(set.insert(keys[i], CacheKeyHash{}(keys[i])), model.insert(keys[i]).second)
          << "use " << u << ", key " << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StoreKeySetTest,
    ::testing::Values(
        KeySetCase{"SameTextOtherGroupOrOffsetIsAnotherKey",
                   {{{{0, 1, 0}, {1, 1, 0}, {0, 1, 1}, {0, 1, 0}, {1, 1, 0}, {0, 1, 1}}, 6}}},
        // Repeats found after the table has grown past its first size.
        KeySetCase{"RepeatsAfterGrowth", {{Twice(Distinct(300)), 4}}},
        // A clear forgets the keys of the use before, whether it keeps the slots or drops them.
        KeySetCase{"ClearForgets",
                   {{Twice(Distinct(40)), 80}, {Twice(Distinct(40)), 80}, {Distinct(3), 3}}},
        KeySetCase{"LargeUseThenSmallOnes",
                   {{Twice(Distinct(2000)), 4000},
                    {Twice(Distinct(5, 7)), 10},
                    {Twice(Distinct(500, 3)), 10}}}),
    [](const ::testing::TestParamInfo<KeySetCase>& info) { return info.param.name; });

}  // namespace
}  // namespace vantrel
