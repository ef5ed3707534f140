// The first chunk over what a probe found, and the pages it asks of every group: the chunk
// itself, what it reserves for the rest of the prompt and for decoding, and for a remote
// admission the pages that receive the transferred prompt.
#include <algorithm>
#include <vector>

#include "cache/coordinator/cache_coordinator.h"
#include "common/check.h"
#include "scheduler/operations/forward_helpers.h"
#include "scheduler/operations/group_demands.h"
#include "scheduler/operations/prefill_chunk.h"
#include "scheduler/scheduler.h"

namespace vantrel {
namespace {

// A remote admission asks for the pages the peer's transfer fills: a latest-snapshot group's
// last page, a window group's window up to the prompt's end; the other groups keep the chunk.
void TransferDemands(std::span<GroupDemand> demands, std::span<const CacheGroupConfig> groups,
                     const CacheCoordinator& coordinator, int32_t hit, int32_t target) {
  for (std::size_t i = 0; i < demands.size(); ++i) {
    const CacheGroupConfig& group = groups[i];
    const int32_t page = coordinator.geometries()[i].block_granularity();
    if (group.transfer_policy == CacheTransferPolicy::LatestSnapshot) {
      demands[i].tokens = target;
      demands[i].sparse_suffix = SparseSuffix{(target - 1) / page};
      KeepSparseExtentInRange(demands[i]);
    } else if (group.retention == CacheGroupConfig::Retention::SlidingWindow) {
      const int32_t window = group.sliding_window_tokens.value_or(0);
      demands[i].tokens = target;
      demands[i].sparse_suffix =
          SparseSuffix{std::max(hit / page, std::max(0, target - window + 1) / page)};
    }
  }
}

}  // namespace

bool Scheduler::firstChunkDemands(const Request& request,
                                  const CacheCoordinator::PrefixProbe& probe, int32_t token_budget,
                                  int32_t decode_reserve, bool remote,
                                  FirstChunkDemands& out) const {
  const int32_t granularity = config.prefix_granularity;
  const int32_t target = request.tokens.prefill_target;
  const int32_t hit = std::max(probe.device.hit_tokens, probe.host.hit_tokens);
  const int32_t boundary = coordinator.PromotionBoundaryTokens(probe);
  _assert(boundary == 0 || (boundary % granularity == 0 && hit < boundary && boundary < target),
          "promotion boundary must be page-aligned and inside the unmatched prompt");
  out.hit = hit;
  out.boundary = boundary;
  const int32_t remaining = target - hit;
  // The peer transfers the whole prompt, so a remote admission covers all of it.
  const int32_t chunk =
      remote ? remaining
             : PrefillChunkTokens(
                   coordinator, hit, true, remaining,
                   localChunkBudget(request, hit, coordinator.ReplayTokens(hit), token_budget),
                   boundary);
  out.chunk = chunk;
  if (chunk == 0) {
    return false;
  }
  const bool final_chunk = chunk == remaining;
  out.event_reserve = final_chunk ? decode_reserve : 0;

  PrefillReserve reserve;
  reserve.decode_reserve_tokens = decodeReserveWithinLimit(request, decode_reserve);
  reserve.final_chunk = final_chunk;
  // The output the request may still produce before it could be taken by capacity
  // retraction: its pages are reserved now, as nothing else would make room for them.
  int64_t output_allowance = 0;
  if (config.role != Role::P) {
    const int64_t produced = std::max<int64_t>(
        0, static_cast<int64_t>(request.tokens.tokens.size()) - request.prompt_length);
    const int64_t output_left = std::max<int64_t>(0, request.max_new_tokens - produced);
    output_allowance = std::min(output_left, RetractionOutputAllowance(request));
    reserve.min_full_history_reserve =
        output_allowance > 0 ? static_cast<int32_t>(remaining - chunk + output_allowance) : 0;
    reserve.reserve_state_groups = remote || final_chunk;
  }

  out.tables.assign(coordinator.groups().size(), BlockTable{});
  GroupDemand demand;
  demand.tokens = chunk;
  out.demands = MakeGroupDemands(out.tables, demand);
  ReservePrefillDemands(out.demands, config.cache_groups, reserve);
  if (!remote) {
    MakeSnapshotStatePrefillSparse(out.demands, config.cache_groups, coordinator, hit, hit + chunk);
  } else {
    TransferDemands(out.demands, config.cache_groups, coordinator, hit, target);
  }
  if (config.role != Role::P && has_window_group) {
    fitFirstChunkWindows(request, out, output_allowance);
  }
  return true;
}

void Scheduler::fitFirstChunkWindows(const Request& request, FirstChunkDemands& first,
                                     int64_t output_allowance) const {
  const int32_t target = request.tokens.prefill_target;
  const int32_t remaining = target - first.hit;
  const int64_t limit =
      std::min<int64_t>(max_single_request_tokens,
                        target + std::max<int64_t>(config.decode_input_tokens, output_allowance));
  const std::vector<int64_t> caps =
      capacity_model.SingleRequestGroupPages(static_cast<int32_t>(limit));
  // The widest later step: a chunk of the rest of the prompt, or a decode.
  const int32_t step_tokens = std::max(
      config.decode_input_tokens, std::min(config.max_scheduled_tokens, remaining - first.chunk));
  FitWindowReserves(first.demands, config.cache_groups, coordinator, first.hit,
                    first.hit + first.chunk, step_tokens,
                    output_allowance > 0 ? target + output_allowance : 0, caps);
}

}  // namespace vantrel
