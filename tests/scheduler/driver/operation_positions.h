#pragma once

// Which token positions a forward operation writes and reads in each cache group, and whether
// its block-table row holds a page for every position it writes.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "scheduler/operations/cache_group_spec.h"
#include "scheduler/operations/forward_batch.h"

namespace vantrel::testing {

// Positions [begin, end).
struct PositionRange {
  int32_t begin = 0;
  int32_t end = 0;

  bool empty() const { return end <= begin; }
};

// What one forward operation feeds, as the forward batch describes it.
struct OperationShape {
  bool prefill = false;
  // Prefill: extend_prefix_len, extend_replay_len and input_length of the batch.
  int32_t prefix = 0;
  int32_t replay = 0;
  int32_t length = 0;
  // Decode: the position of the token it feeds.
  int32_t position = 0;
};

// Operation i of a forward batch; a decode feeds the token at `decode_position`.
inline OperationShape ShapeOf(const ForwardBatch& batch, std::size_t i, int32_t decode_position) {
  OperationShape shape;
  shape.length = batch.input_lengths[i];
  if (i < batch.extend_prefix_lens.size()) {
    shape.prefill = true;
    shape.prefix = batch.extend_prefix_lens[i];
    shape.replay = batch.extend_replay_lens[i];
  } else {
    shape.position = decode_position;
  }
  return shape;
}

// A replayable group rebuilds its window from the replayed tokens; every other group writes the
// new tokens only.
inline PositionRange WrittenPositions(const CacheGroupSpec& group, const OperationShape& op) {
  if (!op.prefill) {
    return {op.position, op.position + op.length};
  }
  const int32_t end = op.prefix + op.length;
  return {group.replayable ? op.prefix : op.prefix + op.replay, end};
}

// The positions before `first` that the tokens from `first` on attend to: every one for full
// attention, the window of `first` for a sliding window, the one before it for recurrent state
// (whose page holds the state after it). A replaying prefill needs nothing before its replay.
inline PositionRange ReadPositions(const CacheGroupSpec& group, const OperationShape& op) {
  const PositionRange written = WrittenPositions(group, op);
  const int32_t first = written.begin;
  if (group.replayable && op.prefill && op.replay > 0) {
    return {first, first};
  }
  switch (group.kind) {
    case AttnKind::kSlidingWindow:
      return {std::max(0, first - group.sliding_window_tokens + 1), first};
    case AttnKind::kMambaState:
      return {std::max(0, first - 1), first};
    case AttnKind::kFullAttention:
      break;
  }
  return {0, first};
}

// Index into a row of the page that holds `position`.
inline std::size_t PageIndex(const CacheGroupSpec& group, int32_t position) {
  return static_cast<std::size_t>(position / group.block_granularity);
}

// The kernel page id that holds `position`, or 0 when the row has none there.
inline int32_t PageAt(const CacheGroupSpec& group, const std::vector<int32_t>& row,
                      int32_t position) {
  const std::size_t index = PageIndex(group, position);
  return index < row.size() ? row[index] : 0;
}

// Of the positions a remote prefill writes, those its pages must hold: in a sliding-window
// group only the window the first decode attends to, which a device hit or the peer fills.
inline PositionRange RemotePrefillPositions(const CacheGroupSpec& group, PositionRange written) {
  if (group.kind == AttnKind::kSlidingWindow) {
    written.begin = std::max(0, written.end - group.sliding_window_tokens + 1);
  }
  return written;
}

// The first position of `range` whose page the row lacks: for a recurrent-state group only the
// last position counts, since its page alone keeps what the operation leaves behind.
inline std::optional<int32_t> UncoveredPosition(const CacheGroupSpec& group,
                                                const std::vector<int32_t>& row,
                                                PositionRange range) {
  if (range.empty()) {
    return std::nullopt;
  }
  const int32_t from = group.kind == AttnKind::kMambaState ? range.end - 1 : range.begin;
  for (int32_t position = from; position < range.end; ++position) {
    if (PageAt(group, row, position) <= 0) {
      return position;
    }
  }
  return std::nullopt;
}

}  // namespace vantrel::testing
