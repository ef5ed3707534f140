#pragma once

// Progress as a caller sees it: a request that holds pages produces tokens unless the caller
// still owes the scheduler something, every request finishes in bounded time, and plans do not
// stop giving requests anything while one could run.

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "scheduler/driver/scheduler_driver_support.h"
#include "scheduler/operations/forward_helpers.h"
#include "scheduler/scheduler.h"

namespace vantrel::testing {

// Retracted holding more than the device tier holds: it never runs again, and waits for the
// caller to end it.
inline bool OutgrownRequest(const Scheduler& scheduler, const std::string& id) {
  return StateOf(scheduler, id) == "Retracted" &&
         scheduler.RequestTokenSize(id) > scheduler.MaxSingleRequestTokens();
}

// Whether a plan that gave no request anything, with nothing in flight, stalls: some request
// could run, and nothing holds device pages (any request within the size limit fits an empty
// tier) or a request that capacity retraction may take holds them. Requests that may not be
// retracted can legitimately hold the tier until the caller ends them, except on a prefill
// worker: it retracts nobody, and every prompt it admitted must finish.
inline bool IdlePlanStalls(const Scheduler& scheduler) {
  bool runnable = false;
  bool holding = false;
  bool victim = false;
  for (const auto& request : scheduler.Requests()) {
    const std::string_view state = request->StateName();
    runnable = runnable || state == "Submitted" || state == "Prefilling" ||
               state == "PrefillDone" || state == "Decoding" ||
               (state == "Retracted" && !OutgrownRequest(scheduler, request->request_id));
    if (InForwardState(*request)) {
      holding = true;
      victim = victim || scheduler.Config().role == Role::P ||
               (request->max_new_tokens <= 0 &&
                (state == "Prefilling" || state == "PrefillDone" || state == "Decoding") &&
                request->forwardResources("driver").forwards_in_flight == 0);
    }
  }
  return runnable && (!holding || victim);
}

// Each request's state, limit of new tokens and capacity retractions, a line each.
inline std::string DescribeRetractionRisk(const Scheduler& scheduler) {
  std::string states;
  for (const auto& request : scheduler.Requests()) {
    states += request->request_id + ":" + std::string(request->StateName()) + " max_new " +
              std::to_string(request->max_new_tokens) + " retractions " +
              std::to_string(request->num_retractions) + "\n";
  }
  return states;
}

class ProgressWatch {
 public:
  ProgressWatch(int stall_steps, int finish_steps)
      : stall_steps_(stall_steps), finish_steps_(finish_steps) {}

  void Submitted(const std::string& id, int step) { submitted_[id] = step; }
  void Ended(const std::string& id, int step) {
    const auto it = submitted_.find(id);
    if (it != submitted_.end()) {
      longest_ = std::max(longest_, step - it->second);
      submitted_.erase(it);
    }
  }
  // The longest a request took from submission to its end.
  int longest() const { return longest_; }

  // Called once per step after its plan was taken; `idle` when nothing is in flight: no forward
  // result owed, no copy, no transfer or bootstrap of a disaggregated pair.
  std::optional<std::string> Observe(const Scheduler& scheduler, int step, bool idle) {
    for (const auto& request : scheduler.Requests()) {
      const std::string& id = request->request_id;
      Watch& watch = watches_[id];
      const auto tokens = static_cast<int32_t>(request->tokens.tokens.size());
      if (!InForwardState(*request) || tokens != watch.tokens) {
        watch = Watch{tokens, 0};
        continue;
      }
      watch.idle_steps += idle ? 1 : 0;
      if (watch.idle_steps >= stall_steps_) {
        return DescribeRequest(scheduler, *request) + ": holds pages but produced no token in " +
               std::to_string(watch.idle_steps) + " steps with nothing in flight";
      }
    }
    for (const auto& [id, at] : submitted_) {
      if (step - at > finish_steps_) {
        const Request* request = scheduler.FindRequest(id);
        return id + " submitted at step " + std::to_string(at) + " has not finished after " +
               std::to_string(step - at) + " steps (" +
               (request ? std::string(request->StateName()) : std::string("gone")) + ")";
      }
    }
    return std::nullopt;
  }

 private:
  struct Watch {
    int32_t tokens = -1;
    int idle_steps = 0;
  };
  int stall_steps_;
  int finish_steps_;
  std::map<std::string, Watch> watches_;
  std::map<std::string, int> submitted_;
  int longest_ = 0;
};

}  // namespace vantrel::testing
