#pragma once

// The Scheduler class: one method per operation, each refused while another thread plans a
// step on the same scheduler.

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/variant.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "cache/prefix/cache_key.h"
#include "config_record.h"
#include "exit_guard.h"
#include "named_class.h"
#include "scheduler/scheduler.h"
#include "scheduler_handle.h"
#include "sequence_caster.h"

namespace vantrel::python {

namespace nb = nanobind;
using namespace nb::literals;

// One key per index of three parallel lists; `operation` names the caller in the error.
inline std::vector<CacheKey> StorageKeys(const char* operation,
                                         const std::vector<uint32_t>& group_ids,
                                         const std::vector<std::string>& content_hashes,
                                         const std::vector<int32_t>& page_offsets) {
  if (group_ids.size() != content_hashes.size() || group_ids.size() != page_offsets.size()) {
    throw std::invalid_argument(std::string(operation) +
                                " requires aligned group/hash/offset lists");
  }
  std::vector<CacheKey> keys;
  keys.reserve(group_ids.size());
  for (std::size_t i = 0; i < group_ids.size(); ++i) {
    keys.push_back(CacheKey{0, group_ids[i], content_hashes[i], page_offsets[i]});
  }
  return keys;
}

inline std::tuple<std::vector<uint32_t>, std::vector<std::string>, std::vector<int32_t>> SplitKeys(
    const std::vector<CacheKey>& keys) {
  std::tuple<std::vector<uint32_t>, std::vector<std::string>, std::vector<int32_t>> lists;
  auto& [group_ids, content_hashes, page_offsets] = lists;
  group_ids.reserve(keys.size());
  content_hashes.reserve(keys.size());
  page_offsets.reserve(keys.size());
  for (const CacheKey& key : keys) {
    group_ids.push_back(key.group_id);
    content_hashes.push_back(key.content_hash);
    page_offsets.push_back(key.page_offset);
  }
  return lists;
}

inline void BindScheduler(nb::module_& m, const std::shared_ptr<ExitGuard>& exit_guard) {
  using Handle = SchedulerHandle;
  NamedClass<Handle>(m, "Scheduler")
      .def(nb::init<const ConfigRecord&>(), "config"_a)
      .def(
          "submit_requests",
          [](Handle& self, const std::vector<RequestSpec>& request_specs) {
            self.Idle().SubmitRequests(request_specs);
          },
          "request_specs"_a)
      .def("next_execution_plan",
           [exit_guard](Handle& self) {
             Handle::PlanningScope planning(self);
             // Planning touches no Python object, so other threads may run meanwhile; the
             // lock is taken back before the plan is handed over, also when planning throws.
             ExitGuard::Release release(*exit_guard);
             return PlanHandle(planning.scheduler().NextExecutionPlan(BlockTableLayout::kFlatOnly));
           })
      .def(
          "advance", [](Handle& self, const ExecutionEvent& event) { self.Idle().Advance(event); },
          "event"_a)
      .def("drain_kv_events", [](Handle& self) { return self.Idle().DrainKvEvents(); })
      .def(
          "bootstrapping_size", [](Handle& self) { return self.Idle().BootstrappingSize(); },
          "Count requests waiting for their PD bootstrap handshake.")
      .def(
          "waiting_size", [](Handle& self) { return self.Idle().WaitingSize(); },
          "Count Submitted and Retracted requests awaiting admission or readmission.")
      .def(
          "decoding_size", [](Handle& self) { return self.Idle().DecodingSize(); },
          "Count requests in the Decoding FSM state.")
      .def(
          "prefilling_size", [](Handle& self) { return self.Idle().PrefillSize(); },
          "Count local/remote prefills, PrefillAwaitingResult, and PrefillDone requests.")
      .def(
          "remote_prefilling_size", [](Handle& self) { return self.Idle().RemotePrefillSize(); },
          "Count RemotePrefilling requests; these are also included in prefilling_size().")
      .def(
          "pd_transfer_size", [](Handle& self) { return self.Idle().PdTransferSize(); },
          "Count requests with PD-pinned pages; this resource count overlaps lifecycle states.")
      .def(
          "pd_transfer_pinned",
          [](Handle& self, const std::string& request_id) {
            return self.Idle().PdTransferPinned(request_id);
          },
          "request_id"_a)
      .def("available_lcm_blocks",
           [](Handle& self) { return self.Idle().Coordinator().NumAvailableLcmBlocks(); })
      .def("empty_lcm_blocks",
           [](Handle& self) { return self.Idle().DevicePool().NumEmptyLcmBlocks(); })
      .def("active_lcm_blocks", [](Handle& self) { return self.Idle().ActiveLcmBlocks(); })
      .def(
          "request_token_size",
          [](Handle& self, const std::string& id) { return self.Idle().RequestTokenSize(id); },
          "id"_a)
      .def("max_single_request_tokens",
           [](Handle& self) { return self.Idle().MaxSingleRequestTokens(); })
      .def("clear_l1_cache", [](Handle& self) { return self.Idle().ClearL1Cache(); })
      .def("clear_cache", [](Handle& self) { return self.Idle().ClearCache(); })
      .def("can_clear_cache", [](Handle& self) { return self.Idle().CanClearCache(); })
      .def(
          "cache_group_total_pages",
          [](Handle& self, const std::string& group_id) {
            return self.Idle().CacheGroupTotalPages(group_id);
          },
          "group_id"_a)
      .def(
          "cache_group_available_pages",
          [](Handle& self, const std::string& group_id) {
            return self.Idle().CacheGroupAvailablePages(group_id);
          },
          "group_id"_a)
      .def(
          "prefix_hashes_for_tokens",
          [](Handle& self, const std::vector<int32_t>& tokens) {
            return self.Idle().PrefixHashesForTokens(tokens);
          },
          "tokens"_a)
      .def("waiting_prefix_hashes", [](Handle& self) { return self.Idle().WaitingPrefixHashes(); })
      .def(
          "expand_prefix_keys",
          [](Handle& self, const std::vector<std::string>& content_hashes) {
            return SplitKeys(self.Idle().Coordinator().ExpandPrefixKeys(content_hashes));
          },
          "content_hashes"_a)
      .def(
          "register_storage_keys",
          [](Handle& self, const std::vector<uint32_t>& group_ids,
             const std::vector<std::string>& content_hashes,
             const std::vector<int32_t>& page_offsets) {
            Scheduler& scheduler = self.Idle();
            scheduler.Coordinator().RegisterStorageKeys(
                StorageKeys("register_storage_keys", group_ids, content_hashes, page_offsets));
          },
          "group_ids"_a, "content_hashes"_a, "page_offsets"_a)
      .def(
          "unregister_storage_keys",
          [](Handle& self, const std::vector<uint32_t>& group_ids,
             const std::vector<std::string>& content_hashes,
             const std::vector<int32_t>& page_offsets) {
            Scheduler& scheduler = self.Idle();
            scheduler.Coordinator().UnregisterStorageKeys(
                StorageKeys("unregister_storage_keys", group_ids, content_hashes, page_offsets));
          },
          "group_ids"_a, "content_hashes"_a, "page_offsets"_a);
}

}  // namespace vantrel::python
