/*
 * Sets up the scheduler's cache from a validated configuration: device and host block pools, a
 * coordinator over them, a transfer manager and a capacity model that fixes the largest request
 * one device tier can hold. SubmitRequests checks a whole batch before inserting any of it, so an
 * invalid spec throws with nothing added. Each accepted request is then kept both in the
 * `requests` vector and in the id map. The state queries count over `requests`. The admission
 * helpers use the capacity limits and each request's retraction record to decide which waiting or
 * retracted request may be admitted next, and which prefix pages to hash in preview.
 */
#include "scheduler/scheduler.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "cache/prefix/prefix_hasher.h"
#include "common/check.h"
#include "scheduler/capacity_model.h"
#include "scheduler/operations/cache.h"
#include "scheduler/operations/forward_helpers.h"
#include "scheduler/operations/group_demands.h"

namespace vantrel {
namespace {

// Taking and returning the config by value lets validation run inside the constructor's member
// initializer list.
SchedulerConfig Validated(SchedulerConfig config) {
  config.Validate();
  return config;
}

// A single host page gives no tier: HostLcmBlocks keeps one page back, so 1 page leaves 0 usable
// blocks.
bool HostTierOnFor(const SchedulerConfig& config) {
  return !config.disable_l2_cache && config.num_host_pages >= 2;
}

// Each group's pages per LCM block, in configuration order.
std::vector<int> GroupPackings(const SchedulerConfig& config) {
  // Both pools are built from this list, so group order here is the order of every per-group
  // index.
  std::vector<int> packings;
  packings.reserve(config.cache_groups.size());
  for (const CacheGroupConfig& group : config.cache_groups) {
    packings.push_back(group.cache_blocks_per_lcm_block);
  }
  return packings;
}

// For example, 5 host pages give 4 LCM blocks, and 0 or -3 pages give 0. A disabled L2 cache gives
// 0 whatever the count.
int32_t HostLcmBlocks(const SchedulerConfig& config) {
  // Any page count is accepted, the most negative too: clamped before the null page is taken.
  return config.disable_l2_cache ? 0 : std::max(config.num_host_pages, 1) - 1;
}

CacheCoordinator BuildCoordinator(const SchedulerConfig& config, BlockPool& device_pool,
                                  BlockPool& host_pool) {
  // Specs are built once and passed by reference; the coordinator is returned by value into the
  // member.
  const std::vector<CacheGroupSpec> specs = MakeSpecsFromConfig(config);
  const bool host_tier = HostTierOnFor(config);
  // The host pool is passed only when the tier is on. The last flag is true only when the tier is
  // on and the role is not D.
  return MakeCoordinator(specs, config.prefix_granularity, device_pool, config.enable_l3_storage,
                         host_tier ? &host_pool : nullptr, host_tier && config.role != Role::D);
}

// The logging library's spelling of its levels; anything else switches logging off.
spdlog::level::level_enum LevelFromName(std::string_view name) {
  if (name == "trace") return spdlog::level::trace;
  if (name == "debug") return spdlog::level::debug;
  if (name == "info") return spdlog::level::info;
  if (name == "warning" || name == "warn") return spdlog::level::warn;
  if (name == "error" || name == "err") return spdlog::level::err;
  if (name == "critical") return spdlog::level::critical;
  return spdlog::level::off;
}

// The prefix pages that preview and admission hash: the page holding the last token never is.
std::vector<std::string> HashLeadingPages(const TokenContainer& tokens, int32_t page_size,
                                          int32_t token_count) {
  // Example: page size 16 and token_count 32 give limit (31)/16 = 1, so only page 0 is hashed,
  // because token 31 lies on page 1. A token_count of 33 gives 2 pages, and 0 gives (-1)/16 = 0,
  // so nothing is hashed.
  std::vector<std::span<const int32_t>> pages = tokens.FullPrefixPages(page_size, false);
  const std::size_t limit = static_cast<std::size_t>(std::max(0, (token_count - 1) / page_size));
  if (pages.size() > limit) {
    pages.resize(limit);
  }
  return ComputePrefixHashes(pages, std::string());
}

}  // namespace

// The device pool gets one page fewer than configured, which is the same count as
// `usable_lcm_blocks` below.
Scheduler::Scheduler(SchedulerConfig config_arg)
    : config(Validated(std::move(config_arg))),
      request_pool(config.max_batch_size),
      device_pool(config.num_device_pages - 1, GroupPackings(config)),
      host_pool(HostLcmBlocks(config), GroupPackings(config)),
      coordinator(BuildCoordinator(config, device_pool, host_pool)),
      transfer_manager(coordinator),
      capacity_model(config) {
  group_ids.reserve(config.cache_groups.size());
  for (const CacheGroupConfig& group : config.cache_groups) {
    group_ids.push_back(group.group_id);
  }
  const int32_t usable_lcm_blocks = config.num_device_pages - 1;
  // Every submission's token limit is checked against this value. positionLimit also uses it for
  // requests without a max_new_tokens.
  max_single_request_tokens =
      capacity_model.MaxSingleRequestTokens(static_cast<int64_t>(usable_lcm_blocks));
  lone_request_pages = capacity_model.SingleRequestGroupPages(max_single_request_tokens);
  // Only a D-role scheduler with a sliding-window group narrows chunk budgets in localChunkBudget.
  has_window_group = std::any_of(
      config.cache_groups.begin(), config.cache_groups.end(), [](const CacheGroupConfig& group) {
        return group.retention == CacheGroupConfig::Retention::SlidingWindow;
      });
  some_group_prefix_closed =
      std::any_of(coordinator.groups().begin(), coordinator.groups().end(),
                  [](const CacheGroup& group) { return group.matcher->IsPrefixClosed(); });
  // The listener captures `this`, so the coordinator's mutation callbacks reach this scheduler
  // object directly.
  if (config.enable_kv_cache_events) {
    coordinator.mutation_listener = [this](const CacheKey& key,
                                           CacheCoordinator::CacheMutation mutation) {
      handleCacheMutation(key, mutation);
    };
  }
  // This sets the logging library's global level. An unrecognised name switches logging off rather
  // than leaving the level as it was.
  if (const char* level = std::getenv("SPDLOG_LEVEL")) {
    spdlog::set_level(LevelFromName(level));
  }
}

bool Scheduler::HostTierOn() const { return HostTierOnFor(config); }

void Scheduler::SubmitRequests(const std::vector<RequestSpec>& specs) {
  // This overload is for callers that need no count; a throw still reports nothing to them.
  std::size_t accepted = 0;
  SubmitRequests(specs, accepted);
}

void Scheduler::SubmitRequests(const std::vector<RequestSpec>& specs, std::size_t& accepted) {
  accepted = 0;
  // Requests are built here first and only inserted after every spec passes. A throw midway
  // therefore leaves the scheduler untouched, while `accepted` tells how many specs passed.
  std::vector<std::unique_ptr<Request>> admitted;
  admitted.reserve(specs.size());
  // The views point into `specs`, which outlives this call. The set catches ids repeated within
  // the same batch.
  std::unordered_set<std::string_view> seen;
  seen.reserve(specs.size());
  for (const RequestSpec& spec : specs) {
    if (spec.tokens.empty()) {
      throw std::invalid_argument("Scheduler: request tokens must be non-empty");
    }
    if (requests_by_id.contains(spec.request_id) || !seen.insert(spec.request_id).second) {
      throw std::invalid_argument("Scheduler: duplicate request id '" + spec.request_id + "'");
    }
    if (spec.max_new_tokens < 0) {
      throw std::invalid_argument("Scheduler: max_new_tokens must be non-negative");
    }
    // The check uses 64 bits so the sum cannot overflow. Example: prompt 1000, max_new_tokens 0
    // and decode_input_tokens 4 give 1004. A P-role worker never decodes, so its limit is just the
    // prompt, 1000.
    int64_t limit = static_cast<int64_t>(spec.tokens.size());
    if (config.role != Role::P) {
      limit += std::max<int64_t>(config.decode_input_tokens, spec.max_new_tokens);
    }
    if (limit > std::numeric_limits<int32_t>::max()) {
      throw std::invalid_argument("Scheduler: request token limit exceeds int32 range");
    }
    if (limit > max_single_request_tokens) {
      throw std::invalid_argument("Scheduler: request token limit exceeds cache capacity");
    }
    admitted.push_back(std::make_unique<Request>(spec, config.prefix_granularity, config.role));
    ++accepted;
  }
  for (const std::unique_ptr<Request>& request : admitted) {
    // Results an earlier request under this id still owes would otherwise answer this one.
    request->stale_results = ended_stale_results.TakeOver(request->request_id);
  }
  requests.reserve(requests.size() + admitted.size());
  for (std::unique_ptr<Request>& request : admitted) {
    // Every id was checked against the map and the batch above, so a failed insert means that
    // check was broken.
    const bool inserted = requests_by_id.try_emplace(request->request_id, request.get()).second;
    FatalCheck(inserted, "validated request id became duplicate before insertion");
    requests.push_back(std::move(request));
  }
}

Request* Scheduler::findRequest(const std::string& request_id) const {
  const auto it = requests_by_id.find(request_id);
  return it == requests_by_id.end() ? nullptr : it->second;
}

// `next` is a cursor for walking `requests` in order. A hit at the cursor advances it. A miss
// moves it past the end, so every later call goes to the map.
Request* Scheduler::findRequestFrom(const std::string& request_id, std::size_t& next) const {
  // Every held request is in the map under its own id, and ids are unique: a hit is what the
  // map would return.
  if (next < requests.size() && requests[next]->request_id == request_id) {
    return requests[next++].get();
  }
  next = requests.size();
  return findRequest(request_id);
}

// Each role has its own rule. P counts any request still in a forward state. D counts only a
// prompt the peer is still computing. Fused never transfers.
bool Scheduler::pdTransferInFlight(const Request& request) const {
  switch (config.role) {
    case Role::P:
      return InForwardState(request);
    case Role::D:
      return request.Is<fsm::RemotePrefilling>();
    case Role::Fused:
      return false;
  }
  return false;
}

// Example: depth 2 with 4 decode input tokens gives 8 tokens of room for decodes planned ahead.
int64_t Scheduler::plannedAheadTokens() const {
  return config.role == Role::P
             ? 0
             : int64_t{config.overlap_schedule_depth} * config.decode_input_tokens;
}

int64_t Scheduler::positionLimit(const Request& request) const {
  // The prefill worker never decodes: its prefills reserve nothing past the prompt.
  if (config.role == Role::P) {
    return std::numeric_limits<int64_t>::max();
  }
  // A max_new_tokens of 0 means no per-request limit, so the lone-request capacity is used
  // instead. Example: prompt 100, max_new_tokens 20, decode_input_tokens 4 and depth 2 give 100 +
  // 20 + 8 = 128.
  const int64_t tokens = request.max_new_tokens > 0
                             ? int64_t{request.prompt_length} +
                                   std::max<int64_t>(config.decode_input_tokens,
                                                     request.max_new_tokens)
                             : int64_t{max_single_request_tokens};
  return tokens + plannedAheadTokens();
}

int32_t Scheduler::decodeReserveWithinLimit(const Request& request,
                                            int32_t decode_reserve) const {
  // Example: limit 128 and prefill target 126 give room 2, so a reserve of 4 becomes 2. A target
  // past the limit gives 0, and a negative reserve also gives 0.
  const int64_t room = positionLimit(request) - request.tokens.prefill_target;
  return static_cast<int32_t>(std::clamp<int64_t>(room, 0, std::max(decode_reserve, 0)));
}

int32_t Scheduler::localChunkBudget(const Request& request, int32_t start, int32_t replay,
                                    int32_t budget) const {
  // Only role D with a sliding-window group narrows the budget; every other case keeps it whole.
  if (config.role != Role::D || !has_window_group) {
    return budget;
  }
  const int32_t reserve = decodeReserveWithinLimit(request, config.decode_input_tokens);
  const int32_t room = WindowChunkRoom(config.cache_groups, coordinator, start, replay, reserve,
                                       lone_request_pages);
  // A window no step could make progress in is left to the budget: nothing smaller fits. The
  // budget also pays for the replay.
  return room > 0 ? static_cast<int32_t>(std::min<int64_t>(budget, int64_t{room} + replay))
                  : budget;
}

// Only a retracted request can have outgrown the tier. Such a request is skipped both by new
// admission and by the readmission candidate.
bool Scheduler::outgrewDeviceTier(const Request& request) const {
  if (!request.Is<fsm::Retracted>()) {
    return false;
  }
  // Its prefill again covers every token it holds and the room its final chunk reserves for
  // the first decode; a lone request has the size limit, and what decodes planned ahead add.
  // A prefill longer than the limit is not what the tier was sized for, whatever its reserve.
  const int64_t tokens = static_cast<int64_t>(request.tokens.tokens.size());
  const int32_t reserve = config.role == Role::P ? 0 : config.decode_input_tokens;
  return tokens > max_single_request_tokens ||
         tokens + decodeReserveWithinLimit(request, reserve) >
             int64_t{max_single_request_tokens} + plannedAheadTokens();
}

bool Scheduler::awaitsNewAdmission(const Request& request) const {
  // Any outstanding stale result blocks admission, whatever the state. A retracted request with
  // readmission preference goes through the readmission path instead.
  return request.stale_results.empty() &&
         (request.Is<fsm::Submitted>() ||
          (request.Is<fsm::Retracted>() && !PrefersReadmission(request) &&
           !outgrewDeviceTier(request) && !heldBackForRunningRequests(request)));
}

void Scheduler::reportStaleResultsWait(Request& request) {
  // The counter only advances while the request is blocked by stale results, because the
  // short-circuit skips the increment otherwise. Reaching exactly 2 fires the warning once per
  // request.
  const bool waits = !request.stale_results.empty() &&
                     (request.Is<fsm::Submitted>() ||
                      (request.Is<fsm::Retracted>() && !outgrewDeviceTier(request)));
  // A caller that plans a step ahead answers them one step late: only a second step without
  // them is worth a word.
  if (!waits || ++request.steps_awaiting_stale_results != 2) {
    return;
  }
  spdlog::warn(
      "[Scheduler] request {} waits for the results of {} operations planned before {}: it is "
      "not admitted until they are reported, or until it is aborted",
      request.request_id, request.stale_results.size(),
      request.Is<fsm::Retracted>() ? "its retraction" : "an earlier request with its id ended");
}

// This is a linear search over the configured groups. An unknown id throws std::out_of_range
// instead of returning an index.
int32_t Scheduler::groupIndex(const std::string& group_id) const {
  const auto it = std::find(group_ids.begin(), group_ids.end(), group_id);
  if (it == group_ids.end()) {
    throw std::out_of_range("Scheduler: unknown cache group '" + group_id + "'");
  }
  return static_cast<int32_t>(it - group_ids.begin());
}

namespace {

template <typename Runnable>
Request* BestReadmission(std::span<Request* const> candidates, const Runnable& runnable) {
  Request* best = nullptr;
  const fsm::Retracted* best_state = nullptr;
  for (Request* request : candidates) {
    const auto* retracted = std::get_if<fsm::Retracted>(&request->state);
    if (retracted == nullptr || !retracted->prefer_readmission || !runnable(*request)) {
      continue;
    }
    const bool better = best_state == nullptr ||
                        (retracted->had_output && !best_state->had_output) ||
                        (retracted->had_output == best_state->had_output &&
                         retracted->retraction_seq < best_state->retraction_seq);
    if (better) {
      best = request;
      best_state = retracted;
    }
  }
  return best;
}

}  // namespace

Request* Scheduler::nextReadmission(std::span<Request* const> candidates) {
  // The capacity and hold-back checks are skipped here, unlike in readmissionCandidate.
  return BestReadmission(candidates, [](const Request&) { return true; });
}

Request* Scheduler::readmissionCandidate(std::span<Request* const> candidates) const {
  return BestReadmission(candidates, [this](const Request& request) {
    return !outgrewDeviceTier(request) && !heldBackForRunningRequests(request);
  });
}

bool Scheduler::heldBackForRunningRequests(const Request& request) const {
  // The hold lasts only while no page release has happened since the retraction. Any later release
  // ends it.
  if (!request.retracted_without_progress_at || *request.retracted_without_progress_at != page_releases) {
    return false;
  }
  // With nothing running there is nothing to give pages back.
  return std::any_of(requests.begin(), requests.end(),
                     [](const std::unique_ptr<Request>& other) { return InForwardState(*other); });
}

int32_t Scheduler::countRequests(bool (*in_state)(const Request&)) const {
  // The function pointer works because every caller passes a capture-free lambda.
  return static_cast<int32_t>(std::count_if(
      requests.begin(), requests.end(),
      [in_state](const std::unique_ptr<Request>& request) { return in_state(*request); }));
}

int32_t Scheduler::BootstrappingSize() const {
  return countRequests([](const Request& r) { return r.Is<fsm::Bootstrapping>(); });
}

int32_t Scheduler::WaitingSize() const {
  return countRequests(
      [](const Request& r) { return r.Is<fsm::Submitted>() || r.Is<fsm::Retracted>(); });
}

int32_t Scheduler::DecodingSize() const {
  return countRequests([](const Request& r) { return r.Is<fsm::Decoding>(); });
}

int32_t Scheduler::PrefillSize() const {
  // This counts both local prefills and prompts a peer computes, from the first chunk up to the
  // result that ends the prefill.
  return countRequests([](const Request& r) {
    return r.Is<fsm::Prefilling>() || r.Is<fsm::RemotePrefilling>() ||
           r.Is<fsm::PrefillAwaitingResult>() || r.Is<fsm::PrefillDone>();
  });
}

int32_t Scheduler::RemotePrefillSize() const {
  return countRequests([](const Request& r) { return r.Is<fsm::RemotePrefilling>(); });
}

int32_t Scheduler::PdTransferSize() const {
  return static_cast<int32_t>(std::count_if(
      requests.begin(), requests.end(),
      [this](const std::unique_ptr<Request>& request) { return pdTransferInFlight(*request); }));
}

bool Scheduler::PdTransferPinned(const std::string& request_id) const {
  const Request* request = findRequest(request_id);
  return request != nullptr && pdTransferInFlight(*request);
}

int32_t Scheduler::RequestTokenSize(const std::string& request_id) const {
  // An unknown id gives -1 rather than throwing.
  const Request* request = findRequest(request_id);
  return request == nullptr ? -1 : static_cast<int32_t>(request->tokens.tokens.size());
}

int32_t Scheduler::CacheGroupTotalPages(const std::string& group_id) const {
  // The total comes from the configuration, not from the pool's current state. An unknown group
  // throws through groupIndex.
  return config.cache_groups[static_cast<std::size_t>(groupIndex(group_id))].total_pages;
}

int32_t Scheduler::CacheGroupAvailablePages(const std::string& group_id) const {
  return coordinator.GroupAvailablePages(groupIndex(group_id));
}

std::vector<std::span<const BlockTable>> Scheduler::activeTables() const {
  // Each span views a live request's block tables and stays valid only while that request keeps
  // its forward state.
  std::vector<std::span<const BlockTable>> tables;
  for (const std::unique_ptr<Request>& request : requests) {
    if (InForwardState(*request)) {
      tables.emplace_back(request->forwardResources().block_tables);
    }
  }
  return tables;
}

int32_t Scheduler::ActiveLcmBlocks() const {
  return coordinator.NumActiveLcmBlocks(activeTables());
}

bool Scheduler::cacheIsClearable(bool with_host) const {
  // Any transfer to or from a peer, or any transfer between tiers, blocks clearing before the
  // coordinator is asked.
  for (const std::unique_ptr<Request>& request : requests) {
    if (pdTransferInFlight(*request)) {
      return false;
    }
  }
  if (transfer_manager.HasTransfersInFlight()) {
    return false;
  }
  return coordinator.CacheIsClearable(with_host);
}

bool Scheduler::CanClearCache() const { return cacheIsClearable(true); }

bool Scheduler::clearCache(bool with_host) {
  // The checks repeat cacheIsClearable's own, so a refusal can log which kind of transfer blocked
  // it.
  const bool pd = std::any_of(
      requests.begin(), requests.end(),
      [this](const std::unique_ptr<Request>& request) { return pdTransferInFlight(*request); });
  const bool tier = transfer_manager.HasTransfersInFlight();
  if (pd || tier) {
    spdlog::info("[Scheduler] flush L1 cache rejected: pd_transfers={} tier_transfers={}", pd,
                 tier);
    return false;
  }
  // An empty label makes the log read "flush cache"; otherwise it reads "flush L1 cache".
  const std::string_view label = with_host ? "" : "L1 ";
  const bool cleared = with_host ? coordinator.ClearCache() : coordinator.ClearDeviceCache();
  if (cleared) {
    spdlog::info("[Scheduler] flush {}cache completed", label);
  } else {
    spdlog::info("[Scheduler] flush {}cache rejected: cached blocks are still pinned", label);
  }
  return cleared;
}

bool Scheduler::ClearL1Cache() { return clearCache(false); }

bool Scheduler::ClearCache() { return clearCache(true); }

std::vector<std::string> Scheduler::PrefixHashesForTokens(
    const std::vector<int32_t>& tokens) const {
  // The whole vector counts as the prefill target, so the page holding its last token is left out,
  // as in admission.
  TokenContainer container{tokens, static_cast<int32_t>(tokens.size())};
  return HashLeadingPages(container, config.prefix_granularity,
                          static_cast<int32_t>(tokens.size()));
}

std::vector<std::string> Scheduler::WaitingPrefixHashes() const {
  std::vector<Request*> snapshot;
  snapshot.reserve(requests.size());
  for (const std::unique_ptr<Request>& request : requests) {
    snapshot.push_back(request.get());
  }
  const Request* readmission = readmissionCandidate(snapshot);
  const bool prefilling = std::any_of(snapshot.begin(), snapshot.end(),
                                      [](const Request* r) { return r->Is<fsm::Prefilling>(); });
  // Free batch slots are counted against requests that are prefilling or decoding. With none free
  // and no readmission candidate, nothing is previewed.
  const int32_t free = config.max_batch_size - PrefillSize() - DecodingSize();
  std::vector<std::string> result;
  if (readmission == nullptr && free <= 0) {
    return result;
  }
  // Requests sharing a prefix contribute each hash once, with the readmission candidate's hashes
  // first.
  std::unordered_set<std::string> seen;
  const auto collect = [&](const Request& request) {
    for (std::string& hash :
         HashLeadingPages(request.tokens, request.page_size, request.tokens.prefill_target)) {
      if (seen.insert(hash).second) {
        result.push_back(std::move(hash));
      }
    }
  };
  if (readmission != nullptr) {
    collect(*readmission);
  }
  // New admissions are previewed only when no local prefill is running and the device has a free
  // LCM block. A readmission takes one of the free slots: 8 slots with 5 in use leave 3, so only 2
  // new requests are previewed.
  if (free >= 1 && !prefilling && coordinator.NumAvailableLcmBlocks() > 0) {
    int32_t allowance = readmission != nullptr ? std::max(free - 1, 0) : free;
    for (const Request* request : snapshot) {
      if (allowance <= 0) {
        break;
      }
      if (request == readmission) {
        continue;
      }
      if (awaitsNewAdmission(*request)) {
        collect(*request);
        --allowance;
      }
    }
  }
  return result;
}

}  // namespace vantrel
