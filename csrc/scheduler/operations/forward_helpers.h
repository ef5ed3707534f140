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

// Whether a retracted request waits for readmission ahead of new requests.
bool PrefersReadmission(const Request& request);

}  // namespace vantrel
