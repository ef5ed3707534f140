#pragma once

#include <memory>
#include <vector>

#include "cache/config/cache_group_config.h"
#include "scheduler/scheduler_config.h"

namespace vantrel::python {

// The Python side's scheduler configuration. The groups live in shared entries instead of the
// native vector, so that an element view handed out before the list is assigned again keeps
// its own entry alive (detached from the configuration) instead of pointing into freed storage.
// The inherited `cache_groups` stays empty; ToNative fills it.
struct ConfigRecord : SchedulerConfig {
  std::vector<std::shared_ptr<CacheGroupConfig>> group_entries;

  void SetGroups(const std::vector<CacheGroupConfig>& groups) {
    std::vector<std::shared_ptr<CacheGroupConfig>> entries;
    entries.reserve(groups.size());
    for (const CacheGroupConfig& group : groups) {
      entries.push_back(std::make_shared<CacheGroupConfig>(group));
    }
    group_entries = std::move(entries);
  }

  SchedulerConfig ToNative() const {
    SchedulerConfig config = *this;
    config.cache_groups.reserve(group_entries.size());
    for (const std::shared_ptr<CacheGroupConfig>& entry : group_entries) {
      config.cache_groups.push_back(*entry);
    }
    return config;
  }
};

}  // namespace vantrel::python
