#pragma once

// A small server in front of one scheduler, for tests that follow requests to their end: it
// runs every plan at once (copies done, one result per operation), lets a decode bring as many
// tokens as its width up to the request's limit, ends each request at its limit, and in roles P
// and D plays the peer. Tests steer it between steps: retract, abort, submit.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "scheduler/scheduler_test_support.h"

namespace vantrel::testing {

class ServingLoop {
 public:
  explicit ServingLoop(Scheduler& scheduler) : scheduler_(scheduler) {}

  // Tokens a decode result brings (up to the request's limit); the decode width by default.
  void SetDecodeTokens(int32_t tokens) { decode_tokens_ = tokens; }

  // Submits (and in roles P and D bootstraps) a request whose limit the server keeps to; a
  // request without one (max_new_tokens 0) is ended once it holds `max_single_request_tokens()`.
  void Submit(const RequestSpec& spec) {
    scheduler_.SubmitRequests({spec});
    const int32_t limit = spec.max_new_tokens > 0
                              ? static_cast<int32_t>(spec.tokens.size()) + spec.max_new_tokens
                              : scheduler_.MaxSingleRequestTokens();
    ends_at_[spec.request_id] = limit;
    if (scheduler_.Config().role != Role::Fused) {
      Advance(scheduler_, pd::BootstrappedEvent{spec.request_id});
    }
  }

  // One plan, run and reported at once. Returns the plan.
  ExecutionPlan Step() {
    ExecutionPlan plan = scheduler_.NextExecutionPlan();
    ++steps_;
    ExecutionEvent event;
    for (const std::string& id : std::exchange(peer_done_, {})) {
      event.events.emplace_back(pd::RemotePrefillDoneEvent{id, 5});
    }
    AppendTransfersDone(plan, event);
    const ForwardBatch& batch = ForwardOf(plan);
    const std::size_t prefills = batch.extend_prefix_lens.size();
    const int32_t width = decode_tokens_.value_or(std::max(1, scheduler_.Config().decode_input_tokens));
    std::vector<std::string> ended;
    for (std::size_t i = 0; i < batch.request_ids.size(); ++i) {
      const std::string& id = batch.request_ids[i];
      forward::ExtendResult result{id, {}, {}};
      const bool yields = i >= prefills || CompletesPrefill(batch, i);
      if (yields) {
        const int32_t held = scheduler_.RequestTokenSize(id);
        const int32_t brings = i >= prefills ? std::min(width, ends_at_[id] - held) : 1;
        result.tokens.assign(static_cast<std::size_t>(std::max(brings, 1)), 7);
        if (held + brings >= ends_at_[id] && scheduler_.Config().role != Role::P) {
          ended.push_back(id);
        }
      }
      event.events.emplace_back(std::move(result));
    }
    for (const std::string& id : ended) {
      event.events.emplace_back(forward::Finish{id});
    }
    if (plan.remote_prefill) {
      for (const std::string& id : plan.remote_prefill->request_ids) {
        if (StateOf(scheduler_, id) == "RemotePrefilling") {
          peer_done_.push_back(id);
        }
      }
    }
    if (plan.remote_decode) {
      for (const std::string& id : plan.remote_decode->request_ids) {
        event.events.emplace_back(pd::SucceededEvent{id});
      }
    }
    scheduler_.Advance(event);
    Trace(plan);
    return plan;
  }

  // Steps until every request named has ended, at most `steps` times; whether they all did.
  bool RunUntilEnded(const std::vector<std::string>& ids, int steps) {
    for (int step = 0; step < steps; ++step) {
      if (std::all_of(ids.begin(), ids.end(),
                      [&](const std::string& id) { return Ended(id); })) {
        return true;
      }
      Step();
    }
    return std::all_of(ids.begin(), ids.end(), [&](const std::string& id) { return Ended(id); });
  }

  bool Ended(const std::string& id) const {
    const std::string state = StateOf(scheduler_, id);
    return state == "Finished" || state == "gone";
  }

  // What the steps planned, one line per step, for a failure's message.
  std::string Log() const { return log_.str(); }

 private:
  void Trace(const ExecutionPlan& plan) {
    const ForwardBatch& batch = ForwardOf(plan);
    log_ << "step " << steps_ << ":";
    for (std::size_t i = 0; i < batch.request_ids.size(); ++i) {
      log_ << ' ' << batch.request_ids[i] << (i < batch.extend_prefix_lens.size() ? "+" : "*")
           << batch.input_lengths[i];
    }
    for (const auto& request : scheduler_.Requests()) {
      log_ << " | " << request->request_id << ' ' << request->StateName() << ' '
           << request->tokens.tokens.size();
    }
    log_ << " | free " << scheduler_.Coordinator().NumAvailableLcmBlocks() << '\n';
  }

  Scheduler& scheduler_;
  std::map<std::string, int32_t> ends_at_;
  std::vector<std::string> peer_done_;
  std::optional<int32_t> decode_tokens_;
  int steps_ = 0;
  std::ostringstream log_;
};

}  // namespace vantrel::testing
