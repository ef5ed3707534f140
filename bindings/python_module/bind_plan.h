#pragma once

// ExecutionPlan, Forward.Batch, Cache.LoadBackOp and Cache.WriteBackOp: read-only views of one
// step's plan, every property converted afresh on each read.

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/map.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/variant.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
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

using BlockTableArray =
    nb::ndarray<nb::numpy, const int32_t, nb::ndim<2>, nb::c_contig, nb::device::cpu>;

// One read-only array per group over the batch's own flat buffer; each keeps the Python batch
// object, and with it the buffer, alive.
inline nb::typed<nb::dict, std::string, BlockTableArray> BlockTablesArrays(
    nb::pointer_and_handle<ForwardBatch> self) {
  const ForwardBatch& batch = *self.p;
  const std::size_t rows = batch.request_ids.size();
  nb::typed<nb::dict, std::string, BlockTableArray> arrays;
  for (const auto& [group_id, flat] : batch.flat_block_tables) {
    FatalCheck(rows == 0 || flat.size() % rows == 0,
               "block-table buffer must contain complete rows");
    const std::size_t cols = rows == 0 ? 0 : flat.size() / rows;
    BlockTableArray array(flat.data(), {rows, cols}, self.h);
    arrays[nb::str(group_id.c_str())] = nb::cast(array, nb::rv_policy::reference);
  }
  return arrays;
}

inline void BindForwardBatch(nb::module_& m) {
  nb::module_ forward = m.def_submodule("Forward");
  NamedClass<ForwardBatch>(forward, "Batch")
      .def_ro("request_ids", &ForwardBatch::request_ids)
      .def_ro("request_pool_indices", &ForwardBatch::request_pool_indices)
      .def_ro("input_lengths", &ForwardBatch::input_lengths)
      .def_ro("input_ids", &ForwardBatch::input_ids)
      .def_ro("shifted_input_ids", &ForwardBatch::shifted_input_ids)
      .def_ro("extend_prefix_lens", &ForwardBatch::extend_prefix_lens)
      .def_ro("extend_replay_lens", &ForwardBatch::extend_replay_lens)
      .def_ro("prefill_lengths", &ForwardBatch::prefill_lengths)
      .def_ro("decode_input_ids", &ForwardBatch::decode_input_ids)
      .def_ro("spec_candidate_ids", &ForwardBatch::spec_candidate_ids)
      .def_ro("block_tables", &ForwardBatch::block_tables)
      .def("block_tables_arrays", &BlockTablesArrays)
      .def("num_extends",
           [](const ForwardBatch& batch) { return batch.extend_prefix_lens.size(); });
}

// The properties both cache batches share, in their order.
template <typename Batch>
NamedClass<Batch> BindCacheBatch(nb::module_& cache, const char* name) {
  NamedClass<Batch> cls(cache, name);
  cls.def_ro("op_ids", &Batch::op_ids)
      .def_ro("group_ids", &Batch::group_ids)
      .def_ro("src_pages", &Batch::src_pages)
      .def_ro("dst_pages", &Batch::dst_pages)
      .def_ro("content_hashes", &Batch::content_hashes)
      .def_ro("page_offsets", &Batch::page_offsets);
  return cls;
}

inline void BindCacheBatches(nb::module_& cache) {
  BindCacheBatch<LoadBackBatch>(cache, "LoadBackOp")
      .def_ro("prefetch_from_storage", &LoadBackBatch::prefetch_from_storage);
  BindCacheBatch<WriteBackBatch>(cache, "WriteBackOp")
      .def_ro("source_pinned", &WriteBackBatch::source_pinned);
}

inline void BindExecutionPlan(nb::module_& m) {
  NamedClass<ExecutionPlan>(m, "ExecutionPlan")
      .def(nb::init<>())
      .def_prop_ro("forward",
                   [](const ExecutionPlan& plan) {
                     nb::typed<nb::list, ForwardBatch> batches;
                     for (const auto& entry : plan.batches) {
                       if (const auto* batch = std::get_if<ForwardBatch>(&entry)) {
                         batches.append(nb::cast(*batch, nb::rv_policy::copy));
                       }
                     }
                     return batches;
                   })
      .def_prop_ro(
          "cache",
          [](const ExecutionPlan& plan) {
            nb::typed<nb::list, CacheBatch> batches;
            for (const auto& entry : plan.batches) {
              if (const auto* batch = std::get_if<CacheBatch>(&entry)) {
                std::visit([&](const auto& b) { batches.append(nb::cast(b, nb::rv_policy::copy)); },
                           *batch);
              }
            }
            return batches;
          })
      .def_prop_ro("remote_decode",
                   [](const ExecutionPlan& plan) -> std::optional<ForwardBatch> {
                     return plan.remote_decode;
                   })
      .def_prop_ro("remote_prefill",
                   [](const ExecutionPlan& plan) -> std::optional<ForwardBatch> {
                     return plan.remote_prefill;
                   })
      .def_ro("pages_to_zero", &ExecutionPlan::pages_to_zero);
}

}  // namespace vantrel::python
