#pragma once

// The binding library's report of instances still alive at exit ("leaked N instances"), kept
// for the exits where it can only be a false alarm.
//
// While another thread is alive at exit (a daemon thread, running or idle), the interpreter
// finalizes without freeing what module globals hold, so a Scheduler in a global is reported.
// A child forked from a process with other threads inherits what those threads referenced,
// and nothing there will ever release it. In both cases the report names no fault of the
// module, so it is switched off; every other exit keeps it, and with it the tests' check for
// a real reference leak.

#include <nanobind/nanobind.h>

namespace vantrel::python {

namespace nb = nanobind;

class ExitReport {
 public:
  // Registers the exit and fork handlers.
  static void Install() {
    nb::module_::import_("atexit").attr("register")(nb::cpp_function([] {
      if (OtherThreadsAlive()) {
        nb::set_leak_warnings(false);
      }
    }));
    // A forked child has only the forking thread, so the parent counts before the fork. The
    // flag is set in the parent too, where only the child reads it; the two handlers share it.
    nb::dict at_fork;
    at_fork["threads"] = false;
    nb::module_::import_("os").attr("register_at_fork")(
        nb::arg("before") =
            nb::cpp_function([at_fork] { at_fork["threads"] = OtherThreadsAlive(); }),
        nb::arg("after_in_child") = nb::cpp_function([at_fork] {
          if (nb::cast<bool>(at_fork["threads"])) {
            nb::set_leak_warnings(false);
          }
        }));
  }

 private:
  // Whether a thread besides the calling one runs Python code; a handler called from native
  // code may have no frame of its own in the list.
  static bool OtherThreadsAlive() {
    const auto frames =
        nb::borrow<nb::dict>(nb::module_::import_("sys").attr("_current_frames")());
    const unsigned long self = PyThread_get_thread_ident();
    for (const auto& [thread, frame] : frames) {
      if (nb::cast<unsigned long>(thread) != self) {
        return true;
      }
    }
    return false;
  }
};

}  // namespace vantrel::python
