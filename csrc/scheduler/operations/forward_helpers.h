#pragma once

// Pieces of per-step planning shared by the planner's units.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "cache/coordinator/request_progress.h"
#include "fsm/forward_states.h"
#include "scheduler/operations/forward_batch.h"
#include "scheduler/request.h"

namespace vantrel {

class CacheCoordinator;

// Describes the request's completed pages to the cache: hashes the prefix pages completed since
// the last publication into `progress` (which the result's views point into) and may clear its
// pending promotion boundary.
RequestProgress makeRequestProgress(const Request& request, fsm::CacheProgress& progress,
                                    int32_t computed_tokens, int32_t prefix_granularity,
                                    bool store_on_publish);

// The prefill operation of the request's current window.
PrefillOperation buildPrefillFromState(const Request& request, const CacheCoordinator& coordinator,
                                       std::span<const std::string> group_ids);

// Drops the state boundaries whose pages are hashed (and so published) by now.
void DropHashedStateBoundaries(fsm::CacheProgress& progress, int32_t prefix_granularity);

bool InForwardState(const Request& request);

// The chunk most recently scheduled, in the four prefill states.
TokenContainer::Window CurrentWindow(const Request& request);

// The position whose token a decode planned now feeds: the request's last token, moved on by
// the tokens its forwards in flight are expected to bring. 64-bit: those may be reserves near
// the 32-bit limit.
int64_t DecodeWritePosition(const Request& request);
// The same, for a caller that holds the request's forward resources already.
int64_t DecodeWritePosition(const Request& request, const fsm::ForwardResources& resources);

// A planning attempt on the request's own progress record: what the attempt appends to the
// page hashes, and a promotion boundary it clears, are put back unless it commits. Cheaper
// than copying every hash of the request for each attempt.
class ProgressAttempt {
 public:
  explicit ProgressAttempt(fsm::CacheProgress& record)
      : record_(record),
        page_hashes_(record.page_hashes.size()),
        promotion_boundary_(record.promotion_boundary) {}
  ~ProgressAttempt() {
    if (!committed_) {
      record_.page_hashes.resize(page_hashes_);
      record_.promotion_boundary = promotion_boundary_;
    }
  }
  ProgressAttempt(const ProgressAttempt&) = delete;
  ProgressAttempt& operator=(const ProgressAttempt&) = delete;

  fsm::CacheProgress& progress() { return record_; }
  void Commit() { committed_ = true; }

 private:
  fsm::CacheProgress& record_;
  std::size_t page_hashes_;
  int32_t promotion_boundary_;
  bool committed_ = false;
};

// Whether a retracted request waits for readmission ahead of new requests.
bool PrefersReadmission(const Request& request);

// Output a request must still have ahead to be taken by capacity retraction, and the most its
// first chunk reserves for decoding: 4,096 tokens more with each retraction it went through.
inline int64_t RetractionOutputAllowance(const Request& request) {
  return int64_t{4096} * (static_cast<int64_t>(request.num_retractions) + 1);
}

}  // namespace vantrel
