#include "fsm/forward_states.h"

#include <algorithm>
#include <stdexcept>

#include "common/check.h"

namespace vantrel::fsm {

void ForwardResources::ResultLanded() {
  if (forwards_in_flight <= 0) {
    throw std::logic_error("ForwardResources::ResultLanded: no forward operation in flight");
  }
  --forwards_in_flight;
  if (planned.empty()) {
    return;
  }
  // A decode's positions are known only once its tokens land: the caller advances those.
  if (!planned.front().decode) {
    reported_tokens = std::max(reported_tokens, planned.front().computes_to);
  }
  planned.erase(planned.begin());
}

void ForwardResources::ForwardPlanned(PlannedForward forward) {
  ++forwards_in_flight;
  planned.push_back(forward);
}

int64_t ForwardResources::TokensInFlight() const {
  int64_t tokens = 0;
  for (const PlannedForward& forward : planned) {
    tokens += forward.brings;
  }
  return tokens;
}

int32_t ForwardResources::PlannedEnd() const {
  int32_t end = 0;
  for (const PlannedForward& forward : planned) {
    end = std::max(end, forward.computes_to);
  }
  return end;
}

int32_t Decoding::ReserveNumTokensInNextScheduleEvent() const {
  _assert(reserve_tokens >= 0, "Assertion failed");
  return reserve_tokens;
}

PrefillInfo MakePrefillInfo(const ForwardResources& resources, TokenContainer::Window window) {
  _assert(window.replay >= 0 && window.replay <= window.start,
          "replay must re-feed computed prompt tokens");
  const TokenContainer& container = *resources.tokens;
  const int32_t begin = window.start - window.replay;
  const int32_t count = window.length + window.replay;

  PrefillInfo info;
  info.input_ids = container.TokenSlice({begin, count, 0});
  // Positions at or past the target have no token to predict within this prefill.
  const int64_t limit =
      std::min<int64_t>(container.prefill_target, static_cast<int64_t>(container.tokens.size()));
  // Input position i is followed by token begin + i + 1: a run of the tokens, then -1s.
  const int64_t follow_end = std::min<int64_t>(int64_t{begin} + count + 1, limit);
  std::vector<int32_t>& shifted = info.shifted_input_ids;
  shifted.reserve(static_cast<std::size_t>(count));
  if (follow_end > int64_t{begin} + 1) {
    const auto first = container.tokens.begin() + begin + 1;
    shifted.insert(shifted.end(), first, first + (follow_end - begin - 1));
  }
  shifted.resize(static_cast<std::size_t>(count), -1);
  info.extend_prefix_len = begin;
  info.input_length = count;
  info.extend_replay_len = window.replay;
  return info;
}

}  // namespace vantrel::fsm
