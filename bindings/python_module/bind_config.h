#pragma once

// SchedulerConfig, the cache-group enumerations, CacheGroupConfig and CapacityModel.

#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/shared_ptr.h>
#include <nanobind/stl/string.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "cache/config/cache_group_config.h"
#include "config_record.h"
#include "named_class.h"
#include "scheduler/capacity_model.h"
#include "scheduler/scheduler_config.h"
#include "sequence_caster.h"

namespace vantrel::python {

namespace nb = nanobind;
using namespace nb::literals;

// The class object and its nested Role only: the properties refer to CacheGroupConfig, which
// has to exist first (BindSchedulerConfigMembers).
inline NamedClass<ConfigRecord> BindSchedulerConfigClass(nb::module_& m) {
  NamedClass<ConfigRecord> config(m, "SchedulerConfig");
  nb::enum_<Role>(config, "Role")
      .value("P", Role::P)
      .value("D", Role::D)
      .value("Fused", Role::Fused);
  return config;
}

inline void BindCacheGroupEnums(nb::module_& m) {
  nb::enum_<CacheGroupConfig::Retention>(m, "CacheRetention")
      .value("FullHistory", CacheGroupConfig::Retention::FullHistory)
      .value("SlidingWindow", CacheGroupConfig::Retention::SlidingWindow);
  nb::enum_<CacheGroupFamily>(m, "CacheGroupFamily")
      .value("History", CacheGroupFamily::History)
      .value("State", CacheGroupFamily::State);
  nb::enum_<CacheTransferPolicy>(m, "CacheTransferPolicy")
      .value("Unspecified", CacheTransferPolicy::Unspecified)
      .value("FullSuffix", CacheTransferPolicy::FullSuffix)
      .value("LatestSnapshot", CacheTransferPolicy::LatestSnapshot);
}

inline void BindCacheGroupConfig(nb::module_& m) {
  using Retention = CacheGroupConfig::Retention;
  NamedClass<CacheGroupConfig>(m, "CacheGroupConfig")
      .def(nb::init<>())
      .def(
          "__init__",
          [](CacheGroupConfig* self, std::string group_id, int32_t block_granularity,
             int32_t total_pages, Retention retention, std::optional<int32_t> sliding_window_tokens,
             CacheGroupFamily family, int32_t cache_blocks_per_lcm_block,
             CacheTransferPolicy transfer_policy, int32_t shard_count, bool replayable) {
            CacheGroupConfig group;
            group.group_id = std::move(group_id);
            group.block_granularity = block_granularity;
            group.total_pages = total_pages;
            group.retention = retention;
            group.sliding_window_tokens = sliding_window_tokens;
            group.family = family;
            group.cache_blocks_per_lcm_block = cache_blocks_per_lcm_block;
            group.transfer_policy = transfer_policy;
            group.shard_count = shard_count;
            group.replayable = replayable;
            new (self) CacheGroupConfig(std::move(group));
          },
          "group_id"_a, "block_granularity"_a, "total_pages"_a,
          "retention"_a = Retention::FullHistory, "sliding_window_tokens"_a = nb::none(),
          "family"_a = CacheGroupFamily::History, "cache_blocks_per_lcm_block"_a = 1,
          "transfer_policy"_a = CacheTransferPolicy::Unspecified, "shard_count"_a = 1,
          "replayable"_a = false)
      .def_rw("group_id", &CacheGroupConfig::group_id)
      .def_rw("block_granularity", &CacheGroupConfig::block_granularity)
      .def_rw("total_pages", &CacheGroupConfig::total_pages)
      .def_rw("cache_blocks_per_lcm_block", &CacheGroupConfig::cache_blocks_per_lcm_block)
      .def_rw("shard_count", &CacheGroupConfig::shard_count)
      .def_rw("retention", &CacheGroupConfig::retention)
      .def_rw("sliding_window_tokens", &CacheGroupConfig::sliding_window_tokens)
      .def_rw("replayable", &CacheGroupConfig::replayable)
      .def_rw("family", &CacheGroupConfig::family)
      .def_rw("transfer_policy", &CacheGroupConfig::transfer_policy)
      .def("validate", &CacheGroupConfig::Validate);
}

inline void BindSchedulerConfigMembers(NamedClass<ConfigRecord>& config) {
  config.def(nb::init<>())
      .def_rw("prefix_granularity", &SchedulerConfig::prefix_granularity)
      .def_rw("max_scheduled_tokens", &SchedulerConfig::max_scheduled_tokens)
      .def_rw("max_batch_size", &SchedulerConfig::max_batch_size)
      .def_rw("decode_input_tokens", &SchedulerConfig::decode_input_tokens)
      .def_rw("overlap_schedule_depth", &SchedulerConfig::overlap_schedule_depth)
      .def_rw("role", &SchedulerConfig::role)
      .def_rw("num_device_pages", &SchedulerConfig::num_device_pages)
      .def_rw("num_host_pages", &SchedulerConfig::num_host_pages)
      .def_prop_rw(
          "cache_groups",
          // Views of the configuration's own entries: editing one edits the configuration.
          // Each view shares its entry, so it stays safe without the configuration; it does
          // not keep the configuration alive, because a configuration that keeps its views
          // (say in an attribute of a subclass) would then form a cycle that the garbage
          // collector cannot see.
          [](const ConfigRecord& self) { return self.group_entries; },
          [](ConfigRecord& self, const std::vector<CacheGroupConfig>& groups) {
            self.SetGroups(groups);
          })
      .def_rw("disable_l2_cache", &SchedulerConfig::disable_l2_cache)
      .def_rw("enable_l3_storage", &SchedulerConfig::enable_l3_storage)
      .def_rw("enable_kv_cache_events", &SchedulerConfig::enable_kv_cache_events)
      .def_rw("enable_mixed_prefill_decode", &SchedulerConfig::enable_mixed_prefill_decode)
      .def_rw("disable_prefix_cache", &SchedulerConfig::disable_prefix_cache)
      .def_rw("prefix_replay_tokens", &SchedulerConfig::prefix_replay_tokens);
}

inline void BindCapacityModel(nb::module_& m) {
  NamedClass<CapacityModel>(m, "CapacityModel")
      .def(
          "__init__",
          [](CapacityModel* self, const ConfigRecord& config) {
            new (self) CapacityModel(config.ToNative());
          },
          "config"_a)
      .def_prop_ro("num_groups",
                   [](const CapacityModel& model) { return model.config().cache_groups.size(); })
      .def("single_request_group_pages", &CapacityModel::SingleRequestGroupPages, "token_limit"_a)
      .def("concurrent_group_pages", &CapacityModel::ConcurrentGroupPages, "max_total_tokens"_a,
           "max_context_len"_a)
      .def(
          "lcm_blocks_needed_for",
          [](const CapacityModel& model, const std::vector<int64_t>& group_pages) {
            return model.LcmBlocksNeededFor(std::span<const int64_t>(group_pages));
          },
          "group_pages"_a)
      .def("max_single_request_tokens", &CapacityModel::MaxSingleRequestTokens,
           "usable_lcm_blocks"_a);
}

}  // namespace vantrel::python
