// One step: finished requests leave, the role's planner chooses the operations, and the plan
// carries them out as batches.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <iterator>
#include <utility>

#include "scheduler/operations/forward_helpers.h"
#include "scheduler/scheduler.h"

namespace vantrel {
namespace {

// The write-backs a step takes to ship. They are in flight with the transfer manager (the
// pinned ones holding their sources) and must reach a plan, or capacity retraction and clearing
// stay refused: unless the step's plan ships them, they go back to the pending ones, ahead of
// those that came since.
class StepWriteBacks {
 public:
  explicit StepWriteBacks(std::vector<WriteBackOperation>& pending)
      : pending_(pending), ops_(std::exchange(pending, {})) {}
  ~StepWriteBacks() {
    if (!shipped_) {
      ops_.insert(ops_.end(), std::make_move_iterator(pending_.begin()),
                  std::make_move_iterator(pending_.end()));
      pending_ = std::move(ops_);
    }
  }
  StepWriteBacks(const StepWriteBacks&) = delete;
  StepWriteBacks& operator=(const StepWriteBacks&) = delete;

  std::vector<WriteBackOperation>& ops() { return ops_; }
  void Shipped() { shipped_ = true; }

 private:
  std::vector<WriteBackOperation>& pending_;
  std::vector<WriteBackOperation> ops_;
  bool shipped_ = false;
};

}  // namespace

ExecutionPlan Scheduler::NextExecutionPlan(BlockTableLayout layout) {
  StepWriteBacks step_write_backs(pending_write_backs);
  std::vector<WriteBackOperation>& write_backs = step_write_backs.ops();
  std::erase_if(requests, [this](const std::unique_ptr<Request>& request) {
    return eraseIfFinished(request);
  });

  std::vector<Request*>& active = step_active;
  active.clear();
  for (const std::unique_ptr<Request>& request : requests) {
    if (request->Is<fsm::Submitted>() || request->Is<fsm::Prefilling>() ||
        request->Is<fsm::RemotePrefilling>() || request->Is<fsm::PrefillDone>() ||
        request->Is<fsm::Decoding>() || request->Is<fsm::Retracted>()) {
      active.push_back(request.get());
    }
    reportStaleResultsWait(*request);
    if (!request->outgrowth_reported && outgrewDeviceTier(*request)) {
      request->outgrowth_reported = true;
      spdlog::warn(
          "[Scheduler] request {} holds {} tokens, more than the device tier holds ({}): it "
          "stays retracted until it is finished or aborted",
          request->request_id, request->tokens.tokens.size(), max_single_request_tokens);
    }
  }

  ExecutionPlan plan;
  StepOperations ops = buildForwardOperations(plan, active, write_backs, layout);
  active.clear();
  plan.batches.emplace_back(ForwardBatch(ops.local_ops, group_ids, layout));
  ops.local_ops.clear();
  step_ops = std::move(ops.local_ops);
  if (HostTierOn() && config.role != Role::D) {
    if (std::optional<WriteBackOperation> stores = startPendingStores(StoreSourceGuard::kPinned)) {
      write_backs.push_back(std::move(*stores));
    }
  }
  if (!write_backs.empty()) {
    plan.batches.emplace_back(CacheBatch(WriteBackBatch(write_backs)));
  }
  if (!ops.load_backs.empty()) {
    plan.batches.emplace_back(CacheBatch(LoadBackBatch(ops.load_backs)));
  }
  step_write_backs.Shipped();
  return plan;
}

bool Scheduler::eraseIfFinished(const std::unique_ptr<Request>& request) {
  if (!request->Is<fsm::Finished>()) {
    return false;
  }
  kv_event_hash_progress.erase(request->request_id);
  requests_by_id.erase(request->request_id);
  ended_stale_results.Keep(request->request_id, std::move(request->stale_results));
  // A load of an earlier admission may still name the request, whatever its counter says.
  for (auto& [op_id, owner] : load_back_owners) {
    if (owner.request == request.get()) {
      owner.request = nullptr;
    }
  }
  return true;
}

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

void Scheduler::trackLoadBack(Request& request, uint32_t op_id, LoadBackOwner owner) {
  owner.request = &request;
  owner.admission = request.admissions;
  ++request.load_backs_in_flight;
  load_back_owners.insert_or_assign(op_id, std::move(owner));
}

Request* Scheduler::loadBackRequest(const LoadBackOwner& owner) const {
  Request* request = owner.request;
  if (request == nullptr || request->admissions != owner.admission || !InForwardState(*request)) {
    return nullptr;
  }
  return request;
}

bool Scheduler::awaitsLoadBack(const Request& request) { return request.load_backs_in_flight > 0; }

}  // namespace vantrel
