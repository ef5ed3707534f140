#pragma once

#include <vector>

#include "scheduler/operations/cache_group_spec.h"

namespace vantrel {

struct SchedulerConfig;

// One spec per configured group, in configuration order. Expects a configuration that passed
// SchedulerConfig::ValidateCapacityInputs; checks nothing itself.
std::vector<CacheGroupSpec> MakeSpecsFromConfig(const SchedulerConfig& config);

}  // namespace vantrel
