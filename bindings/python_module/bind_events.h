/*
 * Registers the Python classes for what the scheduler reports and what the caller sends back. It
 * binds KV-cache events, RequestSpec, the forward, cache and PD events, and ExecutionEvent, whose
 * add_event collects any of those events in order. Each Bind function takes the parent module and
 * adds classes or submodules to it. BindTransferAndPdEvents hands back its Cache submodule, and
 * BindCacheBatches in bind_plan.h takes a module of that kind. The event classes have to be
 * registered before add_event is called, because its argument is converted through their bindings.
 */
#pragma once

// KV-cache events, RequestSpec, the outside events of ForwardEvent, Cache and PD, and
// ExecutionEvent.

#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/variant.h>

#include <cstdint>
#include <string>
#include <utility>

#include "named_class.h"
#include "scheduler/execution_event.h"
#include "scheduler/kv_events.h"
#include "scheduler/request.h"
#include "sequence_caster.h"

namespace vantrel::python {

namespace nb = nanobind;
using namespace nb::literals;

// The KVEvent submodule holds only output types. Every field is bound with def_ro, so Python code
// can read these events but cannot change their fields.
inline void BindKvEvents(nb::module_& m) {
  nb::module_ kv = m.def_submodule(
      "KVEvent", "What Scheduler.drain_kv_events() reports when enable_kv_cache_events is on.");
  // The kind property is computed from the C++ type, not stored. It always matches the class, so a
  // consumer can switch on event.kind across both classes.
  NamedClass<KvBlockStoredEvent>(
      kv, "BlockStored",
      "A prefix page (prefix_granularity tokens) became fully resident on the device tier.\n\n"
      "Pages are named by 64-bit block hashes chained from the request's first page, for an\n"
      "outside router; they are not the cache's content hashes.")
      .def_prop_ro(
          "kind", [](const KvBlockStoredEvent&) { return "BlockStored"; }, "\"BlockStored\".")
      .def_ro("block_hashes", &KvBlockStoredEvent::block_hashes,
              "The block hash of the page announced (one).")
      .def_ro("parent_block_hash", &KvBlockStoredEvent::parent_block_hash,
              "The block hash of the page before it, or None for a request's first page.")
      .def_ro("token_ids", &KvBlockStoredEvent::token_ids, "The page's tokens.")
      .def_ro("block_size", &KvBlockStoredEvent::block_size,
              "Tokens per page: SchedulerConfig.prefix_granularity.");
  // Only block_hashes is carried. A consumer matches it against the hashes it recorded from
  // earlier BlockStored events to drop those pages.
  NamedClass<KvBlockRemovedEvent>(
      kv, "BlockRemoved", "A prefix page announced by a BlockStored left the device tier.")
      .def_prop_ro(
          "kind", [](const KvBlockRemovedEvent&) { return "BlockRemoved"; }, "\"BlockRemoved\".")
      .def_ro("block_hashes", &KvBlockRemovedEvent::block_hashes,
              "The block hash of the page withdrawn (one).");
}

// Every field is bound with def_rw, so Python builds a spec by default-constructing it and then
// assigning request_id, tokens and max_new_tokens.
inline void BindRequestSpec(nb::module_& m) {
  NamedClass<RequestSpec>(
      m, "RequestSpec",
      "A request as submitted (Scheduler.submit_requests copies it).\n\n"
      "List properties return copies: assign a whole list (spec.tokens = prompt).")
      .def(nb::init<>(), "An empty spec: no id, no tokens, max_new_tokens 0.")
      .def_rw("request_id", &RequestSpec::request_id,
              "The request's id, unique among the scheduler's requests; events name it.")
      .def_rw("tokens", &RequestSpec::tokens, "The prompt's token ids; must not be empty.")
      .def_rw("max_new_tokens", &RequestSpec::max_new_tokens,
              "The output limit the scheduler plans pages with; 0 means no limit. The\n"
              "scheduler never ends a request at it: the caller sends Finish.");
}

// A forward event that carries only its request id.
template <typename Event>
void BindRequestIdEvent(nb::module_& scope, const char* name, const char* doc) {
  // Used for Finish, Abort and Retract. It offers a default constructor and a writable request_id.
  // BindPdEvent differs: it takes the id at construction and keeps it read-only.
  NamedClass<Event>(scope, name, doc)
      .def(nb::init<>(), "An event with an empty request_id: set it.")
      .def_rw("request_id", &Event::request_id,
              "The request it is for; an id the scheduler does not know is ignored.");
}

inline void BindForwardEvents(nb::module_& m) {
  nb::module_ forward_events = m.def_submodule(
      "ForwardEvent", "What the caller reports of forward operations and of the end of requests.");
  // A worked case of when tokens must stay empty, with prefill_lengths 1000. A first chunk with
  // extend_prefix_lens 0 and input_lengths 512 reaches 512 < 1000, so its result carries no
  // tokens. A second chunk with prefix 512 and input 488 reaches 1000, so its result carries the
  // first token.
  NamedClass<forward::ExtendResult>(
      forward_events, "ExtendResult",
      "The result of one forward operation: exactly one per local operation of a plan, with\n"
      "or without tokens.\n\n"
      "A prefill chunk that does not complete the prefill (extend_prefix_lens +\n"
      "input_lengths < prefill_lengths) brings no token; the others bring what they yield,\n"
      "one token or more where the request's pages allow. List properties return copies:\n"
      "assign a whole list (result.tokens = [t]).\n"
      "advance raises RuntimeError for tokens on an intermediate chunk, ValueError for more\n"
      "tokens than the request's pages hold.")
      .def(nb::init<>(), "An empty result: no id, no tokens.")
      .def_rw("request_id", &forward::ExtendResult::request_id,
              "The request whose operation this answers.")
      .def_rw("tokens", &forward::ExtendResult::tokens,
              "The token ids the operation produced, appended to the request in order.")
      .def_rw("spec_candidate_ids", &forward::ExtendResult::spec_candidate_ids,
              "Speculative candidate ids to keep for the request; an empty list keeps the\n"
              "earlier ones.");
  // Finish publishes the request's pages, while Abort frees them. Use Finish only after output
  // exists.
  BindRequestIdEvent<forward::Finish>(
      forward_events, "Finish",
      "End a request that has produced output (PrefillDone or Decoding; also Retracted).\n\n"
      "Publishes its computed pages to the prefix cache and, with the host tier on, stores\n"
      "them there; the next plan removes the request and ships that write-back. advance\n"
      "raises RuntimeError in other states, and for a request whose pages are pinned for a\n"
      "prefill/decode transfer: use Abort there.");
  BindRequestIdEvent<forward::Abort>(
      forward_events, "Abort",
      "End a request in any state: its pages are freed, nothing is published.");
  BindRequestIdEvent<forward::Retract>(
      forward_events, "Retract",
      "Send a running request back to wait for readmission; it later prefills again, reusing\n"
      "what is still cached. advance raises RuntimeError for a request never admitted.");
  // Bound on its own rather than through BindRequestIdEvent because it has a second, writable
  // field besides request_id.
  NamedClass<forward::UpdateReserveNumTokens>(
      forward_events, "UpdateReserveNumTokens",
      "Ask for room for more tokens in a Decoding request's next decode, so that its result\n"
      "may carry that many (speculative decoding).")
      .def(nb::init<>(), "An empty request: no id, reserve 0.")
      .def_rw("request_id", &forward::UpdateReserveNumTokens::request_id,
              "The Decoding request it is for; advance raises RuntimeError in other states\n"
              "(a finished request is ignored).")
      .def_rw("reserve_num_tokens_in_next_schedule_event",
              &forward::UpdateReserveNumTokens::reserve_num_tokens_in_next_schedule_event,
              "Tokens the request's next decode makes room for (at least decode_input_tokens),\n"
              "so that its result may carry that many. advance raises ValueError for a negative\n"
              "value, whatever the request's state.");
}

// A PD event named once by its request id.
template <typename Event>
void BindPdEvent(nb::module_& scope, const char* name, const char* doc) {
  // The constructor takes the id as a std::string, so Python passes it positionally or as
  // request_id=. After that, def_ro keeps it fixed.
  NamedClass<Event>(scope, name, doc)
      .def(nb::init<std::string>(), "request_id"_a, "The event for `request_id`.")
      .def_ro("request_id", &Event::request_id, "The request it is for; read-only.");
}

// Both submodules are created before either is filled; Cache gets its plan classes later.
inline nb::module_ BindTransferAndPdEvents(nb::module_& m) {
  nb::module_ pd_events = m.def_submodule(
      "PD", "Events between the two schedulers of a prefill/decode pair (roles P and D).");
  nb::module_ cache_events = m.def_submodule(
      "Cache", "Page copies between the device and host tiers, and their completion events.");
  // The default constructor leaves op_id at 0, so the caller must assign the real id from
  // WriteBackOp.op_ids.
  NamedClass<cache::WriteBackDone>(
      cache_events, "WriteBackDoneEvent",
      "A write-back operation's pages are copied to the host tier. Its pages stay held until\n"
      "then; an id not in flight is ignored.")
      .def(nb::init<>(), "An event for operation 0: set op_id.")
      .def_rw("op_id", &cache::WriteBackDone::op_id,
              "The operation id, an entry of Cache.WriteBackOp.op_ids.");
  // No default constructor is bound here, so Python must give both op_id and success when building
  // the event.
  NamedClass<cache::LoadBackDone>(
      cache_events, "LoadBackDoneEvent",
      "A load-back operation's pages are copied to the device tier, or failed to be.\n\n"
      "A failure names no request: the caller ends the requests whose block tables, in the\n"
      "same plan's forward batch, hold the operation's destination pages.")
      .def(nb::init<uint32_t, bool>(), "op_id"_a, "success"_a, "The event for `op_id`.")
      .def_rw("op_id", &cache::LoadBackDone::op_id,
              "The operation id, an entry of Cache.LoadBackOp.op_ids.")
      .def_rw("success", &cache::LoadBackDone::success,
              "Whether every page of the operation arrived.");
  BindPdEvent<pd::BootstrappedEvent>(
      pd_events, "BootstrappedEvent",
      "The pair's handshake for a request is done: it may be scheduled (ignored unless the\n"
      "request is Bootstrapping).");
  BindPdEvent<pd::FailedEvent>(
      pd_events, "FailedEvent",
      "The prefill/decode transfer of a request failed: the request is aborted.");
  BindPdEvent<pd::SucceededEvent>(
      pd_events, "SucceededEvent",
      "Role P: the decode worker has the request's pages; the request ends without storing.\n"
      "advance raises RuntimeError until the result of its last prefill chunk, with the first\n"
      "token, has been reported.");
  // request_id is fixed at construction like the other PD events, but bootstrap_token stays
  // writable.
  NamedClass<pd::RemotePrefillDoneEvent>(
      pd_events, "RemotePrefillDoneEvent",
      "Role D: the prefill worker filled the request's remote_prefill pages and sent its\n"
      "first token; the request decodes from here.")
      .def(nb::init<std::string, int32_t>(), "request_id"_a, "bootstrap_token"_a,
           "The event for `request_id` with its first token.")
      .def_ro("request_id", &pd::RemotePrefillDoneEvent::request_id,
              "The request it is for; read-only.")
      .def_rw("bootstrap_token", &pd::RemotePrefillDoneEvent::bootstrap_token,
              "The request's first output token, from the prefill worker; must be >= 0.");
  // Only the Cache submodule is handed back; the PD submodule is complete at this point.
  return cache_events;
}

// ExecutionEvent is built empty and filled only through add_event. Its events are applied in the
// order they were added.
inline void BindExecutionEvent(nb::module_& m) {
  NamedClass<ExecutionEvent>(
      m, "ExecutionEvent",
      "The events of one call of Scheduler.advance, in the order they are added.\n\n"
      "advance applies them in that order and stops at the first that raises: the earlier\n"
      "ones stay applied. It does not empty the object.")
      .def(nb::init<>(), "No events.")
      .def(
          "add_event",
          // Copies the record and hands back the same object, so that adds can be chained. The
          // record arrives as the argument's own copy, which is moved in.
          [](nb::pointer_and_handle<ExecutionEvent> self, ExecutionEvent::Event event) {
            // The variant argument is already the call's own converted copy, so moving it into the
            // vector avoids a second copy.
            self.p->events.push_back(std::move(event));
            // Borrowing self.h returns the caller's own Python object with a new reference. For
            // example, e.add_event(a).add_event(b) appends both a and b to e's single list.
            return nb::borrow<nb::typed<nb::object, ExecutionEvent>>(self.h);
          },
          "event"_a,
          "Append a copy of `event` (any event class of ForwardEvent, Cache or PD) and return\n"
          "this object, so that adds chain. Later changes to `event` are not seen.");
}

}  // namespace vantrel::python
