#pragma once

#include <cstdint>

#include "scheduler/operations/cache_group_spec.h"

namespace vantrel {

// A group's page geometry: its page size in tokens and what follows from it.
class GroupGeometry {
 public:
  explicit GroupGeometry(int32_t block_granularity);

  // Leading pages that lie wholly before the retention window when the request holds `tokens`
  // tokens. Not capped at the table size: callers cap it.
  int32_t ExpiredBlocksAt(const CacheGroupSpec& spec, int32_t tokens) const;

  int32_t block_granularity() const { return block_granularity_; }

 private:
  int32_t block_granularity_;
};

}  // namespace vantrel
