// The admissions of requests that hold pages already (later chunks and decode steps), and the
// pages that every admission hands out fresh, which the plan lists to be zeroed.
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/check.h"
#include "scheduler/scheduler.h"

namespace vantrel {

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
