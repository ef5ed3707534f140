// What the cache holds of a prompt at its first admission: the hashes of its prefix pages, what
// a probe of both tiers (or of the device tier alone, for a remote admission) matched of them,
// and which of them the admission goes on to claim.
#include <algorithm>
#include <iterator>
#include <utility>

#include "cache/coordinator/cache_coordinator.h"
#include "cache/prefix/prefix_hasher.h"
#include "scheduler/scheduler.h"

namespace vantrel {
namespace {

// Pages of a prompt probed first; the probe widens fourfold while everything it covered hit.
constexpr std::size_t kLeadingProbePages = 64;

// The content hashes of the request's first `count` prefix pages. Tokens are only appended, so
// the request keeps the hashes once computed and each page is hashed once in its life.
std::span<const std::string> PromptHashes(Request& request, std::size_t count) {
  std::vector<std::string>& memo = request.prefix_hash_memo;
  if (memo.size() < count) {
    std::vector<std::span<const int32_t>> pages =
        request.tokens.FullPrefixPages(request.page_size, false);
    const std::string parent = memo.empty() ? std::string() : memo.back();
    std::vector<std::string> fresh = AdvancePrefixHashes(pages, static_cast<int32_t>(memo.size()),
                                                         parent, static_cast<int32_t>(count));
    memo.insert(memo.end(), std::make_move_iterator(fresh.begin()),
                std::make_move_iterator(fresh.end()));
  }
  return std::span<const std::string>(memo).first(count);
}

}  // namespace

Scheduler::AdmissionMatch Scheduler::matchPrefixAtAdmission(Request* request) {
  const int32_t granularity = config.prefix_granularity;
  const int32_t target = request->tokens.prefill_target;
  const std::size_t full_pages =
      request->tokens.tokens.size() / static_cast<std::size_t>(request->page_size);
  const std::size_t hashable =
      std::min(full_pages, static_cast<std::size_t>(std::max(0, (target - 1) / granularity)));
  AdmissionMatch match;
  match.prompt_hashes = PromptHashes(*request, hashable);

  const bool retracted = request->Is<fsm::Retracted>();
  const bool device_only = config.role == Role::D && !retracted;
  if (config.disable_prefix_cache && !retracted) {
    match.probe =
        device_only ? coordinator.ProbeDecodeDevicePrefix({}) : coordinator.ProbePrefix({});
    return match;
  }
  // The peer of a remote admission computes from the hit without replaying: a replayable
  // group, which caches nothing, has its window only if the hit leaves all of it to the peer.
  const int32_t uncached_tail =
      std::max({1, config.prefix_replay_tokens, device_only ? coordinator.replayWindow() : 0});
  const std::size_t covered =
      std::min(match.prompt_hashes.size(),
               static_cast<std::size_t>(std::max(0, target - uncached_tail) / granularity));
  const auto probe = [&](std::size_t count) {
    const std::span<const std::string> probed(match.prompt_hashes.data(), count);
    coordinator.RecycleProbeKeys(std::move(match.probe.keys));
    match.probe =
        device_only ? coordinator.ProbeDecodeDevicePrefix(probed) : coordinator.ProbePrefix(probed);
  };
  // The groups that match a run from the first page are probed first, and on each tier their
  // match bounds what every other group is probed over. So when that bound falls short of a
  // leading part of the pages, a probe over that part answers as the whole probe would: it
  // builds keys for what can match, not for the whole prompt.
  if (!some_group_prefix_closed) {
    probe(covered);
    return match;
  }
  std::size_t count = std::min<std::size_t>(covered, kLeadingProbePages);
  while (true) {
    probe(count);
    const int64_t reach = static_cast<int64_t>(count) * granularity;
    if (count == covered || std::max(match.probe.device.prefix_closed_hit_tokens,
                                     match.probe.host.prefix_closed_hit_tokens) < reach) {
      break;
    }
    count = std::min(covered, count * 4);
  }
  // The hit lists are filled once an admission went through: a blocked request retries every
  // step, and its attempts should not copy hashes they drop.
  return match;
}

void Scheduler::AdmissionMatch::fillHitHashes(int32_t granularity) {
  const int32_t device = probe.device.hit_tokens;
  const int32_t host = probe.host.hit_tokens;
  const std::size_t hits = std::min(prompt_hashes.size(),
                                    static_cast<std::size_t>(std::max(device, host) / granularity));
  hit_hashes.assign(prompt_hashes.begin(),
                    prompt_hashes.begin() + static_cast<std::ptrdiff_t>(hits));
  const std::size_t first =
      std::min(prompt_hashes.size(), static_cast<std::size_t>(device / granularity));
  const std::size_t count =
      std::min(prompt_hashes.size() - first,
               static_cast<std::size_t>(std::max(0, host - device) / granularity));
  host_hit_hashes.assign(prompt_hashes.begin() + static_cast<std::ptrdiff_t>(first),
                         prompt_hashes.begin() + static_cast<std::ptrdiff_t>(first + count));
}

}  // namespace vantrel
