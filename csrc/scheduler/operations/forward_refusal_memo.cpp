// A first chunk the cache refused is remembered with what its attempt read, so that a request
// blocked step after step is not hashed, probed and planned again while the same attempt would
// be refused again.
#include <utility>

#include "cache/coordinator/cache_coordinator.h"
#include "scheduler/scheduler.h"

namespace vantrel {

Request::AdmissionInputs Scheduler::admissionInputs(const Request& request, int32_t token_budget,
                                                    int32_t decode_reserve) {
  return Request::AdmissionInputs{token_budget,
                                  decode_reserve,
                                  request.tokens.prefill_target,
                                  request.tokens.tokens.size(),
                                  request.num_retractions,
                                  request.Is<fsm::Retracted>()};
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
  FirstChunkDemands first;
  std::vector<int64_t> pages;
  if (!firstChunkDemands(request, *refused->probe, inputs.token_budget, inputs.decode_reserve,
                         remoteAdmission(request), first)) {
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

}  // namespace vantrel
