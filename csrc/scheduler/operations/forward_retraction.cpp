// Capacity retraction: when a step can admit nothing for lack of device pages, running
// requests give their pages back, one at a time, until the blocked request fits.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <tuple>

#include "scheduler/operations/forward_helpers.h"
#include "scheduler/scheduler.h"

namespace vantrel {
namespace {

// Each retraction raises the output a request must still have ahead before it may be taken
// again, so that no request is retracted over and over.
bool EligibleVictim(const Request& request) {
  if (request.max_new_tokens <= 0) {
    return true;
  }
  const int64_t produced_at_admission =
      static_cast<int64_t>(request.tokens.prefill_target) - request.prompt_length;
  const int64_t left = std::max<int64_t>(0, request.max_new_tokens - produced_at_admission);
  return left > RetractionOutputAllowance(request);
}

// Victims come from the prefills first, then from the decodes.
bool IsPrefillVictim(const Request& request) { return request.Is<fsm::Prefilling>(); }
bool IsDecodeVictim(const Request& request) {
  return request.Is<fsm::PrefillDone>() || request.Is<fsm::Decoding>();
}

}  // namespace

Request* Scheduler::chooseVictim(std::span<Request* const> active) const {
  return pickVictim(active, true, nullptr);
}

Request* Scheduler::pickVictim(std::span<Request* const> active, bool eligible_only,
                               const Request* spared) const {
  const auto candidate = [&](const Request* request) {
    return request != spared && (!eligible_only || EligibleVictim(*request));
  };
  Request* victim = nullptr;
  for (Request* request : active) {
    if (IsPrefillVictim(*request) && candidate(request) &&
        (victim == nullptr || request->tokens.tokens.size() > victim->tokens.tokens.size())) {
      victim = request;
    }
  }
  if (victim != nullptr) {
    return victim;
  }
  // The request whose release frees the most LCM blocks, then the shortest, then the smallest id.
  using Key = std::tuple<int32_t, std::size_t, const std::string&>;
  std::optional<Key> best;
  for (Request* request : active) {
    if (!IsDecodeVictim(*request) || !candidate(request)) {
      continue;
    }
    const Key key{
        -coordinator.NumNewlyReleasableLcmBlocks(request->forwardResources().block_tables),
        request->tokens.tokens.size(), request->request_id};
    if (!best || key < *best) {
      best.emplace(key);
      victim = request;
    }
  }
  return victim;
}

bool Scheduler::hasWorkInFlight(const Request& request, SourceLocation caller) const {
  return request.forwardResources(caller).forwards_in_flight > 0 || pdTransferInFlight(request);
}

bool Scheduler::victimMayBeFree(std::span<Request* const> active) const {
  bool prefills = false;
  for (const Request* request : active) {
    if (IsPrefillVictim(*request) && EligibleVictim(*request)) {
      prefills = true;
      if (!hasWorkInFlight(*request)) {
        return true;
      }
    }
  }
  if (prefills) {
    return false;
  }
  return std::any_of(active.begin(), active.end(), [&](const Request* request) {
    return IsDecodeVictim(*request) && EligibleVictim(*request) && !hasWorkInFlight(*request);
  });
}

void Scheduler::retractVictim(Request& victim, std::vector<WriteBackOperation>& write_backs) {
  ++victim.num_retractions;
  bool stored = false;
  bool prefer_readmission = config.role == Role::D;
  if (HostTierOn()) {
    // The prefill worker has no readmission pass: its requests are admitted again as new ones.
    prefer_readmission = config.role != Role::P;
    // Pages computed over host hits whose copy failed never reach the cache or the host.
    if (!victim.kv_content_lost) {
      fsm::CacheProgress progress = victim.CacheProgress();
      const int32_t granularity = config.prefix_granularity;
      const int32_t computed = victim.NumComputedTokens();
      RequestProgress request_progress =
          makeRequestProgress(victim, progress, computed, granularity, false);
      if (request_progress.completed_pages) {
        CompletedPages& pages = *request_progress.completed_pages;
        const int32_t aligned = computed - computed % granularity;
        if (pages.boundary_kind == CacheBoundaryKind::kInterior && aligned > 0 &&
            std::find(progress.state_boundaries.begin(), progress.state_boundaries.end(),
                      aligned) != progress.state_boundaries.end()) {
          pages.state_boundary_kind = CacheBoundaryKind::kPrefillEnd;
        }
        const std::vector<CacheKey> keys =
            registerKvEventPrefixPages(victim, pages.page_hashes, pages.first_unpublished_page);
        coordinator.CacheCompletedBlocks(victim.BlockTablesRef(), request_progress,
                                         progress.access_epoch);
        discardUncachedKvEventPages(keys);
      }
      coordinator.QueueCachedBlocksForStore(progress.page_hashes);
      const std::size_t latest =
          std::min(progress.page_hashes.size(),
                   static_cast<std::size_t>(victim.tokens.prefill_target / granularity));
      coordinator.QueueLatestSnapshotBlocksForStore(
          std::span<const std::string>(progress.page_hashes).first(latest));
      if (std::optional<WriteBackOperation> write_back =
              startPendingStores(StoreSourceGuard::kBestEffort)) {
        write_backs.push_back(std::move(*write_back));
      }
      stored = true;
    }
  }
  const uint64_t seq = retraction_seq++;
  const bool had_output = static_cast<int64_t>(victim.tokens.tokens.size()) >
                          static_cast<int64_t>(victim.prompt_length);
  // No token since it was last admitted: it ran only to give the pages back.
  const bool progressed =
      static_cast<int64_t>(victim.tokens.tokens.size()) > victim.tokens.prefill_target;
  victim.Apply(fsm::RetractEvent{&coordinator, seq, prefer_readmission, had_output});
  ++page_releases;
  victim.retracted_without_progress_at =
      progressed ? std::nullopt : std::optional<uint64_t>(page_releases);
  spdlog::info("[Scheduler] retract: released request {} ({} tokens){}", victim.request_id,
               victim.tokens.tokens.size(),
               stored ? " with best-effort L2 store" : " for cache capacity");
}

void Scheduler::retractForCapacity(AdmissionFeedback& feedback, PlanBuild& build,
                                   std::span<Request* const> active,
                                   std::vector<WriteBackOperation>& write_backs) {
  Request* blocked = feedback.first_blocked;
  const uint64_t retractions = retraction_seq;
  maybeRetractForCapacity(feedback, build, active, write_backs);
  // Pages a retraction of this step freed let the next step run.
  if (retraction_seq == retractions) {
    maybeRetractAsLastResort(feedback, build, active, write_backs, blocked);
  }
}

void Scheduler::maybeRetractForCapacity(AdmissionFeedback& feedback, PlanBuild& build,
                                        std::span<Request* const> active,
                                        std::vector<WriteBackOperation>& write_backs) {
  Request* blocked = std::exchange(feedback.first_blocked, nullptr);
  // A decode refused while budget was held back for a prefill may have run once none did.
  if (blocked != nullptr && build.scheduled.contains(blocked)) {
    return;
  }
  if (build.has_prefill || !build.remote_prefill_ops.empty() || blocked == nullptr ||
      transfer_manager.HasLoadBacksInFlight() || transfer_manager.HasPinnedStoresInFlight()) {
    return;
  }
  const auto max_ops = static_cast<std::size_t>(std::max(config.max_batch_size, 0));
  while (true) {
    // A victim with work in flight ends retraction: when every request it could be has some,
    // ranking them (a walk over each one's pages) is skipped.
    if (!victimMayBeFree(active)) {
      return;
    }
    Request* victim = chooseVictim(active);
    if (victim == nullptr || hasWorkInFlight(*victim)) {
      return;
    }
    retractVictim(*victim, write_backs);
    if (victim == blocked) {
      // A decode refused this step goes first, then a prefill that holds pages and was not
      // reached: the pages would otherwise pass between the requests that precede them,
      // retracted and admitted in turn.
      const auto next = [&](auto&& pick) {
        return std::find_if(active.begin(), active.end(),
                            [&](const Request* r) { return r != victim && pick(*r); });
      };
      auto waiting = next([&](const Request& r) {
        return &r == feedback.first_blocked_decode && !build.scheduled.contains(&r);
      });
      if (waiting == active.end()) {
        waiting = next([&](const Request& r) {
          return r.Is<fsm::Prefilling>() && !build.scheduled.contains(&r);
        });
      }
      if (waiting == active.end()) {
        waiting = next([this](const Request& r) { return awaitsNewAdmission(r); });
      }
      if (waiting == active.end()) {
        return;
      }
      blocked = *waiting;
    }
    if (build.token_budget <= 0 || build.local_ops.size() >= max_ops) {
      return;
    }
    if (retryBlocked(feedback, build, blocked) || !feedback.blocked) {
      return;
    }
  }
}

bool Scheduler::retryBlocked(AdmissionFeedback& feedback, PlanBuild& build, Request* blocked,
                             std::optional<int32_t> prefill_budget) {
  // The request was recorded as blocked before: the attempt only tells whether it is again.
  return feedback.tryAdmission(nullptr, [&] {
    if (blocked->Is<fsm::PrefillDone>() || blocked->Is<fsm::Decoding>()) {
      if (std::optional<fsm::ScheduleDecodeEvent> event =
              scheduleDecode(*build.plan, feedback, blocked)) {
        pushOperation(build, *blocked, applyEventAndBuildOperation(blocked, *event));
        markForwardInFlight(*blocked);
        return true;
      }
      return false;
    }
    if (config.role == Role::D &&
        (blocked->Is<fsm::Submitted>() || blocked->Is<fsm::Retracted>())) {
      return scheduleRemoteCandidate(build, feedback, blocked);
    }
    if (build.has_decode && !(config.role == Role::Fused && config.enable_mixed_prefill_decode)) {
      // Not blocked: no further victim; the step decodes, and the prefill waits for the next one.
      return false;
    }
    // The prefill worker's prompts reserve nothing for decoding, as its planner admits them.
    const int32_t decode_reserve = config.role == Role::P ? 0 : config.decode_input_tokens;
    if (std::optional<PrefillOperation> op = schedulePrefillCandidate(
            *build.plan, feedback, blocked,
            std::min(build.token_budget, prefill_budget.value_or(build.token_budget)),
            decode_reserve, build.load_backs)) {
      pushOperation(build, *blocked, std::move(*op));
      markForwardInFlight(*blocked);
      return true;
    }
    return false;
  });
}

bool Scheduler::stalledStep(const PlanBuild& build,
                            const std::vector<WriteBackOperation>& write_backs) const {
  if (!build.local_ops.empty() || !build.remote_prefill_ops.empty() ||
      !build.remote_decode_ops.empty() || !write_backs.empty() || !build.load_backs.empty() ||
      transfer_manager.HasTransfersInFlight() ||
      (HostTierOn() && config.role != Role::D && !coordinator.pendingStores().empty())) {
    return false;
  }
  // A prefill worker's prompt still being prefilled has handed nothing over yet: only its
  // forwards would be in flight.
  return std::none_of(requests.begin(), requests.end(), [this](const auto& request) {
    if (!InForwardState(*request)) {
      return false;
    }
    if (config.role == Role::P && request->template Is<fsm::Prefilling>()) {
      return request->forwardResources().forwards_in_flight > 0;
    }
    return hasWorkInFlight(*request);
  });
}

void Scheduler::maybeRetractAsLastResort(AdmissionFeedback& feedback, PlanBuild& build,
                                         std::span<Request* const> active,
                                         std::vector<WriteBackOperation>& write_backs,
                                         Request* blocked) {
  // A blocked readmission candidate is never recorded as blocked, yet it may be the one left.
  if (blocked == nullptr) {
    blocked = readmissionCandidate(active);
  }
  if (blocked == nullptr || !stalledStep(build, write_backs)) {
    return;
  }
  // Nothing runs and nothing is in flight, so nothing changes by waiting: the requests that hold
  // the pages wait for each other. Take one although its output allowance protects it. The
  // blocked request is spared and tried again at once: each such retraction lets it run, so
  // retracting and readmitting cannot go round without progress.
  // A prefill goes on with one prefix page first: a chunk's window and the pages of the rest
  // of the prompt may not fit beside each other where the size limit counts a shorter chunk.
  if (blocked->Is<fsm::Prefilling>() &&
      (retryBlocked(feedback, build, blocked, config.prefix_granularity) || !feedback.blocked)) {
    return;
  }
  // The prefill worker takes no other request: what those hold waits for their hand-over.
  while (Request* victim = config.role == Role::P ? nullptr : pickVictim(active, false, blocked)) {
    retractVictim(*victim, write_backs);
    if (retryBlocked(feedback, build, blocked) || !feedback.blocked) {
      return;
    }
  }
  // Nobody else holds pages, and the blocked request still cannot go on: what it holds or would
  // reuse shares LCM blocks with cached pages of other groups. It starts over in whole free LCM
  // blocks, where it fits as every request within the size limit does; once, so that one that
  // does not fit there (one that outgrew its limit) is not started over for ever.
  if (blocked->started_over_alone) {
    return;
  }
  blocked->started_over_alone = true;
  if (InForwardState(*blocked)) {
    retractVictim(*blocked, write_backs);
  }
  coordinator.EvictUnpinnedDeviceBlocks();
  retryBlocked(feedback, build, blocked);
}

}  // namespace vantrel
