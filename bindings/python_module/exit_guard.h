#pragma once

// Planning without the interpreter lock, made safe at interpreter exit.
//
// Once finalization has begun, CPython ends any other thread that waits for the interpreter
// lock (pthread_exit, a forced unwind). A planning thread waits for it inside a C++ call, where
// that unwind meets a noexcept destructor or the library's exception handling, and the process
// aborts ("terminate called without an active exception"). Testing for finalization before
// taking the lock back leaves a gap: the thread may begin to wait before finalization starts
// and wake after. Exit handlers run before finalization begins, so the guard's handler closes
// the gap instead: it lets no planning call give up the lock any more and waits until every
// call that did has taken it back.

#include <nanobind/nanobind.h>

#include <chrono>
#include <memory>
#include <optional>
#include <thread>

namespace vantrel::python {

namespace nb = nanobind;

// Every member is read and written with the interpreter lock held.
class ExitGuard {
 public:
  // The lock is released for the scope's life, unless the interpreter is on its way out: the
  // call then plans holding it, so that it never has to wait for it.
  class Release {
   public:
    explicit Release(ExitGuard& guard) : guard_(guard) {
      if (!guard_.closed_) {
        ++guard_.released_;
        release_.emplace();
      }
    }
    Release(const Release&) = delete;
    Release& operator=(const Release&) = delete;
    ~Release() {
      if (release_) {
        release_.reset();
        --guard_.released_;
      }
    }

   private:
    ExitGuard& guard_;
    std::optional<nb::gil_scoped_release> release_;
  };

  // Registers the exit handler, and forgets in a forked child the calls that were planning in
  // the parent: their threads do not exist there, and exit would wait for them for ever.
  static void Install(const std::shared_ptr<ExitGuard>& guard) {
    nb::module_::import_("atexit").attr("register")(nb::cpp_function([guard] { guard->Close(); }));
    nb::module_::import_("os").attr("register_at_fork")(
        nb::arg("after_in_child") = nb::cpp_function([guard] { guard->released_ = 0; }));
  }

 private:
  void Close() {
    closed_ = true;
    while (released_ > 0) {
      nb::gil_scoped_release wait;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  bool closed_ = false;
  int released_ = 0;
};

}  // namespace vantrel::python
