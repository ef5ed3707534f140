#pragma once

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

namespace vantrel {

// A prefix page became fully resident on the device tier.
struct KvBlockStoredEvent {
  // Exactly one block hash.
  std::vector<uint64_t> block_hashes;
  // Empty for a request's first prefix page.
  std::optional<uint64_t> parent_block_hash;
  std::vector<int32_t> token_ids;
  int32_t block_size = 0;
};

// An announced prefix page left the device tier.
struct KvBlockRemovedEvent {
  std::vector<uint64_t> block_hashes;
};

using KvEvent = std::variant<KvBlockStoredEvent, KvBlockRemovedEvent>;

}  // namespace vantrel
