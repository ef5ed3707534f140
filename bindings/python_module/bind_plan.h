/*
 * Turns a scheduler ExecutionPlan into the Python ExecutionPlan object. The PlanHandle constructor
 * moves the forward, remote-decode and remote-prefill batches out of the plan into shared const
 * batches, leaving only cache batches in plan_. The forward and remote getters pass through Read:
 * the first reader of a batch gets the shared object, and each later reader gets a deep copy. A
 * Python Batch wraps a BatchHandle. Its scalar lists come from BatchField getters; block_tables
 * rebuilds nested lists from the flat buffers through RowWidth and IntList; block_tables_arrays
 * gives NumPy views whose owner is the Python batch object. BindCacheBatch binds the fields that
 * load-back and write-back batches share, and each caller then adds its own field.
 */
#pragma once

// ExecutionPlan, Forward.Batch, Cache.LoadBackOp and Cache.WriteBackOp: read-only views of one
// step's plan, every property converted afresh on each read, every batch object read from a plan
// with a batch of its own.

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/map.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/variant.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "cache/tier/transfer.h"
#include "common/check.h"
#include "named_class.h"
#include "scheduler/execution_plan.h"
#include "scheduler/operations/forward_batch.h"
#include "sequence_caster.h"

namespace vantrel::python {

namespace nb = nanobind;
using namespace nb::literals;

// A forward batch as Python holds it. A batch never changes once built, so the object of a
// plan's first read may hold the plan's own batch; every later read holds a copy of its own.
struct BatchHandle {
  // Points to const data and may be the same object as a PlanHandle's Shared entry, when this
  // handle came from a batch's first read.
  std::shared_ptr<const ForwardBatch> batch;
};

// A plan as Python holds it: the plan without its forward batches, and each of those batches
// ready to be handed out. Handing a large batch to its first reader without copying it is most
// of what reading a plan costs; later readers copy, so that the arrays of two reads never share
// memory. Python calls in here only with the interpreter lock held.
class PlanHandle {
 public:
  // A default plan has no batches and no remote batches. forward then returns an empty list, cache
  // an empty list, and both remote getters None.
  PlanHandle() = default;
  explicit PlanHandle(ExecutionPlan plan) : plan_(std::move(plan)) {
    // Each forward batch is moved into its own shared object. The moved-from entry stays in
    // batches until the erase_if below removes it.
    for (auto& entry : plan_.batches) {
      if (auto* batch = std::get_if<ForwardBatch>(&entry)) {
        forward_.push_back(Share(std::move(*batch)));
      }
    }
    // After this erase, batches holds only cache entries. The cache getter relies on that: its
    // std::get<CacheBatch> would throw std::bad_variant_access on a leftover ForwardBatch.
    std::erase_if(plan_.batches,
                  [](const auto& entry) { return std::holds_alternative<ForwardBatch>(entry); });
    // The optional is reset after the move, so rest() never shows a moved-from batch.
    if (plan_.remote_decode) {
      remote_decode_ = Share(std::move(*plan_.remote_decode));
      plan_.remote_decode.reset();
    }
    if (plan_.remote_prefill) {
      remote_prefill_ = Share(std::move(*plan_.remote_prefill));
      plan_.remote_prefill.reset();
    }
  }

  // Builds a new list on each call, in the order the forward batches had in the plan. Each element
  // is read through Read.
  nb::typed<nb::list, BatchHandle> Forward() {
    nb::typed<nb::list, BatchHandle> batches;
    for (Shared& batch : forward_) {
      batches.append(nb::cast(Read(batch)));
    }
    return batches;
  }
  std::optional<BatchHandle> RemoteDecode() { return ReadOptional(remote_decode_); }
  std::optional<BatchHandle> RemotePrefill() { return ReadOptional(remote_prefill_); }
  // Only cache batches are left in the plan.
  const ExecutionPlan& rest() const { return plan_; }

 private:
  // handed_out records whether this batch's shared object has already gone to a reader.
  struct Shared {
    std::shared_ptr<const ForwardBatch> batch;
    bool handed_out = false;
  };
  static Shared Share(ForwardBatch&& batch) {
    return {std::make_shared<const ForwardBatch>(std::move(batch))};
  }
  // std::exchange returns the old flag and sets it to true. On the first call the old value is
  // false, so the reader gets the shared object itself. On every later call the old value is true,
  // so the reader gets a fresh copy. This keeps two Python batches from ever sharing the buffers
  // their arrays point into.
  static BatchHandle Read(Shared& shared) {
    if (!std::exchange(shared.handed_out, true)) {
      return {shared.batch};
    }
    return {std::make_shared<const ForwardBatch>(*shared.batch)};
  }
  // With no batch, the result is None. Otherwise the batch is read under the same first-reader
  // rule.
  static std::optional<BatchHandle> ReadOptional(std::optional<Shared>& shared) {
    if (!shared) {
      return std::nullopt;
    }
    return Read(*shared);
  }

  ExecutionPlan plan_;
  // Holds one entry per forward batch, in plan order. Remote batches are kept apart in the two
  // optionals below.
  std::vector<Shared> forward_;
  std::optional<Shared> remote_decode_;
  std::optional<Shared> remote_prefill_;
};

using BlockTableArray =
    nb::ndarray<nb::numpy, const int32_t, nb::ndim<2>, nb::c_contig, nb::device::cpu>;

// Entries per row of a group's flat buffer: the batches planned here hold their block tables
// flat only (BlockTableLayout::kFlatOnly), one padded row per operation end to end.
inline std::size_t RowWidth(const ForwardBatch& batch, const std::vector<int32_t>& flat) {
  // Each operation has one row, so the width is the buffer size divided by the row count. For
  // example, 3 operations and 12 entries give width 4. Ten entries over 3 rows fail the
  // FatalCheck. With no rows the width is 0.
  const std::size_t rows = batch.request_ids.size();
  FatalCheck(rows == 0 || flat.size() % rows == 0, "block-table buffer must contain complete rows");
  return rows == 0 ? 0 : flat.size() / rows;
}

// A group's key in the dicts of a batch: the whole id, as the map conversion of pages_to_zero
// makes it.
inline nb::str GroupKey(const std::string& group_id) {
  // Built from the data pointer and the size, so every byte of the id is kept, including any
  // embedded NUL.
  return nb::str(group_id.data(), group_id.size());
}

// One read-only array per group over the batch's own flat buffer; each keeps the Python batch
// object, and with it the buffer, alive.
inline nb::typed<nb::dict, std::string, BlockTableArray> BlockTablesArrays(
    nb::pointer_and_handle<BatchHandle> self) {
  // self.p is the C++ handle and self.h its Python object. The handle serves as the arrays' owner
  // below.
  const ForwardBatch& batch = *self.p->batch;
  const std::size_t rows = batch.request_ids.size();
  nb::typed<nb::dict, std::string, BlockTableArray> arrays;
  for (const auto& [group_id, flat] : batch.flat_block_tables) {
    // Shape is (operations, row width) over flat.data() with no copy. Passing self.h as owner
    // keeps the Python batch, and through its shared_ptr the buffer, alive for as long as the
    // array lives.
    BlockTableArray array(flat.data(), {rows, RowWidth(batch, flat)}, self.h);
    // The reference policy wraps the existing buffer rather than copying it into a new array.
    arrays[GroupKey(group_id)] = nb::cast(array, nb::rv_policy::reference);
  }
  return arrays;
}

// A new list of `count` ints from `first`.
inline nb::typed<nb::list, int> IntList(const int32_t* first, std::size_t count) {
  // PyList_New makes a list of count empty slots. If filling stops early, CPython's list
  // deallocation skips the slots still empty.
  nb::object list = nb::steal(PyList_New(static_cast<Py_ssize_t>(count)));
  if (!list.is_valid()) {
    throw nb::python_error();
  }
  for (std::size_t j = 0; j < count; ++j) {
    // An int32 value widens to long without loss.
    PyObject* value = PyLong_FromLong(first[j]);
    if (value == nullptr) {
      throw nb::python_error();
    }
    // PyList_SET_ITEM takes over the reference made by PyLong_FromLong, so no decref follows.
    PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(j), value);
  }
  // The borrow adds a reference before `list` drops its own at scope exit, leaving the returned
  // object holding exactly one.
  return nb::borrow<nb::typed<nb::list, int>>(list);
}

using BlockTableRows = nb::typed<nb::list, nb::typed<nb::list, int>>;

// The padded rows of every group, read off the flat buffers, as new lists on each read.
inline nb::typed<nb::dict, std::string, BlockTableRows> BlockTables(const BatchHandle& self) {
  const ForwardBatch& batch = *self.batch;
  const std::size_t rows = batch.request_ids.size();
  nb::typed<nb::dict, std::string, BlockTableRows> tables;
  for (const auto& [group_id, flat] : batch.flat_block_tables) {
    const std::size_t width = RowWidth(batch, flat);
    BlockTableRows group;
    for (std::size_t i = 0; i < rows; ++i) {
      // Row i starts at i * width. With width 4, for example, row 2 covers entries 8 through 11.
      group.append(IntList(flat.data() + i * width, width));
    }
    tables[GroupKey(group_id)] = group;
  }
  return tables;
}

// A getter of one field of the batch, converted afresh on each read.
template <auto Member>
auto BatchField() {
  // Returns a const reference into the batch. The nanobind STL casters then build a new Python
  // object from it on each property read.
  return [](const BatchHandle& self) -> const auto& { return (*self.batch).*Member; };
}

inline void BindForwardBatch(nb::module_& m) {
  nb::module_ forward = m.def_submodule("Forward", "The forward batches of a plan.");
  // num_extends counts extend_prefix_lens, which has one entry per prefill. That count is also the
  // index of the first decode.
  NamedClass<BatchHandle>(
      forward, "Batch",
      "One step's forward operations for the model: prefill chunks first (entries 0 to\n"
      "num_extends() - 1), then decodes, one entry per operation in the per-operation lists.\n\n"
      "Read-only; every list is a new copy on each read. Token positions count from 0.")
      .def_prop_ro("request_ids", BatchField<&ForwardBatch::request_ids>(),
                   "The request of each operation.")
      .def_prop_ro("request_pool_indices", BatchField<&ForwardBatch::request_pool_indices>(),
                   "Each operation's request-pool slot, 1 to max_batch_size (-1 when the request\n"
                   "holds none): 0 is never handed out, so a table indexed by slot needs\n"
                   "max_batch_size + 1 rows. A readmitted request may come back in another slot.")
      .def_prop_ro("input_lengths", BatchField<&ForwardBatch::input_lengths>(),
                   "Tokens each operation feeds: a prefill chunk's length, replayed tokens\n"
                   "included; decode_input_tokens for a decode.")
      .def_prop_ro("input_ids", BatchField<&ForwardBatch::input_ids>(),
                   "The prefill chunks' token ids, end to end in operation order; chunk i is\n"
                   "input_lengths[i] ids long. Decodes add nothing.")
      .def_prop_ro("shifted_input_ids", BatchField<&ForwardBatch::shifted_input_ids>(),
                   "Laid out as input_ids: each fed token's successor in the request, -1 where\n"
                   "it lies beyond the prefill.")
      .def_prop_ro("extend_prefix_lens", BatchField<&ForwardBatch::extend_prefix_lens>(),
                   "Per prefill: the position of its first fed token. The tokens before it are\n"
                   "in the request's pages already (cached prefix, load-backs, earlier chunks).")
      .def_prop_ro("extend_replay_lens", BatchField<&ForwardBatch::extend_replay_lens>(),
                   "Per prefill: how many of its fed tokens are fed again for a replayable\n"
                   "window group after a cache hit.")
      .def_prop_ro("prefill_lengths", BatchField<&ForwardBatch::prefill_lengths>(),
                   "Per operation: the request's prefill target in tokens. A prefill whose\n"
                   "extend_prefix_lens + input_lengths reaches it yields the next token.")
      .def_prop_ro("decode_input_ids", BatchField<&ForwardBatch::decode_input_ids>(),
                   "Per decode: the token to feed when the scheduler supplies it (roles P and D,\n"
                   "a request's first decode), else -1: the model feeds the last token it has\n"
                   "for the request.")
      .def_prop_ro("spec_candidate_ids", BatchField<&ForwardBatch::spec_candidate_ids>(),
                   "Per decode: speculative candidate ids handed over with the request (role P),\n"
                   "else empty.")
      .def_prop_ro("block_tables", &BlockTables,
                   "Per group id: one row per operation of kernel page ids. Entry j holds the\n"
                   "page of positions j * block_granularity onward; 0 is the null page (not\n"
                   "held, or dropped by a sliding window); -1 pads rows to one length. New\n"
                   "lists on each read; block_tables_arrays() gives the same without copying.")
      .def("block_tables_arrays", &BlockTablesArrays,
           "block_tables as one read-only int32 NumPy array per group id, (operations, row\n"
           "width), over the batch's own memory: no copy, and each array keeps the batch alive.\n"
           "\n"
           "Raises the library's error when NumPy cannot be imported.")
      .def(
          "num_extends",
          [](const BatchHandle& self) { return self.batch->extend_prefix_lens.size(); },
          "Number of prefill operations: they come first in the batch.");
}

// The properties both cache batches share, in their order; `src` and `dst` name the tiers.
template <typename Batch>
NamedClass<Batch> BindCacheBatch(nb::module_& cache, const char* name, const char* doc,
                                 const char* src, const char* dst) {
  // Returns the class so that each caller can chain the field that only its batch type has.
  NamedClass<Batch> cls(cache, name, doc);
  cls.def_ro("op_ids", &Batch::op_ids,
             "One id per operation; answer each with its done event once its pages are copied.")
      .def_ro("group_ids", &Batch::group_ids,
              "Per operation, per page copy: the cache group by number, its index in\n"
              "SchedulerConfig.cache_groups.")
      .def_ro("src_pages", &Batch::src_pages, src)
      .def_ro("dst_pages", &Batch::dst_pages, dst)
      .def_ro("content_hashes", &Batch::content_hashes,
              "Per operation, per page copy: the content hash of the page's prefix page.")
      .def_ro("page_offsets", &Batch::page_offsets,
              "Per operation, per page copy: the page's place within its prefix page.");
  return cls;
}

inline void BindCacheBatches(nb::module_& cache) {
  // The load-back batch gets the shared fields plus prefetch_from_storage, with the tier names
  // given as the src and dst docs.
  BindCacheBatch<LoadBackBatch>(
      cache, "LoadBackOp",
      "A plan's load-back operations: pages to copy from the host tier to the device tier,\n"
      "after the plan's write-backs and before its forward batch, which reads them.\n\n"
      "Read-only; every list is a new copy on each read, one entry per operation, inside it\n"
      "one element per page copy.",
      "Per operation, per page copy: the host kernel page id to copy from.",
      "Per operation, per page copy: the device kernel page id to copy to.")
      .def_ro("prefetch_from_storage", &LoadBackBatch::prefetch_from_storage,
              "Per operation, one flag (0 or 1) per page copy: 1 when the page must first be\n"
              "fetched from outside storage into its host page. Test a page with\n"
              "prefetch_from_storage[k][j]; any(prefetch_from_storage) is always true.");
  // The write-back batch gets the shared fields plus source_pinned, with the tier roles reversed
  // from the load-back batch.
  BindCacheBatch<WriteBackBatch>(
      cache, "WriteBackOp",
      "A plan's write-back operations: pages to copy from the device tier to the host tier.\n\n"
      "Read-only; every list is a new copy on each read, one entry per operation, inside it\n"
      "one element per page copy.",
      "Per operation, per page copy: the device kernel page id to copy from.",
      "Per operation, per page copy: the host kernel page id to copy to.")
      .def_ro("source_pinned", &WriteBackBatch::source_pinned,
              "Per operation: True when its device pages stay held until its done event, so\n"
              "that it may be copied any time before; False (a retraction's) when the same plan\n"
              "may hand them out again: copy it before anything else of the plan.");
}

inline void BindExecutionPlan(nb::module_& m) {
  // The Python ExecutionPlan is a PlanHandle, so every getter below reads either its split-off
  // batches or rest().
  NamedClass<PlanHandle>(
      m, "ExecutionPlan",
      "One step's plan, from Scheduler.next_execution_plan().\n\n"
      "Run it in this order: the write-backs of `cache`, then its load-backs, then zero\n"
      "pages_to_zero, then the forward batch. The plan is idle when `cache` is empty, no\n"
      "batch of `forward` has request_ids, and remote_decode and remote_prefill are None.\n"
      "Read-only; it stays valid after the scheduler goes.")
      .def(nb::init<>(), "An empty plan, to stand in for one: nothing to run.")
      .def_prop_ro(
          "forward", [](PlanHandle& plan) { return plan.Forward(); },
          "The local forward batches: from the scheduler always exactly one, empty when\n"
          "nothing runs.")
      .def_prop_ro(
          "cache",
          [](const PlanHandle& plan) {
            // Builds a new list on each read, in the order the cache entries have in the plan.
            nb::typed<nb::list, CacheBatch> batches;
            for (const auto& entry : plan.rest().batches) {
              // The visit casts whichever batch type the entry holds. The copy policy makes each
              // Python object independent of plan_.
              std::visit([&](const auto& b) { batches.append(nb::cast(b, nb::rv_policy::copy)); },
                         std::get<CacheBatch>(entry));
            }
            return batches;
          },
          "The page copies: a Cache.WriteBackOp, then a Cache.LoadBackOp, each when there are\n"
          "any. Listed in that order, which is not the order to run a plan in.")
      .def_prop_ro(
          "remote_decode", [](PlanHandle& plan) { return plan.RemoteDecode(); },
          "Role P: the requests to hand over to the decode worker, or None.")
      .def_prop_ro(
          "remote_prefill", [](PlanHandle& plan) { return plan.RemotePrefill(); },
          "Role D: the requests whose prompt pages the prefill worker is to fill, with the\n"
          "device pages to receive them as block tables, or None.")
      .def_prop_ro(
          "pages_to_zero",
          [](const PlanHandle& plan) -> const auto& { return plan.rest().pages_to_zero; },
          "Per group id: fresh device kernel page ids to clear before the forward batch\n"
          "runs.");
}

}  // namespace vantrel::python
