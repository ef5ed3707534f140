// A request that holds no pages enters the cache through its first prefill chunk: admitted over
// what the cache holds of its prompt, with a shorter host prefix when the admission grants less
// of it than the probe found; its host hits are copied in by a load-back, which publishes them
// once they have landed.
#include <algorithm>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "cache/coordinator/cache_coordinator.h"
#include "common/check.h"
#include "scheduler/operations/forward_helpers.h"
#include "scheduler/scheduler.h"

namespace vantrel {
namespace {

// However an attempt ends, its probe's keys go back to the coordinator for the next probe to
// write over.
class ProbeKeysReturn {
 public:
  ProbeKeysReturn(const CacheCoordinator& coordinator, CacheCoordinator::PrefixProbe& probe)
      : coordinator_(coordinator), probe_(probe) {}
  ~ProbeKeysReturn() { coordinator_.RecycleProbeKeys(std::move(probe_.keys)); }
  ProbeKeysReturn(const ProbeKeysReturn&) = delete;
  ProbeKeysReturn& operator=(const ProbeKeysReturn&) = delete;

 private:
  const CacheCoordinator& coordinator_;
  CacheCoordinator::PrefixProbe& probe_;
};

}  // namespace

std::optional<fsm::SchedulePrefillFirstChunkEvent> Scheduler::schedulePrefillFirstChunk(
    ExecutionPlan& plan, AdmissionFeedback& feedback, Request* request, int32_t token_budget,
    int32_t decode_reserve) {
  if (request_pool.AvailableSlots() == 0) {
    return std::nullopt;
  }
  const Request::AdmissionInputs inputs = admissionInputs(*request, token_budget, decode_reserve);
  if (refusalStands(*request, inputs)) {
    feedback.blocked = true;
    return std::nullopt;
  }
  request->refused_admission.reset();
  const uint64_t cache_version = coordinator.StateVersion();
  AdmissionMatch match = matchPrefixAtAdmission(request);
  const ProbeKeysReturn probe_keys(coordinator, match.probe);
  const bool remote = remoteAdmission(*request);
  KvEventRegistration registration(*this,
                                   registerKvEventPrefixPages(*request, match.prompt_hashes, 0));

  FirstChunkGrant grant = admitFirstChunk(*request, match, token_budget, decode_reserve, remote);
  if (grant.refused_attempt) {
    feedback.blocked = true;
    if (coordinator.StateVersion() == cache_version) {
      // Only the first attempt's probe is the one a later attempt would make.
      rememberRefusal(*request, inputs, cache_version, match.prompt_hashes,
                      *grant.refused_attempt == 0 ? &match.probe : nullptr);
    }
  }
  if (!grant.result) {
    return std::nullopt;
  }
  _assert(grant.chunk.boundary == grant.result->promotion_boundary_tokens,
          "promotion boundary changed between probe and admission");
  match.fillHitHashes(config.prefix_granularity);
  appendPagesToZero(plan, grant.result->fresh_page_ids);
  staged_load_back = hostHitLoadBack(match, *grant.result, registration.Release());
  return firstChunkEvent(match, grant, remote);
}

Scheduler::FirstChunkGrant Scheduler::admitFirstChunk(const Request& request, AdmissionMatch& match,
                                                      int32_t token_budget, int32_t decode_reserve,
                                                      bool remote) {
  const int32_t granularity = config.prefix_granularity;
  int32_t host_limit = match.probe.host.hit_tokens;
  const int32_t clamp_bound =
      std::max(0, match.probe.host.hit_tokens - match.probe.device.hit_tokens) / granularity;
  FirstChunkGrant grant;
  for (int32_t attempt = 0;; ++attempt) {
    _assert(attempt <= clamp_bound, "L3 host prefix clamp did not converge");
    CacheCoordinator::PrefixProbe::Tier& host = match.probe.host;
    host.hit_tokens = std::min(host.hit_tokens, host_limit) / granularity * granularity;
    if (!firstChunkDemands(request, match.probe, token_budget, decode_reserve, remote,
                           grant.chunk)) {
      return grant;
    }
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
    grant.result =
        coordinator.Admit(std::move(probe), grant.chunk.demands, RequestProgress{}, std::nullopt);
    // A refused admission leaves the probe as it was; an admitted one took its keys.
    coordinator.RecycleProbeKeys(std::move(probe.keys));
    if (!grant.result) {
      grant.refused_attempt = attempt;
      return grant;
    }
    _assert(grant.result->host_hit_tokens % granularity == 0,
            "admitted host prefix must land on a prefix boundary");
    if (std::max(grant.result->device_hit_tokens, grant.result->host_hit_tokens) >=
        grant.chunk.hit) {
      return grant;
    }
    // Outside-storage pages for which no host page could be had: retry with the prefix the
    // admission could give.
    coordinator.Free(grant.chunk.tables);
    host_limit = grant.result->host_hit_tokens;
    grant.result.reset();
  }
}

Scheduler::LoadBackOwner Scheduler::hostHitLoadBack(const AdmissionMatch& match,
                                                    const CacheCoordinator::AdmissionResult& result,
                                                    std::vector<CacheKey> keys) {
  // Host hits are indexed on the device only once their copy has landed (when the load-back
  // reports success); until then their KV-event boundaries stay registered.
  LoadBackOwner owner;
  if (result.transfers.empty()) {
    discardUncachedKvEventPages(keys);
    return owner;
  }
  const auto first_host_page = match.probe.device.hit_tokens / config.prefix_granularity;
  const auto host_pages = static_cast<int32_t>(match.host_hit_hashes.size());
  std::vector<CacheKey> discarded;
  // Registration keys follow the prompt's pages, so key i belongs to prefix page i.
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const auto page = static_cast<int32_t>(i);
    const bool host_hit = page >= first_host_page && page < first_host_page + host_pages;
    (host_hit ? owner.kv_keys : discarded).push_back(keys[i]);
  }
  std::unordered_set<std::string_view> fetched;
  for (const BlockTransfer& transfer : result.transfers) {
    if (transfer.prefetch_from_storage) {
      fetched.insert(transfer.key.content_hash);
    }
  }
  for (int32_t j = 0; j < host_pages; ++j) {
    const std::string& hash = match.host_hit_hashes[static_cast<std::size_t>(j)];
    if (!fetched.contains(hash)) {
      owner.host_hits.push_back(PendingHostHit{hash, first_host_page + j});
    }
  }
  owner.access_epoch = result.access_epoch;
  discardUncachedKvEventPages(discarded);
  return owner;
}

fsm::SchedulePrefillFirstChunkEvent Scheduler::firstChunkEvent(AdmissionMatch& match,
                                                               FirstChunkGrant& grant,
                                                               bool remote) {
  const int32_t granularity = config.prefix_granularity;
  const int32_t end = grant.chunk.hit + grant.chunk.chunk;
  const int32_t aligned = end / granularity * granularity;
  std::vector<int32_t> state_boundaries;
  if (aligned > 0 && end / granularity > static_cast<int32_t>(match.hit_hashes.size()) &&
      (!remote || end % granularity == 0)) {
    state_boundaries.push_back(aligned);
  }
  CacheCoordinator::AdmissionResult& result = *grant.result;
  fsm::SchedulePrefillFirstChunkEvent event;
  event.chunk_tokens = grant.chunk.chunk;
  event.reserve_tokens = grant.chunk.event_reserve;
  event.request_pool = &request_pool;
  event.mode = remote ? fsm::SchedulePrefillFirstChunkEvent::kRemotePrefill
                      : fsm::SchedulePrefillFirstChunkEvent::kLocalPrefill;
  event.coordinator = &coordinator;
  event.block_tables = std::move(grant.chunk.tables);
  event.hit_tokens = grant.chunk.hit;
  event.cache_progress =
      fsm::CacheProgress{std::move(match.hit_hashes), result.access_epoch,
                         result.promotion_boundary_tokens, std::move(state_boundaries)};
  event.transfers = std::move(result.transfers);
  event.await_result = config.role == Role::P;
  return event;
}

PrefillOperation Scheduler::applyEventAndBuildOperation(
    Request* request, fsm::SchedulePrefillFirstChunkEvent event,
    std::vector<LoadBackOperation>& load_backs) {
  std::vector<BlockTransfer> transfers = std::move(event.transfers);
  LoadBackOwner owner = std::exchange(staged_load_back, LoadBackOwner{});
  // The host hits' KV-event registrations are the load-back's once it has started.
  KvEventRegistration registration(*this, std::move(owner.kv_keys));
  request->Apply(std::move(event));
  ++request->admissions;
  // New tables: pages seen at their positions before say nothing about them.
  request->decode_block_pages.clear();
  request->decode_block_tables_valid = false;
  request->load_backs_in_flight = 0;
  request->kv_content_lost = false;
  PrefillOperation op = buildPrefillFromState(*request, coordinator, group_ids);
  if (!transfers.empty()) {
    std::optional<LoadBackOperation> load_back =
        transfer_manager.StartPrefixLoad(std::move(transfers));
    owner.kv_keys = registration.Release();
    trackLoadBack(*request, load_back->op_id, std::move(owner));
    load_backs.push_back(std::move(*load_back));
  }
  return op;
}

}  // namespace vantrel
