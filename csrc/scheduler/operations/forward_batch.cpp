#include "scheduler/operations/forward_batch.h"

#include <algorithm>
#include <type_traits>
#include <utility>

namespace vantrel {
namespace {

using Rows = ForwardOperations::Rows;

ForwardOperationBase& Base(ForwardOperation& op) {
  return std::visit([](auto& alternative) -> ForwardOperationBase& { return alternative; }, op);
}

// Calls `visit(k, i)` for every operation k with its batch position i: prefills first, each
// kind in the order given. Nothing is moved to get there.
template <typename Visit>
void InBatchOrder(std::span<ForwardOperation> ops, Visit&& visit) {
  std::size_t i = 0;
  for (const bool prefills : {true, false}) {
    for (std::size_t k = 0; k < ops.size(); ++k) {
      if (std::holds_alternative<PrefillOperation>(ops[k]) == prefills) {
        visit(k, i++);
      }
    }
  }
}

// The rows of one group, in batch order, each padded with -1 to the group's widest row and laid
// end to end in `flat`, and kept as rows too unless the layout is flat only; an operation with
// no row for the group gets fill only.
void LayOutGroup(std::span<ForwardOperation> ops, std::span<const Rows* const> external,
                 const std::string& group, std::size_t external_index, BlockTableLayout layout,
                 Rows& rows, std::vector<int32_t>& flat) {
  // An operation that carries rows has its row of the group moved out; one whose rows stay
  // with its request has it copied.
  const auto own_row = [&](std::size_t k) -> std::vector<int32_t>* {
    std::map<std::string, std::vector<int32_t>>& own = Base(ops[k]).block_tables;
    const auto it = own.find(group);
    return it == own.end() ? nullptr : &it->second;
  };
  const auto external_row = [&](std::size_t k) -> const std::vector<int32_t>* {
    if (external[k] == nullptr || external_index >= external[k]->size()) {
      return nullptr;
    }
    return &(*external[k])[external_index];
  };
  std::size_t width = 0;
  for (std::size_t k = 0; k < ops.size(); ++k) {
    if (const std::vector<int32_t>* row = own_row(k)) {
      width = std::max(width, row->size());
    } else if (const std::vector<int32_t>* shared = external_row(k)) {
      width = std::max(width, shared->size());
    }
  }
  flat.reserve(ops.size() * width);
  // Decided once per group, not per row: the rows of a large batch are most of its cost.
  const auto fill = [&](auto keep_rows) {
    InBatchOrder(ops, [&](std::size_t k, std::size_t i) {
      std::vector<int32_t>* own = own_row(k);
      if constexpr (decltype(keep_rows)::value) {
        if (own != nullptr) {
          std::vector<int32_t>& row = rows[i];
          row = std::move(*own);
          row.resize(width, -1);
          flat.insert(flat.end(), row.begin(), row.end());
          return;
        }
      }
      // Padded in the flat buffer, then copied from there into a row allocated at its width
      // when rows are kept.
      const std::vector<int32_t>* source = own != nullptr ? own : external_row(k);
      std::size_t filled = 0;
      if (source != nullptr) {
        flat.insert(flat.end(), source->begin(), source->end());
        filled = source->size();
      }
      flat.resize(flat.size() + width - filled, -1);
      if constexpr (decltype(keep_rows)::value) {
        rows[i].assign(flat.end() - static_cast<std::ptrdiff_t>(width), flat.end());
      }
    });
  };
  if (layout == BlockTableLayout::kRowsAndFlat) {
    rows.resize(ops.size());
    fill(std::true_type{});
  } else {
    fill(std::false_type{});
  }
}

void LayOut(ForwardBatch& batch, std::span<ForwardOperation> ops,
            std::span<const std::string> group_ids, std::span<const Rows* const> external,
            BlockTableLayout layout) {
  const std::size_t n = ops.size();
  batch.request_ids.reserve(n);
  batch.request_pool_indices.reserve(n);
  batch.input_lengths.reserve(n);
  batch.prefill_lengths.reserve(n);

  std::size_t prefills = 0;
  std::size_t prefill_tokens = 0;
  bool any_external = false;
  for (std::size_t k = 0; k < n; ++k) {
    if (const auto* prefill = std::get_if<PrefillOperation>(&ops[k])) {
      ++prefills;
      prefill_tokens += prefill->input_ids.size();
    }
    any_external = any_external || external[k] != nullptr;
  }
  batch.input_ids.reserve(prefill_tokens);
  batch.shifted_input_ids.reserve(prefill_tokens);
  batch.extend_prefix_lens.reserve(prefills);
  batch.extend_replay_lens.reserve(prefills);
  batch.decode_input_ids.reserve(n - prefills);
  batch.spec_candidate_ids.reserve(n - prefills);

  InBatchOrder(ops, [&](std::size_t k, std::size_t) {
    std::visit(
        [&](auto& op) {
          ForwardOperationBase& base = op;
          batch.request_ids.push_back(std::move(base.request_id));
          batch.request_pool_indices.push_back(base.request_pool_index);
          batch.input_lengths.push_back(base.input_length);
          batch.prefill_lengths.push_back(base.prefill_length);
          for (const auto& entry : base.block_tables) {
            batch.block_tables.try_emplace(entry.first);
          }
          if constexpr (std::is_same_v<std::decay_t<decltype(op)>, PrefillOperation>) {
            batch.input_ids.insert(batch.input_ids.end(), op.input_ids.begin(), op.input_ids.end());
            batch.shifted_input_ids.insert(batch.shifted_input_ids.end(),
                                           op.shifted_input_ids.begin(),
                                           op.shifted_input_ids.end());
            batch.extend_prefix_lens.push_back(op.extend_prefix_len);
            batch.extend_replay_lens.push_back(op.extend_replay_len);
          } else {
            batch.decode_input_ids.push_back(op.decode_input_id);
            batch.spec_candidate_ids.push_back(std::move(op.spec_candidate_ids));
          }
        },
        ops[k]);
  });
  if (any_external) {
    for (const std::string& group : group_ids) {
      batch.block_tables.try_emplace(group);
    }
  }

  // Ascending group-id order: the map's own order.
  for (auto& [group, rows] : batch.block_tables) {
    const auto named = std::find(group_ids.begin(), group_ids.end(), group);
    // Past every external row when no group id names the group.
    const auto external_index = static_cast<std::size_t>(named - group_ids.begin());
    LayOutGroup(ops, external, group, external_index, layout, rows, batch.flat_block_tables[group]);
  }
  if (layout == BlockTableLayout::kFlatOnly) {
    batch.block_tables.clear();
  }
}

}  // namespace

ForwardBatch::ForwardBatch(std::vector<ForwardOperation> ops) {
  const std::vector<const Rows*> none(ops.size(), nullptr);
  LayOut(*this, ops, {}, none, BlockTableLayout::kRowsAndFlat);
}

ForwardBatch::ForwardBatch(ForwardOperations& ops, std::span<const std::string> group_ids,
                           BlockTableLayout layout) {
  LayOut(*this, ops.ops, group_ids, ops.external_rows, layout);
}

}  // namespace vantrel
