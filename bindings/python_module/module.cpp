// The extension module: creates the Python classes, enumerations and submodules over the
// scheduler's types, in a fixed order. Import runs no scheduler code; besides the names it
// registers only exit and fork handlers: the planning calls' exit guard and the exit report.

#include <nanobind/nanobind.h>

#include <memory>

#include "bind_config.h"
#include "bind_events.h"
#include "bind_plan.h"
#include "bind_scheduler.h"
#include "exit_guard.h"
#include "exit_report.h"

namespace nb = nanobind;

NB_MODULE(vantrel_scheduler_ext, m) {
  using namespace vantrel::python;
  m.doc() = "Vantrel scheduler bindings";
  BindKvEvents(m);
  NamedClass<ConfigRecord> scheduler_config = BindSchedulerConfigClass(m);
  BindCacheGroupEnums(m);
  BindCacheGroupConfig(m);
  BindSchedulerConfigMembers(scheduler_config);
  BindCapacityModel(m);
  BindRequestSpec(m);
  BindForwardEvents(m);
  nb::module_ cache = BindTransferAndPdEvents(m);
  BindExecutionEvent(m);
  BindForwardBatch(m);
  BindCacheBatches(cache);
  BindExecutionPlan(m);
  auto exit_guard = std::make_shared<ExitGuard>();
  ExitGuard::Install(exit_guard);
  ExitReport::Install();
  BindScheduler(m, exit_guard);
}
