// Replays the first requests of a public request trace through the KV cache: each request's
// prompt is hashed page by page, probed on the device and host tiers, admitted (evicting the
// least recently used pages when the device is full), published when it finishes, written back
// to the host tier, and freed. Prints how much of the prompts the cache served from each tier.
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cache/coordinator/cache_coordinator.h"
#include "cache/prefix/prefix_hasher.h"
#include "cache/tier/transfer_manager.h"
#include "scheduler/operations/cache.h"
#include "scheduler/scheduler_config.h"

namespace {

using namespace vantrel;

constexpr int32_t kTraceBlockTokens = 512;  // one trace hash id per 512 prompt tokens

struct TraceRequest {
  int64_t input_length = 0;
  std::vector<int64_t> hash_ids;
};

// Reads `input_length` and `hash_ids` of each JSON line; the trace's format is fixed and flat.
std::vector<TraceRequest> ReadTrace(const std::string& path, size_t limit) {
  std::vector<TraceRequest> out;
  std::ifstream in(path);
  std::string line;
  while (out.size() < limit && std::getline(in, line)) {
    TraceRequest r;
    const size_t len = line.find("\"input_length\":");
    const size_t ids = line.find("\"hash_ids\": [");
    if (len == std::string::npos || ids == std::string::npos) {
      continue;
    }
    r.input_length = std::stoll(line.substr(len + 15));
    std::stringstream list(line.substr(ids + 13, line.find(']', ids) - ids - 13));
    std::string item;
    while (std::getline(list, item, ',')) {
      r.hash_ids.push_back(std::stoll(item));
    }
    out.push_back(std::move(r));
  }
  return out;
}

// Conversations whose turns extend the previous turn's prompt, for when no trace is at hand.
std::vector<TraceRequest> SyntheticTrace(size_t count) {
  std::vector<TraceRequest> out;
  std::vector<std::vector<int64_t>> conversations(24);
  int64_t next_id = 0;
  uint64_t state = 42;
  auto next = [&state] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return state >> 33;
  };
  while (out.size() < count) {
    std::vector<int64_t>& ids = conversations[next() % conversations.size()];
    const size_t grow = 1 + next() % 3;
    for (size_t i = 0; i < grow; ++i) {
      ids.push_back(next_id++);
    }
    if (ids.size() > 16) {
      ids.assign(1, next_id++);  // a new conversation in that slot
    }
    TraceRequest r;
    r.hash_ids = ids;
    r.input_length = static_cast<int64_t>(ids.size()) * kTraceBlockTokens;
    out.push_back(std::move(r));
  }
  return out;
}

// Equal trace ids stand for equal content, so tokens are derived from the id.
std::vector<int32_t> PromptTokens(const TraceRequest& r, int32_t max_tokens) {
  std::vector<int32_t> tokens;
  const int64_t n = std::min<int64_t>(r.input_length, max_tokens);
  tokens.reserve(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) {
    const int64_t id = r.hash_ids[static_cast<size_t>(i / kTraceBlockTokens)];
    tokens.push_back(static_cast<int32_t>((id * 7919 + i % kTraceBlockTokens) % 32000));
  }
  return tokens;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<TraceRequest> trace =
      argc > 1 ? ReadTrace(argv[1], 400) : std::vector<TraceRequest>{};
  if (trace.empty()) {
    trace = SyntheticTrace(400);
    std::printf("No trace given: replaying a synthetic one of conversations that share prefixes\n");
  } else {
    std::printf("Trace: %s\n", argv[1]);
  }

  SchedulerConfig config;
  config.prefix_granularity = 64;
  config.num_device_pages = 1 + 2048;
  config.num_host_pages = 1 + 16384;
  config.max_scheduled_tokens = 8192;
  config.max_batch_size = 64;
  CacheGroupConfig full;
  full.group_id = "full";
  full.block_granularity = 16;
  full.total_pages = 1 + 2048 * 4;
  full.cache_blocks_per_lcm_block = 4;
  CacheGroupConfig window = full;
  window.group_id = "swa";
  window.retention = CacheGroupConfig::Retention::SlidingWindow;
  window.sliding_window_tokens = 1024;
  config.cache_groups = {full, window};
  config.Validate();

  std::vector<int> packings;
  for (const CacheGroupConfig& g : config.cache_groups) {
    packings.push_back(g.cache_blocks_per_lcm_block);
  }
  BlockPool device(config.num_device_pages - 1, packings);
  BlockPool host(config.num_host_pages - 1, packings);
  const std::vector<CacheGroupSpec> specs = MakeSpecsFromConfig(config);
  CacheCoordinator coordinator =
      MakeCoordinator(specs, config.prefix_granularity, device, false, &host, true);
  TierTransferManager transfers(coordinator);
  int64_t stored = 0;
  int64_t evicted = 0;
  coordinator.mutation_listener = [&](const CacheKey&, CacheCoordinator::CacheMutation m) {
    (m == CacheCoordinator::CacheMutation::kStored ? stored : evicted) += 1;
  };

  int64_t prompt_tokens = 0, device_hit = 0, host_hit = 0, refused = 0;
  for (const TraceRequest& r : trace) {
    // Cut long prompts so that a request fits the demonstration's small device tier.
    const std::vector<int32_t> tokens = PromptTokens(r, 8192);
    std::vector<std::span<const int32_t>> pages;
    for (size_t i = 0; i + 64 <= tokens.size(); i += 64) {
      pages.emplace_back(tokens.data() + i, 64);
    }
    const std::vector<std::string> hashes = ComputePrefixHashes(pages, "");
    CacheCoordinator::PrefixProbe probe = coordinator.ProbePrefix(hashes);
    const int32_t device_tokens = probe.device.hit_tokens;
    const int32_t hit = std::max(probe.device.hit_tokens, probe.host.hit_tokens);
    std::vector<BlockTable> tables(specs.size());
    std::vector<GroupDemand> demands(specs.size());
    for (size_t g = 0; g < specs.size(); ++g) {
      demands[g].table = &tables[g];
      demands[g].tokens = static_cast<int32_t>(tokens.size()) - hit;
    }
    std::optional<CacheCoordinator::AdmissionResult> admitted =
        coordinator.Admit(std::move(probe), demands, RequestProgress{}, std::nullopt);
    if (!admitted) {
      ++refused;
      continue;
    }
    prompt_tokens += static_cast<int64_t>(tokens.size());
    device_hit += device_tokens;
    host_hit += hit - device_tokens;
    // The host copies land at once here; a server would run the load before the forward pass.
    if (!admitted->transfers.empty()) {
      const uint32_t load = transfers.StartPrefixLoad(std::move(admitted->transfers)).op_id;
      transfers.CompleteLoadBack(load, true);
    }
    // The request finishes: publish its pages, store them to the host tier, free its tables.
    if (!hashes.empty()) {
      RequestProgress done;
      done.completed_pages =
          CompletedPages{hashes, 0, CacheBoundaryKind::kPrefillEnd, std::nullopt, true, {}};
      done.computed_tokens = static_cast<int32_t>(tokens.size());
      coordinator.CacheCompletedBlocks(tables, done, admitted->access_epoch);
    }
    if (std::optional<WriteBackOperation> wb =
            transfers.StartPendingStores(StoreSourceGuard::kPinned)) {
      transfers.CompleteWriteBack(wb->op_id);
    }
    coordinator.Free(tables);
  }

  std::printf(
      "Replayed %zu trace requests (%lld refused) through a %d-block device tier and a "
      "%d-block host tier\n",
      trace.size(), static_cast<long long>(refused), device.NumLcmBlocks(), host.NumLcmBlocks());
  std::printf("  prompt tokens admitted:  %lld\n", static_cast<long long>(prompt_tokens));
  std::printf("  served from device tier: %lld (%.1f%%)\n", static_cast<long long>(device_hit),
              100.0 * static_cast<double>(device_hit) / static_cast<double>(prompt_tokens));
  std::printf("  served from host tier:   %lld (%.1f%%)\n", static_cast<long long>(host_hit),
              100.0 * static_cast<double>(host_hit) / static_cast<double>(prompt_tokens));
  std::printf("  device pages indexed / evicted: %lld / %lld\n", static_cast<long long>(stored),
              static_cast<long long>(evicted));
  std::printf("  host pages cached: %d; free device LCM blocks: %d of %d\n",
              coordinator.NumHostCachedBlocks(), device.NumEmptyLcmBlocks(), device.NumLcmBlocks());
  return 0;
}
