#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "cache/core/block_table.h"
#include "scheduler/operations/cache_group_spec.h"

namespace vantrel {

struct SchedulerConfig;
class CacheCoordinator;

// One spec per configured group, in configuration order. Expects a configuration that passed
// SchedulerConfig::ValidateCapacityInputs; checks nothing itself.
std::vector<CacheGroupSpec> MakeSpecsFromConfig(const SchedulerConfig& config);

// Gives every page of a request's tables back; an empty set of tables is left alone.
void FreeRequest(CacheCoordinator& coordinator, std::vector<BlockTable>& tables);

// Kernel page ids of each table (0 for a null page), keyed by group id.
std::map<std::string, std::vector<int32_t>> BuildBlockTables(
    const CacheCoordinator& coordinator, const std::vector<BlockTable>& tables,
    std::span<const std::string> group_ids);

}  // namespace vantrel
