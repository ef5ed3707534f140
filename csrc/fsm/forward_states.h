#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "cache/core/block_table.h"
#include "scheduler/req_pool.h"
#include "scheduler/token_container.h"

namespace vantrel {

// What one prefill step feeds the model.
struct PrefillInfo {
  // The replayed tokens, then the window; a view into the request's tokens.
  std::span<const int32_t> input_ids;
  // Per input position the token that follows it, or -1 past the prefill target.
  std::vector<int32_t> shifted_input_ids;
  // Tokens already in the cache in front of the input.
  int32_t extend_prefix_len = 0;
  int32_t input_length = 0;
  int32_t extend_replay_len = 0;
};

namespace fsm {

// What a running request has hashed and published so far.
struct CacheProgress {
  // Content hashes of the prefix pages hashed so far, in page order.
  std::vector<std::string> page_hashes;
  // Granted at admission.
  uint64_t access_epoch = 0;
  // Pending promotion boundary in tokens still to be published; 0 when none.
  int32_t promotion_boundary = 0;
  // Token positions at which recurrent-state checkpoints were materialized.
  std::vector<int32_t> state_boundaries;
};

// One forward operation planned for a request and not answered yet.
struct PlannedForward {
  // A decode step; otherwise a prefill chunk.
  bool decode = false;
  // The position after the last one whose KV the operation computes (for a decode, as planned).
  int32_t computes_to = 0;
  // Tokens its result is expected to bring: what an operation planned after it, before its
  // result arrives, takes as landed.
  int32_t brings = 0;
};

// What a request holds in every forward state. Move-only: destroying it returns the pool slot
// and drops whatever page references the tables still hold.
struct ForwardResources {
  TokenContainer* tokens = nullptr;
  int32_t page_size = 0;
  ReqPoolIndex pool_index;
  // One table per cache group, in group order.
  std::vector<BlockTable> block_tables;
  CacheProgress cache_progress;
  // Forward operations emitted and not yet answered by a forward result.
  int32_t forwards_in_flight = 0;
  // Those operations, oldest first: results answer them in this order.
  std::vector<PlannedForward> planned{};
  // Positions whose KV was cached at admission or computed by forwards that have reported:
  // only these may be copied to the host or published at the request's end.
  int32_t reported_tokens = 0;
  // The end of the prefill once the request decodes: an empty result for the final chunk
  // leaves the last prompt token computed although it is the last token.
  int32_t computed_floor = 0;

  // One forward result arrived. Throws std::logic_error, changing nothing, when none was
  // outstanding: a duplicate or unsolicited result from the caller.
  void ResultLanded();
  // A forward operation was emitted for the request.
  void ForwardPlanned(PlannedForward forward);
  // Tokens the forwards in flight are expected to bring (each up to a caller's reserve).
  int64_t TokensInFlight() const;
  // The position after the last one that a forward in flight computes; 0 when none is.
  int32_t PlannedEnd() const;
};

struct Bootstrapping {
  TokenContainer* tokens = nullptr;
  int32_t page_size = 0;
};

struct Submitted {
  TokenContainer* tokens = nullptr;
  int32_t page_size = 0;
};

// In the four window states `window` is the chunk most recently scheduled and
// `reserve_tokens` what to reserve ahead at the next scheduling.
struct Prefilling {
  ForwardResources resources;
  TokenContainer::Window window;
  int32_t reserve_tokens = 0;
};

struct RemotePrefilling {
  ForwardResources resources;
  TokenContainer::Window window;
  int32_t reserve_tokens = 0;
};

struct PrefillAwaitingResult {
  ForwardResources resources;
  TokenContainer::Window window;
  int32_t reserve_tokens = 0;
};

struct PrefillDone {
  ForwardResources resources;
  TokenContainer::Window window;
  int32_t reserve_tokens = 0;
};

struct Decoding {
  ForwardResources resources;
  int32_t reserve_tokens = 0;

  // `reserve_tokens`; a negative value (a caller's bad reserve update) fails here.
  int32_t ReserveNumTokensInNextScheduleEvent() const;
};

struct Retracted {
  TokenContainer* tokens = nullptr;
  int32_t page_size = 0;
  // Orders retractions: smaller is earlier.
  uint64_t retraction_seq = 0;
  // Readmission takes the request before new ones.
  bool prefer_readmission = false;
  // The request had generated tokens when it was retracted.
  bool had_output = false;
};

struct Finished {};

// The index of a state is its position here.
using RequestState =
    std::variant<Bootstrapping, Submitted, Prefilling, RemotePrefilling, PrefillAwaitingResult,
                 PrefillDone, Decoding, Retracted, Finished>;

// The model input of a prefill step over `window`, widened in front by its replay.
PrefillInfo MakePrefillInfo(const ForwardResources& resources, TokenContainer::Window window);

}  // namespace fsm
}  // namespace vantrel
