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
  info.shifted_input_ids.resize(static_cast<std::size_t>(count), -1);
  for (int32_t i = 0; i < count; ++i) {
    const int64_t next = int64_t{begin} + i + 1;
    if (next < limit) {
      info.shifted_input_ids[static_cast<std::size_t>(i)] =
          container.tokens[static_cast<std::size_t>(next)];
    }
  }
  info.extend_prefix_len = begin;
  info.input_length = count;
  info.extend_replay_len = window.replay;
  return info;
}

}  // namespace vantrel::fsm
