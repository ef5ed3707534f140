/*
 * Holds the transitions of the per-request forward state machine: each event's call operator
 * consumes one state and returns the next. First-chunk admission builds ForwardResources, takes a
 * request-pool slot and picks one of four states by mode and by whether the window reaches the
 * prefill target. Later events move the window forward, append produced tokens or update the
 * reservation. Retract, abort and finish release a forward state's block tables through the
 * coordinator.
 */
#include "fsm/forward_events.h"

#include <stdexcept>
#include <string>
#include <utility>

#include "cache/coordinator/cache_coordinator.h"
#include "common/check.h"
#include "scheduler/operations/cache.h"

namespace vantrel::fsm {
namespace {

// The sum is widened to 64 bits so it cannot overflow. For example, start 512 plus length 256
// against a target of 768 ends the prefill.
bool EndsAtTarget(const TokenContainer& tokens, int32_t start, int32_t length) {
  return int64_t{start} + length == tokens.prefill_target;
}

}  // namespace

void ThrowInvalidTransition(std::string_view event, std::string_view state) {
  std::string text = "FSM transition invalid: event=";
  text += event;
  text += "; state=";
  text += state;
  throw std::logic_error(text);
}

// Submitted and Retracted both carry the token container and page size, so both admissions share
// one path.
SchedulePrefillFirstChunkEvent::Outcome SchedulePrefillFirstChunkEvent::operator()(
    Submitted&& state) {
  return scheduleFirstChunk(state.tokens, state.page_size);
}

SchedulePrefillFirstChunkEvent::Outcome SchedulePrefillFirstChunkEvent::operator()(
    Retracted&& state) {
  return scheduleFirstChunk(state.tokens, state.page_size);
}

SchedulePrefillFirstChunkEvent::Outcome SchedulePrefillFirstChunkEvent::scheduleFirstChunk(
    TokenContainer* tokens, int32_t page_size) {
  // These checks run before the slot is taken or any field is moved, so a failure leaves the event
  // and the pool untouched.
  _assert(coordinator != nullptr, "SchedulePrefillFirstChunkEvent requires a cache coordinator");
  _assert(block_tables.size() == coordinator->groups().size(),
          "SchedulePrefillFirstChunkEvent requires one admitted table per cache group");
  // A remote prefill computes nothing locally, so it replays no computed tokens.
  const bool remote = mode == kRemotePrefill;
  // Computed before the slot is taken: its hit check must not reorder the pool's free queue.
  const int32_t replay = remote ? 0 : coordinator->ReplayTokens(hit_tokens);
  ReqPoolIndex slot = request_pool->Allocate();

  // The event's tables and progress are moved in here; the event no longer holds them afterwards.
  ForwardResources resources{
      .tokens = tokens,
      .page_size = page_size,
      .pool_index = std::move(slot),
      .block_tables = std::move(block_tables),
      .cache_progress = std::move(cache_progress),
      .forwards_in_flight = 0,
      .planned = {},
      // What the cache already held is computed; the chunks are not until they report.
      .reported_tokens = hit_tokens,
  };
  // The chunk starts right after the hit: with hit 256 and chunk 128 it covers tokens 256 to 383,
  // and replay extends the input back over already computed tokens.
  const TokenContainer::Window window{
      .start = hit_tokens, .length = chunk_tokens, .replay = replay};
  // A remote request is not checked against the target; it waits in RemotePrefilling until the
  // peer reports.
  if (remote) {
    return RemotePrefilling{std::move(resources), window, reserve_tokens};
  }
  // Only a chunk that reaches the target ends the prefill; role P then waits for its first token.
  if (EndsAtTarget(*tokens, hit_tokens, chunk_tokens)) {
    if (await_result) {
      return PrefillAwaitingResult{std::move(resources), window, reserve_tokens};
    }
    return PrefillDone{std::move(resources), window, reserve_tokens};
  }
  return Prefilling{std::move(resources), window, reserve_tokens};
}

SchedulePrefillEvent::Outcome SchedulePrefillEvent::operator()(Prefilling&& state) {
  // The next chunk starts where the last one ended, so 256 plus 128 gives start 384; later chunks
  // replay nothing.
  const TokenContainer::Window window{
      .start = state.window.start + state.window.length, .length = chunk_tokens, .replay = 0};
  if (EndsAtTarget(*state.resources.tokens, window.start, window.length)) {
    if (await_result) {
      return PrefillAwaitingResult{std::move(state.resources), window, reserve_tokens};
    }
    return PrefillDone{std::move(state.resources), window, reserve_tokens};
  }
  return Prefilling{std::move(state.resources), window, reserve_tokens};
}

Decoding ScheduleDecodeEvent::operator()(PrefillAwaitingResult&& state) {
  // The end of the last prefill window becomes the floor of what is computed.
  state.resources.computed_floor = state.window.start + state.window.length;
  return Decoding{std::move(state.resources), reserve_tokens};
}

Decoding ScheduleDecodeEvent::operator()(PrefillDone&& state) {
  state.resources.computed_floor = state.window.start + state.window.length;
  return Decoding{std::move(state.resources), reserve_tokens};
}

// The request stays in Decoding; only the reservation for its next step changes.
void ScheduleDecodeEvent::operator()(Decoding& state) { state.reserve_tokens = reserve_tokens; }

Prefilling ExtendResultEvent::operator()(Prefilling&& state) {
  // The check runs before the move, so a rejected result leaves the state intact.
  _assert(tokens.empty(), "ExtendResultEvent: an intermediate prefill chunk produces no tokens");
  return std::move(state);
}

RemotePrefilling ExtendResultEvent::operator()(RemotePrefilling&& state) {
  // The prompt is computed remotely; its first token arrives with RemotePrefillDoneEvent.
  return std::move(state);
}

std::variant<PrefillAwaitingResult, PrefillDone> ExtendResultEvent::operator()(
    PrefillAwaitingResult&& state) {
  // No token yet, so the request keeps waiting in the same state.
  if (tokens.empty()) {
    return std::move(state);
  }
  // The first token lands; the window and reservation carry over into PrefillDone.
  state.resources.tokens->Extend(tokens);
  return PrefillDone{std::move(state.resources), state.window, state.reserve_tokens};
}

PrefillDone ExtendResultEvent::operator()(PrefillDone&& state) {
  state.resources.tokens->Extend(tokens);
  return std::move(state);
}

void ExtendResultEvent::Extend(Decoding& state, std::span<const int32_t> tokens) {
  state.resources.tokens->Extend(tokens);
}

// A result arriving after the request finished is dropped.
Finished ExtendResultEvent::operator()(Finished&& state) { return state; }

void UpdateReserveNumTokensEvent::operator()(Decoding& state) {
  state.reserve_tokens = reserve_tokens;
}

Finished UpdateReserveNumTokensEvent::operator()(Finished&& state) { return state; }

template <typename State>
Retracted RetractEvent::retract(State& state) {
  _assert(coordinator != nullptr, "RetractEvent requires a cache coordinator");
  ForwardResources& resources = state.resources;
  // The target becomes the current token count, so a 100-token prompt with 20 outputs prefills 120
  // tokens on readmission.
  resources.tokens->prefill_target = static_cast<int32_t>(resources.tokens->tokens.size());
  // The tables are freed through the coordinator before the Retracted state is built from the
  // remaining fields.
  FreeRequest(*coordinator, resources.block_tables);
  // The slot goes back and the progress is dropped with the old state.
  return Retracted{resources.tokens, resources.page_size, retraction_seq, prefer_readmission,
                   had_output};
}

Retracted RetractEvent::operator()(Prefilling&& state) { return retract(state); }
Retracted RetractEvent::operator()(RemotePrefilling&& state) { return retract(state); }
Retracted RetractEvent::operator()(PrefillAwaitingResult&& state) { return retract(state); }
Retracted RetractEvent::operator()(PrefillDone&& state) { return retract(state); }
Retracted RetractEvent::operator()(Decoding&& state) { return retract(state); }

template <typename State>
Finished AbortEvent::abortForward(State& state) {
  _assert(coordinator != nullptr, "AbortEvent requires a cache coordinator");
  FreeRequest(*coordinator, state.resources.block_tables);
  return Finished{};
}

// These states hold no tables, so no coordinator is needed.
Finished AbortEvent::operator()(Bootstrapping&&) { return Finished{}; }
Finished AbortEvent::operator()(Submitted&&) { return Finished{}; }
Finished AbortEvent::operator()(Prefilling&& state) { return abortForward(state); }
Finished AbortEvent::operator()(RemotePrefilling&& state) { return abortForward(state); }
Finished AbortEvent::operator()(PrefillAwaitingResult&& state) { return abortForward(state); }
Finished AbortEvent::operator()(PrefillDone&& state) { return abortForward(state); }
Finished AbortEvent::operator()(Decoding&& state) { return abortForward(state); }
// A retracted request already freed its tables in retract, so nothing is released twice.
Finished AbortEvent::operator()(Retracted&&) { return Finished{}; }
Finished AbortEvent::operator()(Finished&&) { return Finished{}; }

template <typename State>
Finished FinishEvent::finish(State& state) {
  _assert(coordinator != nullptr, "FinishEvent requires a cache coordinator");
  FreeRequest(*coordinator, state.resources.block_tables);
  return Finished{};
}

Finished FinishEvent::operator()(PrefillAwaitingResult&& state) { return finish(state); }
Finished FinishEvent::operator()(PrefillDone&& state) { return finish(state); }
Finished FinishEvent::operator()(Decoding&& state) { return finish(state); }
// As with abort, Retracted's tables went back at retraction.
Finished FinishEvent::operator()(Retracted&&) { return Finished{}; }
Finished FinishEvent::operator()(Finished&&) { return Finished{}; }

Submitted BootstrappedEvent::operator()(Bootstrapping&& state) {
  // The same token container and page size carry over into ordinary submission.
  return Submitted{state.tokens, state.page_size};
}

PrefillDone RemotePrefillDoneEvent::operator()(RemotePrefilling&& state) {
  // The peer's first generated token is appended as the request's first output.
  state.resources.tokens->Extend(std::span<const int32_t>(&bootstrap_token, 1));
  // The peer has computed the whole prompt into the transferred pages.
  state.resources.reported_tokens = state.window.start + state.window.length;
  return PrefillDone{std::move(state.resources), state.window, state.reserve_tokens};
}

}  // namespace vantrel::fsm
