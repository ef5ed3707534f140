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

inline void BindKvEvents(nb::module_& m) {
  nb::module_ kv = m.def_submodule("KVEvent");
  NamedClass<KvBlockStoredEvent>(kv, "BlockStored")
      .def_prop_ro("kind", [](const KvBlockStoredEvent&) { return "BlockStored"; })
      .def_ro("block_hashes", &KvBlockStoredEvent::block_hashes)
      .def_ro("parent_block_hash", &KvBlockStoredEvent::parent_block_hash)
      .def_ro("token_ids", &KvBlockStoredEvent::token_ids)
      .def_ro("block_size", &KvBlockStoredEvent::block_size);
  NamedClass<KvBlockRemovedEvent>(kv, "BlockRemoved")
      .def_prop_ro("kind", [](const KvBlockRemovedEvent&) { return "BlockRemoved"; })
      .def_ro("block_hashes", &KvBlockRemovedEvent::block_hashes);
}

inline void BindRequestSpec(nb::module_& m) {
  NamedClass<RequestSpec>(m, "RequestSpec")
      .def(nb::init<>())
      .def_rw("request_id", &RequestSpec::request_id)
      .def_rw("tokens", &RequestSpec::tokens)
      .def_rw("max_new_tokens", &RequestSpec::max_new_tokens);
}

// A forward event that carries only its request id.
template <typename Event>
void BindRequestIdEvent(nb::module_& scope, const char* name) {
  NamedClass<Event>(scope, name).def(nb::init<>()).def_rw("request_id", &Event::request_id);
}

inline void BindForwardEvents(nb::module_& m) {
  nb::module_ forward_events = m.def_submodule("ForwardEvent");
  NamedClass<forward::ExtendResult>(forward_events, "ExtendResult")
      .def(nb::init<>())
      .def_rw("request_id", &forward::ExtendResult::request_id)
      .def_rw("tokens", &forward::ExtendResult::tokens)
      .def_rw("spec_candidate_ids", &forward::ExtendResult::spec_candidate_ids);
  BindRequestIdEvent<forward::Finish>(forward_events, "Finish");
  BindRequestIdEvent<forward::Abort>(forward_events, "Abort");
  BindRequestIdEvent<forward::Retract>(forward_events, "Retract");
  NamedClass<forward::UpdateReserveNumTokens>(forward_events, "UpdateReserveNumTokens")
      .def(nb::init<>())
      .def_rw("request_id", &forward::UpdateReserveNumTokens::request_id)
      .def_rw("reserve_num_tokens_in_next_schedule_event",
              &forward::UpdateReserveNumTokens::reserve_num_tokens_in_next_schedule_event);
}

// A PD event named once by its request id.
template <typename Event>
void BindPdEvent(nb::module_& scope, const char* name) {
  NamedClass<Event>(scope, name)
      .def(nb::init<std::string>(), "request_id"_a)
      .def_ro("request_id", &Event::request_id);
}

// Both submodules are created before either is filled; Cache gets its plan classes later.
inline nb::module_ BindTransferAndPdEvents(nb::module_& m) {
  nb::module_ pd_events = m.def_submodule("PD");
  nb::module_ cache_events = m.def_submodule("Cache");
  NamedClass<cache::WriteBackDone>(cache_events, "WriteBackDoneEvent")
      .def(nb::init<>())
      .def_rw("op_id", &cache::WriteBackDone::op_id);
  NamedClass<cache::LoadBackDone>(cache_events, "LoadBackDoneEvent")
      .def(nb::init<uint32_t, bool>(), "op_id"_a, "success"_a)
      .def_rw("op_id", &cache::LoadBackDone::op_id)
      .def_rw("success", &cache::LoadBackDone::success);
  BindPdEvent<pd::BootstrappedEvent>(pd_events, "BootstrappedEvent");
  BindPdEvent<pd::FailedEvent>(pd_events, "FailedEvent");
  BindPdEvent<pd::SucceededEvent>(pd_events, "SucceededEvent");
  NamedClass<pd::RemotePrefillDoneEvent>(pd_events, "RemotePrefillDoneEvent")
      .def(nb::init<std::string, int32_t>(), "request_id"_a, "bootstrap_token"_a)
      .def_ro("request_id", &pd::RemotePrefillDoneEvent::request_id)
      .def_rw("bootstrap_token", &pd::RemotePrefillDoneEvent::bootstrap_token);
  return cache_events;
}

inline void BindExecutionEvent(nb::module_& m) {
  NamedClass<ExecutionEvent>(m, "ExecutionEvent")
      .def(nb::init<>())
      .def(
          "add_event",
          // Copies the record and hands back the same object, so that adds can be chained. The
          // record arrives as the argument's own copy, which is moved in.
          [](nb::pointer_and_handle<ExecutionEvent> self, ExecutionEvent::Event event) {
            self.p->events.push_back(std::move(event));
            return nb::borrow<nb::typed<nb::object, ExecutionEvent>>(self.h);
          },
          "event"_a);
}

}  // namespace vantrel::python
