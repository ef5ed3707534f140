#include "cache/core/block_table.h"

#include <utility>

#include "common/check.h"

namespace vantrel {

CacheBlockRef BlockTable::EvictToNull(int32_t index) {
  _assert(index >= 0 && static_cast<std::size_t>(index) < blocks.size(),
          "EvictToNull index out of range");
  return std::move(blocks[static_cast<std::size_t>(index)]);
}

}  // namespace vantrel
