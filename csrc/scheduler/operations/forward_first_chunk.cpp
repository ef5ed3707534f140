// A request that holds no pages enters the cache through its first prefill chunk: what is
// cached of its prompt on either tier, the chunk under that hit, and the pages every group
// needs for it.
#include <algorithm>
#include <iterator>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "cache/coordinator/cache_coordinator.h"
#include "cache/prefix/prefix_hasher.h"
#include "common/check.h"
#include "scheduler/operations/forward_helpers.h"
#include "scheduler/operations/group_demands.h"
#include "scheduler/operations/prefill_chunk.h"
#include "scheduler/scheduler.h"

namespace vantrel {
namespace {

// Pages of a prompt probed first; the probe widens fourfold while everything it covered hit.
constexpr std::size_t kLeadingProbePages = 64;

// Which of the prompt's hashes the probe matched: every matched page from page 0, and those
// matched on the host beyond the device match.
void SetHitHashes(std::span<const std::string> prompt_hashes,
                  const CacheCoordinator::PrefixProbe& probe, int32_t granularity,
                  std::vector<std::string>& hit_hashes, std::vector<std::string>& host_hit_hashes) {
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

}  // namespace

Scheduler::AdmissionMatch Scheduler::matchPrefixAtAdmission(Request* request) {
  const int32_t granularity = config.prefix_granularity;
  const int32_t target = request->tokens.prefill_target;
  const std::size_t full_pages =
      request->tokens.tokens.size() / static_cast<std::size_t>(request->page_size);
  const std::size_t hashable =
      std::min(full_pages, static_cast<std::size_t>(std::max(0, (target - 1) / granularity)));
  std::vector<std::string>& memo = request->prefix_hash_memo;
  if (memo.size() < hashable) {
    std::vector<std::span<const int32_t>> pages =
        request->tokens.FullPrefixPages(request->page_size, false);
    const std::string parent = memo.empty() ? std::string() : memo.back();
    std::vector<std::string> fresh = AdvancePrefixHashes(pages, static_cast<int32_t>(memo.size()),
                                                         parent, static_cast<int32_t>(hashable));
    memo.insert(memo.end(), std::make_move_iterator(fresh.begin()),
                std::make_move_iterator(fresh.end()));
  }
  AdmissionMatch match;
  match.prompt_hashes = std::span<const std::string>(memo).first(hashable);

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

bool Scheduler::firstChunkDemands(const Request& request,
                                  const CacheCoordinator::PrefixProbe& probe, int32_t token_budget,
                                  int32_t decode_reserve, bool remote,
                                  FirstChunkDemands& out) const {
  const int32_t granularity = config.prefix_granularity;
  const int32_t target = request.tokens.prefill_target;
  const int32_t hit = std::max(probe.device.hit_tokens, probe.host.hit_tokens);
  const int32_t boundary = coordinator.PromotionBoundaryTokens(probe);
  _assert(boundary == 0 || (boundary % granularity == 0 && hit < boundary && boundary < target),
          "promotion boundary must be page-aligned and inside the unmatched prompt");
  out.hit = hit;
  out.boundary = boundary;
  std::vector<BlockTable>& tables = out.tables;
  std::vector<GroupDemand>& demands = out.demands;
  const int32_t remaining = target - hit;
  // The peer transfers the whole prompt, so a remote admission covers all of it.
  int32_t& chunk = out.chunk;
  chunk = remote ? remaining
                 : PrefillChunkTokens(coordinator, hit, true, remaining,
                                      localChunkBudget(request, hit, coordinator.ReplayTokens(hit),
                                                       token_budget),
                                      boundary);
  if (chunk == 0) {
    return false;
  }
  const bool final_chunk = chunk == remaining;
  out.event_reserve = final_chunk ? decode_reserve : 0;

  PrefillReserve reserve;
  reserve.decode_reserve_tokens = decodeReserveWithinLimit(request, decode_reserve);
  reserve.final_chunk = final_chunk;
  // The output the request may still produce before it could be taken by capacity
  // retraction: its pages are reserved now, as nothing else would make room for them.
  int64_t output_allowance = 0;
  if (config.role != Role::P) {
    const int64_t produced = std::max<int64_t>(
        0, static_cast<int64_t>(request.tokens.tokens.size()) - request.prompt_length);
    const int64_t output_left = std::max<int64_t>(0, request.max_new_tokens - produced);
    output_allowance = std::min(output_left, RetractionOutputAllowance(request));
    reserve.min_full_history_reserve =
        output_allowance > 0 ? static_cast<int32_t>(remaining - chunk + output_allowance) : 0;
    reserve.reserve_state_groups = remote || final_chunk;
  }

  tables.assign(coordinator.groups().size(), BlockTable{});
  GroupDemand demand;
  demand.tokens = chunk;
  demands = MakeGroupDemands(tables, demand);
  ReservePrefillDemands(demands, config.cache_groups, reserve);
  if (!remote) {
    MakeSnapshotStatePrefillSparse(demands, config.cache_groups, coordinator, hit, hit + chunk);
  } else {
    for (std::size_t i = 0; i < demands.size(); ++i) {
      const CacheGroupConfig& group = config.cache_groups[i];
      const int32_t page = coordinator.geometries()[i].block_granularity();
      if (group.transfer_policy == CacheTransferPolicy::LatestSnapshot) {
        demands[i].tokens = target;
        demands[i].sparse_suffix = SparseSuffix{(target - 1) / page};
        KeepSparseExtentInRange(demands[i]);
      } else if (group.retention == CacheGroupConfig::Retention::SlidingWindow) {
        const int32_t window = group.sliding_window_tokens.value_or(0);
        demands[i].tokens = target;
        demands[i].sparse_suffix =
            SparseSuffix{std::max(hit / page, std::max(0, target - window + 1) / page)};
      }
    }
  }

  if (config.role != Role::P && has_window_group) {
    const int64_t limit =
        std::min<int64_t>(max_single_request_tokens,
                          target + std::max<int64_t>(config.decode_input_tokens, output_allowance));
    const std::vector<int64_t> caps =
        capacity_model.SingleRequestGroupPages(static_cast<int32_t>(limit));
    // The widest later step: a chunk of the rest of the prompt, or a decode.
    const int32_t step_tokens = std::max(config.decode_input_tokens,
                                         std::min(config.max_scheduled_tokens, remaining - chunk));
    FitWindowReserves(demands, config.cache_groups, coordinator, hit, hit + chunk, step_tokens,
                      output_allowance > 0 ? target + output_allowance : 0, caps);
  }
  return true;
}

bool Scheduler::refusalStands(Request& request, const Request::AdmissionInputs& inputs) {
  std::optional<Request::RefusedAdmission>& refused = request.refused_admission;
  if (!refused) {
    return false;
  }
  const Request::AdmissionInputs& was = refused->inputs;
  // The prompt and the request's history decide what the probe reads.
  if (was.prefill_target != inputs.prefill_target || was.token_count != inputs.token_count ||
      was.num_retractions != inputs.num_retractions || was.retracted != inputs.retracted) {
    return false;
  }
  const bool unchanged = refused->cache_version == coordinator.StateVersion();
  if (unchanged && was == inputs) {
    return true;
  }
  // The probe reads which keys of the prompt's pages the tiers hold, and the storage keys when
  // there are any; the same answer gives the same chunk and the same pages to place.
  const bool same_probe =
      unchanged || (!refused->probed_pages.Stale() &&
                    (!coordinator.storageKeysEnabled() ||
                     refused->storage_key_changes == coordinator.StorageKeyChanges()));
  if (!same_probe) {
    return false;
  }
  if (was == inputs) {
    return coordinator.AdmissionCannotFit(refused->planned_pages);
  }
  if (!refused->probe) {
    return false;
  }
  const bool remote = config.role == Role::D && request.Is<fsm::Submitted>();
  FirstChunkDemands first;
  std::vector<int64_t> pages;
  if (!firstChunkDemands(request, *refused->probe, inputs.token_budget, inputs.decode_reserve,
                         remote, first)) {
    return false;
  }
  coordinator.AdmissionPages(*refused->probe, first.demands, pages);
  if (!coordinator.AdmissionCannotFit(pages)) {
    return false;
  }
  refused->inputs = inputs;
  refused->planned_pages = std::move(pages);
  return true;
}

void Scheduler::rememberRefusal(Request& request, const Request::AdmissionInputs& inputs,
                                uint64_t cache_version, std::span<const std::string> page_hashes,
                                const CacheCoordinator::PrefixProbe* probe) {
  Request::RefusedAdmission& refused = request.refused_admission.emplace();
  refused.inputs = inputs;
  refused.cache_version = cache_version;
  refused.storage_key_changes = coordinator.StorageKeyChanges();
  refused.planned_pages = coordinator.LastPlannedPages();
  if (probe != nullptr) {
    CacheCoordinator::PrefixProbe& kept = refused.probe.emplace();
    kept.device = probe->device;
    kept.host = probe->host;
  }
  // Watched only when the capacity bound holds already: a refusal it does not cover stands
  // only while nothing changes. The KV-event pages of the attempt are all of the hashes, so
  // all of them are watched, not only those the probe read.
  if (coordinator.AdmissionCannotFit(refused.planned_pages)) {
    refused.probed_pages = coordinator.WatchPrefixPages(page_hashes);
  }
}

std::optional<fsm::SchedulePrefillFirstChunkEvent> Scheduler::schedulePrefillFirstChunk(
    ExecutionPlan& plan, AdmissionFeedback& feedback, Request* request, int32_t token_budget,
    int32_t decode_reserve) {
  if (request_pool.AvailableSlots() == 0) {
    return std::nullopt;
  }
  const Request::AdmissionInputs inputs{token_budget,
                                        decode_reserve,
                                        request->tokens.prefill_target,
                                        request->tokens.tokens.size(),
                                        request->num_retractions,
                                        request->Is<fsm::Retracted>()};
  if (refusalStands(*request, inputs)) {
    feedback.blocked = true;
    return std::nullopt;
  }
  request->refused_admission.reset();
  const uint64_t cache_version = coordinator.StateVersion();
  const int32_t granularity = config.prefix_granularity;
  AdmissionMatch match = matchPrefixAtAdmission(request);
  // However the attempt ends, the probe's keys go back for the next probe to write over.
  struct RecycleKeys {
    const CacheCoordinator& coordinator;
    CacheCoordinator::PrefixProbe& probe;
    ~RecycleKeys() { coordinator.RecycleProbeKeys(std::move(probe.keys)); }
  } recycle_keys{coordinator, match.probe};
  const bool remote = config.role == Role::D && request->Is<fsm::Submitted>();
  const std::vector<CacheKey> keys = registerKvEventPrefixPages(*request, match.prompt_hashes, 0);

  int32_t host_limit = match.probe.host.hit_tokens;
  const int32_t clamp_bound =
      std::max(0, match.probe.host.hit_tokens - match.probe.device.hit_tokens) / granularity;
  FirstChunkDemands first;
  std::optional<CacheCoordinator::AdmissionResult> result;
  int32_t hit = 0;
  int32_t chunk = 0;
  int32_t boundary = 0;
  int32_t event_reserve = 0;
  for (int32_t attempt = 0;; ++attempt) {
    _assert(attempt <= clamp_bound, "L3 host prefix clamp did not converge");
    CacheCoordinator::PrefixProbe::Tier& host = match.probe.host;
    host.hit_tokens = std::min(host.hit_tokens, host_limit) / granularity * granularity;
    if (!firstChunkDemands(*request, match.probe, token_budget, decode_reserve, remote, first)) {
      discardUncachedKvEventPages(keys);
      return std::nullopt;
    }
    hit = first.hit;
    boundary = first.boundary;
    chunk = first.chunk;
    event_reserve = first.event_reserve;
    // Admission consumes its probe. Only a retry would read the keys again, and only a host hit
    // past the device hit can bring one, so otherwise they are handed over, not copied.
    CacheCoordinator::PrefixProbe probe;
    probe.device = match.probe.device;
    probe.host = match.probe.host;
    if (clamp_bound == 0) {
      probe.keys = std::move(match.probe.keys);
    } else {
      probe.keys = match.probe.keys;
    }
    result = coordinator.Admit(std::move(probe), first.demands, RequestProgress{}, std::nullopt);
    // A refused admission leaves the probe as it was; an admitted one took its keys.
    coordinator.RecycleProbeKeys(std::move(probe.keys));
    if (!result) {
      feedback.blocked = true;
      discardUncachedKvEventPages(keys);
      if (coordinator.StateVersion() == cache_version) {
        // Only the first attempt's probe is the one a later attempt would make.
        rememberRefusal(*request, inputs, cache_version, match.prompt_hashes,
                        attempt == 0 ? &match.probe : nullptr);
      }
      return std::nullopt;
    }
    _assert(result->host_hit_tokens % granularity == 0,
            "admitted host prefix must land on a prefix boundary");
    const int32_t granted = std::max(result->device_hit_tokens, result->host_hit_tokens);
    if (granted >= hit) {
      break;
    }
    // Outside-storage pages for which no host page could be had: retry with the prefix the
    // admission could give.
    coordinator.Free(first.tables);
    host_limit = result->host_hit_tokens;
    result.reset();
  }

  _assert(boundary == result->promotion_boundary_tokens,
          "promotion boundary changed between probe and admission");
  SetHitHashes(match.prompt_hashes, match.probe, granularity, match.hit_hashes,
               match.host_hit_hashes);
  appendPagesToZero(plan, result->fresh_page_ids);

  // Host hits are indexed on the device only once their copy has landed (when the load-back
  // reports success); until then their KV-event boundaries stay registered.
  LoadBackOwner staged;
  const auto first_host_page = match.probe.device.hit_tokens / granularity;
  const auto host_pages = static_cast<int32_t>(match.host_hit_hashes.size());
  std::vector<CacheKey> discarded;
  if (result->transfers.empty()) {
    discarded = keys;
  } else {
    // Registration keys follow the prompt's pages, so key i belongs to prefix page i.
    for (std::size_t i = 0; i < keys.size(); ++i) {
      const auto page = static_cast<int32_t>(i);
      const bool host_hit = page >= first_host_page && page < first_host_page + host_pages;
      (host_hit ? staged.kv_keys : discarded).push_back(keys[i]);
    }
    std::unordered_set<std::string_view> fetched;
    for (const BlockTransfer& transfer : result->transfers) {
      if (transfer.prefetch_from_storage) {
        fetched.insert(transfer.key.content_hash);
      }
    }
    for (int32_t j = 0; j < host_pages; ++j) {
      const std::string& hash = match.host_hit_hashes[static_cast<std::size_t>(j)];
      if (!fetched.contains(hash)) {
        staged.host_hits.push_back(PendingHostHit{hash, first_host_page + j});
      }
    }
    staged.access_epoch = result->access_epoch;
  }
  discardUncachedKvEventPages(discarded);

  std::vector<int32_t> state_boundaries;
  const int32_t end = hit + chunk;
  const int32_t aligned = end / granularity * granularity;
  if (aligned > 0 && end / granularity > static_cast<int32_t>(match.hit_hashes.size()) &&
      (!remote || end % granularity == 0)) {
    state_boundaries.push_back(aligned);
  }

  staged_load_back = std::move(staged);
  fsm::SchedulePrefillFirstChunkEvent event;
  event.chunk_tokens = chunk;
  event.reserve_tokens = event_reserve;
  event.request_pool = &request_pool;
  event.mode = remote ? fsm::SchedulePrefillFirstChunkEvent::kRemotePrefill
                      : fsm::SchedulePrefillFirstChunkEvent::kLocalPrefill;
  event.coordinator = &coordinator;
  event.block_tables = std::move(first.tables);
  event.hit_tokens = hit;
  event.cache_progress =
      fsm::CacheProgress{std::move(match.hit_hashes), result->access_epoch,
                         result->promotion_boundary_tokens, std::move(state_boundaries)};
  event.transfers = std::move(result->transfers);
  event.await_result = config.role == Role::P;
  return event;
}

PrefillOperation Scheduler::applyEventAndBuildOperation(
    Request* request, fsm::SchedulePrefillFirstChunkEvent event,
    std::vector<LoadBackOperation>& load_backs) {
  std::vector<BlockTransfer> transfers = std::move(event.transfers);
  LoadBackOwner staged = std::exchange(staged_load_back, LoadBackOwner{});
  try {
    request->Apply(std::move(event));
  } catch (...) {
    discardUncachedKvEventPages(staged.kv_keys);
    throw;
  }
  ++request->admissions;
  // New tables: pages seen at their positions before say nothing about them.
  request->decode_block_pages.clear();
  request->decode_block_tables_valid = false;
  request->load_backs_in_flight = 0;
  request->kv_content_lost = false;
  PrefillOperation op = buildPrefillFromState(*request, coordinator, group_ids);
  if (!transfers.empty()) {
    std::optional<LoadBackOperation> load_back;
    try {
      load_back = transfer_manager.StartPrefixLoad(std::move(transfers));
    } catch (...) {
      discardUncachedKvEventPages(staged.kv_keys);
      throw;
    }
    trackLoadBack(*request, load_back->op_id, std::move(staged));
    load_backs.push_back(std::move(*load_back));
  }
  return op;
}

}  // namespace vantrel
