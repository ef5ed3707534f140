// Tables keep their shard counts as pages come and go, so admission does not recount them.
// Two identical coordinators run the same seeded operations; one of them forgets every table's
// count before each operation and so recounts from scratch. Their pages must land in the same
// places throughout.
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "cache/coordinator/cache_coordinator.h"
#include "coordinator_test_support.h"

namespace vantrel {
namespace {

constexpr int32_t kGranularity = 16;

std::vector<CacheGroupSpec> ShardedSpecs() {
  return {FullSpec(16, 4, 2), FullSpec(8, 4, 4),
          CacheGroupSpec{AttnKind::kSlidingWindow, 32, false, 4, 16, 2}};
}

struct Request {
  std::vector<std::string> hashes;  // one per prefix page of its tokens
  int32_t tokens = 0;
  uint64_t epoch = 0;
  std::vector<BlockTable> tables;
};

// One coordinator and its requests; `recount` makes every operation start from forgotten
// counts.
class Side {
 public:
  explicit Side(bool recount)
      : recount_(recount),
        fixture_(ShardedSpecs(), kGranularity, 96, 24, false, /*write_through=*/false) {}

  CacheCoordinator& coordinator() { return fixture_.coordinator; }
  std::vector<Request>& requests() { return requests_; }

  void Forget() {
    if (!recount_) {
      return;
    }
    for (Request& r : requests_) {
      for (BlockTable& table : r.tables) {
        table.ForgetShardLoads();
      }
    }
  }

  // A new request over `prompt`, with whatever prefix hits the device and host tiers have.
  bool Start(const std::vector<std::string>& prompt, int32_t extra_tokens) {
    Request r;
    r.hashes = prompt;
    r.tokens = static_cast<int32_t>(prompt.size()) * kGranularity + extra_tokens;
    r.tables.resize(ShardedSpecs().size());
    CacheCoordinator::PrefixProbe probe = coordinator().ProbePrefix(prompt);
    const int32_t hit = std::max(probe.device.hit_tokens, probe.host.hit_tokens);
    std::vector<GroupDemand> demands;
    for (BlockTable& table : r.tables) {
      demands.push_back(GroupDemand{&table, r.tokens - hit, std::nullopt, 0});
    }
    auto result = coordinator().Admit(std::move(probe), demands, {}, std::nullopt);
    if (!result) {
      return false;
    }
    r.epoch = result->access_epoch;
    requests_.push_back(std::move(r));
    return true;
  }

  // One decode step of `tokens` tokens, after publishing the request's complete pages.
  bool Step(std::size_t i, int32_t tokens, bool publish) {
    Request& r = requests_[i];
    std::vector<GroupDemand> demands;
    for (BlockTable& table : r.tables) {
      demands.push_back(GroupDemand{&table, tokens, std::nullopt, 0});
    }
    RequestProgress progress;
    progress.computed_tokens = r.tokens;
    const int32_t complete = r.tokens / kGranularity;
    if (publish && complete > 0 && static_cast<std::size_t>(complete) <= r.hashes.size()) {
      progress.completed_pages = CompletedPages{std::span(r.hashes).first(complete),
                                                0,
                                                CacheBoundaryKind::kInterior,
                                                std::nullopt,
                                                false,
                                                {}};
    }
    auto result = coordinator().Admit(coordinator().ProbePrefix({}), demands, progress, r.epoch);
    if (result) {
      r.tokens += tokens;
    }
    return result.has_value();
  }

  void Reclaim(std::size_t i) {
    coordinator().ReclaimExpired(requests_[i].tables, requests_[i].tokens);
  }

  void Finish(std::size_t i) {
    coordinator().Free(requests_[i].tables);
    requests_.erase(requests_.begin() + static_cast<std::ptrdiff_t>(i));
  }

  // Every table's pages, as (request, group, position, LCM block, slot); null pages as 0, 0.
  std::vector<std::tuple<std::size_t, std::size_t, std::size_t, int32_t, int32_t>> Layout() const {
    std::vector<std::tuple<std::size_t, std::size_t, std::size_t, int32_t, int32_t>> out;
    for (std::size_t r = 0; r < requests_.size(); ++r) {
      for (std::size_t g = 0; g < requests_[r].tables.size(); ++g) {
        const BlockTable& table = requests_[r].tables[g];
        for (std::size_t i = 0; i < table.blocks.size(); ++i) {
          const CacheBlockRef& page = table.blocks[i];
          out.emplace_back(r, g, i, page ? page->location().lcm_block_id : 0,
                           page ? page->location().slot : 0);
        }
      }
    }
    return out;
  }

  ~Side() {
    for (Request& r : requests_) {
      coordinator().Free(r.tables);
    }
  }

 private:
  bool recount_;
  CoordinatorFixture fixture_;
  std::vector<Request> requests_;
};

TEST(ShardLoads, KeptCountsPlacePagesAsARecountWould) {
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    Side kept(false);
    Side recounted(true);
    // Shared prompts, so that publications meet pages already indexed elsewhere.
    const std::vector<std::string> prompts[] = {Hashes(3, "a"), Hashes(5, "b"), Hashes(2, "c")};
    for (int step = 0; step < 150; ++step) {
      SCOPED_TRACE("step " + std::to_string(step));
      const int op = static_cast<int>(rng() % 10);
      const std::size_t live = kept.requests().size();
      const std::size_t i = live == 0 ? 0 : rng() % live;
      const uint32_t arg = rng();
      kept.Forget();
      recounted.Forget();
      bool a = false;
      bool b = false;
      if (op < 3 || live == 0) {
        const std::vector<std::string>& prompt = prompts[arg % 3];
        const int32_t extra = static_cast<int32_t>(arg % 40);
        a = kept.Start(prompt, extra);
        b = recounted.Start(prompt, extra);
      } else if (op < 8) {
        const int32_t tokens = 1 + static_cast<int32_t>(arg % 20);
        const bool publish = (arg >> 8) % 2 == 0;
        a = kept.Step(i, tokens, publish);
        b = recounted.Step(i, tokens, publish);
      } else if (op < 9) {
        kept.Reclaim(i);
        recounted.Reclaim(i);
      } else {
        kept.Finish(i);
        recounted.Finish(i);
      }
      ASSERT_EQ(a, b);
      ASSERT_EQ(kept.Layout(), recounted.Layout());
    }
  }
}

}  // namespace
}  // namespace vantrel
