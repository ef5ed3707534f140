#pragma once

// One run of the small-tier driver, drawn from its seed: a device tier of a few LCM blocks, a
// mix of cache groups, the scheduler's switches, and the habits of the caller that drives it.

#include <cstdint>
#include <random>
#include <sstream>
#include <string>

#include "scheduler/scheduler.h"
#include "scheduler/scheduler_test_support.h"

namespace vantrel::testing {

struct SmallTierCase {
  Role role = Role::Fused;
  // decode_input_tokens.
  int32_t width = 1;
  // The device tier, the null block aside.
  int32_t lcm_blocks = 8;
  int32_t granularity = 8;
  int32_t full_packing = 2;
  // A sliding-window group, a replayable one rebuilt by prefix replay, a recurrent-state group.
  bool window = false;
  int32_t window_tokens = 12;
  bool replayed_window = false;
  int32_t replay_window_tokens = 8;
  int32_t prefix_replay_tokens = 0;
  bool state = false;
  bool mixed = false;
  // Host LCM blocks, the null block aside; 0 is the host tier off.
  int32_t host_blocks = 0;
  // The caller plans a step ahead: most results come a plan late.
  bool overlap = false;
  int32_t budget = 8;
  int32_t batch = 3;
  // Requests the caller submits, not counting those that reuse an ended request's id.
  int32_t requests = 6;
  // The caller retracts requests whose operations are in flight, not only idle ones.
  bool retracts_in_flight = true;
  // The caller never answers the operations in flight at its Retract.
  bool drops_results = false;
  // The caller uses the id of a request it ended with operations in flight again.
  bool reuses_busy_ids = true;
  // A decode worker's peer reports a remote prefill that was in flight at the caller's Retract.
  bool late_peer_reports = true;

  // The caller keeps out of the situations of the results and reports an earlier plan still
  // owes: it retracts only requests with nothing in flight, uses only the ids of requests that
  // ended with nothing in flight again, and its peer drops a retracted remote prefill.
  void Calm() {
    retracts_in_flight = false;
    reuses_busy_ids = false;
    late_peer_reports = false;
  }

  std::string Describe() const {
    std::ostringstream out;
    out << (role == Role::Fused ? "Fused"
            : role == Role::P   ? "P"
                                : "D")
        << " width " << width << ", " << lcm_blocks << " LCM blocks, granularity " << granularity
        << ", full attention of 4-token pages " << full_packing << " to a block";
    if (window) {
      out << ", a " << window_tokens << "-token window";
    }
    if (replayed_window) {
      out << ", a replayable " << replay_window_tokens << "-token window with "
          << prefix_replay_tokens << " replay tokens";
    }
    if (state) {
      out << ", a state group of " << granularity << "-token pages";
    }
    out << "; budget " << budget << ", batch " << batch << (mixed ? ", mixed" : "")
        << (host_blocks > 0 ? ", host tier of " + std::to_string(host_blocks) + " blocks"
                            : ", host tier off")
        << (overlap ? ", results a plan late" : "") << "; " << requests << " requests"
        << (retracts_in_flight ? ", retracts with forwards in flight" : ", retracts idle requests")
        << (drops_results ? ", drops the results of retracted forwards" : "")
        << (reuses_busy_ids ? "" : ", reuses only idle ids")
        << (role == Role::D && !late_peer_reports ? ", no late peer reports" : "");
    return out.str();
  }
};

inline SchedulerConfig SmallTierConfig(const SmallTierCase& c) {
  SchedulerConfig config;
  config.role = c.role;
  config.prefix_granularity = c.granularity;
  config.num_device_pages = 1 + c.lcm_blocks;
  config.num_host_pages = c.host_blocks > 0 ? 1 + c.host_blocks : 0;
  config.disable_l2_cache = c.host_blocks == 0;
  config.enable_mixed_prefill_decode = c.mixed;
  config.overlap_schedule_depth = c.overlap ? 1 : 0;
  config.decode_input_tokens = c.width;
  config.max_scheduled_tokens = c.budget;
  config.max_batch_size = c.batch;
  config.cache_groups = {FullGroup("full", 4, c.full_packing)};
  if (c.window) {
    config.cache_groups.push_back(SlidingGroup("swa", 4, c.window_tokens, 2));
  }
  if (c.replayed_window) {
    config.cache_groups.push_back(SlidingGroup("replay", 4, c.replay_window_tokens, 2));
    config.cache_groups.back().replayable = true;
    config.prefix_replay_tokens = c.prefix_replay_tokens;
  }
  if (c.state) {
    config.cache_groups.push_back(StateGroup("ssm", c.granularity));
  }
  return config;
}

// The case of one seed. A tier too small for a request of a few tokens grows until one fits.
inline SmallTierCase DrawSmallTierCase(Role role, int32_t width, uint32_t seed) {
  std::mt19937 rng(seed * 2654435761u ^ (static_cast<uint32_t>(role) << 8) ^
                   static_cast<uint32_t>(width));
  const auto uniform = [&](int32_t lo, int32_t hi) {
    return std::uniform_int_distribution<int32_t>(lo, hi)(rng);
  };
  SmallTierCase c;
  c.role = role;
  c.width = width;
  c.lcm_blocks = uniform(3, 10);
  c.granularity = uniform(0, 1) == 0 ? 4 : 8;
  c.full_packing = uniform(1, 2);
  // Full attention alone, with a window, a replayed window, a state group, or two of them (a
  // replayed window never beside a state group).
  switch (uniform(0, 5)) {
    case 1:
      c.window = true;
      break;
    case 2:
      c.replayed_window = true;
      break;
    case 3:
      c.state = true;
      break;
    case 4:
      c.window = c.state = true;
      break;
    case 5:
      c.window = c.replayed_window = true;
      break;
    default:
      break;
  }
  c.window_tokens = uniform(0, 1) == 0 ? 8 : 12;
  c.replay_window_tokens = uniform(0, 1) == 0 ? 4 : 8;
  c.prefix_replay_tokens = uniform(1, c.replay_window_tokens);
  c.mixed = role == Role::Fused && uniform(0, 1) == 0;
  c.host_blocks = uniform(0, 1) == 0 ? 0 : uniform(3, 12);
  c.overlap = uniform(0, 1) == 0;
  // Mostly a few pages of budget; now and then enough for a whole request in one chunk.
  c.budget = uniform(0, 3) != 0 ? 4 * uniform(2, 4) : 32 * uniform(1, 2);
  if (c.replayed_window) {
    c.budget = std::max(c.budget,
                        c.replay_window_tokens + std::max(c.replay_window_tokens, c.granularity));
  }
  c.batch = uniform(2, 4);
  c.requests = uniform(3, 7);
  c.retracts_in_flight = uniform(0, 2) != 0;
  c.drops_results = uniform(0, 3) == 0;
  c.reuses_busy_ids = uniform(0, 3) != 0;
  c.late_peer_reports = uniform(0, 3) != 0;
  while (c.lcm_blocks < 16 &&
         Scheduler(SmallTierConfig(c)).MaxSingleRequestTokens() < c.width + 2) {
    ++c.lcm_blocks;
  }
  return c;
}

}  // namespace vantrel::testing
