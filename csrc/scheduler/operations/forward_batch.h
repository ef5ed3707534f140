#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace vantrel {

// What every forward operation carries.
struct ForwardOperationBase {
  std::string request_id;
  // -1 when the request's state holds no valid slot.
  int32_t request_pool_index = -1;
  // Tokens fed to the model: chunk plus replayed tokens, or the decode input tokens.
  int32_t input_length = 0;
  // The request's prefill target when the operation was built.
  int32_t prefill_length = 0;
  // Kernel page ids per group id (0: null page).
  std::map<std::string, std::vector<int32_t>> block_tables;
};

// One prefill chunk of one request.
struct PrefillOperation : ForwardOperationBase {
  // The replayed tokens, then the chunk's tokens.
  std::vector<int32_t> input_ids;
  // Each fed token's successor, -1 where none lies within the prefill target.
  std::vector<int32_t> shifted_input_ids;
  // Position of the first fed token.
  int32_t extend_prefix_len = 0;
  // Replayed tokens at the front of input_ids.
  int32_t extend_replay_len = 0;
};

// One decode step of one request.
struct DecodeOperation : ForwardOperationBase {
  // -1 when the executor feeds the token it sampled.
  int32_t decode_input_id = -1;
  std::vector<int32_t> spec_candidate_ids;
};

using ForwardOperation = std::variant<PrefillOperation, DecodeOperation>;

// The operations of one batch as a step gathers them. A decode's block-table rows may stay with
// its request until the batch is laid out, so that they are copied once, straight into the
// batch's padded rows: `external_rows[k]` then holds operation k's rows, one per group in the
// order of the group ids the batch is given, and the operation's own `block_tables` is empty.
// The rows pointed to must stay unchanged until the batch is built. Cleared, it keeps its
// storage for the next step.
struct ForwardOperations {
  using Rows = std::vector<std::vector<int32_t>>;

  std::vector<ForwardOperation> ops;
  // Parallel to `ops`; null where the operation carries its own rows.
  std::vector<const Rows*> external_rows;

  std::size_t size() const { return ops.size(); }
  bool empty() const { return ops.empty(); }
  void reserve(std::size_t n) {
    ops.reserve(n);
    external_rows.reserve(n);
  }
  void clear() {
    ops.clear();
    external_rows.clear();
  }
  template <typename Op>
  void push(Op&& op, const Rows* rows = nullptr) {
    ops.emplace_back(std::forward<Op>(op));
    external_rows.push_back(rows);
  }
};

// How a batch holds its block tables.
enum class BlockTableLayout {
  // The padded rows per group, and the same rows end to end in one flat buffer per group.
  kRowsAndFlat,
  // The flat buffers only, `block_tables` left empty: for a reader that takes row i of a group
  // as entries [i * width, (i + 1) * width) of its flat buffer, `width` being the buffer's size
  // over the number of operations. Spares writing every row twice.
  kFlatOnly,
};

// The forward operations of one step, prefills first, as the arrays the kernels read.
struct ForwardBatch {
  ForwardBatch() = default;
  // Consumes the operations: candidate lists and block-table rows are moved, not copied.
  explicit ForwardBatch(std::vector<ForwardOperation> ops);
  // The same batch from gathered operations, whose external rows are named by `group_ids`.
  // Consumes what it moves out of the operations; the caller clears them afterwards.
  ForwardBatch(ForwardOperations& ops, std::span<const std::string> group_ids,
               BlockTableLayout layout = BlockTableLayout::kRowsAndFlat);

  std::vector<std::string> request_ids;
  std::vector<int32_t> request_pool_indices;
  std::vector<int32_t> input_lengths;
  std::vector<int32_t> prefill_lengths;
  std::vector<int32_t> input_ids;
  std::vector<int32_t> shifted_input_ids;
  std::vector<int32_t> extend_prefix_lens;
  std::vector<int32_t> extend_replay_lens;
  std::vector<int32_t> decode_input_ids;
  std::vector<std::vector<int32_t>> spec_candidate_ids;
  // Per group: one row per operation, padded with -1 to the group's longest row (none when
  // built with BlockTableLayout::kFlatOnly).
  std::map<std::string, std::vector<std::vector<int32_t>>> block_tables;
  // Per group: the padded rows end to end, row-major.
  std::map<std::string, std::vector<int32_t>> flat_block_tables;
};

}  // namespace vantrel
