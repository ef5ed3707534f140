#pragma once

// The randomized driver's own record of what it runs, as a caller that stands in for the model
// keeps it: the requests it submitted with the tokens each is to produce, the results it owes
// for every operation, the copies in flight, and what it expects of an operation from them.

#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "scheduler/driver/content_model.h"
#include "scheduler/driver/operation_positions.h"
#include "scheduler/driver/scheduler_driver_support.h"
#include "scheduler/scheduler.h"

namespace vantrel::testing {

// A forward result the model owes for one operation.
struct Owed {
  // Tokens decided when the plan was taken.
  int32_t tokens = 0;
  // Tokens the operation was planned to bring at most; a longer result is one the next
  // operation was not planned for.
  int32_t reserve = 0;
  // Reported from this step on.
  int step = 0;
  // A decode: the position of the token it feeds, as the plan's checks worked it out.
  int32_t position = -1;
  // Names the operation among every one the driver took.
  uint64_t serial = 0;
  // The forward has run and produced `result`.
  bool ran = false;
  std::vector<int32_t> result;
  // The caller retracted the request after the operation was planned: its result is still
  // reported, as a server reports every operation it launched, and must be ignored.
  bool stale = false;
  // A prefill worker's final chunk is answered first without its token, then with it.
  bool empty_first = false;
};

// Where the peer of a decode worker writes a request's prompt.
struct RemoteWrite {
  std::vector<std::vector<int32_t>> rows;
  int32_t begin = 0;
  int32_t end = 0;
};

// The driver's own record of a request.
struct Model {
  int submitted_at = 0;
  int32_t prompt = 0;
  // The request has a limit of new tokens of its own, which the caller keeps to.
  bool limited = false;
  // Output tokens after which the model finishes the request.
  int32_t target = 0;
  int32_t generated = 0;
  // Output tokens decided, reported or not.
  int32_t decided = 0;
  // Every token decided so far, with the labels of their positions.
  LabelledTokens sequence;
  std::optional<RemoteWrite> remote;
  // Counts the times the driver let go of what the request was running.
  int32_t forgotten = 0;
  std::deque<Owed> owed;

  // Roles P and D: when the bootstrap arrives.
  std::optional<int> bootstrap_at;
  // The peer's answer to a hand-over (P) or a remote prefill (D).
  std::optional<int> peer_at;
  bool peer_fails = false;
  // Tokens the next decode may bring after the caller raised its reserve.
  int32_t reserve = 0;
  // The speculative candidates the request holds from its latest result that had any.
  std::vector<int32_t> candidates;
  // Finished or aborted by the driver.
  bool done = false;
  // Retracted holding more than the device tier holds: the caller ends it at this step.
  std::optional<int> end_outgrown_at;
};

struct InFlight {
  uint32_t op_id = 0;
  int step = 0;
  bool success = true;
  std::vector<CacheTransfer> transfers = {};
  // Write-backs: copied by the caller already.
  bool copied = false;
};

// One plan's forward work that the caller has not run yet; `serials` names each operation's
// result among the ones its request owes.
struct PendingForward {
  ForwardBatch batch;
  std::optional<ForwardBatch> remote_decode;
  std::vector<uint64_t> serials;
  // Per hand-over, its request's `forgotten` count when the plan was taken.
  std::vector<int32_t> handed_over = {};
};

// The position of the token a decode planned now feeds: the request's last token, moved on by
// what its forwards still in flight bring.
inline int32_t PlannedPosition(const Scheduler& scheduler, const std::string& id,
                               const Model& model) {
  int32_t position = scheduler.RequestTokenSize(id) - 1;
  for (const Owed& owed : model.owed) {
    position += owed.tokens;
  }
  return position;
}

// Operation i of the batch as the model runs it. A decode writes from the position of the
// token it feeds, its width on, but never past its request's own limit: the candidates past it
// have no page.
inline OperationShape ShapeAt(const DriverCase& c, const ForwardBatch& batch, std::size_t i,
                              int32_t position, const Model& model) {
  OperationShape shape = ShapeOf(batch, i, position);
  if (!shape.prefill && model.limited && c.role != Role::P) {
    const int32_t width = c.decode_input_tokens;
    const int32_t limit = model.prompt + std::max(width, model.target) + c.overlap * width;
    if (position < limit) {
      shape.length = std::min(shape.length, limit - position);
    }
  }
  return shape;
}

}  // namespace vantrel::testing
