#pragma once

// Every index entry on every tier must hold its key's content: a device or host entry the
// labels of the positions its key names, an outside-storage key what the caller stored under it.

#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "scheduler/driver/content_model.h"
#include "scheduler/scheduler.h"

namespace vantrel::testing {

inline std::string DescribeSlots(const std::vector<Label>& slots) {
  std::string text;
  for (const Label label : slots) {
    text += (text.empty() ? "" : " ") + LabelName(label);
  }
  return text;
}

inline std::string DescribeKey(const Scheduler& scheduler, const CacheKey& key) {
  std::ostringstream out;
  out << "group " << scheduler.Config().cache_groups[key.group_id].group_id << " page "
      << key.content_hash.substr(0, 12) << "/" << key.page_offset;
  return out.str();
}

// The first entry whose page holds other content than its key's, described; entries on the
// pages in `pending` (a forward that has not run yet still writes them) are left for later.
inline std::optional<std::string> MisplacedContent(
    const Scheduler& scheduler, ContentModel& content,
    const std::set<std::pair<std::size_t, int32_t>>& pending) {
  const CacheCoordinator& coordinator = scheduler.Coordinator();
  const auto tiers = {std::pair{"device", &scheduler.DevicePool()},
                      std::pair{"host", &scheduler.HostPool()}};
  for (std::size_t g = 0; g < coordinator.groups().size(); ++g) {
    const CacheGroup& group = coordinator.groups()[g];
    for (const auto& [tier, pool] : tiers) {
      const PrefixCacheIndex::CacheEntries* entries = group.index.Entries(*pool);
      if (entries == nullptr) {
        continue;
      }
      const bool device = pool == &scheduler.DevicePool();
      for (const PrefixCacheIndex::CacheEntry& entry : entries->entries) {
        const int32_t page = group.allocator.ResolveCacheBlockId(entry.block->location());
        if (device && pending.contains({g, page})) {
          continue;
        }
        const std::optional<std::vector<Label>> expected = content.KeyContent(entry.key);
        const std::vector<Label>& held =
            (device ? content.device() : content.host()).Page(group.spec, g, page);
        if (!expected || held != *expected) {
          std::ostringstream out;
          out << tier << " page " << page << " is indexed as " << DescribeKey(scheduler, entry.key)
              << " but holds [" << DescribeSlots(held) << "]";
          if (expected) {
            out << " instead of [" << DescribeSlots(*expected) << "]";
          } else {
            out << ", a content no request has";
          }
          return out.str();
        }
      }
    }
  }
  for (const CacheKey& key : coordinator.storageKeys()) {
    const std::optional<std::vector<Label>> expected = content.KeyContent(key);
    const std::vector<Label> held = content.Stored(key);
    if (!expected || held != *expected) {
      return "outside-storage key " + DescribeKey(scheduler, key) + " holds [" +
             DescribeSlots(held) + "]" +
             (expected ? " instead of [" + DescribeSlots(*expected) + "]" : std::string());
    }
  }
  return std::nullopt;
}

}  // namespace vantrel::testing
