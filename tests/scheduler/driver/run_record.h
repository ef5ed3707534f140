#pragma once

// A digest per step of everything a caller of the scheduler sees: the plan, the KV-cache events,
// the answers of the queries, the log lines and the texts of the exceptions. The lines logged
// while a record lives go to it alone. Kept for a few
// seeded driver runs as test data, it shows that work on the scheduler's internals changed
// nothing a caller could observe, and at which step it first did.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "scheduler/scheduler.h"
#include "scheduler/scheduler_test_support.h"
#include "test_support/log_capture.h"

namespace vantrel::testing {

// FNV-1a over a stream of fields, each closed by a separator so that a field's end is part of
// what is digested.
class StepDigest {
 public:
  void Bytes(const void* data, std::size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < size; ++i) {
      hash_ = (hash_ ^ bytes[i]) * 0x100000001b3ULL;
    }
  }
  StepDigest& operator<<(std::string_view text) {
    Bytes(text.data(), text.size());
    return Close();
  }
  StepDigest& operator<<(const char* text) { return *this << std::string_view(text); }
  StepDigest& operator<<(const std::string& text) { return *this << std::string_view(text); }
  StepDigest& operator<<(int64_t value) {
    Bytes(&value, sizeof value);
    return Close();
  }
  StepDigest& operator<<(int32_t value) { return *this << static_cast<int64_t>(value); }
  StepDigest& operator<<(uint32_t value) { return *this << static_cast<int64_t>(value); }
  StepDigest& operator<<(uint64_t value) { return *this << static_cast<int64_t>(value); }
  StepDigest& operator<<(bool value) { return *this << static_cast<int64_t>(value ? 1 : 0); }
  template <typename T>
  StepDigest& operator<<(const std::vector<T>& values) {
    *this << static_cast<int64_t>(values.size());
    for (const auto& value : values) {
      *this << value;
    }
    return *this;
  }
  StepDigest& operator<<(const std::vector<bool>& values) {
    *this << static_cast<int64_t>(values.size());
    for (const bool value : values) {
      *this << value;
    }
    return *this;
  }
  template <typename V>
  StepDigest& operator<<(const std::map<std::string, V>& values) {
    *this << static_cast<int64_t>(values.size());
    for (const auto& [key, value] : values) {
      *this << key << value;
    }
    return *this;
  }
  uint64_t value() const { return hash_; }

 private:
  StepDigest& Close() {
    const unsigned char separator = 0xff;
    Bytes(&separator, 1);
    return *this;
  }
  uint64_t hash_ = 0xcbf29ce484222325ULL;
};

inline void DigestBatch(StepDigest& d, const ForwardBatch& b) {
  d << "forward" << b.request_ids << b.request_pool_indices << b.input_lengths << b.prefill_lengths
    << b.input_ids << b.shifted_input_ids << b.extend_prefix_lens << b.extend_replay_lens
    << b.decode_input_ids << b.spec_candidate_ids << b.block_tables << b.flat_block_tables;
}

template <typename CopyBatch>
void DigestCopies(StepDigest& d, const CopyBatch& b) {
  d << b.op_ids << b.group_ids << b.src_pages << b.dst_pages << b.content_hashes << b.page_offsets;
}

inline void DigestPlan(StepDigest& d, const ExecutionPlan& plan) {
  d << "plan" << plan.pages_to_zero;
  for (const std::optional<ForwardBatch>* remote : {&plan.remote_decode, &plan.remote_prefill}) {
    d << remote->has_value();
    if (remote->has_value()) {
      DigestBatch(d, **remote);
    }
  }
  d << static_cast<int64_t>(plan.batches.size());
  for (const auto& batch : plan.batches) {
    if (const auto* forward = std::get_if<ForwardBatch>(&batch)) {
      DigestBatch(d, *forward);
    } else if (const auto* load = std::get_if<LoadBackBatch>(&std::get<CacheBatch>(batch))) {
      d << "load";
      DigestCopies(d, *load);
      d << load->prefetch_from_storage;
    } else {
      const auto& write = std::get<WriteBackBatch>(std::get<CacheBatch>(batch));
      d << "write";
      DigestCopies(d, write);
      d << write.source_pinned;
    }
  }
}

inline void DigestKvEvents(StepDigest& d, const std::vector<KvEvent>& events) {
  for (const KvEvent& event : events) {
    if (const auto* stored = std::get_if<KvBlockStoredEvent>(&event)) {
      d << "stored" << stored->block_hashes << stored->parent_block_hash.has_value()
        << stored->parent_block_hash.value_or(0) << stored->token_ids << stored->block_size;
    } else {
      d << "removed" << std::get<KvBlockRemovedEvent>(event).block_hashes;
    }
  }
}

// Every index entry of every group on both tiers, in registration order.
inline void DigestIndexes(StepDigest& d, const Scheduler& scheduler) {
  for (const CacheGroup& group : scheduler.Coordinator().groups()) {
    for (const BlockPool* pool : {&scheduler.DevicePool(), &scheduler.HostPool()}) {
      const PrefixCacheIndex::CacheEntries* entries = group.index.Entries(*pool);
      d << "index" << (entries != nullptr);
      if (entries == nullptr) {
        continue;
      }
      for (const PrefixCacheIndex::CacheEntry& entry : entries->entries) {
        d << entry.key.group_id << entry.key.content_hash << entry.key.page_offset
          << entry.block->location().lcm_block_id << entry.block->location().slot
          << entry.access_epoch << entry.logical_block << static_cast<int32_t>(entry.boundary_kind)
          << entry.reused;
      }
    }
  }
}

// The answers of the scheduler's queries, requests taken by id.
inline void DigestQueries(StepDigest& d, const Scheduler& scheduler) {
  std::vector<std::string> ids;
  for (const auto& request : scheduler.Requests()) {
    ids.push_back(request->request_id);
  }
  std::sort(ids.begin(), ids.end());
  d << "queries";
  for (const std::string& id : ids) {
    d << id << scheduler.FindRequest(id)->StateName() << scheduler.RequestTokenSize(id)
      << scheduler.PdTransferPinned(id);
  }
  d << scheduler.BootstrappingSize() << scheduler.WaitingSize() << scheduler.DecodingSize()
    << scheduler.PrefillSize() << scheduler.RemotePrefillSize() << scheduler.PdTransferSize()
    << scheduler.ActiveLcmBlocks() << scheduler.CanClearCache()
    << scheduler.Coordinator().NumAvailableLcmBlocks() << scheduler.DevicePool().NumEmptyLcmBlocks()
    << scheduler.HostPool().NumEmptyLcmBlocks() << scheduler.WaitingPrefixHashes();
  for (const CacheGroupConfig& group : scheduler.Config().cache_groups) {
    d << scheduler.CacheGroupTotalPages(group.group_id)
      << scheduler.CacheGroupAvailablePages(group.group_id);
  }
  DigestIndexes(d, scheduler);
}

// One run's digests: the steps of the run, then those of the drain.
class RunRecord {
 public:
  StepDigest& digest() { return digest_; }
  void Exception(std::string_view what) { digest_ << "exception" << what; }
  // Closes the step with the queries' answers and the lines logged since the last step.
  void EndStep(const Scheduler& scheduler, bool draining) {
    DigestQueries(digest_, scheduler);
    const std::string log = capture_.Text();
    digest_ << "log" << std::string_view(log).substr(logged_);
    logged_ = log.size();
    (draining ? drain_ : steps_).push_back(static_cast<uint32_t>(digest_.value() >> 32));
    digest_ = StepDigest();
  }

  // "<steps> <drain>", each a list of 8-digit hexadecimal digests.
  std::string Text() const {
    std::string text;
    const auto append = [&](const std::vector<uint32_t>& digests) {
      for (const uint32_t digest : digests) {
        char hex[10];
        std::snprintf(hex, sizeof hex, "%08x", digest);
        text += hex;
        text += ',';
      }
    };
    append(steps_);
    text += ' ';
    append(drain_);
    return text;
  }
  const std::vector<uint32_t>& steps() const { return steps_; }

 private:
  // Every line logged while the record lives, at info level and above.
  LogCapture capture_;
  std::size_t logged_ = 0;
  StepDigest digest_;
  std::vector<uint32_t> steps_;
  std::vector<uint32_t> drain_;
};

// ---- kept records ----

// The recorded digests of one run, as RunRecord::Text writes them; empty when none is kept.
inline std::string RecordedRun(const std::string& name) {
  std::ifstream in(VANTREL_RECORDED_RUNS);
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > name.size() && line.compare(0, name.size(), name) == 0 &&
        line[name.size()] == ' ') {
      return line.substr(name.size() + 1);
    }
  }
  return {};
}

// The digests of a record's text: its steps, then its drain.
inline std::pair<std::vector<std::string>, std::vector<std::string>> SplitRecord(
    const std::string& text) {
  const auto split = [](const std::string& list) {
    std::vector<std::string> digests;
    std::istringstream in(list);
    for (std::string digest; std::getline(in, digest, ',');) {
      digests.push_back(digest);
    }
    return digests;
  };
  const std::size_t space = text.find(' ');
  return {split(text.substr(0, space)),
          space == std::string::npos ? std::vector<std::string>() : split(text.substr(space + 1))};
}

// Names the first step at which the run differs from the kept one. A run shorter than the kept
// one (the sanitizer build's) is compared over its steps before the drain.
inline void CompareWithRecord(const std::string& name, const RunRecord& record, bool whole) {
  const std::string kept_text = RecordedRun(name);
  ASSERT_FALSE(kept_text.empty()) << "no recorded run " << name << " in " << VANTREL_RECORDED_RUNS;
  const auto [kept_steps, kept_drain] = SplitRecord(kept_text);
  const auto [steps, drain] = SplitRecord(record.Text());
  ASSERT_LE(steps.size(), kept_steps.size()) << "run " << name << " is longer than its record";
  for (std::size_t i = 0; i < steps.size(); ++i) {
    ASSERT_EQ(steps[i], kept_steps[i])
        << "run " << name << " differs from its record at step " << i;
  }
  if (!whole) {
    return;
  }
  ASSERT_EQ(steps.size(), kept_steps.size()) << "run " << name << " is shorter than its record";
  ASSERT_EQ(drain.size(), kept_drain.size()) << "run " << name << ": the drain took other rounds";
  for (std::size_t i = 0; i < drain.size(); ++i) {
    ASSERT_EQ(drain[i], kept_drain[i])
        << "run " << name << " differs from its record at round " << i << " of the drain";
  }
}

}  // namespace vantrel::testing
