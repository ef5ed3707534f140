// Later prefill chunks of a request in Prefilling, and the admission wrappers that every
// chunk after the first and every decode step goes through.
#include <utility>

#include "common/check.h"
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
  const int32_t start = window.start + window.length;
  const int32_t remaining = request->tokens.prefill_target - start;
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
  reserve.reserve_state_groups = final_chunk && config.role != Role::P;

  RequestProgress request_progress =
      makeRequestProgress(*request, progress, request->NumComputedTokens(), granularity,
                          HostTierOn() && config.role != Role::D);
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
  if (aligned > 0 && end / granularity > static_cast<int32_t>(progress.page_hashes.size()) &&
      (progress.state_boundaries.empty() || progress.state_boundaries.back() < aligned)) {
    progress.state_boundaries.push_back(aligned);
  }
  attempt.Commit();
  return fsm::SchedulePrefillEvent{chunk, final_chunk ? decode_reserve : 0, config.role == Role::P};
}

PrefillOperation Scheduler::applyEventAndBuildOperation(Request* request,
                                                        fsm::SchedulePrefillEvent event) {
  request->Apply(std::move(event));
  return buildPrefillFromState(*request, coordinator, group_ids);
}

void Scheduler::appendPagesToZero(ExecutionPlan& plan,
                                  const std::vector<std::vector<int32_t>>& fresh_page_ids) {
  _assert(fresh_page_ids.size() == group_ids.size(),
          "admission fresh-page groups must match scheduler config");
  for (std::size_t i = 0; i < group_ids.size(); ++i) {
    std::vector<int32_t>& pages = plan.pages_to_zero[group_ids[i]];
    pages.insert(pages.end(), fresh_page_ids[i].begin(), fresh_page_ids[i].end());
  }
}

std::optional<CacheCoordinator::AdmissionResult> Scheduler::admit(
    ExecutionPlan& plan, AdmissionFeedback& feedback, std::span<const GroupDemand> demands,
    const RequestProgress& progress, std::optional<uint64_t> epoch) {
  std::optional<CacheCoordinator::AdmissionResult> result =
      coordinator.AdmitUnprobed(demands, progress, epoch);
  if (!result) {
    feedback.blocked = true;
    return result;
  }
  appendPagesToZero(plan, result->fresh_page_ids);
  return result;
}

bool Scheduler::admitWithKvEventTracking(ExecutionPlan& plan, AdmissionFeedback& feedback,
                                         Request& request, const fsm::CacheProgress& progress,
                                         std::span<const GroupDemand> demands,
                                         const RequestProgress& request_progress) {
  const int32_t first = request_progress.completed_pages
                            ? request_progress.completed_pages->first_unpublished_page
                            : static_cast<int32_t>(progress.page_hashes.size());
  const std::vector<CacheKey> keys =
      registerKvEventPrefixPages(request, progress.page_hashes, first);
  request.decode_block_tables_valid = false;
  bool admitted = true;
  if (coordinator.AdmitWithinReserve(demands, request_progress, progress.access_epoch)) {
    // As an admission that took no page: every group is named among the pages to zero.
    if (plan.pages_to_zero.size() != group_ids.size()) {
      for (const std::string& group : group_ids) {
        plan.pages_to_zero.try_emplace(group);
      }
    }
  } else {
    admitted = admit(plan, feedback, demands, request_progress, progress.access_epoch).has_value();
  }
  discardUncachedKvEventPages(keys);
  return admitted;
}

}  // namespace vantrel
