#include "scheduler/operations/forward_batch.h"

#include <algorithm>
#include <utility>

namespace vantrel {

ForwardBatch::ForwardBatch(std::vector<ForwardOperation> ops) {
  const auto is_prefill = [](const ForwardOperation& op) {
    return std::holds_alternative<PrefillOperation>(op);
  };
  // Planners push prefills first, so the partition rarely has work to do.
  if (!std::is_partitioned(ops.begin(), ops.end(), is_prefill)) {
    std::stable_partition(ops.begin(), ops.end(), is_prefill);
  }
  const std::size_t n = ops.size();
  request_ids.reserve(n);
  request_pool_indices.reserve(n);
  input_lengths.reserve(n);
  prefill_lengths.reserve(n);

  std::size_t prefills = 0;
  std::size_t prefill_tokens = 0;
  for (const ForwardOperation& op : ops) {
    if (const auto* prefill = std::get_if<PrefillOperation>(&op)) {
      ++prefills;
      prefill_tokens += prefill->input_ids.size();
    }
  }
  input_ids.reserve(prefill_tokens);
  shifted_input_ids.reserve(prefill_tokens);
  extend_prefix_lens.reserve(prefills);
  extend_replay_lens.reserve(prefills);
  decode_input_ids.reserve(n - prefills);
  spec_candidate_ids.reserve(n - prefills);

  for (ForwardOperation& variant : ops) {
    std::visit(
        [&](auto& op) {
          ForwardOperationBase& base = op;
          request_ids.push_back(std::move(base.request_id));
          request_pool_indices.push_back(base.request_pool_index);
          input_lengths.push_back(base.input_length);
          prefill_lengths.push_back(base.prefill_length);
          for (const auto& entry : base.block_tables) {
            block_tables.try_emplace(entry.first);
          }
          if constexpr (std::is_same_v<std::decay_t<decltype(op)>, PrefillOperation>) {
            input_ids.insert(input_ids.end(), op.input_ids.begin(), op.input_ids.end());
            shifted_input_ids.insert(shifted_input_ids.end(), op.shifted_input_ids.begin(),
                                     op.shifted_input_ids.end());
            extend_prefix_lens.push_back(op.extend_prefix_len);
            extend_replay_lens.push_back(op.extend_replay_len);
          } else {
            decode_input_ids.push_back(op.decode_input_id);
            spec_candidate_ids.push_back(std::move(op.spec_candidate_ids));
          }
        },
        variant);
  }
  if (block_tables.empty()) {
    return;
  }

  for (auto& [group, rows] : block_tables) {
    rows.resize(n);
  }
  for (std::size_t i = 0; i < n; ++i) {
    ForwardOperationBase& base =
        std::visit([](auto& op) -> ForwardOperationBase& { return op; }, ops[i]);
    for (auto& [group, ids] : base.block_tables) {
      block_tables.find(group)->second[i] = std::move(ids);
    }
  }
  // Ascending group-id order: the map's own order.
  for (auto& [group, rows] : block_tables) {
    std::size_t width = 0;
    for (const std::vector<int32_t>& row : rows) {
      width = std::max(width, row.size());
    }
    std::vector<int32_t>& flat = flat_block_tables[group];
    flat.reserve(n * width);
    for (std::vector<int32_t>& row : rows) {
      row.resize(width, -1);
      flat.insert(flat.end(), row.begin(), row.end());
    }
  }
}

}  // namespace vantrel
