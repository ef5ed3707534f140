#pragma once

// What the scheduler must do with an event of the caller's, valid or not, for a request in a
// given state: apply it, ignore it, or refuse it with which exception.

#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "scheduler/driver/scheduler_driver_support.h"
#include "scheduler/scheduler.h"

namespace vantrel::testing {

// How the scheduler takes an event.
enum class Outcome { kApplied, kIgnored, kLogicError, kInvalidArgument, kRuntimeError, kOther };

inline const char* OutcomeName(Outcome outcome) {
  switch (outcome) {
    case Outcome::kApplied:
      return "applied";
    case Outcome::kIgnored:
      return "ignored";
    case Outcome::kLogicError:
      return "std::logic_error";
    case Outcome::kInvalidArgument:
      return "std::invalid_argument";
    case Outcome::kRuntimeError:
      return "std::runtime_error";
    case Outcome::kOther:
      break;
  }
  return "another exception";
}

// Whether a request in `state` holds pages for a PD transfer.
inline bool Pinned(Role role, std::string_view state) {
  if (role == Role::P) {
    return ForwardStateName(state);
  }
  return role == Role::D && state == "RemotePrefilling";
}

// The rule of each kind of event for a request the scheduler holds, in `state`.
struct EventRules {
  const Scheduler& scheduler;
  Role role;
  std::string_view state;

  bool finished() const { return state == "Finished"; }
  Outcome AppliedUnlessFinished() const {
    return finished() ? Outcome::kIgnored : Outcome::kApplied;
  }

  Outcome operator()(const forward::Finish&) const {
    if (Pinned(role, state) || state == "Bootstrapping" || state == "Submitted" ||
        state == "Prefilling" || state == "RemotePrefilling") {
      return Outcome::kLogicError;
    }
    return AppliedUnlessFinished();
  }
  Outcome operator()(const forward::Abort&) const { return AppliedUnlessFinished(); }
  Outcome operator()(const pd::FailedEvent&) const { return AppliedUnlessFinished(); }
  Outcome operator()(const forward::Retract&) const {
    if (finished() || state == "Retracted") {
      return Outcome::kIgnored;
    }
    return ForwardStateName(state) ? Outcome::kApplied : Outcome::kLogicError;
  }
  Outcome operator()(const forward::UpdateReserveNumTokens& e) const {
    if (e.reserve_num_tokens_in_next_schedule_event < 0) {
      return Outcome::kInvalidArgument;
    }
    if (finished()) {
      return Outcome::kIgnored;
    }
    return state == "Decoding" ? Outcome::kApplied : Outcome::kLogicError;
  }
  Outcome operator()(const pd::BootstrappedEvent&) const {
    return state == "Bootstrapping" ? Outcome::kApplied : Outcome::kIgnored;
  }
  Outcome operator()(const pd::SucceededEvent&) const {
    if (finished()) {
      return Outcome::kIgnored;
    }
    return state == "PrefillDone" || state == "Decoding" ? Outcome::kApplied : Outcome::kLogicError;
  }
  Outcome operator()(const pd::RemotePrefillDoneEvent& e) const {
    const Request* request = scheduler.FindRequest(e.request_id);
    if (state != "RemotePrefilling" && request->remote_prefill_before_retract) {
      // The peer's late report of the prefill a caller's retraction interrupted.
      return Outcome::kIgnored;
    }
    if (state == "RemotePrefilling") {
      return e.bootstrap_token < 0 ? Outcome::kInvalidArgument : Outcome::kApplied;
    }
    if (state == "PrefillDone" || state == "Decoding" || finished()) {
      return Outcome::kIgnored;
    }
    return Outcome::kLogicError;
  }
  Outcome operator()(const forward::ExtendResult& e) const {
    if (finished()) {
      return Outcome::kIgnored;
    }
    if (!ForwardStateName(state)) {
      return Outcome::kLogicError;
    }
    const Request* request = scheduler.FindRequest(e.request_id);
    const int32_t in_flight = request->forwardResources("driver").forwards_in_flight;
    const bool appends = !e.tokens.empty() && state != "Prefilling" && state != "RemotePrefilling";
    if (appends && e.tokens.size() > 100) {
      return Outcome::kInvalidArgument;
    }
    if (in_flight == 0) {
      return Outcome::kLogicError;
    }
    if (state == "Prefilling" && !e.tokens.empty()) {
      return Outcome::kRuntimeError;
    }
    return Outcome::kApplied;
  }
  Outcome operator()(const cache::WriteBackDone&) const { return Outcome::kApplied; }
  Outcome operator()(const cache::LoadBackDone&) const { return Outcome::kApplied; }
};

// What the scheduler must do with `event` for a request in `state` ("gone" when no request
// has the id).
inline Outcome ExpectedOutcome(const Scheduler& scheduler, const ExecutionEvent::Event& event,
                               const std::string& state) {
  if (state == "gone") {
    return Outcome::kIgnored;
  }
  return std::visit(EventRules{scheduler, scheduler.Config().role, state}, event);
}

// The event's kind, as the recorded runs name it.
template <typename E>
const char* EventName(const E&) {
  if constexpr (std::is_same_v<E, cache::WriteBackDone>) return "WriteBackDone";
  if constexpr (std::is_same_v<E, cache::LoadBackDone>) return "LoadBackDone";
  if constexpr (std::is_same_v<E, forward::ExtendResult>) return "ExtendResult";
  if constexpr (std::is_same_v<E, forward::Finish>) return "Finish";
  if constexpr (std::is_same_v<E, forward::Abort>) return "Abort";
  if constexpr (std::is_same_v<E, forward::Retract>) return "Retract";
  if constexpr (std::is_same_v<E, forward::UpdateReserveNumTokens>) return "UpdateReserve";
  if constexpr (std::is_same_v<E, pd::BootstrappedEvent>) return "Bootstrapped";
  if constexpr (std::is_same_v<E, pd::FailedEvent>) return "Failed";
  if constexpr (std::is_same_v<E, pd::SucceededEvent>) return "Succeeded";
  if constexpr (std::is_same_v<E, pd::RemotePrefillDoneEvent>) return "RemotePrefillDone";
  return "?";
}

// The request the event names, or its operation id.
inline std::string EventTarget(const ExecutionEvent::Event& event) {
  return std::visit(
      [](const auto& e) -> std::string {
        if constexpr (requires { e.request_id; }) {
          return e.request_id;
        } else {
          return "op " + std::to_string(e.op_id);
        }
      },
      event);
}

}  // namespace vantrel::testing
