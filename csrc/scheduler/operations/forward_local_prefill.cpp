// Which requests get a local prefill chunk in a step, and in which order: a retracted request
// awaiting readmission, then prefills under way, then new admissions.
#include <utility>

#include "scheduler/operations/forward_helpers.h"
#include "scheduler/scheduler.h"

namespace vantrel {

std::optional<PrefillOperation> Scheduler::schedulePrefillCandidate(
    ExecutionPlan& plan, AdmissionFeedback& feedback, Request* request, int32_t token_budget,
    int32_t decode_reserve, std::vector<LoadBackOperation>& load_backs) {
  if (request->Is<fsm::Prefilling>()) {
    if (std::optional<fsm::SchedulePrefillEvent> event =
            schedulePrefill(plan, feedback, request, token_budget, decode_reserve)) {
      return applyEventAndBuildOperation(request, *event);
    }
    return std::nullopt;
  }
  if (std::optional<fsm::SchedulePrefillFirstChunkEvent> event =
          schedulePrefillFirstChunk(plan, feedback, request, token_budget, decode_reserve)) {
    return applyEventAndBuildOperation(request, std::move(*event), load_backs);
  }
  return std::nullopt;
}

void Scheduler::scheduleLocalPrefillWork(AdmissionFeedback& feedback, PlanBuild& build,
                                         std::span<Request* const> active, Request* readmission,
                                         int32_t decode_reserve) {
  const auto max_ops = static_cast<std::size_t>(std::max(config.max_batch_size, 0));
  // One attempt at a request's next chunk, pushed when it comes: whether the chunk completed
  // the prompt (later requests may follow), left it partial (the pass ends), or nothing came,
  // blocked or not. A blocked attempt records the request as the step's first blocked one
  // when `recorded`.
  enum class Attempt { kPushedComplete, kPushedPartial, kBlocked, kNothing };
  const auto attempt = [&](Request* request, bool recorded) {
    std::optional<PrefillOperation> op = feedback.tryAdmission(recorded ? request : nullptr, [&] {
      return schedulePrefillCandidate(*build.plan, feedback, request, build.token_budget,
                                      decode_reserve, build.load_backs);
    });
    if (!op) {
      return feedback.blocked ? Attempt::kBlocked : Attempt::kNothing;
    }
    pushOperation(build, *request, std::move(*op));
    markForwardInFlight(*request);
    return request->Is<fsm::Prefilling>() ? Attempt::kPushedPartial : Attempt::kPushedComplete;
  };

  bool stop_new = false;
  if (readmission != nullptr) {
    // The readmission candidate never becomes the step's first blocked request.
    const Attempt outcome = attempt(readmission, false);
    if (outcome == Attempt::kPushedPartial) {
      return;
    }
    stop_new = outcome == Attempt::kBlocked;
  }

  for (Request* request : active) {
    if (build.token_budget <= 0 || build.local_ops.size() >= max_ops) {
      return;
    }
    if (!request->Is<fsm::Prefilling>() || build.scheduled.contains(request)) {
      continue;
    }
    const Attempt outcome = attempt(request, true);
    if (outcome == Attempt::kPushedPartial || outcome == Attempt::kBlocked) {
      return;
    }
    if (outcome == Attempt::kNothing && config.role == Role::P) {
      // A prompt that waits (for its load-back, or for a budget its next chunk fits) holds new
      // ones back as a partial chunk does: the prefill worker retracts nobody, so two partial
      // prompts could come to hold the tier between them, each needing more.
      return;
    }
  }
  if (stop_new) {
    return;
  }

  for (Request* request : active) {
    if (build.token_budget <= 0 || build.local_ops.size() >= max_ops) {
      return;
    }
    if (!awaitsNewAdmission(*request) || build.scheduled.contains(request)) {
      continue;
    }
    if (attempt(request, true) == Attempt::kPushedPartial) {
      return;
    }
  }
}

}  // namespace vantrel
