// Later prefill chunks of a request in Prefilling: the next chunk's extent, the publication of
// the pages completed so far and the pages the chunk needs.
#include <utility>

#include "scheduler/operations/forward_helpers.h"
#include "scheduler/operations/group_demands.h"
#include "scheduler/operations/prefill_chunk.h"
#include "scheduler/scheduler.h"

namespace vantrel {

std::optional<fsm::SchedulePrefillEvent> Scheduler::schedulePrefill(ExecutionPlan& plan,
                                                                    AdmissionFeedback& feedback,
                                                                    Request* request,
                                                                    int32_t token_budget,
                                                                    int32_t decode_reserve) {
  // Host hits still being copied in: the next chunk must not read them yet.
  if (awaitsLoadBack(*request)) {
    return std::nullopt;
  }
  const int32_t granularity = config.prefix_granularity;
  const auto& window = std::get<fsm::Prefilling>(request->state).window;
  // The next chunk begins where the last scheduled window ended.
  const int32_t start = window.start + window.length;
  const int32_t remaining = request->tokens.prefill_target - start;
  // Every early return below restores the appended hashes and the promotion boundary; only the
  // commit at the end keeps them.
  ProgressAttempt attempt(request->CacheProgressRef());
  fsm::CacheProgress& progress = attempt.progress();
  const int32_t chunk =
      PrefillChunkTokens(coordinator, start, false, remaining,
                         localChunkBudget(*request, start, 0, token_budget), progress.promotion_boundary);
  if (chunk == 0) {
    return std::nullopt;
  }
  const bool final_chunk = chunk == remaining;
  PrefillReserve reserve;
  reserve.decode_reserve_tokens = decodeReserveWithinLimit(*request, decode_reserve);
  reserve.final_chunk = final_chunk;
  // A role P worker never reserves state groups, even for its final chunk.
  reserve.reserve_state_groups = final_chunk && config.role != Role::P;

  // Publishes the pages earlier chunks computed; they are stored on publish only when the host
  // tier is on and the role is not D.
  RequestProgress request_progress =
      makeRequestProgress(*request, progress, request->NumComputedTokens(), granularity,
                          HostTierOn() && config.role != Role::D);
  // Content known lost is not published, though the chunk still gets its pages.
  if (request->kv_content_lost) {
    request_progress.completed_pages.reset();
  }
  std::vector<BlockTable>& tables = request->BlockTablesRef();
  GroupDemand demand;
  demand.tokens = chunk;
  std::vector<GroupDemand> demands = MakeGroupDemands(tables, demand);
  ReservePrefillDemands(demands, config.cache_groups, reserve);
  MakeSnapshotStatePrefillSparse(demands, config.cache_groups, coordinator, start, start + chunk);
  if (!admitWithKvEventTracking(plan, feedback, *request, progress, demands, request_progress)) {
    return std::nullopt;
  }

  DropHashedStateBoundaries(progress, granularity);
  const int32_t end = start + chunk;
  const int32_t aligned = end / granularity * granularity;
  // A state boundary is recorded at the chunk's aligned end only if that page is not hashed yet
  // and lies past the last boundary, keeping the list ascending: start 32, chunk 40, granularity
  // 16 gives end 72 and boundary 64 when fewer than 4 hashes exist.
  if (aligned > 0 && end / granularity > static_cast<int32_t>(progress.page_hashes.size()) &&
      (progress.state_boundaries.empty() || progress.state_boundaries.back() < aligned)) {
    progress.state_boundaries.push_back(aligned);
  }
  attempt.Commit();
  return fsm::SchedulePrefillEvent{chunk, final_chunk ? decode_reserve : 0, config.role == Role::P};
}

PrefillOperation Scheduler::applyEventAndBuildOperation(Request* request,
                                                        fsm::SchedulePrefillEvent event) {
  // The event is applied first because the operation is built from the new state's window.
  request->Apply(std::move(event));
  return buildPrefillFromState(*request, coordinator, group_ids);
}

}  // namespace vantrel
