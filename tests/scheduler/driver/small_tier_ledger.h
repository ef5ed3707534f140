#pragma once

// What the small-tier driver's caller knows of each request id: the requests submitted under it
// one after the other, and the operations it owes a result for, in the order they were planned.
// An operation planned before the caller retracted or ended its request is stale: its result
// must be ignored, and until it has come no later operation may be planned under that id.

#include <algorithm>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

namespace vantrel::testing {

// One local forward operation whose result the caller owes.
struct OwedOperation {
  // Names the operation among every one the run planned.
  uint64_t serial = 0;
  // The request under the id that it was planned for (an index into the id's lives).
  int32_t life = 0;
  // The step from which its result is reported.
  int due = 0;
  bool decode = false;
  // Tokens its result brings, decided when it was planned.
  int32_t tokens = 0;
  // Planned before a Retract or an end that the caller sent since.
  bool stale = false;
};

// One request submitted under an id.
struct RequestLife {
  int submitted_at = 0;
  int32_t prompt = 0;
  int32_t max_new_tokens = 0;
  // The caller ends the request once it holds this many tokens.
  int32_t target = 0;
  // Its prompt plus its limit (the size limit for one without a limit of its own).
  int32_t token_limit = 0;
  // Tokens the scheduler must hold for it.
  int32_t tokens = 0;
  bool ended = false;
  // Roles P and D: when the bootstrap comes, and when the peer answers the remote prefill (D)
  // or the hand-over (P).
  std::optional<int> bootstrap_at;
  std::optional<int> peer_at;
  bool peer_fails = false;
  // The peer's answer to a remote prefill that was in flight at the caller's Retract.
  std::optional<int> late_peer_at;
  // The caller ends the request at this step, if it has not ended by then.
  std::optional<int> end_at;
  int warnings = 0;
  // Capacity retractions seen, and those in a row without a token in between.
  int32_t retractions = 0;
  int32_t fruitless_retractions = 0;
  int32_t tokens_at_retraction = 0;
};

struct RequestLedger {
  std::vector<RequestLife> lives;
  std::deque<OwedOperation> owed;
  // Stale operations whose results the caller will never send.
  std::vector<OwedOperation> dropped;
  // The id is to be used again once its request has gone.
  bool reuse = false;

  RequestLife& life() { return lives.back(); }
  const RequestLife& life() const { return lives.back(); }
  int32_t current() const { return static_cast<int32_t>(lives.size()) - 1; }

  // Results that may still come (or that the caller keeps back) for operations planned before
  // a Retract or the end of an earlier request under the id.
  int32_t StaleOwed() const {
    return static_cast<int32_t>(dropped.size()) +
           static_cast<int32_t>(std::count_if(owed.begin(), owed.end(),
                                              [](const OwedOperation& op) { return op.stale; }));
  }
  // Whether some of them are an earlier request's.
  bool OwesEarlierRequest() const {
    const auto earlier = [&](const OwedOperation& op) { return op.stale && op.life < current(); };
    return std::any_of(owed.begin(), owed.end(), earlier) ||
           std::any_of(dropped.begin(), dropped.end(), earlier);
  }
  // Results of the request's own operations still to come.
  int32_t LiveOwed() const {
    return static_cast<int32_t>(
        std::count_if(owed.begin(), owed.end(), [](const OwedOperation& op) { return !op.stale; }));
  }
  // Tokens the request's results still in flight bring.
  int32_t TokensInFlight() const {
    int32_t tokens = 0;
    for (const OwedOperation& op : owed) {
      tokens += op.stale ? 0 : op.tokens;
    }
    return tokens;
  }
  int LastDue() const { return owed.empty() ? 0 : owed.back().due; }
};

}  // namespace vantrel::testing
