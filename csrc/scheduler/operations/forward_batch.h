#pragma once

#include <cstdint>
#include <map>
#include <string>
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

// The forward operations of one step, prefills first, as the arrays the kernels read.
struct ForwardBatch {
  ForwardBatch() = default;
  // Consumes the operations: candidate lists and block-table rows are moved, not copied.
  explicit ForwardBatch(std::vector<ForwardOperation> ops);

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
  // Per group: one row per operation, padded with -1 to the group's longest row.
  std::map<std::string, std::vector<std::vector<int32_t>>> block_tables;
  // Per group: the padded rows end to end, row-major.
  std::map<std::string, std::vector<int32_t>> flat_block_tables;
};

}  // namespace vantrel
