#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "cache/core/block_table.h"
#include "cache/tier/block_transfer.h"
#include "fsm/forward_states.h"
#include "scheduler/req_pool.h"
#include "scheduler/token_container.h"

namespace vantrel {
class CacheCoordinator;
}  // namespace vantrel

namespace vantrel::fsm {

// Each event has one call operator per state it accepts. An operator checks its preconditions
// before it moves anything out of the state, so a failed check leaves the request as it was.
// An operator that takes the state by reference keeps the request in that state and changes it
// in place: a decode step or result would otherwise rebuild the state it stays in.

// Admission of a request's first prefill chunk.
struct SchedulePrefillFirstChunkEvent {
  static constexpr int32_t kLocalPrefill = 0;
  // The prefill worker computes the prompt and transfers it.
  static constexpr int32_t kRemotePrefill = 1;

  using Outcome = std::variant<PrefillDone, PrefillAwaitingResult, Prefilling, RemotePrefilling>;

  int32_t chunk_tokens = 0;
  int32_t reserve_tokens = 0;
  ReqPoolAllocator* request_pool = nullptr;
  int32_t mode = kLocalPrefill;
  // Gives the number of cache groups and the replay after a hit.
  CacheCoordinator* coordinator = nullptr;
  // The admitted tables, one per cache group.
  std::vector<BlockTable> block_tables;
  // Prefix tokens found in the cache.
  int32_t hit_tokens = 0;
  CacheProgress cache_progress;
  // The admission's host-to-device copies. Left in the event for the operation builder.
  std::vector<BlockTransfer> transfers;
  // Set in role P: a finished prompt waits for its first token.
  bool await_result = false;

  Outcome operator()(Submitted&& state);
  Outcome operator()(Retracted&& state);

  Outcome scheduleFirstChunk(TokenContainer* tokens, int32_t page_size);
};

// A later prefill chunk.
struct SchedulePrefillEvent {
  using Outcome = std::variant<PrefillDone, PrefillAwaitingResult, Prefilling>;

  int32_t chunk_tokens = 0;
  int32_t reserve_tokens = 0;
  bool await_result = false;

  Outcome operator()(Prefilling&& state);
};

// A decode step.
struct ScheduleDecodeEvent {
  int32_t reserve_tokens = 0;

  Decoding operator()(PrefillAwaitingResult&& state);
  Decoding operator()(PrefillDone&& state);
  void operator()(Decoding& state);
};

// The tokens one forward step produced.
struct ExtendResultEvent {
  std::vector<int32_t> tokens;

  Prefilling operator()(Prefilling&& state);
  RemotePrefilling operator()(RemotePrefilling&& state);
  std::variant<PrefillAwaitingResult, PrefillDone> operator()(PrefillAwaitingResult&& state);
  PrefillDone operator()(PrefillDone&& state);
  void operator()(Decoding& state) { Extend(state, tokens); }
  Finished operator()(Finished&& state);

  // What the operator on Decoding does, for a caller that holds the tokens elsewhere and need
  // not copy them into an event.
  static void Extend(Decoding& state, std::span<const int32_t> tokens);
};

struct UpdateReserveNumTokensEvent {
  int32_t reserve_tokens = 0;

  void operator()(Decoding& state);
  Finished operator()(Finished&& state);
};

// Frees the request's pages and slot; readmission prefills prompt and output alike.
struct RetractEvent {
  CacheCoordinator* coordinator = nullptr;
  uint64_t retraction_seq = 0;
  bool prefer_readmission = false;
  bool had_output = false;

  Retracted operator()(Prefilling&& state);
  Retracted operator()(RemotePrefilling&& state);
  Retracted operator()(PrefillAwaitingResult&& state);
  Retracted operator()(PrefillDone&& state);
  Retracted operator()(Decoding&& state);

  template <typename State>
  Retracted retract(State& state);
};

// Only a forward state needs the coordinator: the others hold no pages.
struct AbortEvent {
  CacheCoordinator* coordinator = nullptr;

  Finished operator()(Bootstrapping&& state);
  Finished operator()(Submitted&& state);
  Finished operator()(Prefilling&& state);
  Finished operator()(RemotePrefilling&& state);
  Finished operator()(PrefillAwaitingResult&& state);
  Finished operator()(PrefillDone&& state);
  Finished operator()(Decoding&& state);
  Finished operator()(Retracted&& state);
  Finished operator()(Finished&& state);

  template <typename State>
  Finished abortForward(State& state);
};

// As AbortEvent, a coordinator is needed only to free a forward state's tables.
struct FinishEvent {
  CacheCoordinator* coordinator = nullptr;

  Finished operator()(PrefillAwaitingResult&& state);
  Finished operator()(PrefillDone&& state);
  Finished operator()(Decoding&& state);
  Finished operator()(Retracted&& state);
  Finished operator()(Finished&& state);

  template <typename State>
  Finished finish(State& state);
};

// Role P and D requests start here; the bootstrap connection is up.
struct BootstrappedEvent {
  Submitted operator()(Bootstrapping&& state);
};

// The prefill worker delivered the prompt's KV and the first generated token.
struct RemotePrefillDoneEvent {
  int32_t bootstrap_token = 0;

  PrefillDone operator()(RemotePrefilling&& state);
};

// Whether an operator returns one of several states rather than one state.
template <typename Next>
inline constexpr bool kIsOutcomeVariant = false;
template <typename... States>
inline constexpr bool kIsOutcomeVariant<std::variant<States...>> = true;

// Throws std::logic_error for a pair that has no call operator.
[[noreturn]] void ThrowInvalidTransition(std::string_view event, std::string_view state);

}  // namespace vantrel::fsm
