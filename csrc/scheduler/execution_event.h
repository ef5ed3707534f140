#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace vantrel {

// What the caller reports after running a plan. Plain values; request ids as submitted.

namespace cache {

// A write-back operation has been copied.
struct WriteBackDone {
  uint32_t op_id = 0;
};

// A load-back operation has been copied, or failed.
struct LoadBackDone {
  uint32_t op_id = 0;
  bool success = false;
};

}  // namespace cache

namespace forward {

// The tokens one forward operation produced (none for an intermediate prefill chunk).
struct ExtendResult {
  std::string request_id;
  std::vector<int32_t> tokens;
  // Replaces the request's candidates when not empty.
  std::vector<int32_t> spec_candidate_ids;
};

struct Finish {
  std::string request_id;
};

struct Abort {
  std::string request_id;
};

struct Retract {
  std::string request_id;
};

// Tokens to reserve at the request's next decode step.
struct UpdateReserveNumTokens {
  std::string request_id;
  int32_t reserve_num_tokens_in_next_schedule_event = 0;
};

}  // namespace forward

namespace pd {

struct BootstrappedEvent {
  std::string request_id;
};

struct FailedEvent {
  std::string request_id;
};

struct SucceededEvent {
  std::string request_id;
};

// The prefill worker delivered the prompt and its first token.
struct RemotePrefillDoneEvent {
  std::string request_id;
  int32_t bootstrap_token = 0;
};

}  // namespace pd

// The outside events of one advance, applied in order.
struct ExecutionEvent {
  using Event = std::variant<cache::WriteBackDone, cache::LoadBackDone, forward::ExtendResult,
                             forward::Finish, forward::Abort, forward::Retract,
                             forward::UpdateReserveNumTokens, pd::BootstrappedEvent,
                             pd::FailedEvent, pd::SucceededEvent, pd::RemotePrefillDoneEvent>;

  std::vector<Event> events;
};

}  // namespace vantrel
