// One step: finished requests leave, the role's planner chooses the operations, and the plan
// carries them out as batches.
#include <spdlog/spdlog.h>

#include <iterator>
#include <utility>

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

}  // namespace vantrel
