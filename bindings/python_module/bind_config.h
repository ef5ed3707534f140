/*
 * Binds the scheduler's configuration records and its capacity model into the Python module with
 * nanobind. Registration is split so that types exist before anything refers to them.
 * BindSchedulerConfigClass makes the SchedulerConfig class object and its nested Role. The group
 * enumerations and CacheGroupConfig are bound next, and BindSchedulerConfigMembers then adds the
 * fields to the class object returned earlier. The Python SchedulerConfig wraps a ConfigRecord,
 * whose cache groups are kept as group_entries. The CapacityModel constructor turns that record
 * into a native configuration with ToNative. The docstrings say where each rule is checked: mostly
 * when a Scheduler or CapacityModel is built, not when a field is assigned.
 */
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
  // The class object is made here without fields and handed back. BindSchedulerConfigMembers then
  // fills it, once CacheGroupConfig is registered and the cache_groups property can convert its
  // elements.
  NamedClass<ConfigRecord> config(
      m, "SchedulerConfig",
      "Everything a Scheduler is built from: page geometry, tier sizes, cache groups, step\n"
      "limits, role and switches.\n\n"
      "A plain record: nothing is checked until a Scheduler or a CapacityModel is built from\n"
      "it (ValueError then names the first rule that fails). Both copy it, so later changes\n"
      "do not reach them. Set at least prefix_granularity, max_scheduled_tokens,\n"
      "max_batch_size, num_device_pages and cache_groups.");
  // Nested in the class object, so Python reaches it as SchedulerConfig.Role, the name the role
  // property's docstring uses.
  nb::enum_<Role>(config, "Role",
                  "Which part of serving the scheduler plans: P, the prefill worker of a\n"
                  "prefill/decode pair; D, its decode worker; Fused (the default), prefill and\n"
                  "decode in one server.")
      .value("P", Role::P)
      .value("D", Role::D)
      .value("Fused", Role::Fused);
  // The NamedClass is returned by value and is the same handle BindSchedulerConfigMembers takes by
  // reference, so both calls act on one Python class.
  return config;
}

// Must run before BindCacheGroupConfig. Its __init__ gives Retention, CacheGroupFamily and
// CacheTransferPolicy values as keyword defaults, and nanobind casts those defaults to Python
// objects when the def is made, which needs the enum types registered.
inline void BindCacheGroupEnums(nb::module_& m) {
  // Retention is nested in CacheGroupConfig in C++, but it is bound at module level as
  // CacheRetention, because the Python CacheGroupConfig class does not exist yet at this point.
  nb::enum_<CacheGroupConfig::Retention>(
      m, "CacheRetention",
      "What a cache group keeps of a request: FullHistory, every page (full attention);\n"
      "SlidingWindow, only the pages of the last sliding_window_tokens positions.")
      .value("FullHistory", CacheGroupConfig::Retention::FullHistory)
      .value("SlidingWindow", CacheGroupConfig::Retention::SlidingWindow);
  // CacheGroupFamily and CacheTransferPolicy are bound under their C++ names, straight on the
  // module.
  nb::enum_<CacheGroupFamily>(
      m, "CacheGroupFamily",
      "What a cache group's pages hold: History, per-token history (attention KV); State,\n"
      "recurrent-state checkpoints.")
      .value("History", CacheGroupFamily::History)
      .value("State", CacheGroupFamily::State);
  // Unspecified is bound so it can serve as the __init__ default below. The Fused-only rule stated
  // in the docstring is enforced elsewhere, not by this binding.
  nb::enum_<CacheTransferPolicy>(
      m, "CacheTransferPolicy",
      "How a cache group's pages travel from a prefill worker to a decode worker: FullSuffix\n"
      "for History groups, LatestSnapshot for State groups; Unspecified is allowed in role\n"
      "Fused only.")
      .value("Unspecified", CacheTransferPolicy::Unspecified)
      .value("FullSuffix", CacheTransferPolicy::FullSuffix)
      .value("LatestSnapshot", CacheTransferPolicy::LatestSnapshot);
}

// Must run after BindCacheGroupEnums, for the keyword defaults, and before
// BindSchedulerConfigMembers, whose cache_groups property converts lists of this type.
inline void BindCacheGroupConfig(nb::module_& m) {
  using Retention = CacheGroupConfig::Retention;
  // Two constructors are registered. The empty one leaves every field at its C++ default. The
  // keyword one lists the required fields first and the optional ones after, in an order that
  // differs from the properties.
  NamedClass<CacheGroupConfig>(
      m, "CacheGroupConfig",
      "One cache group: a family of KV pages that share a page size and a retention rule, such\n"
      "as a model's full-attention layers or its sliding-window layers.\n\n"
      "A plain record; validate(), the Scheduler and the CapacityModel check it. Every group\n"
      "shares the tiers' LCM blocks; a block taken by a group holds cache_blocks_per_lcm_block\n"
      "of its pages.")
      .def(nb::init<>(), "An empty group: no id, page size 0, total_pages 0, other fields default.")
      .def(
          "__init__",
          [](CacheGroupConfig* self, std::string group_id, int32_t block_granularity,
             int32_t total_pages, Retention retention, std::optional<int32_t> sliding_window_tokens,
             CacheGroupFamily family, int32_t cache_blocks_per_lcm_block,
             CacheTransferPolicy transfer_policy, int32_t shard_count, bool replayable) {
            // Fields are filled on a local object first. nanobind hands a custom __init__
            // uninitialised storage, so self can only be constructed, never assigned. Example:
            // CacheGroupConfig("swa", 16, 100, retention=CacheRetention.SlidingWindow,
            // sliding_window_tokens=1024) keeps family History, one page per LCM block and
            // shard_count 1.
            CacheGroupConfig group;
            group.group_id = std::move(group_id);
            group.block_granularity = block_granularity;
            group.total_pages = total_pages;
            group.retention = retention;
            // None from Python arrives as an empty optional. It is stored as given, even for a
            // FullHistory group, where the docstring says it is ignored.
            group.sliding_window_tokens = sliding_window_tokens;
            group.family = family;
            group.cache_blocks_per_lcm_block = cache_blocks_per_lcm_block;
            group.transfer_policy = transfer_policy;
            group.shard_count = shard_count;
            group.replayable = replayable;
            // Placement new over self is the only construction of the storage; no rule is checked
            // here, matching the docstring's promise that validate() or a Scheduler does the
            // checking.
            new (self) CacheGroupConfig(std::move(group));
          },
          "group_id"_a, "block_granularity"_a, "total_pages"_a,
          "retention"_a = Retention::FullHistory, "sliding_window_tokens"_a = nb::none(),
          "family"_a = CacheGroupFamily::History, "cache_blocks_per_lcm_block"_a = 1,
          "transfer_policy"_a = CacheTransferPolicy::Unspecified, "shard_count"_a = 1,
          "replayable"_a = false,
          "A group with every field given; nothing is checked until validate() or a Scheduler.\n\n"
          "Pass the optional fields by keyword: their order differs from the properties'.")
      .def_rw("group_id", &CacheGroupConfig::group_id,
              "The group's name: keys its block tables and pages_to_zero in a plan and names it\n"
              "in queries and messages. Non-empty, unique, without NUL characters.")
      .def_rw("block_granularity", &CacheGroupConfig::block_granularity,
              "Page size in tokens; must divide SchedulerConfig.prefix_granularity.")
      .def_rw("total_pages", &CacheGroupConfig::total_pages,
              "The group's page count as the caller declares it, the null page included (at\n"
              "least 1). Sizes nothing: the tiers are sized by SchedulerConfig; the scheduler\n"
              "only reports it back (cache_group_total_pages).")
      .def_rw("cache_blocks_per_lcm_block", &CacheGroupConfig::cache_blocks_per_lcm_block,
              "Pages of this group in one LCM block (default 1). Kernel page ids of the group run\n"
              "from 0, the null page, to (num_device_pages - 1) * this.")
      .def_rw("shard_count", &CacheGroupConfig::shard_count,
              "Placement shards the group's pages of one LCM block are split into (default 1);\n"
              "must divide cache_blocks_per_lcm_block.")
      .def_rw("retention", &CacheGroupConfig::retention,
              "FullHistory (default) or SlidingWindow.")
      .def_rw("sliding_window_tokens", &CacheGroupConfig::sliding_window_tokens,
              "Window in tokens of a SlidingWindow group, the query's own position included;\n"
              "required (> 0) there, ignored otherwise. None when unset.")
      .def_rw("replayable", &CacheGroupConfig::replayable,
              "Only for a SlidingWindow History group: its pages are never cached; after a\n"
              "prefix hit the scheduler feeds the window's last tokens again instead\n"
              "(Forward.Batch.extend_replay_lens).")
      .def_rw("family", &CacheGroupConfig::family, "History (default) or State.")
      .def_rw("transfer_policy", &CacheGroupConfig::transfer_policy,
              "How the pages travel between a prefill and a decode worker; must match the\n"
              "family in roles P and D.")
      .def("validate", &CacheGroupConfig::Validate,
           "Check the group's own rules.\n\n"
           "Raises ValueError naming the first rule that fails. The rules that involve the\n"
           "scheduler (page size dividing prefix_granularity, unique ids) are checked when a\n"
           "Scheduler is built.");
}

// Adds the fields to the class object from BindSchedulerConfigClass. Every def_rw reads and writes
// the SchedulerConfig fields through the ConfigRecord instance, except cache_groups, which goes
// through the record's own group_entries and SetGroups.
inline void BindSchedulerConfigMembers(NamedClass<ConfigRecord>& config) {
  // The default constructor's docstring describes the C++ defaults. max_batch_size stays 0 until
  // set, which the max_batch_size docstring warns plans nothing.
  config.def(nb::init<>(), "Every field 0, False or empty, but decode_input_tokens 1, role Fused.")
      .def_rw("prefix_granularity", &SchedulerConfig::prefix_granularity,
              "Tokens per prefix page: prefixes are hashed, cached and shared in runs of this\n"
              "many tokens. Every group's block_granularity must divide it.")
      .def_rw("max_scheduled_tokens", &SchedulerConfig::max_scheduled_tokens,
              "Token budget of one step: the input_lengths of a plan's forward batch add up to\n"
              "at most this (in role D its decodes are not counted). Long prompts are prefilled\n"
              "in chunks within it.")
      .def_rw("max_batch_size", &SchedulerConfig::max_batch_size,
              "Request-pool slots and the most operations of one step. Defaults to 0, which\n"
              "plans nothing: set it.")
      .def_rw("decode_input_tokens", &SchedulerConfig::decode_input_tokens,
              "Tokens one decode operation feeds per request (default 1).")
      .def_rw("overlap_schedule_depth", &SchedulerConfig::overlap_schedule_depth,
              "0 or 1. Planning never waits for results, so a step can be planned before the\n"
              "previous step's results are reported either way; 1 makes the capacity model keep\n"
              "room for the decode_input_tokens a decode planned that early may write, lowering\n"
              "Scheduler.max_single_request_tokens() by that much. Set it to 1 when planning\n"
              "ahead.")
      .def_rw("role", &SchedulerConfig::role, "SchedulerConfig.Role; Fused by default.")
      .def_rw("num_device_pages", &SchedulerConfig::num_device_pages,
              "Device tier size in LCM blocks, plus 1 for the null block (at least 2).")
      .def_rw("num_host_pages", &SchedulerConfig::num_host_pages,
              "Host tier size in LCM blocks, plus 1 for the null block; below 2 the host tier\n"
              "is off.")
      .def_prop_rw(
          "cache_groups",
          // Views of the configuration's own entries: editing one edits the configuration.
          // Each view shares its entry, so it stays safe without the configuration; it does
          // not keep the configuration alive, because a configuration that keeps its views
          // (say in an attribute of a subclass) would then form a cycle that the garbage
          // collector cannot see.
          [](const ConfigRecord& self) { return self.group_entries; },
          [](ConfigRecord& self, const std::vector<CacheGroupConfig>& groups) {
            // The Python list has already been converted to a vector of CacheGroupConfig values
            // when SetGroups runs. The caller's group objects therefore stay unlinked from the
            // stored ones, unlike the views the getter returns.
            self.SetGroups(groups);
          },
          "The cache groups, at least one. A group's index here is its number in the cache\n"
          "batches' group_ids.\n\n"
          "Reading gives a new list whose elements edit this configuration's groups; changing\n"
          "the list itself changes nothing. Assigning copies the given groups.")
      .def_rw("disable_l2_cache", &SchedulerConfig::disable_l2_cache,
              "Switches the host tier off, whatever num_host_pages says.")
      .def_rw("enable_l3_storage", &SchedulerConfig::enable_l3_storage,
              "Lets prefixes come from an outside storage tier whose pages the caller declares\n"
              "(Scheduler.register_storage_keys); a Scheduler refuses it without the host tier.")
      .def_rw("enable_kv_cache_events", &SchedulerConfig::enable_kv_cache_events,
              "Queues KVEvent records of prefix pages that became resident on the device tier or\n"
              "left it; read them with Scheduler.drain_kv_events(), regularly.")
      .def_rw("enable_mixed_prefill_decode", &SchedulerConfig::enable_mixed_prefill_decode,
              "In role Fused, lets one step hold prefills and decodes; otherwise a step holds\n"
              "one kind, prefills first.")
      .def_rw("disable_prefix_cache", &SchedulerConfig::disable_prefix_cache,
              "New requests take nothing from the prefix cache; a retracted request still\n"
              "reuses its own pages.")
      .def_rw("prefix_replay_tokens", &SchedulerConfig::prefix_replay_tokens,
              "Tokens at the end of a prompt never taken from the prefix cache (at least 1, the\n"
              "last one, whatever is set; must be >= 0).");
}

// Lets Python size num_device_pages before any Scheduler exists. Each method returns per-group
// page counts in configuration order, or turns such counts into LCM blocks.
inline void BindCapacityModel(nb::module_& m) {
  // A plain class binding, with no default constructor: a model exists only from a configuration.
  NamedClass<CapacityModel>(
      m, "CapacityModel",
      "The device pages a load needs, per cache group, worked out from a configuration alone:\n"
      "size num_device_pages with it before building a Scheduler.\n\n"
      "A full-attention group needs a page for every token of a request; a sliding-window\n"
      "group needs the window's pages plus those of a prefill chunk (max_scheduled_tokens).\n"
      "Page counts are in each group's pages; lcm_blocks_needed_for turns them into LCM\n"
      "blocks, and num_device_pages = 1 + those blocks.")
      .def(
          "__init__",
          [](CapacityModel* self, const ConfigRecord& config) {
            // ToNative produces the native SchedulerConfig that CapacityModel is built from, so
            // later edits to the Python record do not reach the model. A ValueError from the
            // constructor's checks propagates out of __init__.
            new (self) CapacityModel(config.ToNative());
          },
          "config"_a,
          "A model of `config`, copied; num_device_pages and num_host_pages need not be set.\n\n"
          "Raises ValueError for a configuration whose budget or groups are invalid.")
      .def_prop_ro(
          "num_groups",
          [](const CapacityModel& model) { return model.config().cache_groups.size(); },
          "Number of cache groups, the length of every page list.")
      .def("single_request_group_pages", &CapacityModel::SingleRequestGroupPages, "token_limit"_a,
           "Peak pages, per group in configuration order, of one request whose prompt and\n"
           "output together hold `token_limit` tokens.\n\n"
           "Raises RuntimeError for a negative limit.")
      .def("concurrent_group_pages", &CapacityModel::ConcurrentGroupPages, "max_total_tokens"_a,
           "max_context_len"_a,
           "Pages, per group, for max_batch_size requests that together hold `max_total_tokens`\n"
           "tokens, none longer than `max_context_len`.\n\n"
           "Raises ValueError for a negative argument.")
      .def(
          "lcm_blocks_needed_for",
          [](const CapacityModel& model, const std::vector<int64_t>& group_pages) {
            // The lambda exists because nanobind converts a Python list to std::vector, not to
            // std::span. The span views the converted vector for the length of the call. Example:
            // two groups with cache_blocks_per_lcm_block 1 and 4 and pages [10, 10] give 10 +
            // ceil(10 / 4) = 10 + 3 = 13 blocks.
            return model.LcmBlocksNeededFor(std::span<const int64_t>(group_pages));
          },
          "group_pages"_a,
          "LCM blocks that hold `group_pages` (one page count per group): each group's pages\n"
          "rounded up to whole blocks of cache_blocks_per_lcm_block, summed.\n\n"
          "Raises RuntimeError for a list of the wrong length or with a negative count.")
      .def("max_single_request_tokens", &CapacityModel::MaxSingleRequestTokens,
           "usable_lcm_blocks"_a,
           "The largest token limit (prompt plus output) of one request whose pages fit in\n"
           "`usable_lcm_blocks` LCM blocks; 0 when not one token fits.");
}

}  // namespace vantrel::python
