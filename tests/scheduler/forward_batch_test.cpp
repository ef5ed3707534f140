#include "scheduler/operations/forward_batch.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace vantrel {
namespace {

using Rows = std::vector<std::vector<int32_t>>;

PrefillOperation Prefill(std::string id, std::map<std::string, std::vector<int32_t>> tables,
                         std::vector<int32_t> input = {1, 2}) {
  PrefillOperation op;
  op.request_id = std::move(id);
  op.request_pool_index = 3;
  op.input_length = static_cast<int32_t>(input.size());
  op.prefill_length = 10;
  op.block_tables = std::move(tables);
  op.shifted_input_ids.assign(input.size(), -1);
  op.input_ids = std::move(input);
  op.extend_prefix_len = 4;
  op.extend_replay_len = 1;
  return op;
}

DecodeOperation Decode(std::string id, std::map<std::string, std::vector<int32_t>> tables,
                       std::vector<int32_t> candidates = {}) {
  DecodeOperation op;
  op.request_id = std::move(id);
  op.request_pool_index = 5;
  op.input_length = 1;
  op.prefill_length = 6;
  op.block_tables = std::move(tables);
  op.decode_input_id = 77;
  op.spec_candidate_ids = std::move(candidates);
  return op;
}

TEST(ForwardBatch, NoOperationsGiveEmptyArrays) {
  const ForwardBatch batch{{}};
  EXPECT_TRUE(batch.request_ids.empty());
  EXPECT_TRUE(batch.input_ids.empty());
  EXPECT_TRUE(batch.block_tables.empty());
  EXPECT_TRUE(batch.flat_block_tables.empty());
}

TEST(ForwardBatch, PrefillsComeFirstEachKindInPlannedOrder) {
  const ForwardBatch batch({Decode("d1", {{"g", {1}}}, {9}), Prefill("p1", {{"g", {2}}}, {10, 11}),
                            Decode("d2", {{"g", {3}}}), Prefill("p2", {{"g", {4}}}, {12})});
  EXPECT_EQ(batch.request_ids, (std::vector<std::string>{"p1", "p2", "d1", "d2"}));
  EXPECT_EQ(batch.request_pool_indices, (std::vector<int32_t>{3, 3, 5, 5}));
  EXPECT_EQ(batch.input_lengths, (std::vector<int32_t>{2, 1, 1, 1}));
  EXPECT_EQ(batch.prefill_lengths, (std::vector<int32_t>{10, 10, 6, 6}));
  EXPECT_EQ(batch.input_ids, (std::vector<int32_t>{10, 11, 12}));
  EXPECT_EQ(batch.shifted_input_ids, (std::vector<int32_t>{-1, -1, -1}));
  EXPECT_EQ(batch.extend_prefix_lens, (std::vector<int32_t>{4, 4}));
  EXPECT_EQ(batch.extend_replay_lens, (std::vector<int32_t>{1, 1}));
  EXPECT_EQ(batch.decode_input_ids, (std::vector<int32_t>{77, 77}));
  EXPECT_EQ(batch.spec_candidate_ids, (Rows{{9}, {}}));
  EXPECT_EQ(batch.block_tables.at("g"), (Rows{{2}, {4}, {1}, {3}}));
}

TEST(ForwardBatch, RowsArePaddedToTheGroupsWidthAndLaidEndToEnd) {
  const ForwardBatch batch({Decode("a", {{"full", {1, 2, 3}}, {"swa", {0, 8}}}),
                            Decode("b", {{"full", {4, 5, 6, 7, 9}}})});
  EXPECT_EQ(batch.block_tables.at("full"), (Rows{{1, 2, 3, -1, -1}, {4, 5, 6, 7, 9}}));
  // An operation without a table for a group gets a row of fill only.
  EXPECT_EQ(batch.block_tables.at("swa"), (Rows{{0, 8}, {-1, -1}}));
  EXPECT_EQ(batch.flat_block_tables.at("full"),
            (std::vector<int32_t>{1, 2, 3, -1, -1, 4, 5, 6, 7, 9}));
  EXPECT_EQ(batch.flat_block_tables.at("swa"), (std::vector<int32_t>{0, 8, -1, -1}));
  // Keys in ascending group-id order, whatever order the groups were configured in.
  EXPECT_EQ(batch.flat_block_tables.begin()->first, "full");
}

TEST(ForwardBatch, DecodesOnlyHaveNoPrefillArraysAndOneCandidateListEach) {
  const ForwardBatch batch({Decode("a", {}), Decode("b", {}, {1, 2})});
  EXPECT_TRUE(batch.input_ids.empty());
  EXPECT_TRUE(batch.shifted_input_ids.empty());
  EXPECT_TRUE(batch.extend_prefix_lens.empty());
  EXPECT_TRUE(batch.extend_replay_lens.empty());
  EXPECT_EQ(batch.spec_candidate_ids, (Rows{{}, {1, 2}}));
  EXPECT_TRUE(batch.block_tables.empty());
}

TEST(ForwardBatch, EachFlatBufferIsReservedOnceAtItsFinalSize) {
  std::vector<ForwardOperation> ops;
  for (int i = 0; i < 64; ++i) {
    ops.emplace_back(Decode("r" + std::to_string(i), {{"g", std::vector<int32_t>(7, i)}}));
  }
  const ForwardBatch batch(std::move(ops));
  const std::vector<int32_t>& flat = batch.flat_block_tables.at("g");
  EXPECT_EQ(flat.size(), 64u * 7u);
  EXPECT_EQ(flat.capacity(), flat.size());
}

// Operations as a step gathers them: each with its own rows, or (for a decode) with rows that
// stay with its request, one per group id of the step.
struct GatheredCase {
  const char* name;
  std::vector<ForwardOperation> ops;
  // Parallel to `ops`; empty where the operation carries its own rows.
  std::vector<Rows> external;
};

class FlatOnlyLayout : public ::testing::TestWithParam<GatheredCase> {};

ForwardBatch Gathered(const GatheredCase& c, BlockTableLayout layout) {
  static const std::vector<std::string> kGroupIds{"full", "swa"};
  ForwardOperations ops;
  for (std::size_t k = 0; k < c.ops.size(); ++k) {
    ops.ops.push_back(c.ops[k]);
    ops.external_rows.push_back(c.external[k].empty() ? nullptr : &c.external[k]);
  }
  return ForwardBatch(ops, kGroupIds, layout);
}

// A batch built flat only is the batch with rows, but for the rows themselves: its flat buffers
// hold them, row i of a group at i times the buffer's width over the operation count.
TEST_P(FlatOnlyLayout, HoldsTheSameRowsInItsFlatBuffersOnly) {
  const ForwardBatch rows = Gathered(GetParam(), BlockTableLayout::kRowsAndFlat);
  const ForwardBatch flat = Gathered(GetParam(), BlockTableLayout::kFlatOnly);
  EXPECT_TRUE(flat.block_tables.empty());
  EXPECT_EQ(flat.flat_block_tables, rows.flat_block_tables);
  EXPECT_EQ(flat.request_ids, rows.request_ids);
  EXPECT_EQ(flat.input_ids, rows.input_ids);
  EXPECT_EQ(flat.spec_candidate_ids, rows.spec_candidate_ids);
  ASSERT_EQ(rows.block_tables.size(), rows.flat_block_tables.size());
  const std::size_t n = rows.request_ids.size();
  for (const auto& [group, buffer] : flat.flat_block_tables) {
    const Rows& expected = rows.block_tables.at(group);
    ASSERT_EQ(expected.size(), n) << group;
    const std::size_t width = buffer.size() / n;
    for (std::size_t i = 0; i < n; ++i) {
      EXPECT_EQ(std::vector<int32_t>(buffer.begin() + static_cast<std::ptrdiff_t>(i * width),
                                     buffer.begin() + static_cast<std::ptrdiff_t>((i + 1) * width)),
                expected[i])
          << group << " row " << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    ForwardBatch, FlatOnlyLayout,
    ::testing::Values(
        GatheredCase{"OwnRowsOnly",
                     {Prefill("p1", {{"full", {1, 2, 3}}}), Decode("d1", {{"full", {4}}})},
                     {{}, {}}},
        GatheredCase{"RowsOfRequests",
                     {Decode("d1", {}), Decode("d2", {}, {5})},
                     {{{1, 2}, {0, 7}}, {{3, 4, 5}, {8}}}},
        // A prefill's own rows go first; a decode's rows stay with its request; a group the
        // prefill has no row for gets fill in its row.
        GatheredCase{"Mixed",
                     {Decode("d1", {}), Prefill("p1", {{"full", {9, 9, 9, 9}}})},
                     {{{1, 2}, {0, 7}}, {}}},
        GatheredCase{"ZeroWidthRows", {Decode("d1", {}), Decode("d2", {})}, {{{}, {}}, {{}, {}}}}),
    [](const ::testing::TestParamInfo<GatheredCase>& info) { return info.param.name; });

}  // namespace
}  // namespace vantrel
