#include "cache/core/partial_parent_set.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <utility>
#include <vector>

namespace vantrel {
namespace {

constexpr int32_t kBlocks = 9000;  // ids span several words and several summary words
constexpr int32_t kPacking = 4;

struct Op {
  bool insert = true;
  int32_t occupied = 0;
  int32_t id = 0;
};

struct OrderCase {
  const char* name;
  std::vector<Op> ops;
};

class PartialParentSetOrderTest : public ::testing::TestWithParam<OrderCase> {};

// After every operation the set answers as an ordered set of (-occupied, id) does.
TEST_P(PartialParentSetOrderTest, MatchesAnOrderedSet) {
  PartialParentSet set(kBlocks, kPacking);
  std::set<std::pair<int32_t, int32_t>> model;
  for (std::size_t i = 0; i < GetParam().ops.size(); ++i) {
    const Op& op = GetParam().ops[i];
    const std::pair<int32_t, int32_t> key{-op.occupied, op.id};
    if (op.insert) {
      EXPECT_EQ(set.insert(op.occupied, op.id), model.insert(key).second) << "op " << i;
    } else {
      EXPECT_EQ(set.erase(op.occupied, op.id), model.erase(key) == 1) << "op " << i;
    }
    ASSERT_EQ(set.size(), model.size()) << "op " << i;
    ASSERT_EQ(set.empty(), model.empty()) << "op " << i;
    if (!model.empty()) {
      EXPECT_EQ(set.front(), *model.begin()) << "op " << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PartialParentSetOrderTest,
    ::testing::Values(
        OrderCase{"FullerBlockFirstThenLowerId",
                  {{true, 1, 5}, {true, 2, 70}, {true, 2, 64}, {true, 3, 8999}, {true, 1, 1}}},
        OrderCase{"WordAndSummaryEdges",
                  {{true, 1, 4097},
                   {true, 1, 4096},
                   {true, 1, 4095},
                   {true, 1, 64},
                   {true, 1, 63},
                   {false, 1, 63},
                   {false, 1, 64},
                   {false, 1, 4095},
                   {false, 1, 4096}}},
        // A lower id arriving after the first one was found far up must still come first.
        OrderCase{
            "LowerIdAfterAScanMovedOn",
            {{true, 2, 8000}, {false, 2, 7999}, {true, 2, 3}, {false, 2, 3}, {true, 2, 4100}}},
        // A block moving between counts, as taking and giving back its pages moves it.
        OrderCase{"BlockChangingCount",
                  {{true, 1, 10},
                   {true, 2, 20},
                   {false, 1, 10},
                   {true, 2, 10},
                   {false, 2, 10},
                   {true, 3, 10},
                   {false, 3, 10},
                   {true, 2, 10},
                   {false, 2, 20},
                   {false, 2, 10}}},
        // Emptying the fullest count falls back to the next one down, skipping empty ones.
        OrderCase{"EmptiedTopFallsBack",
                  {{true, 1, 30}, {true, 3, 40}, {false, 3, 40}, {true, 3, 2}, {false, 3, 2}}},
        OrderCase{"RepeatsAndMissesChangeNothing",
                  {{true, 2, 7},
                   {true, 2, 7},
                   {false, 1, 7},
                   {false, 3, 7},
                   {false, 2, 8},
                   {false, 2, 7},
                   {false, 2, 7}}}),
    [](const ::testing::TestParamInfo<OrderCase>& info) { return info.param.name; });

}  // namespace
}  // namespace vantrel
