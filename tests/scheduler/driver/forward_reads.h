#pragma once

// In content mode every forward reads, at each position it attends to, the KV that the
// request's own tokens up to that position leave: never a zeroed page, another request's
// content or a stale page, and garbage only where a failed load-back left it for a request
// that planned over it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "scheduler/driver/content_model.h"
#include "scheduler/driver/driver_model.h"
#include "scheduler/driver/operation_positions.h"
#include "scheduler/driver/scheduler_driver_support.h"
#include "scheduler/scheduler.h"

namespace vantrel::testing {

// Which request position a label is, for a failure message.
inline std::string WhoseLabel(const std::map<std::string, Model>& models, Label label) {
  for (const auto& [id, model] : models) {
    const auto& labels = model.sequence.labels;
    const auto it = std::find(labels.begin(), labels.end(), label);
    if (it != labels.end()) {
      return " (position " + std::to_string(it - labels.begin()) + " of " + id + ")";
    }
  }
  return "";
}

// Checks every slot an operation of request `id` reads; whether it read garbage, which only a
// request in `tainted` (one that planned over a failed load-back, or read such garbage before)
// may. A request that reads garbage joins `tainted`.
inline bool ExpectReadsOfOwnContent(const Scheduler& scheduler, ContentModel& content,
                                    const std::map<std::string, Model>& models,
                                    std::set<std::string>& tainted, const std::string& id,
                                    const Model& model,
                                    const std::vector<std::vector<int32_t>>& rows,
                                    const OperationShape& shape, const char* kind) {
  bool garbage = false;
  const std::vector<CacheGroupSpec>& groups = content.groups();
  for (std::size_t g = 0; g < groups.size(); ++g) {
    const PositionRange range = ReadPositions(groups[g], shape);
    for (int32_t position = range.begin; position < range.end; ++position) {
      const std::optional<Label> held = content.Read(g, rows[g], position);
      const Label expected = model.sequence.labels[static_cast<std::size_t>(position)];
      if (held && *held == kGarbage && tainted.contains(id)) {
        garbage = true;
        continue;
      }
      if (!held || *held != expected) {
        ADD_FAILURE() << kind << " of " << id << " ("
                      << (shape.prefill ? "prefill from " + std::to_string(shape.prefix) +
                                              " replaying " + std::to_string(shape.replay) +
                                              " of " + std::to_string(shape.length)
                                        : "decode at " + std::to_string(shape.position))
                      << ") reads position " << position << " of group "
                      << scheduler.Config().cache_groups[g].group_id << " through page "
                      << PageAt(groups[g], rows[g], position) << ", which holds "
                      << (held ? LabelName(*held) : std::string("no page")) << " instead of "
                      << LabelName(expected) << WhoseLabel(models, held ? *held : kUnknown)
                      << "\nrow: " << DescribeRow(rows[g]) << "\n"
                      << Snapshot(scheduler);
        return garbage;
      }
    }
  }
  if (garbage) {
    tainted.insert(id);
  }
  return garbage;
}

}  // namespace vantrel::testing
