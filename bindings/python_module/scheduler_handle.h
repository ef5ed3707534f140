#pragma once

#include <stdexcept>

#include "config_record.h"
#include "scheduler/scheduler.h"

namespace vantrel::python {

// What the Python `Scheduler` object holds: the scheduler, and whether one of its steps is being
// planned with the interpreter lock released. The flag is read and written only with the lock
// held, so the lock orders every access to it.
class SchedulerHandle {
 public:
  explicit SchedulerHandle(const ConfigRecord& config) : scheduler_(config.ToNative()) {}

  // The scheduler for a call that holds the interpreter lock throughout. Another thread may be
  // planning on it without the lock; touching it then would race, so the call is refused.
  Scheduler& Idle() {
    if (planning_) {
      throw std::runtime_error("Scheduler is busy in another thread");
    }
    return scheduler_;
  }

  // Marks the scheduler busy for the scope's life; made and destroyed with the lock held.
  class PlanningScope {
   public:
    explicit PlanningScope(SchedulerHandle& handle) : handle_(handle), scheduler_(handle.Idle()) {
      handle_.planning_ = true;
    }
    PlanningScope(const PlanningScope&) = delete;
    PlanningScope& operator=(const PlanningScope&) = delete;
    ~PlanningScope() { handle_.planning_ = false; }

    Scheduler& scheduler() { return scheduler_; }

   private:
    SchedulerHandle& handle_;
    Scheduler& scheduler_;
  };

 private:
  Scheduler scheduler_;
  bool planning_ = false;
};

}  // namespace vantrel::python
