/*
 * Helpers shared by the first-chunk and later-chunk planners for reading a request's forward state
 * and for turning its progress into cache publications and prefill operations. Both planners read
 * and change one fsm::CacheProgress record: makeRequestProgress appends the hashes of newly
 * completed pages and may clear the pending promotion boundary, and DropHashedStateBoundaries
 * later prunes state boundaries whose pages those hashes now cover. The later-chunk planner calls
 * makeRequestProgress before its admission and DropHashedStateBoundaries after it succeeds.
 */
#include "scheduler/operations/forward_helpers.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <variant>

#include "cache/coordinator/cache_coordinator.h"
#include "cache/prefix/prefix_hasher.h"
#include "common/check.h"
#include "scheduler/operations/cache.h"

namespace vantrel {

bool InForwardState(const Request& request) {
  return request.Is<fsm::Prefilling>() || request.Is<fsm::RemotePrefilling>() ||
         request.Is<fsm::PrefillAwaitingResult>() || request.Is<fsm::PrefillDone>() ||
         request.Is<fsm::Decoding>();
}

TokenContainer::Window CurrentWindow(const Request& request) {
  return std::visit(
      [&](const auto& state) -> TokenContainer::Window {
        // Chosen at compile time per state type: states with a `window` member return it, and any
        // other state throws at run time.
        if constexpr (requires { state.window; }) {
          return state.window;
        } else {
          throw std::logic_error("CurrentWindow: expected a prefill state; got " +
                                 std::string(request.StateName()));
        }
      },
      request.state);
}

int64_t DecodeWritePosition(const Request& request) {
  return DecodeWritePosition(request, request.forwardResources());
}

int64_t DecodeWritePosition(const Request& request, const fsm::ForwardResources& resources) {
  // Last token index plus the tokens in flight, computed in 64 bits: with 10 tokens and 3 in
  // flight the write position is 12.
  return static_cast<int64_t>(request.tokens.tokens.size()) - 1 + resources.TokensInFlight();
}

bool PrefersReadmission(const Request& request) {
  const auto* retracted = std::get_if<fsm::Retracted>(&request.state);
  return retracted != nullptr && retracted->prefer_readmission;
}

RequestProgress makeRequestProgress(const Request& request, fsm::CacheProgress& progress,
                                    int32_t computed_tokens, int32_t prefix_granularity,
                                    bool store_on_publish) {
  RequestProgress result;
  result.computed_tokens = computed_tokens;
  const auto known = static_cast<int32_t>(progress.page_hashes.size());
  const int32_t full = computed_tokens / prefix_granularity;
  // No page completed since the last publication, so the result carries only the computed count
  // and no completed pages; with granularity 16, 40 computed tokens and 2 known hashes it returns
  // here.
  if (full <= known) {
    return result;
  }
  // Only the pages completed since: each is hashed once, from its parent's hash.
  AppendPrefixHashes(progress.page_hashes, request.tokens.tokens, request.page_size, full);

  const int32_t target = request.tokens.prefill_target;
  CacheBoundaryKind kind = CacheBoundaryKind::kInterior;
  const int32_t boundary = progress.promotion_boundary;
  // A reached promotion boundary is consumed once. Landing exactly on it gives kPromotion
  // (boundary 64, computed 64); passing it while reaching the target gives kPrefillEnd; otherwise
  // the pages count as interior.
  if (boundary >= 1 && computed_tokens >= boundary) {
    progress.promotion_boundary = 0;
    kind = boundary == computed_tokens ? CacheBoundaryKind::kPromotion
           : computed_tokens == target ? CacheBoundaryKind::kPrefillEnd
                                       : CacheBoundaryKind::kInterior;
  } else if (computed_tokens == target) {
    kind = CacheBoundaryKind::kPrefillEnd;
  }

  CompletedPages pages;
  pages.page_hashes = progress.page_hashes;
  // Pages hashed before this call are already published, so publication starts after them.
  pages.first_unpublished_page = known;
  pages.boundary_kind = kind;
  pages.store_on_publish = store_on_publish;
  pages.state_boundaries = progress.state_boundaries;
  if (kind == CacheBoundaryKind::kInterior) {
    // An interior publication whose recorded state boundaries include the target's last page edge
    // marks that state as prefill-end: target 100 with granularity 16 checks for 96.
    const int32_t aligned = target - target % prefix_granularity;
    if (aligned > 0 && std::find(progress.state_boundaries.begin(), progress.state_boundaries.end(),
                                 aligned) != progress.state_boundaries.end()) {
      pages.state_boundary_kind = CacheBoundaryKind::kPrefillEnd;
    }
  }
  result.completed_pages = pages;
  return result;
}

PrefillOperation buildPrefillFromState(const Request& request, const CacheCoordinator& coordinator,
                                       std::span<const std::string> group_ids) {
  PrefillInfo info = request.CurrentPrefillInfo();
  PrefillOperation op;
  op.request_id = request.request_id;
  const ReqPoolIndex& slot = request.RequestPoolIndex();
  // A request without a valid pool slot gets -1.
  op.request_pool_index = slot.valid() ? slot.slot() : -1;
  op.input_length = info.input_length;
  op.prefill_length = request.tokens.prefill_target;
  op.block_tables =
      BuildBlockTables(coordinator, request.forwardResources().block_tables, group_ids);
  op.input_ids.assign(info.input_ids.begin(), info.input_ids.end());
  op.shifted_input_ids = std::move(info.shifted_input_ids);
  op.extend_prefix_len = info.extend_prefix_len;
  op.extend_replay_len = info.extend_replay_len;
  return op;
}

void DropHashedStateBoundaries(fsm::CacheProgress& progress, int32_t prefix_granularity) {
  // Most steps have none left to drop.
  if (progress.state_boundaries.empty()) {
    return;
  }
  const auto hashed = static_cast<int32_t>(progress.page_hashes.size());
  // A boundary is dropped once its page count is hashed: boundary 96 with granularity 16 goes when
  // 6 hashes exist.
  std::erase_if(progress.state_boundaries,
                [&](int32_t boundary) { return boundary / prefix_granularity <= hashed; });
}

}  // namespace vantrel
