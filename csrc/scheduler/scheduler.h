#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "cache/coordinator/cache_coordinator.h"
#include "cache/coordinator/group_demand.h"
#include "cache/coordinator/request_progress.h"
#include "cache/core/block_pool.h"
#include "cache/prefix/cache_key.h"
#include "cache/tier/transfer.h"
#include "cache/tier/transfer_manager.h"
#include "common/check.h"
#include "fsm/forward_events.h"
#include "fsm/forward_states.h"
#include "scheduler/capacity_model.h"
#include "scheduler/execution_event.h"
#include "scheduler/execution_plan.h"
#include "scheduler/kv_events.h"
#include "scheduler/operations/forward_batch.h"
#include "scheduler/req_pool.h"
#include "scheduler/request.h"
#include "scheduler/scheduler_config.h"
#include "scheduler/stale_results.h"

namespace vantrel {

// The one object the serving process drives: it owns the configuration, both block pools, the
// cache, the transfers in flight and every request, and turns them into one plan per step.
// The cache-mutation listener holds its address, so it is never copied or moved.
class Scheduler {
 public:
  // Ended requests whose stale results are kept for a later request under the same id.
  static constexpr std::size_t kEndedStaleResultsKept = 16384;

  explicit Scheduler(SchedulerConfig config);
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;
  Scheduler(Scheduler&&) = delete;
  Scheduler& operator=(Scheduler&&) = delete;
  ~Scheduler() = default;

  // All or nothing: the whole batch is checked before any request is added.
  void SubmitRequests(const std::vector<RequestSpec>& specs);
  // The same; `accepted` counts the specs that passed their checks, so that when a spec is
  // refused it is that spec's index.
  void SubmitRequests(const std::vector<RequestSpec>& specs, std::size_t& accepted);
  // One step of planning.
  ExecutionPlan NextExecutionPlan() { return NextExecutionPlan(BlockTableLayout::kRowsAndFlat); }
  // The same, its forward batches holding their block tables as `layout` says.
  ExecutionPlan NextExecutionPlan(BlockTableLayout layout);
  // Applies the events in order; an exception stops it with the earlier events applied.
  void Advance(const ExecutionEvent& event);
  // The same; `applied` counts the events applied, so that when one throws it is that event's
  // index.
  void Advance(const ExecutionEvent& event, std::size_t& applied);
  // The queued KV-cache events, oldest first; the queue is empty afterwards.
  std::vector<KvEvent> DrainKvEvents();

  // Request counts, taken over the requests held now.
  int32_t BootstrappingSize() const;
  int32_t WaitingSize() const;
  int32_t DecodingSize() const;
  int32_t PrefillSize() const;
  int32_t RemotePrefillSize() const;
  int32_t PdTransferSize() const;
  bool PdTransferPinned(const std::string& request_id) const;
  // Tokens in the request's container; -1 for an id that no request has.
  int32_t RequestTokenSize(const std::string& request_id) const;

  // Throw std::out_of_range for a group id that no group has.
  int32_t CacheGroupTotalPages(const std::string& group_id) const;
  int32_t CacheGroupAvailablePages(const std::string& group_id) const;
  // Distinct device LCM blocks the tables of the running requests reference.
  int32_t ActiveLcmBlocks() const;

  bool CanClearCache() const;
  // Refused (false, nothing changed) while pages are held for a PD transfer, a tier transfer is
  // in flight or a cached page is pinned.
  bool ClearL1Cache();
  bool ClearCache();

  // Content hashes of the prefix pages of a token list; the page holding the last token is
  // never hashed.
  std::vector<std::string> PrefixHashesForTokens(const std::vector<int32_t>& tokens) const;
  // The hashes the next step's admissions would look up, without repeats.
  std::vector<std::string> WaitingPrefixHashes() const;

  // Read access for the bindings and for tests.
  int32_t MaxSingleRequestTokens() const { return max_single_request_tokens; }
  const SchedulerConfig& Config() const { return config; }
  CacheCoordinator& Coordinator() { return coordinator; }
  const CacheCoordinator& Coordinator() const { return coordinator; }
  const BlockPool& DevicePool() const { return device_pool; }
  const BlockPool& HostPool() const { return host_pool; }
  const TierTransferManager& TransferManager() const { return transfer_manager; }
  const std::vector<WriteBackOperation>& PendingWriteBacks() const { return pending_write_backs; }
  const std::vector<std::unique_ptr<Request>>& Requests() const { return requests; }
  const Request* FindRequest(const std::string& request_id) const {
    return findRequest(request_id);
  }
  bool HostTierOn() const;
  // The retracted request to readmit first: one that had produced output before one that had
  // not, then the earliest retracted; null when no request waits for readmission.
  static Request* nextReadmission(std::span<Request* const> requests);
  // The running request capacity retraction takes next: the longest eligible prefill, else the
  // eligible decode whose release frees the most LCM blocks; null when none is eligible.
  Request* chooseVictim(std::span<Request* const> requests) const;

  // One KV-event chain per request: entry i is the block hash of its prefix page i.
  struct KvEventHashProgress {
    std::vector<uint64_t> block_hashes;
  };
  // One per prefix-page content, shared by the requests with that prefix.
  struct KvEventBoundary {
    KvBlockStoredEvent descriptor;
    // A stored event was queued and no removed event since.
    bool announced = false;
    // Registrations whose discard is still to come. While one is open the boundary outlives
    // the eviction of its last page: the admission or load it was registered for may index the
    // same content again in its own pages, and that must be announced.
    int32_t holds = 0;
  };
  const std::unordered_map<CacheKey, KvEventBoundary, CacheKeyHash>& KvEventBoundaries() const {
    return kv_event_boundaries;
  }

 private:
  // The requests that got an operation of any kind in one step: a mark on each request, so
  // that a step allocates nothing to remember them.
  class ScheduledSet {
   public:
    explicit ScheduledSet(uint64_t step) : step_(step) {}
    void insert(const Request* request) { request->scheduled_in_step = step_; }
    bool contains(const Request* request) const { return request->scheduled_in_step == step_; }

   private:
    uint64_t step_;
  };

  // The records one step's planning shares.
  struct PlanBuild {
    ExecutionPlan* plan = nullptr;
    ForwardOperations local_ops;
    ForwardOperations remote_decode_ops;
    ForwardOperations remote_prefill_ops;
    std::vector<LoadBackOperation> load_backs;
    ScheduledSet scheduled{0};
    // May go negative.
    int32_t token_budget = 0;
    int32_t prefill_holdback = 0;
    bool has_prefill = false;
    bool has_decode = false;
  };
  struct AdmissionFeedback {
    // The latest admission attempt failed for lack of cache pages.
    bool blocked = false;
    Request* first_blocked = nullptr;
    // The first decode of the step refused for lack of pages: it goes first when the blocked
    // prefill gives its own pages back.
    Request* first_blocked_decode = nullptr;

    // Runs one admission attempt, after which `blocked` tells of that attempt alone. When it
    // brings nothing and was blocked, `request` (unless null) becomes the step's first blocked
    // request, and a decoding one its first blocked decode, if there is none yet.
    template <typename Attempt>
    auto tryAdmission(Request* request, Attempt&& attempt) {
      blocked = false;
      auto result = attempt();
      if (!result && blocked && request != nullptr) {
        if (first_blocked == nullptr) {
          first_blocked = request;
        }
        if (first_blocked_decode == nullptr &&
            (request->Is<fsm::PrefillDone>() || request->Is<fsm::Decoding>())) {
          first_blocked_decode = request;
        }
      }
      return result;
    }
  };
  struct StepOperations {
    ForwardOperations local_ops;
    std::vector<LoadBackOperation> load_backs;
  };
  struct AdmissionMatch {
    CacheCoordinator::PrefixProbe probe;
    // A view of the request's own hashes, valid for the step.
    std::span<const std::string> prompt_hashes;
    std::vector<std::string> host_hit_hashes;
    std::vector<std::string> hit_hashes;

    // The hit lists, from what the probe matched.
    void fillHitHashes(int32_t granularity);
  };
  // A host-tier hit whose device copy is in flight: indexed on the device only once it landed.
  struct PendingHostHit {
    std::string content_hash;
    int32_t prefix_page = 0;
  };
  // Who a load-back was started for and what its success publishes.
  struct LoadBackOwner {
    // Null once the request is removed.
    Request* request = nullptr;
    // The request's admission the load belongs to; a later admission makes it stale.
    uint64_t admission = 0;
    uint64_t access_epoch = 0;
    std::vector<PendingHostHit> host_hits;
    // KV-event boundaries kept alive until the load ends.
    std::vector<CacheKey> kv_keys;
  };

  // Lookups.
  Request* findRequest(const std::string& request_id) const;
  // findRequest for a run of reports that usually follows the order requests are held in:
  // requests[next] is tried first, by one comparison instead of hashing the id; `next` moves
  // past a hit and to the end on the first miss.
  Request* findRequestFrom(const std::string& request_id, std::size_t& next) const;
  bool pdTransferInFlight(const Request& request) const;
  // Positions that decodes planned ahead of their results may write past a request's tokens.
  int64_t plannedAheadTokens() const;
  // The most token positions the request may hold: its prompt and limit of new tokens (the
  // size limit when it has none of its own), and those decodes planned ahead may write.
  int64_t positionLimit(const Request& request) const;
  // The part of a final chunk's decode reserve that stays within the request's position limit:
  // a prefill after a retraction covers every token the request holds, and a reserve past the
  // limit could keep it out of a tier sized for the limit.
  int32_t decodeReserveWithinLimit(const Request& request, int32_t decode_reserve) const;
  // Role D: the budget of a local prefill chunk from `start` that re-feeds `replay` tokens
  // before it. The decode worker's size limit counts a window group's window only, as a remote
  // prefill needs; a chunk computed here must stay within that too.
  int32_t localChunkBudget(const Request& request, int32_t start, int32_t replay,
                           int32_t budget) const;
  // A retracted request whose prefill again cannot fit an empty device tier: it is never
  // admitted again and waits, retracted, until the caller ends it.
  bool outgrewDeviceTier(const Request& request) const;
  // Waits to be admitted like a new request: Submitted, or retracted by the caller and not
  // grown past the device tier; never while results of forwards it no longer holds may come.
  bool awaitsNewAdmission(const Request& request) const;
  // Retracted for capacity before it brought a token, and no other request has given pages
  // back since while some request still holds them: admitted again, it would take the pages
  // that the running requests wait for and be retracted again, no further on.
  bool heldBackForRunningRequests(const Request& request) const;
  // Logs, once per wait, a request that stale results it never got keep from being admitted.
  void reportStaleResultsWait(Request& request);
  // The retracted request to readmit first among those that can run now.
  Request* readmissionCandidate(std::span<Request* const> requests) const;
  int32_t groupIndex(const std::string& group_id) const;
  int32_t countRequests(bool (*in_state)(const Request&)) const;
  std::vector<std::span<const BlockTable>> activeTables() const;

  // Cache clearing.
  bool cacheIsClearable(bool with_host) const;
  bool clearCache(bool with_host);

  // Outside events.
  void handleEvent(const cache::WriteBackDone& event);
  void handleEvent(const cache::LoadBackDone& event);
  void handleEvent(const forward::ExtendResult& event, Request* request);
  void handleEvent(const forward::Finish& event);
  void handleEvent(const forward::Abort& event);
  void handleEvent(const forward::Retract& event);
  void handleEvent(const forward::UpdateReserveNumTokens& event);
  void handleEvent(const pd::BootstrappedEvent& event);
  void handleEvent(const pd::FailedEvent& event);
  void handleEvent(const pd::SucceededEvent& event);
  void handleEvent(const pd::RemotePrefillDoneEvent& event);
  std::optional<WriteBackOperation> publishCompletedPages(Request& request);
  // Applies an event that takes the request out of its forward state (an end or a retraction);
  // the results of its forwards in flight become stale.
  template <typename EndEvent>
  void endRequest(Request& request, EndEvent event);

  // Host stores.
  // Content hashes of the prefix pages that forwards in flight compute and have not reported,
  // sorted; views into the requests' progress records.
  std::vector<std::string_view> computingPrefixPages() const;
  // Takes out of the device index the pages of the prefix pages that the request's forwards in
  // flight compute: it ends before they report.
  void withdrawUnreportedPages(Request& request);
  // The queued stores as one write-back, leaving the pages still being computed queued.
  std::optional<WriteBackOperation> startPendingStores(StoreSourceGuard guard);

  // KV-cache events.
  // The KV-event registrations of one admission: discarded when it ends, unless released to
  // whoever discards them later (a load-back in flight).
  class KvEventRegistration {
   public:
    KvEventRegistration(Scheduler& scheduler, std::vector<CacheKey> keys)
        : scheduler_(scheduler), keys_(std::move(keys)) {}
    ~KvEventRegistration();
    KvEventRegistration(const KvEventRegistration&) = delete;
    KvEventRegistration& operator=(const KvEventRegistration&) = delete;

    // The keys, no longer discarded here.
    std::vector<CacheKey> Release() { return std::exchange(keys_, {}); }

   private:
    Scheduler& scheduler_;
    std::vector<CacheKey> keys_;
  };
  std::vector<CacheKey> registerKvEventPrefixPages(const Request& request,
                                                   std::span<const std::string> hashes,
                                                   int32_t first);
  void discardUncachedKvEventPages(std::span<const CacheKey> keys);
  void handleCacheMutation(const CacheKey& key, CacheCoordinator::CacheMutation mutation);

  // Load-backs of host-tier hits.
  void trackLoadBack(Request& request, uint32_t op_id, LoadBackOwner owner);
  // The owner's request while the load still belongs to its current admission, else null.
  Request* loadBackRequest(const LoadBackOwner& owner) const;
  static bool awaitsLoadBack(const Request& request);

  // One step.
  bool eraseIfFinished(const std::unique_ptr<Request>& request);
  StepOperations buildForwardOperations(ExecutionPlan& plan, std::span<Request* const> requests,
                                        std::vector<WriteBackOperation>& write_backs,
                                        BlockTableLayout layout);
  void buildFusedPlan(AdmissionFeedback& feedback, PlanBuild& build,
                      std::span<Request* const> requests,
                      std::vector<WriteBackOperation>& write_backs);
  void buildPrefillWorkerPlan(AdmissionFeedback& feedback, PlanBuild& build,
                              std::span<Request* const> requests);
  void buildDecodeWorkerPlan(AdmissionFeedback& feedback, PlanBuild& build,
                             std::span<Request* const> requests,
                             std::vector<WriteBackOperation>& write_backs);
  // Role D: admits a waiting request for a prefill on the peer (or, for a request the caller
  // retracted, a local one); whether it got an operation.
  bool scheduleRemoteCandidate(PlanBuild& build, AdmissionFeedback& feedback, Request* request);

  // Decode.
  void scheduleDecodeBatch(AdmissionFeedback& feedback, PlanBuild& build,
                           std::span<Request* const> requests);
  std::optional<fsm::ScheduleDecodeEvent> scheduleDecode(ExecutionPlan& plan,
                                                         AdmissionFeedback& feedback,
                                                         Request* request);
  // The operation's block-table rows stay with the request (`decode_block_tables`): whoever
  // gathers the operation names them as its external rows.
  DecodeOperation applyEventAndBuildOperation(Request* request, fsm::ScheduleDecodeEvent event);
  void pushOperation(PlanBuild& build, const Request& request, DecodeOperation op);

  // Prefill.
  std::optional<PrefillOperation> schedulePrefillCandidate(
      ExecutionPlan& plan, AdmissionFeedback& feedback, Request* request, int32_t token_budget,
      int32_t decode_reserve, std::vector<LoadBackOperation>& load_backs);
  void scheduleLocalPrefillWork(AdmissionFeedback& feedback, PlanBuild& build,
                                std::span<Request* const> requests, Request* readmission,
                                int32_t decode_reserve);
  AdmissionMatch matchPrefixAtAdmission(Request* request);
  // A first chunk over a probe's hit: its extent and what it asks of every group. The demands
  // point into `tables`.
  struct FirstChunkDemands {
    int32_t hit = 0;
    int32_t boundary = 0;
    int32_t chunk = 0;
    int32_t event_reserve = 0;
    std::vector<BlockTable> tables;
    std::vector<GroupDemand> demands;
  };
  // False when the budget leaves no chunk.
  bool firstChunkDemands(const Request& request, const CacheCoordinator::PrefixProbe& probe,
                         int32_t token_budget, int32_t decode_reserve, bool remote,
                         FirstChunkDemands& out) const;
  // Reserves in the window groups what the rest of the prompt and the output allowance need.
  void fitFirstChunkWindows(const Request& request, FirstChunkDemands& first,
                            int64_t output_allowance) const;
  // Role D admits a waiting request for a prefill on the peer.
  bool remoteAdmission(const Request& request) const {
    return config.role == Role::D && request.Is<fsm::Submitted>();
  }
  // What a first-chunk attempt reads, for the refusal memo.
  static Request::AdmissionInputs admissionInputs(const Request& request, int32_t token_budget,
                                                  int32_t decode_reserve);
  // Whether the request's remembered refusal answers this attempt: it would be refused again.
  // A refusal that stands for another budget is kept with it.
  bool refusalStands(Request& request, const Request::AdmissionInputs& inputs);
  void rememberRefusal(Request& request, const Request::AdmissionInputs& inputs,
                       uint64_t cache_version, std::span<const std::string> page_hashes,
                       const CacheCoordinator::PrefixProbe* probe);
  // What a first chunk's admission came to: admitted (a result), refused by the cache at some
  // attempt, or no chunk in the budget (neither).
  struct FirstChunkGrant {
    FirstChunkDemands chunk;
    std::optional<CacheCoordinator::AdmissionResult> result;
    std::optional<int32_t> refused_attempt;
  };
  // Admits the first chunk over the match, with a shorter host prefix each time the admission
  // grants less of it than the probe found; the probe's host hit ends clamped to the grant.
  FirstChunkGrant admitFirstChunk(const Request& request, AdmissionMatch& match,
                                  int32_t token_budget, int32_t decode_reserve, bool remote);
  // What the admitted first chunk's load-back publishes once its copies land, holding the
  // KV-event registrations (`keys`, one per prompt page) of its host hits; the others are
  // discarded.
  LoadBackOwner hostHitLoadBack(const AdmissionMatch& match,
                                const CacheCoordinator::AdmissionResult& result,
                                std::vector<CacheKey> keys);
  // The event of an admitted first chunk; the tables, hit hashes and transfers move into it.
  fsm::SchedulePrefillFirstChunkEvent firstChunkEvent(AdmissionMatch& match, FirstChunkGrant& grant,
                                                      bool remote);
  std::optional<fsm::SchedulePrefillFirstChunkEvent> schedulePrefillFirstChunk(
      ExecutionPlan& plan, AdmissionFeedback& feedback, Request* request, int32_t token_budget,
      int32_t decode_reserve);
  PrefillOperation applyEventAndBuildOperation(Request* request,
                                               fsm::SchedulePrefillFirstChunkEvent event,
                                               std::vector<LoadBackOperation>& load_backs);
  std::optional<fsm::SchedulePrefillEvent> schedulePrefill(ExecutionPlan& plan,
                                                           AdmissionFeedback& feedback,
                                                           Request* request, int32_t token_budget,
                                                           int32_t decode_reserve);
  PrefillOperation applyEventAndBuildOperation(Request* request, fsm::SchedulePrefillEvent event);
  void pushOperation(PlanBuild& build, const Request& request, PrefillOperation op);
  void markForwardInFlight(Request& request);
  // An admission that probes nothing (a later chunk or a decode step).
  std::optional<CacheCoordinator::AdmissionResult> admit(ExecutionPlan& plan,
                                                         AdmissionFeedback& feedback,
                                                         std::span<const GroupDemand> demands,
                                                         const RequestProgress& progress,
                                                         std::optional<uint64_t> epoch);
  bool admitWithKvEventTracking(ExecutionPlan& plan, AdmissionFeedback& feedback, Request& request,
                                const fsm::CacheProgress& progress,
                                std::span<const GroupDemand> demands,
                                const RequestProgress& request_progress);
  void appendPagesToZero(ExecutionPlan& plan,
                         const std::vector<std::vector<int32_t>>& fresh_page_ids);

  // Retraction for capacity.
  void retractVictim(Request& victim, std::vector<WriteBackOperation>& write_backs);
  // Capacity retraction, then the last resort when it took nobody.
  void retractForCapacity(AdmissionFeedback& feedback, PlanBuild& build,
                          std::span<Request* const> requests,
                          std::vector<WriteBackOperation>& write_backs);
  void maybeRetractForCapacity(AdmissionFeedback& feedback, PlanBuild& build,
                               std::span<Request* const> requests,
                               std::vector<WriteBackOperation>& write_backs);
  // The victim in capacity retraction's order among Prefilling, PrefillDone and Decoding
  // requests other than `spared`, eligible ones only when asked; null when none.
  Request* pickVictim(std::span<Request* const> requests, bool eligible_only,
                      const Request* spared) const;
  // Whether the request `chooseVictim` picks could have nothing in flight: false when every
  // request of the class it picks from has a forward or a transfer in flight.
  bool victimMayBeFree(std::span<Request* const> requests) const;
  // A forward in flight, or pages held for a PD transfer; `caller` names who asked when the
  // request holds no forward state.
  bool hasWorkInFlight(const Request& request,
                       SourceLocation caller = SourceLocation::current()) const;
  // Tries the blocked request again after a retraction freed pages; whether it got an
  // operation. `blocked` is set when the attempt was blocked again.
  bool retryBlocked(AdmissionFeedback& feedback, PlanBuild& build, Request* blocked,
                    std::optional<int32_t> prefill_budget = std::nullopt);
  // The step plans nothing and copies nothing, and nothing is in flight.
  bool stalledStep(const PlanBuild& build,
                   const std::vector<WriteBackOperation>& write_backs) const;
  // Roles Fused and D, after the whole planner: when the step is stalled, retracts requests
  // that capacity retraction may not take until the blocked request runs.
  void maybeRetractAsLastResort(AdmissionFeedback& feedback, PlanBuild& build,
                                std::span<Request* const> requests,
                                std::vector<WriteBackOperation>& write_backs, Request* blocked);

  // Members in construction order; destruction runs in reverse, so every holder of a page is
  // gone before the pools.
  SchedulerConfig config;
  ReqPoolAllocator request_pool;
  BlockPool device_pool;
  BlockPool host_pool;
  CacheCoordinator coordinator;
  TierTransferManager transfer_manager;
  std::vector<WriteBackOperation> pending_write_backs;
  std::vector<std::string> group_ids;
  int32_t max_single_request_tokens = 0;
  uint64_t retraction_seq = 1;
  std::vector<std::unique_ptr<Request>> requests;
  std::unordered_map<std::string, Request*> requests_by_id;
  std::vector<KvEvent> kv_events;
  std::unordered_map<std::string, KvEventHashProgress> kv_event_hash_progress;
  std::unordered_map<CacheKey, KvEventBoundary, CacheKeyHash> kv_event_boundaries;
  std::unordered_map<uint32_t, LoadBackOwner> load_back_owners;
  StaleResultsById ended_stale_results{kEndedStaleResultsKept};
  // Numbers the planning steps, from 1, for the steps' scheduled marks.
  uint64_t planning_steps = 0;
  // Counts the requests that gave their pages back (ended or retracted in a forward state).
  uint64_t page_releases = 0;
  // A step's active requests and local operations, kept from step to step (cleared) so that
  // each step reuses their storage instead of allocating it again.
  std::vector<Request*> step_active;
  ForwardOperations step_ops;
  // Some probed group matches a run of pages from the first (a full-attention group): it is
  // probed first, and its match bounds every other group's.
  bool some_group_prefix_closed = false;
  bool has_window_group = false;
  // What a lone request needs of each group at most; admission reserves no more than that.
  CapacityModel capacity_model;
  // Per group, the pages a lone request at the size limit holds at most.
  std::vector<int64_t> lone_request_pages;
  // What the load-back of the first chunk admitted last publishes: `schedulePrefillFirstChunk`
  // leaves it here and applying that chunk's event takes it, as the event (the state machine's)
  // has no place for it.
  LoadBackOwner staged_load_back;
};

}  // namespace vantrel
