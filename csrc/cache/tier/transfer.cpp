/*
 * Flattens one plan's load-back or write-back operations into the parallel arrays of a batch: one
 * entry per operation, one element per copy. It asserts that no operation is empty and that no
 * transfer repeats anywhere in the plan. FlattenOperations fills the fields both kinds share and
 * calls begin, append and end hooks on a small per-kind struct. For load-backs that struct adds a
 * per-copy prefetch flag, and for write-backs a per-operation source_pinned value.
 */
#include "cache/tier/transfer.h"

#include <unordered_set>

#include "common/check.h"

namespace vantrel {

namespace {

// The operations outlive the batch under construction, so the duplicate check can point into
// them instead of copying every content hash.
struct TransferPtrHash {
  std::size_t operator()(const CacheTransfer* transfer) const noexcept {
    // CacheTransferHash covers only group and pages, so transfers that differ only in content hash
    // share a bucket.
    return CacheTransferHash{}(*transfer);
  }
};
struct TransferPtrEqual {
  bool operator()(const CacheTransfer* a, const CacheTransfer* b) const noexcept {
    // Full equality, including content hash, offset and prefetch flag, decides whether two
    // transfers in one bucket are the same.
    return *a == *b;
  }
};
using TransferSet = std::unordered_set<const CacheTransfer*, TransferPtrHash, TransferPtrEqual>;

struct BatchMessages {
  const char* empty_op;
  const char* duplicate;
};

// Fills the fields both kinds share; `per_transfer` appends what only one kind carries.
template <typename Batch, typename Operation, typename PerTransfer>
void FlattenOperations(Batch& batch, const std::vector<Operation>& ops, BatchMessages messages,
                       PerTransfer per_transfer) {
  // Counting every copy first lets `seen` be sized once, so it does not rehash while the plan is
  // walked.
  std::size_t total = 0;
  for (const Operation& op : ops) {
    total += op.transfers.size();
  }
  // One set spans all operations, so a transfer repeated in two different operations of the plan
  // also fails the check.
  TransferSet seen;
  seen.reserve(total);
  batch.op_ids.reserve(ops.size());
  batch.group_ids.reserve(ops.size());
  batch.src_pages.reserve(ops.size());
  batch.dst_pages.reserve(ops.size());
  batch.content_hashes.reserve(ops.size());
  batch.page_offsets.reserve(ops.size());
  for (const Operation& op : ops) {
    _assert(!op.transfers.empty(), messages.empty_op);
    const std::size_t n = op.transfers.size();
    // Each field gets a new inner vector for this operation, so entry i of every array describes
    // operation i.
    std::vector<uint32_t>& group_ids = batch.group_ids.emplace_back();
    std::vector<int32_t>& src_pages = batch.src_pages.emplace_back();
    std::vector<int32_t>& dst_pages = batch.dst_pages.emplace_back();
    std::vector<std::string>& content_hashes = batch.content_hashes.emplace_back();
    std::vector<int32_t>& page_offsets = batch.page_offsets.emplace_back();
    group_ids.reserve(n);
    src_pages.reserve(n);
    dst_pages.reserve(n);
    content_hashes.reserve(n);
    page_offsets.reserve(n);
    per_transfer.begin(n);
    for (const CacheTransfer& transfer : op.transfers) {
      // insert reports false when an equal transfer was already recorded earlier in this plan.
      _assert(seen.insert(&transfer).second, messages.duplicate);
      group_ids.push_back(transfer.group_id);
      src_pages.push_back(transfer.src_page);
      dst_pages.push_back(transfer.dst_page);
      content_hashes.push_back(transfer.content_hash);
      page_offsets.push_back(transfer.page_offset);
      per_transfer.append(transfer);
    }
    // The op id is appended after its copies, at the same index as the inner vectors just filled.
    batch.op_ids.push_back(op.op_id);
    per_transfer.end(op);
  }
}

}  // namespace

LoadBackBatch::LoadBackBatch(const std::vector<LoadBackOperation>& ops) {
  struct Prefetch {
    LoadBackBatch& batch;
    // Opens this operation's flag vector, sized for its n copies.
    void begin(std::size_t n) { batch.prefetch_from_storage.emplace_back().reserve(n); }
    void append(const CacheTransfer& t) {
      // Stored as one byte per copy, 1 when outside storage must fill the host page first.
      batch.prefetch_from_storage.back().push_back(t.prefetch_from_storage ? 1 : 0);
    }
    void end(const LoadBackOperation&) {}
  };
  prefetch_from_storage.reserve(ops.size());
  FlattenOperations(
      *this, ops,
      {"load-back op carries no transfers", "duplicate load-back transfer within one plan"},
      Prefetch{*this});
}

WriteBackBatch::WriteBackBatch(const std::vector<WriteBackOperation>& ops) {
  struct Pinned {
    WriteBackBatch& batch;
    // Write-backs carry nothing extra per copy, only the per-operation value appended in end.
    void begin(std::size_t) {}
    void append(const CacheTransfer&) {}
    void end(const WriteBackOperation& op) { batch.source_pinned.push_back(op.source_pinned); }
  };
  source_pinned.reserve(ops.size());
  FlattenOperations(
      *this, ops,
      {"write-back op carries no transfers", "duplicate write-back transfer within one plan"},
      Pinned{*this});
}

}  // namespace vantrel
