// What the caller reports after running a plan: forward results, the end of requests, tier
// transfers and disaggregation events, applied one by one.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include "cache/prefix/prefix_hasher.h"
#include "common/check.h"
#include "scheduler/operations/forward_helpers.h"
#include "scheduler/scheduler.h"

namespace vantrel {
namespace {

// Whether a result with `added` tokens leaves every token but the new last one with a table
// position in every group: later publication and decoding index the tables by token position.
bool TablesHoldResult(const Request& request, const fsm::ForwardResources& resources,
                      const CacheCoordinator& coordinator, std::size_t added) {
  const int64_t needed = static_cast<int64_t>(request.tokens.tokens.size() + added) - 1;
  const std::vector<BlockTable>& tables = resources.block_tables;
  const std::vector<GroupGeometry>& geometries = coordinator.geometries();
  for (std::size_t i = 0; i < tables.size(); ++i) {
    const int64_t covered =
        static_cast<int64_t>(tables[i].blocks.size()) * geometries[i].block_granularity();
    if (covered < needed) {
      return false;
    }
  }
  return true;
}

// Whether the forward is a prefill worker's final chunk, which waits for its first token.
bool AwaitsFirstToken(const Request& request, const fsm::PlannedForward& forward) {
  return request.Is<fsm::PrefillAwaitingResult>() && !forward.decode &&
         forward.computes_to >= request.tokens.prefill_target;
}

// What the results of the request's forwards in flight will answer once they no longer belong
// to it: an entry per forward, true for a prefill worker's final chunk.
std::vector<bool> StaleResultsOf(Request& request) {
  std::vector<bool> stale;
  if (const fsm::ForwardResources* resources = request.ForwardResourcesOrNull()) {
    stale.reserve(resources->planned.size());
    for (const fsm::PlannedForward& forward : resources->planned) {
      stale.push_back(AwaitsFirstToken(request, forward));
    }
  }
  return stale;
}

}  // namespace

void Scheduler::Advance(const ExecutionEvent& event) {
  std::size_t applied = 0;
  Advance(event, applied);
}

void Scheduler::Advance(const ExecutionEvent& event, std::size_t& applied) {
  applied = 0;
  // Forward results mostly arrive in plan order, which is the order requests are held in.
  std::size_t next_result = 0;
  for (const ExecutionEvent::Event& entry : event.events) {
    std::visit(
        [this, &next_result](const auto& record) {
          if constexpr (std::is_same_v<std::decay_t<decltype(record)>, forward::ExtendResult>) {
            handleEvent(record, findRequestFrom(record.request_id, next_result));
          } else {
            handleEvent(record);
          }
        },
        entry);
    ++applied;
  }
}

void Scheduler::handleEvent(const cache::WriteBackDone& event) {
  transfer_manager.CompleteWriteBack(event.op_id);
}

void Scheduler::handleEvent(const cache::LoadBackDone& event) {
  const auto owner_it = load_back_owners.find(event.op_id);
  if (owner_it == load_back_owners.end()) {
    transfer_manager.CompleteLoadBack(event.op_id, event.success);
    return;
  }
  const LoadBackOwner owner = std::move(owner_it->second);
  load_back_owners.erase(owner_it);
  Request* request = loadBackRequest(owner);
  if (request != nullptr) {
    --request->load_backs_in_flight;
    if (!event.success) {
      request->kv_content_lost = true;
    } else if (!request->kv_content_lost) {
      // The copies landed: only now may later requests map these pages as device hits.
      std::vector<BlockTable>& tables = request->BlockTablesRef();
      request->decode_block_tables_valid = false;
      for (const PendingHostHit& hit : owner.host_hits) {
        coordinator.CacheFullBlocks(tables, std::span<const std::string>(&hit.content_hash, 1),
                                    owner.access_epoch, hit.prefix_page,
                                    CacheBoundaryKind::kInterior);
      }
    }
  }
  transfer_manager.CompleteLoadBack(event.op_id, event.success);
  discardUncachedKvEventPages(owner.kv_keys);
}

void Scheduler::handleEvent(const forward::ExtendResult& event, Request* request) {
  if (request == nullptr) {
    // An ended request's result, or one that a request submitted later under its id awaits.
    ended_stale_results.Consume(event.request_id, !event.tokens.empty());
    return;
  }
  if (ConsumeStaleResult(request->stale_results, !event.tokens.empty())) {
    // What that forward computed went with the pages its request gave back.
    spdlog::debug("[Scheduler] ignored a result of request {} planned before it was retracted "
                  "or ended",
                  request->request_id);
    return;
  }
  // A steady decode is the common case: its state is looked up once, not per question asked.
  fsm::Decoding* decoding = std::get_if<fsm::Decoding>(&request->state);
  bool decode_landed = false;
  if (fsm::ForwardResources* resources =
          decoding != nullptr ? &decoding->resources : request->ForwardResourcesOrNull()) {
    const bool appends =
        !event.tokens.empty() && (decoding != nullptr || (!request->Is<fsm::Prefilling>() &&
                                                          !request->Is<fsm::RemotePrefilling>()));
    if (appends && !TablesHoldResult(*request, *resources, coordinator, event.tokens.size())) {
      throw std::invalid_argument("ExtendResult carries more tokens than the request's pages hold");
    }
    decode_landed = !resources->planned.empty() && resources->planned.front().decode;
    // The prefill worker waits for the first token: a final chunk's result without one leaves
    // its forward in flight, to be answered by the result that brings it.
    if (!event.tokens.empty() || resources->planned.empty() ||
        !AwaitsFirstToken(*request, resources->planned.front())) {
      resources->ResultLanded();
    }
  }
  // A decoding request stays in Decoding: the tokens are appended in place, not copied into an
  // event first.
  if (decoding != nullptr) {
    fsm::ExtendResultEvent::Extend(*decoding, event.tokens);
  } else {
    request->Apply(fsm::ExtendResultEvent{event.tokens});
  }
  if (!event.tokens.empty()) {
    // It made progress since it was last started over: it may be once more.
    request->started_over_alone = false;
  }
  if (decode_landed) {
    // A decode computed the positions up to the new last token, which is the next input.
    int32_t& reported = decoding != nullptr ? decoding->resources.reported_tokens
                                            : request->forwardResources().reported_tokens;
    // NumComputedTokens, without asking a decoding request its state again.
    const int32_t computed = decoding != nullptr
                                 ? std::max(static_cast<int32_t>(request->tokens.tokens.size()) - 1,
                                            decoding->resources.computed_floor)
                                 : request->NumComputedTokens();
    reported = std::max(reported, computed);
  }
  if (!event.spec_candidate_ids.empty()) {
    request->spec_candidate_ids = event.spec_candidate_ids;
  }
}

void Scheduler::handleEvent(const forward::Finish& event) {
  Request* request = findRequest(event.request_id);
  if (request == nullptr) {
    return;
  }
  if (pdTransferInFlight(*request)) {
    throw std::logic_error("PD Finish received while transfer pages are pinned");
  }
  if (request->Is<fsm::PrefillDone>() || request->Is<fsm::Decoding>()) {
    if (std::optional<WriteBackOperation> write_back = publishCompletedPages(*request)) {
      pending_write_backs.push_back(std::move(*write_back));
    }
  }
  if (request->Is<fsm::PrefillAwaitingResult>() || request->Is<fsm::PrefillDone>() ||
      request->Is<fsm::Decoding>()) {
    withdrawUnreportedPages(*request);
  }
  endRequest(*request, fsm::FinishEvent{&coordinator});
}

void Scheduler::handleEvent(const forward::Abort& event) {
  if (Request* request = findRequest(event.request_id)) {
    withdrawUnreportedPages(*request);
    endRequest(*request, fsm::AbortEvent{&coordinator});
  }
}

template <typename EndEvent>
void Scheduler::endRequest(Request& request, EndEvent event) {
  std::vector<bool> stale = StaleResultsOf(request);
  const bool releases = InForwardState(request);
  request.Apply(std::move(event));
  page_releases += releases ? 1 : 0;
  request.stale_results.insert(request.stale_results.end(), stale.begin(), stale.end());
}

void Scheduler::handleEvent(const forward::Retract& event) {
  Request* request = findRequest(event.request_id);
  if (request == nullptr || request->Is<fsm::Retracted>() || request->Is<fsm::Finished>()) {
    return;
  }
  const uint64_t seq = retraction_seq++;
  const bool had_output = static_cast<int64_t>(request->tokens.tokens.size()) >
                          static_cast<int64_t>(request->prompt_length);
  // A remote prefill on the peer may still report once the request is back here.
  const bool remote_prefill = request->Is<fsm::RemotePrefilling>();
  withdrawUnreportedPages(*request);
  endRequest(*request, fsm::RetractEvent{&coordinator, seq, false, had_output});
  request->remote_prefill_before_retract = request->remote_prefill_before_retract || remote_prefill;
}

void Scheduler::handleEvent(const forward::UpdateReserveNumTokens& event) {
  Request* request = findRequest(event.request_id);
  if (request == nullptr) {
    return;
  }
  if (event.reserve_num_tokens_in_next_schedule_event < 0) {
    throw std::invalid_argument("UpdateReserveNumTokens requires a non-negative reserve");
  }
  request->Apply(fsm::UpdateReserveNumTokensEvent{event.reserve_num_tokens_in_next_schedule_event});
}

void Scheduler::handleEvent(const pd::BootstrappedEvent& event) {
  Request* request = findRequest(event.request_id);
  if (request != nullptr && request->Is<fsm::Bootstrapping>()) {
    request->Apply(fsm::BootstrappedEvent{});
  }
}

void Scheduler::handleEvent(const pd::FailedEvent& event) {
  Request* request = findRequest(event.request_id);
  if (request != nullptr && !request->Is<fsm::Finished>()) {
    withdrawUnreportedPages(*request);
    endRequest(*request, fsm::AbortEvent{&coordinator});
  }
}

void Scheduler::handleEvent(const pd::SucceededEvent& event) {
  Request* request = findRequest(event.request_id);
  if (request == nullptr || request->Is<fsm::Finished>()) {
    return;
  }
  if (!request->Is<fsm::PrefillDone>() && !request->Is<fsm::Decoding>()) {
    throw std::logic_error("PD SucceededEvent received in state " +
                           std::string(request->StateName()));
  }
  withdrawUnreportedPages(*request);
  endRequest(*request, fsm::FinishEvent{&coordinator});
}

void Scheduler::handleEvent(const pd::RemotePrefillDoneEvent& event) {
  Request* request = findRequest(event.request_id);
  if (request == nullptr) {
    return;
  }
  if (request->remote_prefill_before_retract && !request->Is<fsm::RemotePrefilling>()) {
    // The peer finished the prefill the caller's retraction took the request from; its pages
    // went with the retraction.
    request->remote_prefill_before_retract = false;
    spdlog::debug("[Scheduler] ignored the remote prefill of request {} that was in flight at "
                  "its retraction",
                  request->request_id);
    return;
  }
  if (request->Is<fsm::RemotePrefilling>()) {
    if (event.bootstrap_token < 0) {
      throw std::invalid_argument(
          "PD RemotePrefillDoneEvent requires a non-negative bootstrap token");
    }
    request->Apply(fsm::RemotePrefillDoneEvent{event.bootstrap_token});
    return;
  }
  if (request->Is<fsm::PrefillDone>() || request->Is<fsm::Decoding>() ||
      request->Is<fsm::Finished>()) {
    return;
  }
  throw std::logic_error("PD RemotePrefillDoneEvent received before destination admission; state=" +
                         std::string(request->StateName()));
}

std::optional<WriteBackOperation> Scheduler::publishCompletedPages(Request& request) {
  // Pages computed over host hits whose copy failed, or has not landed yet, must not reach the
  // cache or the host tier.
  if (request.kv_content_lost || request.load_backs_in_flight > 0) {
    return std::nullopt;
  }
  const int32_t granularity = config.prefix_granularity;
  const int32_t computed = request.NumComputedTokens();
  // A forward that has not reported may never write its pages: the request ends before it.
  const fsm::ForwardResources& resources = request.forwardResources();
  const int32_t reported =
      resources.forwards_in_flight > 0 ? std::min(computed, resources.reported_tokens) : computed;
  const fsm::CacheProgress& progress = request.CacheProgress();
  std::vector<std::string> hashes = progress.page_hashes;
  const auto n = static_cast<int32_t>(hashes.size());
  _assert(n <= computed / granularity, "cache progress exceeds completed request pages");
  const int32_t p = reported / granularity;
  if (n < p) {
    const std::vector<std::span<const int32_t>> pages =
        request.tokens.FullPrefixPages(request.page_size, false);
    const std::string parent = hashes.empty() ? std::string() : hashes.back();
    std::vector<std::string> fresh = AdvancePrefixHashes(pages, n, parent, p);
    hashes.insert(hashes.end(), std::make_move_iterator(fresh.begin()),
                  std::make_move_iterator(fresh.end()));
    const std::vector<CacheKey> keys = registerKvEventPrefixPages(request, hashes, n);
    RequestProgress completed;
    completed.completed_pages = CompletedPages{hashes,       n,     CacheBoundaryKind::kPrefillEnd,
                                               std::nullopt, false, progress.state_boundaries};
    completed.computed_tokens = reported;
    coordinator.CacheCompletedBlocks(request.BlockTablesRef(), completed, progress.access_epoch);
    discardUncachedKvEventPages(keys);
  }
  if (!HostTierOn() || config.role == Role::D) {
    return std::nullopt;
  }
  const std::span<const std::string> stored = std::span<const std::string>(hashes).first(
      std::min(hashes.size(), static_cast<std::size_t>(p)));
  coordinator.QueueCachedBlocksForStore(stored);
  const std::size_t latest = std::min(
      stored.size(), static_cast<std::size_t>(request.tokens.prefill_target / granularity));
  coordinator.QueueLatestSnapshotBlocksForStore(stored.first(latest));
  return startPendingStores(StoreSourceGuard::kPinned);
}

}  // namespace vantrel
