#pragma once

// Notes for the errors of calls that take a list and refuse it at one entry: the scheduler's
// texts name the rule that failed, the note names the entry, so that the caller knows which one
// to drop. The note is added to the Python exception (shown under the traceback); the
// exception's type and text stay those of the library's translation.

#include <nanobind/nanobind.h>

#include <cstddef>
#include <exception>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "scheduler/execution_event.h"
#include "scheduler/request.h"

namespace vantrel::python {

namespace nb = nanobind;

// Raises the native exception being handled as the Python exception that the library's own
// translation makes of it, with `note` added.
[[noreturn]] inline void RaiseWithNote(const std::string& note) {
  const std::exception_ptr native = std::current_exception();
  try {
    // The library translates what a bound function throws: a throwaway function lets it
    // translate this exception exactly as it would have, whatever its type.
    nb::cpp_function([native] { std::rethrow_exception(native); })();
  } catch (nb::python_error& error) {
    error.value().attr("add_note")(note);
    throw;
  }
  std::rethrow_exception(native);  // not reached: the call above always raises
}

// Runs `call(passed)`, which counts in `passed` the entries of a list of `size` that it got
// through; an exception at an entry leaves with the note `note(entry)`.
template <typename Call, typename Note>
void CallNotingRefusal(std::size_t size, Call&& call, Note&& note) {
  std::size_t passed = 0;
  try {
    call(passed);
  } catch (...) {
    if (passed >= size) {
      throw;  // past the last entry: none was refused
    }
    RaiseWithNote(note(passed));
  }
}

inline std::string SubmitRefusalNote(const std::vector<RequestSpec>& specs, std::size_t index) {
  return "refused: request_specs[" + std::to_string(index) + "], request id '" +
         specs[index].request_id + "'. No request of the list was submitted.";
}

// "ForwardEvent.Finish": the event's class as the caller names it, under the module.
template <typename Record>
std::string EventClassName() {
  const std::string name = nb::type_name(nb::type<Record>()).c_str();
  const std::string_view module = "vantrel_scheduler_ext.";
  return name.starts_with(module) ? name.substr(module.size()) : name;
}

inline std::string EventCount(std::size_t count) {
  return std::to_string(count) + (count == 1 ? " event" : " events");
}

inline std::string AdvanceRefusalNote(const ExecutionEvent& event, std::size_t index) {
  const std::string refused = std::visit(
      [](const auto& record) {
        using Record = std::decay_t<decltype(record)>;
        if constexpr (requires { record.request_id; }) {
          return EventClassName<Record>() + " for request '" + record.request_id + "'";
        } else {
          return EventClassName<Record>() + " for operation " + std::to_string(record.op_id);
        }
      },
      event.events[index]);
  const std::size_t after = event.events.size() - index - 1;
  const std::string applied = index == 0 ? "none" : "the " + EventCount(index) + " before it";
  const std::string not_applied =
      after == 0 ? "this one, the last" : "this one and the " + EventCount(after) + " after it";
  return "refused: event " + std::to_string(index) + " of the ExecutionEvent (counting from 0), " +
         refused + ". Applied: " + applied + ". Not applied: " + not_applied + ".";
}

}  // namespace vantrel::python
