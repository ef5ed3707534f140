#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cache/tier/transfer.h"
#include "scheduler/operations/forward_batch.h"

namespace vantrel {

using CacheBatch = std::variant<LoadBackBatch, WriteBackBatch>;

// One step's plan. The order of `batches` lists, it does not sequence: the caller copies
// unpinned write-backs first, then loads and zeroes pages, and runs the forward batch last.
struct ExecutionPlan {
  // Fresh device pages per group id, to be zeroed before the forward batch reads them.
  std::map<std::string, std::vector<int32_t>> pages_to_zero;
  // Role P: requests handed to the decode worker.
  std::optional<ForwardBatch> remote_decode;
  // Role D: the request admitted for a prefill on the peer.
  std::optional<ForwardBatch> remote_prefill;
  // The forward batch, then the write-back batch, then the load-back batch when present.
  std::vector<std::variant<CacheBatch, ForwardBatch>> batches;
};

}  // namespace vantrel
