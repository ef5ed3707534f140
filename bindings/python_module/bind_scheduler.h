/*
 * Exposes the native scheduler to Python as the Scheduler class, whose methods run on a
 * SchedulerHandle. Every method but next_execution_plan fetches the scheduler through Idle()
 * before touching it. next_execution_plan holds a PlanningScope instead and plans with the
 * interpreter lock released through the shared ExitGuard. submit_requests and advance run their
 * work through CallNotingRefusal, which gets the item count, the action and a builder for the note
 * on the refused item. Storage keys cross the boundary as three parallel lists: StorageKeys packs
 * them into CacheKey vectors and SplitKeys unpacks them, so expand_prefix_keys' output can go
 * straight to register_storage_keys.
 */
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
#include "refusal_note.h"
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
  // Lengths are checked before any key is built, so mismatched lists refuse the whole call and the
  // coordinator never sees a partial set. For example, 2 group ids, 2 hashes and 3 offsets throw.
  // Three empty lists pass and give an empty vector.
  if (group_ids.size() != content_hashes.size() || group_ids.size() != page_offsets.size()) {
    // The message starts with the Python method's name, such as "register_storage_keys requires
    // aligned group/hash/offset lists", so the caller sees which binding refused.
    throw std::invalid_argument(std::string(operation) +
                                " requires aligned group/hash/offset lists");
  }
  std::vector<CacheKey> keys;
  keys.reserve(group_ids.size());
  // Entry i of each list becomes key i, keeping the caller's order. A group id, hash and offset at
  // the same index always land in the same key.
  for (std::size_t i = 0; i < group_ids.size(); ++i) {
    // The leading 0 is left as written; the three caller values fill the other fields in
    // declaration order.
    keys.push_back(CacheKey{0, group_ids[i], content_hashes[i], page_offsets[i]});
  }
  return keys;
}

// Unpacks what StorageKeys packs: key i gives entry i of each list, and the leading CacheKey field
// is dropped. Two keys give three lists of length 2 each.
inline std::tuple<std::vector<uint32_t>, std::vector<std::string>, std::vector<int32_t>> SplitKeys(
    const std::vector<CacheKey>& keys) {
  std::tuple<std::vector<uint32_t>, std::vector<std::string>, std::vector<int32_t>> lists;
  // The structured binding names the tuple's elements by reference, so the loop fills the returned
  // tuple in place with no copy at the end.
  auto& [group_ids, content_hashes, page_offsets] = lists;
  // All three lists get the same length, so reserving once per list avoids regrowth while the keys
  // are walked.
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

// The exit guard arrives as a shared pointer because next_execution_plan copies it into its
// lambda. That keeps the guard alive as long as the bound function, even after module setup
// returns.
inline void BindScheduler(nb::module_& m, const std::shared_ptr<ExitGuard>& exit_guard) {
  using Handle = SchedulerHandle;
  // The Python class wraps SchedulerHandle rather than Scheduler itself. Each lambda below
  // therefore takes the handle and reaches the scheduler only through Idle() or a PlanningScope.
  NamedClass<Handle>(
      m, "Scheduler",
      "The request and KV-cache scheduler. It plans; the caller runs the model, moves the\n"
      "pages and reports back.\n\n"
      "Each step: next_execution_plan(), run the plan, advance() with its results. The\n"
      "scheduler never waits, times out or ends a request by itself. Call it from one\n"
      "thread at a time: any call while another thread's next_execution_plan() runs raises\n"
      "RuntimeError \"Scheduler is busy in another thread\".")
      .def(nb::init<const ConfigRecord&>(), "config"_a,
           "A scheduler over a copy of `config`.\n\n"
           "Raises ValueError naming the first rule of the configuration that fails. When\n"
           "SPDLOG_LEVEL is set, it sets the level of every logger of the process.")
      .def(
          "submit_requests",
          [](Handle& self, const std::vector<RequestSpec>& request_specs) {
            // Idle() runs before any spec is looked at, so a busy scheduler is refused before
            // validation, and nothing is submitted.
            Scheduler& scheduler = self.Idle();
            // SubmitRequests reports through `accepted` how many specs it got through. When it
            // throws, the index of the refused spec goes to SubmitRefusalNote, which builds the
            // note naming that spec.
            CallNotingRefusal(
                request_specs.size(),
                [&](std::size_t& accepted) { scheduler.SubmitRequests(request_specs, accepted); },
                [&](std::size_t refused) { return SubmitRefusalNote(request_specs, refused); });
          },
          "request_specs"_a,
          "Add requests, in order; they wait to be admitted.\n\n"
          "All or nothing: one bad spec refuses the whole list with ValueError, whose text\n"
          "names the rule (empty tokens, a duplicate id, a negative max_new_tokens, or\n"
          "len(tokens) + max(max_new_tokens, decode_input_tokens) above\n"
          "max_single_request_tokens(), role P counting the prompt only) and whose note names\n"
          "the spec's index and request id.")
      .def(
          "next_execution_plan",
          [exit_guard](Handle& self) {
            // The scope is made before the lock is released, and locals end in reverse order.
            // Release's destructor therefore retakes the lock before the planning scope ends, so
            // the scope always starts and ends with the lock held, on both normal and thrown
            // exits.
            Handle::PlanningScope planning(self);
            // Planning touches no Python object, so other threads may run meanwhile; the
            // lock is taken back before the plan is handed over, also when planning throws.
            ExitGuard::Release release(*exit_guard);
            // The plan and its PlanHandle are built while the lock may still be released.
            // Conversion to a Python object happens only after the lambda returns, once Release
            // has taken the lock back. If the exit guard is already closed, Release never gives
            // the lock up and planning runs holding it.
            return PlanHandle(planning.scheduler().NextExecutionPlan(BlockTableLayout::kFlatOnly));
          },
          "Plan one step from what has been reported so far, and return it.\n\n"
          "Operations already planned and not yet answered count as in flight, so the next\n"
          "step may be planned before the last one's results are reported. Releases the\n"
          "interpreter lock while it plans.")
      .def(
          "advance",
          [](Handle& self, const ExecutionEvent& event) {
            // As in submit_requests, the handle is checked before any event is applied, so a busy
            // scheduler leaves all of `event` untouched.
            Scheduler& scheduler = self.Idle();
            // The count is the number of inner events. `applied` tells CallNotingRefusal how far
            // Advance got, and the index of the event that raised feeds AdvanceRefusalNote.
            CallNotingRefusal(
                event.events.size(),
                [&](std::size_t& applied) { scheduler.Advance(event, applied); },
                [&](std::size_t refused) { return AdvanceRefusalNote(event, refused); });
          },
          "event"_a,
          "Apply `event`'s events in order: results, ends of requests, finished copies.\n\n"
          "Stops at the first that raises (RuntimeError for a protocol violation, ValueError\n"
          "for a result the request's pages cannot hold or a negative reserve or first\n"
          "token); the earlier ones stay applied. The exception's note names the event that\n"
          "raised: its place in `event`, its class and its request. Events naming a request\n"
          "that has ended or never existed are ignored.")
      .def(
          "drain_kv_events", [](Handle& self) { return self.Idle().DrainKvEvents(); },
          "Take the queued KVEvent records, oldest first (empty when enable_kv_cache_events is\n"
          "off). The queue has no bound: drain it regularly.")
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
          "request_id"_a,
          "Whether the request holds pages for a prefill/decode transfer (False for an\n"
          "unknown id). Such a request cannot be ended with Finish.")
      .def(
          "available_lcm_blocks",
          [](Handle& self) { return self.Idle().Coordinator().NumAvailableLcmBlocks(); },
          "Device LCM blocks that are free or hold only cached pages nothing else holds (so\n"
          "that eviction would free them). num_device_pages - 1 once nothing is held.")
      .def(
          "empty_lcm_blocks",
          [](Handle& self) { return self.Idle().DevicePool().NumEmptyLcmBlocks(); },
          "Device LCM blocks bound to no group: no page, not even a cached one.")
      .def(
          "active_lcm_blocks", [](Handle& self) { return self.Idle().ActiveLcmBlocks(); },
          "Device LCM blocks that running requests' block tables hold pages in; 0 when no\n"
          "request holds a page.")
      .def(
          "request_token_size",
          [](Handle& self, const std::string& id) { return self.Idle().RequestTokenSize(id); },
          "id"_a,
          "Tokens the request holds (prompt and output so far), or -1 for an id the scheduler\n"
          "does not know (also once a step has removed a finished request).")
      .def(
          "max_single_request_tokens",
          [](Handle& self) { return self.Idle().MaxSingleRequestTokens(); },
          "The largest token limit of one request that the device tier holds: its prompt\n"
          "plus max_new_tokens, or plus decode_input_tokens when larger, in role P its prompt\n"
          "alone. submit_requests refuses larger ones.")
      .def(
          "clear_l1_cache", [](Handle& self) { return self.Idle().ClearL1Cache(); },
          "Drop every cached page of the device tier, with the queued host stores and the\n"
          "storage keys. Returns False and changes nothing while a request holds pages for a\n"
          "prefill/decode transfer, a copy is in flight, or a cached page is held by anything\n"
          "else (a request, a copy).")
      .def(
          "clear_cache", [](Handle& self) { return self.Idle().ClearCache(); },
          "clear_l1_cache(), and the host tier's cached pages too; False, and nothing\n"
          "changed, on the same conditions for either tier.")
      .def(
          "can_clear_cache", [](Handle& self) { return self.Idle().CanClearCache(); },
          "Whether clear_cache() would succeed now.")
      .def(
          "cache_group_total_pages",
          [](Handle& self, const std::string& group_id) {
            return self.Idle().CacheGroupTotalPages(group_id);
          },
          "group_id"_a,
          "The group's configured total_pages, as given; it sizes nothing.\n\n"
          "Raises IndexError for an unknown group id.")
      .def(
          "cache_group_available_pages",
          [](Handle& self, const std::string& group_id) {
            return self.Idle().CacheGroupAvailablePages(group_id);
          },
          "group_id"_a,
          "Device pages the group could take now without evicting: free slots in its own LCM\n"
          "blocks plus cache_blocks_per_lcm_block for each empty block. Cached pages do not\n"
          "count, so it stays below the tier's size while prefixes are cached.\n\n"
          "Raises IndexError for an unknown group id.")
      .def(
          "prefix_hashes_for_tokens",
          [](Handle& self, const std::vector<int32_t>& tokens) {
            return self.Idle().PrefixHashesForTokens(tokens);
          },
          "tokens"_a,
          "The chained content hashes (hex SHA-256) of the prefix pages of `tokens`, as the\n"
          "cache names them, but for the page that holds the last token, which is never\n"
          "hashed: with prefix_granularity 16, 16 tokens give none, 17 to 32 one, 33 two.")
      .def(
          "waiting_prefix_hashes", [](Handle& self) { return self.Idle().WaitingPrefixHashes(); },
          "Content hashes of the prefix pages that the next step's admissions would look up,\n"
          "for fetching them from outside storage ahead.")
      .def(
          "expand_prefix_keys",
          [](Handle& self, const std::vector<std::string>& content_hashes) {
            // ExpandPrefixKeys gives CacheKey values; SplitKeys turns them into the three parallel
            // lists that register_storage_keys and unregister_storage_keys accept back.
            return SplitKeys(self.Idle().Coordinator().ExpandPrefixKeys(content_hashes));
          },
          "content_hashes"_a,
          "The storage keys of prefix pages: for each content hash, one key per page of every\n"
          "group, as three equal-length lists (group_ids, content_hashes, page_offsets), the\n"
          "form register_storage_keys takes.")
      .def(
          "register_storage_keys",
          [](Handle& self, const std::vector<uint32_t>& group_ids,
             const std::vector<std::string>& content_hashes,
             const std::vector<int32_t>& page_offsets) {
            // The busy check comes before StorageKeys is evaluated. A call on a busy scheduler
            // therefore raises RuntimeError even when the lists are also misaligned.
            Scheduler& scheduler = self.Idle();
            // StorageKeys runs in full before RegisterStorageKeys is entered, so a length mismatch
            // raises ValueError with no key registered.
            scheduler.Coordinator().RegisterStorageKeys(
                StorageKeys("register_storage_keys", group_ids, content_hashes, page_offsets));
          },
          "group_ids"_a, "content_hashes"_a, "page_offsets"_a,
          "Declare pages that outside storage holds (entry i of the three lists is one key):\n"
          "admission may then load them, with prefetch_from_storage set. The set is bounded by\n"
          "the host tier's pages; the oldest keys go first.\n\n"
          "Raises ValueError for lists of different lengths. With enable_l3_storage off it does\n"
          "nothing else, checking no key; with it on, RuntimeError for a group id that no group\n"
          "has.")
      .def(
          "unregister_storage_keys",
          [](Handle& self, const std::vector<uint32_t>& group_ids,
             const std::vector<std::string>& content_hashes,
             const std::vector<int32_t>& page_offsets) {
            // Same order as register_storage_keys: busy check first, then length check, then the
            // coordinator call.
            Scheduler& scheduler = self.Idle();
            // The operation name passed here puts "unregister_storage_keys" into the length error,
            // so the message matches the method the caller used.
            scheduler.Coordinator().UnregisterStorageKeys(
                StorageKeys("unregister_storage_keys", group_ids, content_hashes, page_offsets));
          },
          "group_ids"_a, "content_hashes"_a, "page_offsets"_a,
          "Withdraw keys declared with register_storage_keys: outside storage no longer holds\n"
          "those pages.\n\n"
          "Raises ValueError for lists of different lengths.");
}

}  // namespace vantrel::python
