#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cache/coordinator/cache_coordinator.h"

namespace vantrel::testing {

inline CacheGroupSpec FullSpec(int32_t page, int32_t packing = 1, int32_t shards = 1) {
  return CacheGroupSpec{AttnKind::kFullAttention, 0, false, packing, page, shards};
}
inline CacheGroupSpec SlidingSpec(int32_t page, int32_t window, bool replayable = false,
                                  int32_t packing = 1) {
  return CacheGroupSpec{AttnKind::kSlidingWindow, window, replayable, packing, page, 1};
}
inline CacheGroupSpec StateSpec(int32_t page, int32_t packing = 1) {
  return CacheGroupSpec{AttnKind::kMambaState, 0, false, packing, page, 1};
}

inline std::vector<std::string> Hashes(int n, const std::string& prefix = "h") {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) {
    out.push_back(prefix + std::to_string(i));
  }
  return out;
}

// Pools plus a coordinator over them, with a way to plant cached pages directly in an index.
struct CoordinatorFixture {
  CoordinatorFixture(std::vector<CacheGroupSpec> specs, int32_t prefix_granularity,
                     int32_t device_blocks, int32_t host_blocks, bool storage_keys = false,
                     bool write_through = false)
      : device(device_blocks, Packings(specs)),
        host(host_blocks < 0 ? 0 : host_blocks, Packings(specs)),
        coordinator(MakeCoordinator(specs, prefix_granularity, device, storage_keys,
                                    host_blocks < 0 ? nullptr : &host, write_through)) {}

  static std::vector<int> Packings(const std::vector<CacheGroupSpec>& specs) {
    std::vector<int> out;
    for (const CacheGroupSpec& s : specs) {
      out.push_back(s.cache_blocks_per_lcm_block);
    }
    return out;
  }

  // Caches the listed keys (by position in the group's key layout) on one tier.
  void Plant(BlockPool& pool, uint32_t group, const std::vector<std::string>& hashes,
             const std::vector<int>& positions, uint64_t epoch = 1) {
    const std::vector<CacheKey> keys = coordinator.keysForGroup(hashes, group);
    for (const int p : positions) {
      std::vector<CacheBlockRef> pages = pool.AcquireBlocks(group, 1, {});
      ASSERT_EQ(pages.size(), 1u);
      coordinator.groups()[group].index.Register(pool, pages[0], keys[static_cast<size_t>(p)],
                                                 epoch, p, CacheBoundaryKind::kInterior, nullptr);
    }
  }
  // A block table of `pages` fresh device pages of one group.
  BlockTable DeviceTable(uint32_t group, int32_t pages) {
    BlockTable table;
    table.blocks = device.AcquireBlocks(group, pages, {});
    EXPECT_EQ(table.blocks.size(), static_cast<size_t>(pages));
    return table;
  }
  void PlantRange(BlockPool& pool, uint32_t group, const std::vector<std::string>& hashes,
                  int begin, int end) {
    std::vector<int> positions;
    for (int p = begin; p < end; ++p) {
      positions.push_back(p);
    }
    Plant(pool, group, hashes, positions);
  }

  BlockPool device;
  BlockPool host;
  CacheCoordinator coordinator;
};

}  // namespace vantrel::testing

namespace vantrel {
// The names every coordinator test uses, so that no test file repeats the list.
using testing::CoordinatorFixture;
using testing::FullSpec;
using testing::Hashes;
using testing::SlidingSpec;
using testing::StateSpec;
}  // namespace vantrel
