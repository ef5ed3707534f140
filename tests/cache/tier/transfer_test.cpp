/*
 * Tests the batch types that flatten a list of load-back or write-back operations into columns,
 * with one entry per operation and one inner vector of per-transfer values. Both kinds keep the
 * operations' given order, not their id order. Load-back batches add per-transfer prefetch bytes,
 * and write-back batches add one source_pinned flag per operation. Construction throws on an
 * operation with no transfers, or on a transfer that equals another anywhere in the batch.
 * Transfers that differ in any single field, prefetch included, count as distinct.
 */
#include "cache/tier/transfer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support/error_text.h"

namespace vantrel {
namespace {

using testing::ErrorText;

// Arguments follow CacheTransfer's field order: group, source page, destination page, hash, offset
// and prefetch. The defaults give hash "a", offset 0 and no prefetch.
CacheTransfer Copy(uint32_t group, int32_t src, int32_t dst, std::string hash = "a",
                   int32_t offset = 0, bool prefetch = false) {
  return CacheTransfer{group, src, dst, std::move(hash), offset, prefetch};
}

TEST(TransferBatchTest, NoOperationsGiveEmptyBatches) {
  // An empty operation list builds without error, and every column is empty.
  const LoadBackBatch load(std::vector<LoadBackOperation>{});
  EXPECT_TRUE(load.op_ids.empty());
  EXPECT_TRUE(load.group_ids.empty());
  EXPECT_TRUE(load.src_pages.empty());
  EXPECT_TRUE(load.dst_pages.empty());
  EXPECT_TRUE(load.content_hashes.empty());
  EXPECT_TRUE(load.page_offsets.empty());
  EXPECT_TRUE(load.prefetch_from_storage.empty());
  const WriteBackBatch write(std::vector<WriteBackOperation>{});
  EXPECT_TRUE(write.op_ids.empty());
  EXPECT_TRUE(write.group_ids.empty());
  EXPECT_TRUE(write.src_pages.empty());
  EXPECT_TRUE(write.dst_pages.empty());
  EXPECT_TRUE(write.content_hashes.empty());
  EXPECT_TRUE(write.page_offsets.empty());
  EXPECT_TRUE(write.source_pinned.empty());
}

TEST(TransferBatchTest, LoadBackBatchFlattensPerOperationInGivenOrder) {
  // Ids out of order on purpose: the batch keeps the operations' order.
  const std::vector<LoadBackOperation> ops = {
      {9, {Copy(0, 3, 11, "x", 0, false), Copy(1, 4, 12, "y", 2, true)}},
      {2, {Copy(1, 5, 13, "z", 1, true)}},
  };
  const LoadBackBatch batch(ops);
  // Row order follows the vector, so op 9's two transfers form the first inner vectors and op 2's
  // single transfer the second.
  EXPECT_EQ(batch.op_ids, (std::vector<uint32_t>{9, 2}));
  EXPECT_EQ(batch.group_ids, (std::vector<std::vector<uint32_t>>{{0, 1}, {1}}));
  EXPECT_EQ(batch.src_pages, (std::vector<std::vector<int32_t>>{{3, 4}, {5}}));
  EXPECT_EQ(batch.dst_pages, (std::vector<std::vector<int32_t>>{{11, 12}, {13}}));
  EXPECT_EQ(batch.content_hashes, (std::vector<std::vector<std::string>>{{"x", "y"}, {"z"}}));
  EXPECT_EQ(batch.page_offsets, (std::vector<std::vector<int32_t>>{{0, 2}, {1}}));
  // Prefetch flags are stored as 0 or 1 bytes, one per transfer.
  EXPECT_EQ(batch.prefetch_from_storage, (std::vector<std::vector<uint8_t>>{{0, 1}, {1}}));
}

TEST(TransferBatchTest, WriteBackBatchCarriesSourcePinnedPerOperation) {
  const std::vector<WriteBackOperation> ops = {
      {4, {Copy(0, 7, 1, "p", 3)}, true},
      {1, {Copy(0, 8, 2, "q"), Copy(2, 9, 3, "r", 1)}, false},
  };
  const WriteBackBatch batch(ops);
  EXPECT_EQ(batch.op_ids, (std::vector<uint32_t>{4, 1}));
  EXPECT_EQ(batch.group_ids, (std::vector<std::vector<uint32_t>>{{0}, {0, 2}}));
  EXPECT_EQ(batch.src_pages, (std::vector<std::vector<int32_t>>{{7}, {8, 9}}));
  EXPECT_EQ(batch.dst_pages, (std::vector<std::vector<int32_t>>{{1}, {2, 3}}));
  EXPECT_EQ(batch.content_hashes, (std::vector<std::vector<std::string>>{{"p"}, {"q", "r"}}));
  EXPECT_EQ(batch.page_offsets, (std::vector<std::vector<int32_t>>{{3}, {0, 1}}));
  // source_pinned is flat, one flag per operation rather than per transfer.
  EXPECT_EQ(batch.source_pinned, (std::vector<bool>{true, false}));
}

// Each inner vector becomes one operation with the next id, built the same way for both batch
// kinds.
struct BatchCase {
  const char* name;
  std::vector<std::vector<CacheTransfer>> ops;
  // Empty when the batch builds.
  std::string load_error;
  std::string write_error;
};

class TransferBatchCheckTest : public ::testing::TestWithParam<BatchCase> {};

TEST_P(TransferBatchCheckTest, ChecksEveryOperationOfTheBatch) {
  const BatchCase& c = GetParam();
  std::vector<LoadBackOperation> loads;
  std::vector<WriteBackOperation> writes;
  uint32_t id = 0;
  for (const auto& transfers : c.ops) {
    loads.push_back({id, transfers});
    writes.push_back({id, transfers, true});
    ++id;
  }
  // The text ErrorText yields when construction does not throw.
  const std::string ok = "no exception";
  // The temporary is discarded at once; only whether its construction throws matters.
  EXPECT_EQ(ErrorText([&] { LoadBackBatch{loads}; }), c.load_error.empty() ? ok : c.load_error);
  EXPECT_EQ(ErrorText([&] { WriteBackBatch{writes}; }), c.write_error.empty() ? ok : c.write_error);
}

// The duplicate message names one plan even when the copies sit in different operations, as in
// DuplicateAcrossOperations.
INSTANTIATE_TEST_SUITE_P(
    Cases, TransferBatchCheckTest,
    ::testing::Values(
        BatchCase{"EmptyOperation",
                  {{Copy(0, 1, 2)}, {}},
                  "load-back op carries no transfers",
                  "write-back op carries no transfers"},
        BatchCase{"DuplicateInOneOperation",
                  {{Copy(0, 1, 2, "a", 1), Copy(0, 1, 2, "a", 1)}},
                  "duplicate load-back transfer within one plan",
                  "duplicate write-back transfer within one plan"},
        // Each operation alone is valid; the batch is not.
        BatchCase{"DuplicateAcrossOperations",
                  {{Copy(0, 1, 2, "a")}, {Copy(0, 3, 4), Copy(0, 1, 2, "a")}},
                  "duplicate load-back transfer within one plan",
                  "duplicate write-back transfer within one plan"},
        BatchCase{"DifferOnlyInPrefetch",
                  {{Copy(0, 1, 2, "a", 0, false)}, {Copy(0, 1, 2, "a", 0, true)}},
                  "",
                  ""},
        BatchCase{"DifferOnlyInOffset", {{Copy(0, 1, 2, "a", 0), Copy(0, 1, 2, "a", 1)}}, "", ""},
        // Same group and pages hash alike; the content hash still tells them apart.
        BatchCase{"DifferOnlyInContentHash", {{Copy(0, 1, 2, "a")}, {Copy(0, 1, 2, "b")}}, "", ""},
        BatchCase{"DifferOnlyInGroup", {{Copy(0, 1, 2), Copy(1, 1, 2)}}, "", ""}),
    [](const ::testing::TestParamInfo<BatchCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vantrel
