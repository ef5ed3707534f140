#pragma once

#include <cstdint>
#include <optional>

#include "cache/core/block_table.h"

namespace vantrel {

// First table position a sparse demand materializes; positions before it stay null pages.
struct SparseSuffix {
  int32_t first_block = 0;
};

// What the scheduler asks of admission for one group.
struct GroupDemand {
  // The request's table for the group; not owned, never null.
  BlockTable* table = nullptr;
  // Dense: tokens to add after the table's last token (reserved slots absorb them first).
  // Sparse: the extent in tokens counted from token 0.
  int32_t tokens = 0;
  std::optional<SparseSuffix> sparse_suffix;
  // Further tokens allocated beyond `tokens`; they stay as the table's reserved tokens.
  int32_t reserve_tokens = 0;
};

}  // namespace vantrel
