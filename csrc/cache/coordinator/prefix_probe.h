#pragma once

#include <cstdint>
#include <vector>

#include "cache/prefix/cache_key.h"
#include "cache/prefix/prefix_matcher.h"

namespace vantrel {

// What a prefix probe found; read-only, holds no page handles.
struct PrefixProbe {
  struct Tier {
    int32_t hit_tokens = 0;
    int32_t prefix_closed_hit_tokens = 0;
    std::vector<GroupPrefixProbe> groups;
  };
  std::vector<std::vector<CacheKey>> keys;
  Tier device;
  Tier host;
};

}  // namespace vantrel
