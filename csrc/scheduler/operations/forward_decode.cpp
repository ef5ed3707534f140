// Decode steps: room for the next tokens in every group, pages a sliding window no longer
// covers, and publication of the pages completed since the last one.
#include <algorithm>
#include <limits>
#include <utility>
#include <variant>

#include "cache/coordinator/cache_coordinator.h"
#include "common/check.h"
#include "scheduler/operations/cache.h"
#include "scheduler/operations/forward_helpers.h"
#include "scheduler/operations/group_demands.h"
#include "scheduler/scheduler.h"

namespace vantrel {
namespace {

// Whether dropping the table's expired pages would free a page or leave it unpinned in the
// index; pages that another holder still pins stay until a later admission.
bool HasFreeableExpiredPage(const CacheCoordinator& coordinator, std::size_t group,
                            const BlockTable& table, int32_t computed_tokens) {
  const CacheGroup& cache_group = coordinator.groups()[group];
  const int32_t expired =
      coordinator.geometries()[group].ExpiredBlocksAt(cache_group.spec, computed_tokens);
  const int32_t end = std::min(expired, static_cast<int32_t>(table.blocks.size()));
  for (int32_t j = table.leading_null_blocks; j < end; ++j) {
    const CacheBlockRef& page = table.blocks[static_cast<std::size_t>(j)];
    if (!page) {
      continue;
    }
    const uint32_t uses = page.use_count();
    if (uses == 1) {
      return true;
    }
    if (uses == 2) {
      const PrefixCacheIndex::CacheEntry* entry =
          cache_group.index.FindAt(coordinator.devicePool(), page->location());
      if (entry != nullptr && &*entry->block == &*page) {
        return true;
      }
    }
  }
  return false;
}

// A position keeps its id while it holds the same page: admission only appends, nulls or
// switches a position to an already cached page, and a fresh admission starts the record over,
// so a page seen at a position is the one resolved there.
void RefreshDecodeBlockTables(Request& request, const CacheCoordinator& coordinator) {
  const std::vector<BlockTable>& tables = request.BlockTablesRef();
  std::vector<Request::DecodeBlockPages>& known = request.decode_block_pages;
  std::vector<std::vector<int32_t>>& rows = request.decode_block_tables;
  if (known.size() != tables.size() || rows.size() != tables.size()) {
    known.assign(tables.size(), {});
    rows.assign(tables.size(), {});
  }
  for (std::size_t i = 0; i < tables.size(); ++i) {
    const std::vector<CacheBlockRef>& blocks = tables[i].blocks;
    const GroupAllocator& allocator = coordinator.groups()[i].allocator;
    std::vector<const CacheBlock*>& pages = known[i].pages;
    std::vector<int32_t>& ids = rows[i];
    const std::size_t kept = std::min(pages.size(), blocks.size());
    const auto nulls = std::min(
        static_cast<std::size_t>(std::max(tables[i].leading_null_blocks, 0)), blocks.size());
    pages.resize(blocks.size(), nullptr);
    ids.resize(blocks.size(), 0);
    const auto resolve = [&](std::size_t j, const CacheBlock* page) {
      pages[j] = page;
      ids[j] = page != nullptr ? allocator.ResolveCacheBlockId(page->location()) : 0;
    };
    // A window's leading null pages stay null: only positions past them are compared. Most
    // positions are unchanged, so each run of them is compared without a branch per page.
    const auto page_at = [&](std::size_t j) -> const CacheBlock* {
      return blocks[j] ? &*blocks[j] : nullptr;
    };
    constexpr std::size_t kRun = 8;
    for (std::size_t j = std::min(known[i].null_prefix, nulls); j < kept;) {
      const std::size_t end = std::min(kept, j + kRun);
      bool changed = false;
      for (std::size_t k = j; k < end; ++k) {
        changed |= pages[k] != page_at(k);
      }
      if (changed) {
        for (std::size_t k = j; k < end; ++k) {
          if (const CacheBlock* page = page_at(k); pages[k] != page) {
            resolve(k, page);
          }
        }
      }
      j = end;
    }
    for (std::size_t j = kept; j < blocks.size(); ++j) {
      resolve(j, blocks[j] ? &*blocks[j] : nullptr);
    }
    known[i].null_prefix = nulls;
  }
  request.decode_block_tables_valid = true;
}

// What one decode step needs of a table: its planned extent moved up to `extent` (the write
// position plus the step's reserve), and slots up to `cover` for the positions it writes.
// 64-bit: a caller's reserve may be anything up to the 32-bit limit.
struct DecodeRoom {
  int64_t extent;
  int64_t cover;

  static int64_t PlannedExtent(const BlockTable& table, const GroupGeometry& geometry) {
    return static_cast<int64_t>(table.blocks.size()) * geometry.block_granularity() -
           table.reserved_tokens;
  }
  // Tokens the table's planned extent moves by; none when earlier reserves are ahead.
  int32_t Advance(const BlockTable& table, const GroupGeometry& geometry) const {
    return static_cast<int32_t>(std::max<int64_t>(0, extent - PlannedExtent(table, geometry)));
  }
  // Whether the table's reserved slots already hold the step when it moves by `advance`.
  bool FitsReserved(const BlockTable& table, const GroupGeometry& geometry, int32_t advance) const {
    const int64_t planned = PlannedExtent(table, geometry);
    return advance == Advance(table, geometry) && table.reserved_tokens >= advance &&
           planned + table.reserved_tokens >= cover;
  }
  void Fill(GroupDemand& demand, const GroupGeometry& geometry) const {
    const int32_t advance = Advance(*demand.table, geometry);
    demand.tokens = advance;
    demand.reserve_tokens = static_cast<int32_t>(
        std::max<int64_t>(0, cover - PlannedExtent(*demand.table, geometry) - advance));
  }
};

}  // namespace

void Scheduler::scheduleDecodeBatch(AdmissionFeedback& feedback, PlanBuild& build,
                                    std::span<Request* const> active) {
  const auto max_ops = static_cast<std::size_t>(std::max(config.max_batch_size, 0));
  for (Request* request : active) {
    if (build.token_budget < 1 || build.local_ops.size() >= max_ops ||
        int64_t{config.decode_input_tokens} + build.prefill_holdback > build.token_budget) {
      break;
    }
    if ((!request->Is<fsm::PrefillDone>() && !request->Is<fsm::Decoding>()) ||
        build.scheduled.contains(request)) {
      continue;
    }
    if (std::optional<fsm::ScheduleDecodeEvent> event = feedback.tryAdmission(
            request, [&] { return scheduleDecode(*build.plan, feedback, request); })) {
      pushOperation(build, *request, applyEventAndBuildOperation(request, *event));
      markForwardInFlight(*request);
    }
  }
}

std::optional<fsm::ScheduleDecodeEvent> Scheduler::scheduleDecode(ExecutionPlan& plan,
                                                                  AdmissionFeedback& feedback,
                                                                  Request* request) {
  // Host hits still being copied in: the next step must not read them yet.
  if (awaitsLoadBack(*request)) {
    return std::nullopt;
  }
  fsm::ForwardResources& resources = request->forwardResources();
  std::vector<BlockTable>& tables = resources.block_tables;
  const int32_t reserve = request->ReserveNumTokensInNextScheduleEvent();
  const int32_t computed = request->NumComputedTokens();
  const int32_t granularity = config.prefix_granularity;
  ProgressAttempt attempt(resources.cache_progress);
  fsm::CacheProgress& progress = attempt.progress();
  const bool store_on_publish =
      HostTierOn() && config.role != Role::D && request->Is<fsm::PrefillDone>();
  RequestProgress request_progress =
      makeRequestProgress(*request, progress, computed, granularity, store_on_publish);
  if (request->kv_content_lost) {
    request_progress.completed_pages.reset();
  }

  // Room comes from the tokens the request holds, not from the reserves of earlier steps: the
  // step writes from the position of the token it feeds, which results longer or shorter than
  // their reserve moved, and its reserve counts from there.
  // The prefill worker's hand-over writes nothing here: the decode worker runs it.
  const int32_t width = config.role == Role::P ? 0 : config.decode_input_tokens;
  const int64_t write_at = DecodeWritePosition(*request, resources);
  DecodeRoom room{write_at + reserve, write_at + std::max(reserve, width)};
  // The last decodes before a request's own limit reach no position past it: a tier sized for
  // the limit must hold them. A reserve the caller raised past the width is granted as asked,
  // and so is the room of a request without a limit of its own, which may decode past the size
  // limit.
  if (const int64_t limit = positionLimit(*request);
      request->max_new_tokens > 0 && reserve <= width && write_at < limit) {
    room.cover = std::min(room.cover, limit);
    room.extent = std::min(room.extent, room.cover);
  }
  // Positions are 32-bit: a step that reaches past them cannot be met, whatever the tiers hold.
  if (room.cover > std::numeric_limits<int32_t>::max()) {
    feedback.blocked = true;
    return std::nullopt;
  }
  // A window is kept for the lowest position the step may feed, the last token known: results
  // in flight may bring fewer tokens than planned, and after an empty result for the final
  // chunk the last prompt token is fed again, one before what the prefill computed.
  const int32_t attends_from =
      std::min(computed, static_cast<int32_t>(request->tokens.tokens.size()) - 1);
  request_progress.computed_tokens = attends_from;
  const std::vector<GroupGeometry>& geometries = coordinator.geometries();
  bool needs_admission = request_progress.completed_pages.has_value();
  const int32_t advance = room.Advance(tables.front(), geometries.front());
  for (std::size_t i = 0; i < tables.size(); ++i) {
    needs_admission = needs_admission || !room.FitsReserved(tables[i], geometries[i], advance) ||
                      HasFreeableExpiredPage(coordinator, i, tables[i], attends_from);
  }
  if (needs_admission) {
    std::vector<GroupDemand> demands = MakeGroupDemands(tables, GroupDemand{});
    for (std::size_t i = 0; i < demands.size(); ++i) {
      room.Fill(demands[i], geometries[i]);
    }
    if (!admitWithKvEventTracking(plan, feedback, *request, progress, demands, request_progress)) {
      return std::nullopt;
    }
  } else {
    coordinator.ConsumeReservedTokens(tables, advance);
  }
  DropHashedStateBoundaries(progress, granularity);
  attempt.Commit();
  request->planned_decode_reserve = reserve;
  // The prefill worker hands its requests over and never decodes them itself.
  return fsm::ScheduleDecodeEvent{config.role == Role::P ? 0 : config.decode_input_tokens};
}

DecodeOperation Scheduler::applyEventAndBuildOperation(Request* request,
                                                       fsm::ScheduleDecodeEvent event) {
  std::optional<int32_t> decode_input;
  std::vector<int32_t> candidates;
  if (request->Is<fsm::PrefillDone>() && config.role != Role::Fused) {
    decode_input = request->tokens.tokens.back();
    if (config.role == Role::P) {
      candidates = std::exchange(request->spec_candidate_ids, {});
    }
  }

  if (auto* decoding = std::get_if<fsm::Decoding>(&request->state)) {
    // A steady step changes Decoding in place: no visit is needed to find it.
    fsm::ScheduleDecodeEvent{event.reserve_tokens}(*decoding);
  } else {
    request->Apply(fsm::ScheduleDecodeEvent{event.reserve_tokens});
  }
  DecodeOperation op;
  op.request_id = request->request_id;
  const ReqPoolIndex& slot = request->forwardResources().pool_index;
  op.request_pool_index = slot.valid() ? slot.slot() : -1;
  op.input_length = config.decode_input_tokens;
  op.prefill_length = request->tokens.prefill_target;
  if (!request->decode_block_tables_valid) {
    RefreshDecodeBlockTables(*request, coordinator);
  }
#ifndef NDEBUG
  const std::map<std::string, std::vector<int32_t>> fresh =
      BuildBlockTables(coordinator, request->BlockTablesRef(), group_ids);
  for (std::size_t i = 0; i < group_ids.size(); ++i) {
    FatalCheck(request->decode_block_tables.at(i) == fresh.at(group_ids[i]),
               "decode block tables went stale");
  }
#endif
  if (decode_input) {
    op.decode_input_id = *decode_input;
    op.spec_candidate_ids = std::move(candidates);
  }
  return op;
}

}  // namespace vantrel
