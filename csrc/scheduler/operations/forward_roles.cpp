// The planner of each role, and the dispatch to it: which prefill chunks, decode steps and
// hand-overs a step runs, and how an operation enters the step's record.
#include <algorithm>
#include <limits>
#include <utility>
#include <variant>

#include "scheduler/operations/forward_helpers.h"
#include "scheduler/operations/prefill_chunk.h"
#include "scheduler/scheduler.h"

namespace vantrel {

Scheduler::StepOperations Scheduler::buildForwardOperations(
    ExecutionPlan& plan, std::span<Request* const> active,
    std::vector<WriteBackOperation>& write_backs, BlockTableLayout layout) {
  PlanBuild build;
  build.plan = &plan;
  build.token_budget = config.max_scheduled_tokens;
  build.scheduled = ScheduledSet(++planning_steps);
  build.local_ops = std::move(step_ops);
  build.local_ops.clear();
  build.local_ops.reserve(
      std::min(active.size(), static_cast<std::size_t>(std::max(config.max_batch_size, 0))));
  AdmissionFeedback feedback;
  switch (config.role) {
    case Role::P:
      buildPrefillWorkerPlan(feedback, build, active);
      // The prefill worker retracts nobody for capacity, but a prompt that shares its LCM blocks
      // with cached pages may still be stuck on a tier nothing else holds.
      maybeRetractAsLastResort(feedback, build, active, write_backs, feedback.first_blocked);
      break;
    case Role::D:
      buildDecodeWorkerPlan(feedback, build, active, write_backs);
      break;
    case Role::Fused:
      buildFusedPlan(feedback, build, active, write_backs);
      break;
  }
  if (!build.remote_decode_ops.empty()) {
    plan.remote_decode.emplace(build.remote_decode_ops, group_ids, layout);
  }
  if (!build.remote_prefill_ops.empty()) {
    plan.remote_prefill.emplace(build.remote_prefill_ops, group_ids, layout);
  }
  return StepOperations{std::move(build.local_ops), std::move(build.load_backs)};
}

void Scheduler::buildFusedPlan(AdmissionFeedback& feedback, PlanBuild& build,
                               std::span<Request* const> active,
                               std::vector<WriteBackOperation>& write_backs) {
  Request* readmission = readmissionCandidate(active);
  if (config.enable_mixed_prefill_decode) {
    // A prompt that would need a request slot waits for nothing while every slot is held: the
    // decodes that hold them must run, or none ever frees.
    const bool slot_free = request_pool.AvailableSlots() > 0;
    const bool prefill_waits =
        (slot_free && readmission != nullptr) ||
        std::any_of(active.begin(), active.end(), [&](const Request* request) {
          return request->Is<fsm::Prefilling>() || (slot_free && awaitsNewAdmission(*request));
        });
    build.prefill_holdback = prefill_waits ? MinPrefillChunkTokens(coordinator) : 0;
    scheduleDecodeBatch(feedback, build, active);
  }
  scheduleLocalPrefillWork(feedback, build, active, readmission, config.decode_input_tokens);
  if (!build.has_prefill) {
    // No prefill runs: the decodes take the budget held back for one, as without mixing.
    build.prefill_holdback = 0;
    scheduleDecodeBatch(feedback, build, active);
  }
  retractForCapacity(feedback, build, active, write_backs);
}

void Scheduler::buildPrefillWorkerPlan(AdmissionFeedback& feedback, PlanBuild& build,
                                       std::span<Request* const> active) {
  for (Request* request : active) {
    if (!request->Is<fsm::PrefillDone>()) {
      continue;
    }
    if (std::optional<fsm::ScheduleDecodeEvent> event =
            scheduleDecode(*build.plan, feedback, request)) {
      build.scheduled.insert(request);
      build.remote_decode_ops.push(applyEventAndBuildOperation(request, *event),
                                   &request->decode_block_tables);
    }
  }
  // The prefill worker never decodes locally, so its admissions reserve nothing for decoding:
  // a prompt at the request size limit must still fit.
  scheduleLocalPrefillWork(feedback, build, active, nullptr, 0);
}

void Scheduler::buildDecodeWorkerPlan(AdmissionFeedback& feedback, PlanBuild& build,
                                      std::span<Request* const> active,
                                      std::vector<WriteBackOperation>& write_backs) {
  Request* local = nullptr;
  for (Request* request : active) {
    if (request->Is<fsm::Prefilling>()) {
      local = request;
      break;
    }
  }
  if (local == nullptr) {
    local = readmissionCandidate(active);
  }
  if (local != nullptr) {
    // A readmission candidate that stays retracted is never recorded as blocked.
    Request* recorded = local->Is<fsm::Prefilling>() ? local : nullptr;
    if (std::optional<PrefillOperation> op = feedback.tryAdmission(recorded, [&] {
          return schedulePrefillCandidate(*build.plan, feedback, local, build.token_budget,
                                          config.decode_input_tokens, build.load_backs);
        })) {
      pushOperation(build, *local, std::move(*op));
      markForwardInFlight(*local);
      return;
    }
  }

  scheduleDecodeBatch(feedback, build, active);

  for (Request* request : active) {
    if (awaitsNewAdmission(*request) && feedback.tryAdmission(request, [&] {
          return scheduleRemoteCandidate(build, feedback, request);
        })) {
      break;
    }
  }

  retractForCapacity(feedback, build, active, write_backs);
}

bool Scheduler::scheduleRemoteCandidate(PlanBuild& build, AdmissionFeedback& feedback,
                                        Request* request) {
  // A request the caller retracted is admitted in local mode: its prefill runs here, so it
  // joins the local forward batch, where its result is expected.
  const bool local_mode = request->Is<fsm::Retracted>();
  const int32_t budget = local_mode ? build.token_budget : request->tokens.prefill_target;
  std::optional<PrefillOperation> op = schedulePrefillCandidate(
      *build.plan, feedback, request, budget, config.decode_input_tokens, build.load_backs);
  if (!op) {
    return false;
  }
  if (local_mode) {
    pushOperation(build, *request, std::move(*op));
    markForwardInFlight(*request);
  } else {
    build.scheduled.insert(request);
    build.remote_prefill_ops.push(std::move(*op));
  }
  return true;
}

void Scheduler::pushOperation(PlanBuild& build, const Request& request, PrefillOperation op) {
  build.scheduled.insert(&request);
  build.token_budget -= op.input_length;
  build.has_prefill = true;
  build.local_ops.push(std::move(op));
}

void Scheduler::pushOperation(PlanBuild& build, const Request& request, DecodeOperation op) {
  build.scheduled.insert(&request);
  if (config.role != Role::D) {
    build.token_budget -= op.input_length;
  }
  build.has_decode = true;
  build.local_ops.push(std::move(op), &request.decode_block_tables);
}

void Scheduler::markForwardInFlight(Request& request) {
  fsm::PlannedForward forward;
  if (auto* decoding = std::get_if<fsm::Decoding>(&request.state)) {
    const int32_t width = config.decode_input_tokens;
    forward.decode = true;
    // Planned only when it fits the 32-bit positions; clamped all the same.
    forward.computes_to = static_cast<int32_t>(
        std::min<int64_t>(DecodeWritePosition(request, decoding->resources) + width,
                          std::numeric_limits<int32_t>::max()));
    forward.brings = std::max({width, request.planned_decode_reserve, 1});
    decoding->resources.ForwardPlanned(forward);
    return;
  }
  if (!InForwardState(request)) {
    return;
  }
  fsm::ForwardResources& resources = request.forwardResources();
  const TokenContainer::Window window = CurrentWindow(request);
  forward.computes_to = window.start + window.length;
  // The chunk that completes the prefill brings the first token.
  forward.brings = forward.computes_to == request.tokens.prefill_target ? 1 : 0;
  resources.ForwardPlanned(forward);
}

}  // namespace vantrel
