#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include "cache/coordinator/cache_coordinator.h"
#include "cache/coordinator/coordinator_test_support.h"
#include "cache/core/block_pool.h"
#include "cache/core/block_table.h"
#include "fsm/forward_states.h"
#include "scheduler/req_pool.h"
#include "scheduler/request.h"
#include "test_support/error_text.h"

namespace vantrel::test {

inline constexpr int32_t kPageSize = 4;
inline constexpr int32_t kPoolSlots = 4;
inline constexpr int32_t kLcmBlocks = 4;
inline constexpr int32_t kTablePages = 2;

// Names in variant order, for reading table rows.
inline constexpr const char* kStateNames[] = {
    "Bootstrapping", "Submitted", "Prefilling", "RemotePrefilling", "PrefillAwaitingResult",
    "PrefillDone",   "Decoding",  "Retracted",  "Finished"};

// A prompt of `count` tokens 100, 101, ...
inline RequestSpec Spec(int32_t count) {
  RequestSpec spec{"req-1", std::vector<int32_t>(static_cast<std::size_t>(count)), 16};
  std::iota(spec.tokens.begin(), spec.tokens.end(), 100);
  return spec;
}

using testing::Outcome;

// A request pool and a coordinator whose device pool gives every group one page per LCM block,
// so every page held shows as one non-empty LCM block. Declare it before the requests that use
// it.
struct Harness {
  // One full-attention group unless told otherwise.
  explicit Harness(std::vector<CacheGroupSpec> specs = {testing::FullSpec(kPageSize)},
                   int32_t num_lcm_blocks = kLcmBlocks)
      : lcm_blocks(num_lcm_blocks), cache(std::move(specs), kPageSize, num_lcm_blocks, -1) {}

  int32_t lcm_blocks;
  ReqPoolAllocator pool{kPoolSlots};
  testing::CoordinatorFixture cache;
  CacheCoordinator* coordinator = &cache.coordinator;
  BlockPool& blocks = cache.device;

  std::size_t NumGroups() const { return cache.coordinator.groups().size(); }

  // One table per group of `pages` device pages each.
  std::vector<BlockTable> Tables(int32_t pages = kTablePages) {
    std::vector<BlockTable> tables;
    tables.reserve(NumGroups());
    for (std::size_t group = 0; group < NumGroups(); ++group) {
      tables.push_back(cache.DeviceTable(static_cast<uint32_t>(group), pages));
      tables.back().reserved_tokens = 3;
    }
    return tables;
  }

  fsm::ForwardResources Resources(Request& request, int32_t pages = kTablePages) {
    return fsm::ForwardResources{&request.tokens,
                                 request.page_size,
                                 pool.Allocate(),
                                 Tables(pages),
                                 fsm::CacheProgress{{"h0"}, 5, 0, {}},
                                 0};
  }

  int32_t HeldSlots() const { return kPoolSlots - pool.AvailableSlots(); }
  int32_t HeldLcmBlocks() const { return lcm_blocks - blocks.NumEmptyLcmBlocks(); }

  // Puts the request straight into the state at `index` (variant order). The window states get
  // the window {0, 4} of an 8-token prompt, or all of it for the states past the prompt.
  void Enter(Request& request, std::size_t index) {
    TokenContainer* tokens = &request.tokens;
    const int32_t page = request.page_size;
    switch (index) {
      case 0:
        request.state = fsm::Bootstrapping{tokens, page};
        break;
      case 1:
        request.state = fsm::Submitted{tokens, page};
        break;
      case 2:
        request.state = fsm::Prefilling{Resources(request), {0, 4, 0}, 2};
        break;
      case 3:
        request.state = fsm::RemotePrefilling{Resources(request), {0, 8, 0}, 2};
        break;
      case 4:
        request.state = fsm::PrefillAwaitingResult{Resources(request), {0, 8, 0}, 2};
        break;
      case 5:
        request.state = fsm::PrefillDone{Resources(request), {0, 8, 0}, 2};
        break;
      case 6:
        request.state = fsm::Decoding{Resources(request), 2};
        break;
      case 7:
        request.state = fsm::Retracted{tokens, page, 1, false, false};
        break;
      default:
        request.state = fsm::Finished{};
        break;
    }
  }
};

}  // namespace vantrel::test
