// The admission planner against its eviction rule written out on its own
// (test_support/reference_eviction.h), on seeded random layouts of groups, pools, cached pages,
// pins and requests: the same victims in the same order, the same refusals, the same errors;
// then the admission itself evicts exactly those pages.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "cache/coordinator/cache_coordinator.h"
#include "coordinator_test_support.h"
#include "test_support/error_text.h"
#include "test_support/pin_order_check.h"
#include "test_support/reference_eviction.h"

namespace vantrel {
namespace {

using Plan = std::optional<std::vector<CacheCoordinator::PlannedEviction>>;
using testing::Outcome;
using testing::ReferencePlanEvictions;

constexpr int32_t kGranularity = 16;

std::string Describe(const Plan& plan) {
  if (!plan) {
    return "no plan";
  }
  std::string out = "[";
  for (const auto& v : *plan) {
    out += " g" + std::to_string(v.group) + ":" + std::to_string(v.location.lcm_block_id) + "." +
           std::to_string(v.location.slot);
  }
  return out + " ]";
}

// Every group's pin bookkeeping agrees with its pages.
void ExpectPinOrderConsistent(const CacheCoordinator& coordinator, const BlockPool& pool) {
  for (const CacheGroup& group : coordinator.groups()) {
    if (const PrefixCacheIndex::CacheEntries* entries = group.index.Entries(pool)) {
      EXPECT_TRUE(testing::PinOrderConsistent(*entries)) << "group " << group.index.group_id();
    }
  }
}

class RandomLayout {
 public:
  explicit RandomLayout(uint32_t seed) : rng_(seed) {
    const int groups = 1 + static_cast<int>(rng_() % 3);
    for (int g = 0; g < groups; ++g) {
      specs_.push_back(RandomSpec());
    }
    const int32_t blocks = rng_() % 8 == 0 ? 60 + static_cast<int32_t>(rng_() % 60)
                                           : 2 + static_cast<int32_t>(rng_() % 20);
    fixture_.emplace(specs_, kGranularity, blocks, -1);
    Populate();
  }

  CacheCoordinator& coordinator() { return fixture_->coordinator; }
  bool Coin() { return rng_() % 2 == 0; }
  BlockPool& device() { return fixture_->device; }

  // One request's admission inputs: a first chunk with a probed prefix, or a later chunk of a
  // request that holds pages (some published, some pinned by others, some leaving a window).
  struct Request {
    std::vector<BlockTable> tables;
    CacheCoordinator::PrefixProbe probe;
    std::vector<GroupDemand> demands;
    std::optional<int32_t> computed_tokens;
  };

  Request MakeRequest() {
    Request r;
    const std::size_t n = specs_.size();
    r.tables.resize(n);
    if (rng_() % 2 == 0) {
      // First chunk: some of the prompt's pages are cached, in some groups.
      const int pages = 1 + static_cast<int>(rng_() % 4);
      const std::vector<std::string> prompt = Hashes(pages, "prompt" + std::to_string(rng_()));
      for (uint32_t g = 0; g < n; ++g) {
        const std::vector<CacheKey> keys = coordinator().keysForGroup(prompt, g);
        const std::size_t cached = rng_() % (keys.size() + 1);
        for (std::size_t i = 0; i < cached; ++i) {
          if (rng_() % 4 != 0) {
            CachePage(g, keys[i], RandomEpoch(), static_cast<int32_t>(i));
          }
        }
      }
      r.probe = coordinator().ProbePrefix(prompt);
      if (rng_() % 3 == 0) {
        r.computed_tokens = static_cast<int32_t>(rng_() % 64);
      }
      for (uint32_t g = 0; g < n; ++g) {
        GroupDemand demand{&r.tables[g], static_cast<int32_t>(rng_() % 65), std::nullopt,
                           static_cast<int32_t>(rng_() % 17)};
        const bool closed = specs_[g].kind == AttnKind::kFullAttention;
        if (!closed && rng_() % 3 == 0) {
          // A sparse suffix past what the hit will claim.
          const int32_t page = specs_[g].block_granularity;
          const int32_t claimed = static_cast<int32_t>(r.probe.device.groups[g].hits.size());
          const int32_t extent = (claimed + 1 + static_cast<int32_t>(rng_() % 4)) * page;
          demand.tokens = extent;
          demand.reserve_tokens = 0;
          demand.sparse_suffix =
              SparseSuffix{claimed + static_cast<int32_t>(rng_() % (extent / page - claimed))};
        }
        r.demands.push_back(demand);
      }
      return r;
    }
    // Later chunk: tables with pages, an empty probe and the request's progress.
    int32_t longest = 0;
    for (uint32_t g = 0; g < n; ++g) {
      BlockTable& table = r.tables[g];
      const int32_t page = specs_[g].block_granularity;
      const int32_t want = static_cast<int32_t>(rng_() % 6);
      std::vector<CacheBlockRef> pages = device().AcquireBlocks(g, want, {});
      for (std::size_t i = 0; i < pages.size(); ++i) {
        if (rng_() % 2 == 0) {
          const CacheKey key{0, g, "own" + std::to_string(rng_()), 0};
          coordinator().groups()[g].index.Register(device(), pages[i], key, RandomEpoch(),
                                                   static_cast<int32_t>(i), RandomKind(), nullptr);
        }
        if (rng_() % 5 == 0) {
          pins_.push_back(pages[i]);  // another request shares it
        }
      }
      table.blocks = std::move(pages);
      table.leading_null_blocks =
          static_cast<int32_t>(table.blocks.empty() ? 0 : rng_() % (table.blocks.size() / 2 + 1));
      for (int32_t i = 0; i < table.leading_null_blocks; ++i) {
        table.EvictToNull(i).reset();
      }
      table.reserved_tokens = table.blocks.empty() ? 0 : static_cast<int32_t>(rng_() % page);
      longest = std::max(longest, static_cast<int32_t>(table.blocks.size()) * page);
    }
    r.probe = coordinator().ProbePrefix({});
    r.computed_tokens = static_cast<int32_t>(rng_() % (longest + 16));
    for (uint32_t g = 0; g < n; ++g) {
      r.demands.push_back(GroupDemand{&r.tables[g], static_cast<int32_t>(rng_() % 49), std::nullopt,
                                      static_cast<int32_t>(rng_() % 9)});
    }
    return r;
  }

 private:
  CacheGroupSpec RandomSpec() {
    const int packing = 1 << (rng_() % 3);
    const int shards = packing > 1 && rng_() % 2 == 0 ? 2 : 1;
    switch (rng_() % 3) {
      case 0:
        return CacheGroupSpec{AttnKind::kFullAttention, 0,     false, packing,
                              rng_() % 2 == 0 ? 16 : 8, shards};
      case 1:
        return CacheGroupSpec{AttnKind::kSlidingWindow,
                              8 + static_cast<int32_t>(rng_() % 40),
                              false,
                              packing,
                              rng_() % 2 == 0 ? 16 : 8,
                              shards};
      default:
        return CacheGroupSpec{AttnKind::kMambaState, 0, false, packing, 16, shards};
    }
  }

  uint64_t RandomEpoch() { return 1 + rng_() % 6; }  // few epochs: many ties
  CacheBoundaryKind RandomKind() { return static_cast<CacheBoundaryKind>(rng_() % 3); }

  // Caches one fresh page under `key`, if the pool has one; sometimes marks it reused, and
  // sometimes pins it from outside.
  void CachePage(uint32_t g, const CacheKey& key, uint64_t epoch, int32_t logical_block) {
    std::vector<CacheBlockRef> pages = device().AcquireBlocks(g, 1, {});
    if (pages.empty()) {
      return;
    }
    PrefixCacheIndex& index = coordinator().groups()[g].index;
    const CacheBoundaryKind kind = RandomKind();
    index.Register(device(), pages[0], key, epoch, logical_block, kind, nullptr);
    if (rng_() % 4 == 0) {
      // Registered again later: the entry moves in the eviction order.
      index.Register(device(), pages[0], key, RandomEpoch(), logical_block, kind, nullptr);
    }
    if (rng_() % 4 == 0) {
      const CacheKey keys[] = {key};
      GroupPrefixProbe hit;
      hit.hits = {1};
      index.AcquireMatched(device(), keys, 0, hit, epoch + 1);
      index.Register(device(), pages[0], key, epoch, logical_block, kind, nullptr);
    }
    if (rng_() % 4 == 0) {
      pins_.push_back(pages[0]);
    }
  }

  void Populate() {
    const int32_t blocks = device().NumLcmBlocks();
    int counter = 0;
    // Fill most of the pool with cached pages, held uncached pages and free slots.
    for (int32_t b = 0; b < blocks; ++b) {
      if (rng_() % 6 == 0) {
        continue;  // leaves room: a free parent or free slots
      }
      const uint32_t g = static_cast<uint32_t>(rng_() % specs_.size());
      const int packing = specs_[g].cache_blocks_per_lcm_block;
      for (int s = 0; s < packing; ++s) {
        const int roll = static_cast<int>(rng_() % 8);
        if (roll < 5) {
          CachePage(g, CacheKey{0, g, "c" + std::to_string(counter++), 0}, RandomEpoch(),
                    static_cast<int32_t>(rng_() % 7) - 1);
        } else if (roll < 7) {
          std::vector<CacheBlockRef> page = device().AcquireBlocks(g, 1, {});
          if (!page.empty()) {
            held_.push_back(std::move(page[0]));
          }
        }
      }
    }
  }

  std::mt19937 rng_;
  std::vector<CacheGroupSpec> specs_;
  std::optional<CoordinatorFixture> fixture_;
  std::vector<CacheBlockRef> pins_;
  std::vector<CacheBlockRef> held_;

 public:
  ~RandomLayout() {
    pins_.clear();
    held_.clear();
  }
};

// Plans `r` with the planner and with the reference, which must answer alike; the
// reference's outcome and plan.
void PlanBothWays(RandomLayout& layout, const RandomLayout::Request& r, std::string& outcome,
                  Plan& reference) {
  Plan planner;
  outcome = Outcome([&] {
    reference = ReferencePlanEvictions(layout.coordinator(), r.probe, r.demands, r.computed_tokens);
  });
  const std::string planner_outcome = Outcome(
      [&] { planner = layout.coordinator().PlanEvictions(r.probe, r.demands, r.computed_tokens); });
  ASSERT_EQ(planner_outcome, outcome);
  ASSERT_EQ(Describe(planner), Describe(reference));
}

TEST(EvictionEquivalence, PlannerChoosesWhatTheRuleChooses) {
  constexpr uint32_t kLayouts = 4000;
  int planned = 0;
  int refused = 0;
  int with_victims = 0;
  int failed = 0;
  for (uint32_t seed = 1; seed <= kLayouts; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    RandomLayout layout(seed);
    // Admitted requests stay for the next ones (their pages pinned, their hits restamped), and
    // leave at random.
    std::vector<RandomLayout::Request> admitted;
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      RandomLayout::Request r = layout.MakeRequest();
      ExpectPinOrderConsistent(layout.coordinator(), layout.device());
      Plan reference;
      std::string reference_outcome;
      ASSERT_NO_FATAL_FAILURE(PlanBothWays(layout, r, reference_outcome, reference));
      if (reference_outcome != "no exception") {
        ++failed;
        layout.coordinator().Free(r.tables);
        continue;
      }
      if (!reference) {
        ++refused;
      } else {
        ++planned;
        with_victims += reference->empty() ? 0 : 1;
      }

      // The admission itself evicts the planned pages that the index holds, and no other.
      std::vector<std::pair<uint32_t, CacheKey>> expected;
      if (reference) {
        for (const auto& victim : *reference) {
          const PrefixCacheIndex::CacheEntry* entry =
              layout.coordinator().groups()[victim.group].index.FindAt(layout.device(),
                                                                       victim.location);
          if (entry != nullptr) {
            expected.emplace_back(victim.group, entry->key);
          }
        }
      }
      std::vector<std::pair<uint32_t, CacheKey>> evicted;
      layout.coordinator().mutation_listener = [&](const CacheKey& key,
                                                   CacheCoordinator::CacheMutation what) {
        if (what == CacheCoordinator::CacheMutation::kEvicted) {
          evicted.emplace_back(key.group_id, key);
        }
      };
      const uint64_t epoch_before = layout.coordinator().accessEpoch();
      std::optional<CacheCoordinator::AdmissionResult> result;
      const std::string admit_outcome = Outcome([&] {
        result = layout.coordinator().Admit(std::move(r.probe), r.demands,
                                            RequestProgress{std::nullopt, r.computed_tokens},
                                            std::nullopt);
      });
      layout.coordinator().mutation_listener = nullptr;
      ASSERT_EQ(admit_outcome, "no exception");
      ASSERT_EQ(result.has_value(), reference.has_value());
      if (!result) {
        EXPECT_EQ(layout.coordinator().accessEpoch(), epoch_before);
      }
      const auto by_content = [](const auto& a, const auto& b) {
        return std::tie(a.first, a.second.content_hash) < std::tie(b.first, b.second.content_hash);
      };
      std::sort(expected.begin(), expected.end(), by_content);
      std::sort(evicted.begin(), evicted.end(), by_content);
      ASSERT_EQ(evicted, expected);
      ExpectPinOrderConsistent(layout.coordinator(), layout.device());
      if (result) {
        admitted.push_back(std::move(r));
      }
      if (!admitted.empty() && layout.Coin()) {
        layout.coordinator().Free(admitted.front().tables);
        admitted.erase(admitted.begin());
      }
    }
    for (RandomLayout::Request& r : admitted) {
      layout.coordinator().Free(r.tables);
    }
    ExpectPinOrderConsistent(layout.coordinator(), layout.device());
  }
  std::fprintf(stderr, "[equivalence] %d planned (%d with victims), %d refused, %d failed\n",
               planned, with_victims, refused, failed);
  // The sweep must exercise every outcome, evictions above all.
  EXPECT_GT(with_victims, static_cast<int>(kLayouts) / 10);
  EXPECT_GT(refused, static_cast<int>(kLayouts) / 20);
}

// Several requests planned one after another against one unchanged cache: a refusal may be
// answered from what an earlier request's walk found, and must be the rule's own answer.
TEST(EvictionEquivalence, RequestsPlannedAgainstOneCacheAnswerAsAlone) {
  constexpr uint32_t kLayouts = 2000;
  int refused_after_refusal = 0;
  for (uint32_t seed = 1; seed <= kLayouts; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    RandomLayout layout(seed);
    std::vector<RandomLayout::Request> requests;
    for (int i = 0; i < 4; ++i) {
      requests.push_back(layout.MakeRequest());
    }
    bool refused_before = false;
    for (std::size_t i = 0; i < requests.size(); ++i) {
      SCOPED_TRACE("request " + std::to_string(i));
      RandomLayout::Request& r = requests[i];
      Plan reference;
      std::string reference_outcome;
      ASSERT_NO_FATAL_FAILURE(PlanBothWays(layout, r, reference_outcome, reference));
      if (reference_outcome == "no exception" && !reference) {
        refused_after_refusal += refused_before ? 1 : 0;
        refused_before = true;
      }
    }
    for (RandomLayout::Request& r : requests) {
      layout.coordinator().Free(r.tables);
    }
  }
  EXPECT_GT(refused_after_refusal, static_cast<int>(kLayouts) / 20);
}

}  // namespace
}  // namespace vantrel
