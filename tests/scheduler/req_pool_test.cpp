/*
 * Tests ReqPoolAllocator and its move-only ReqPoolIndex handle. Slots are handed out in ascending
 * order from 1 to the capacity. A handle gives its slot back when it is destroyed or overwritten,
 * and returned slots join the back of a first-in-first-out queue. When the pool is exhausted,
 * Allocate throws a runtime_error that names the capacity and leaves the pool unchanged. A move
 * transfers the slot and leaves the source empty with slot -1, and an empty handle gives nothing
 * back.
 */
#include "scheduler/req_pool.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

namespace vantrel {
namespace {

// Handles can only be moved, and the move cannot throw, so a vector of handles such as
// AllocateSlots keeps can grow by moving them.
static_assert(!std::is_copy_constructible_v<ReqPoolIndex>);
static_assert(!std::is_copy_assignable_v<ReqPoolIndex>);
static_assert(std::is_nothrow_move_constructible_v<ReqPoolIndex>);

// Each handle is kept in `keep` because dropping a handle returns its slot; the slots come back in
// allocation order.
std::vector<std::int32_t> AllocateSlots(ReqPoolAllocator& pool, int count,
                                        std::vector<ReqPoolIndex>& keep) {
  std::vector<std::int32_t> slots;
  for (int i = 0; i < count; ++i) {
    keep.push_back(pool.Allocate());
    slots.push_back(keep.back().slot());
  }
  return slots;
}

// Turns one Allocate into text and tells an exact std::runtime_error apart from other exceptions;
// a successful handle dies at return and gives its slot back.
std::string AllocateOutcome(ReqPoolAllocator& pool) {
  try {
    ReqPoolIndex index = pool.Allocate();
    return "slot " + std::to_string(index.slot());
  } catch (const std::exception& e) {
    const bool runtime = typeid(e) == typeid(std::runtime_error);
    return std::string(runtime ? "runtime_error: " : "other exception: ") + e.what();
  }
}

class ReqPoolExhaustion : public ::testing::TestWithParam<std::int32_t> {};

TEST_P(ReqPoolExhaustion, HandsOutAscendingSlotsThenNamesTheCapacity) {
  const std::int32_t capacity = GetParam();
  ReqPoolAllocator pool(capacity);
  // Size echoes the constructor argument, zero and negatives included.
  EXPECT_EQ(pool.Size(), capacity);
  std::vector<ReqPoolIndex> held;
  std::vector<std::int32_t> expected;
  for (std::int32_t slot = 1; slot <= capacity; ++slot) {
    expected.push_back(slot);
  }
  // For capacity 0 or -2 nothing is allocated and `expected` stays empty.
  EXPECT_EQ(AllocateSlots(pool, capacity > 0 ? capacity : 0, held), expected);
  EXPECT_EQ(pool.AvailableSlots(), 0);

  const std::string text =
      "runtime_error: ReqPoolAllocator::Allocate: no request pool slots available; capacity=" +
      std::to_string(capacity);
  EXPECT_EQ(AllocateOutcome(pool), text);
  // A failed call changes nothing: the pool still works once a slot comes back.
  EXPECT_EQ(pool.AvailableSlots(), 0);
  if (!held.empty()) {
    held.pop_back();
    // Popping the last handle frees only slot `capacity`, so that is the slot handed out next.
    EXPECT_EQ(AllocateOutcome(pool), "slot " + std::to_string(capacity));
  }
}

INSTANTIATE_TEST_SUITE_P(Capacities, ReqPoolExhaustion, ::testing::Values(3, 1, 0, -2));

TEST(ReqPool, ReturnedSlotsAreReusedFirstInFirstOut) {
  ReqPoolAllocator pool(3);
  std::optional<ReqPoolIndex> one = pool.Allocate();
  std::optional<ReqPoolIndex> two = pool.Allocate();
  ReqPoolIndex three = pool.Allocate();
  two.reset();
  one.reset();
  EXPECT_EQ(pool.AvailableSlots(), 2);
  std::vector<ReqPoolIndex> held;
  // Slot 2 was returned before slot 1, so it is reused first.
  EXPECT_EQ(AllocateSlots(pool, 2, held), (std::vector<std::int32_t>{2, 1}));
}

TEST(ReqPool, ReturnedSlotWaitsBehindSlotsThatWereAlreadyFree) {
  ReqPoolAllocator pool(3);
  { ReqPoolIndex returned = pool.Allocate(); }
  std::vector<ReqPoolIndex> held;
  // Slot 1 was freed while slots 2 and 3 were still unused, so it queues behind them, giving 2, 3,
  // 1.
  EXPECT_EQ(AllocateSlots(pool, 3, held), (std::vector<std::int32_t>{2, 3, 1}));
}

TEST(ReqPool, MoveConstructionTransfersOwnership) {
  ReqPoolAllocator pool(2);
  ReqPoolIndex source = pool.Allocate();
  {
    ReqPoolIndex target(std::move(source));
    EXPECT_TRUE(target.valid());
    EXPECT_EQ(target.slot(), 1);
    EXPECT_FALSE(source.valid());
    EXPECT_EQ(source.slot(), -1);
    EXPECT_EQ(pool.AvailableSlots(), 1);
  }
  EXPECT_EQ(pool.AvailableSlots(), 2);
  // The empty source must not give slot 1 back a second time.
  { ReqPoolIndex drop(std::move(source)); }
  EXPECT_EQ(pool.AvailableSlots(), 2);
}

TEST(ReqPool, MoveAssignmentReturnsTheOverwrittenSlotFirst) {
  ReqPoolAllocator pool(3);
  ReqPoolIndex target = pool.Allocate();  // 1
  ReqPoolIndex source = pool.Allocate();  // 2
  // Slot 1 held by `target` is returned to the queue before `target` takes slot 2.
  target = std::move(source);
  EXPECT_EQ(target.slot(), 2);
  EXPECT_TRUE(target.valid());
  EXPECT_FALSE(source.valid());
  EXPECT_EQ(source.slot(), -1);
  // Slot 1 went to the back of the queue, behind slot 3.
  std::vector<ReqPoolIndex> held;
  EXPECT_EQ(AllocateSlots(pool, 2, held), (std::vector<std::int32_t>{3, 1}));
}

TEST(ReqPool, MoveAssignmentOfAnEmptyHandleReleasesTheSlot) {
  ReqPoolAllocator pool(1);
  ReqPoolIndex target = pool.Allocate();
  // Assigning an empty handle gives slot 1 back and leaves `target` empty.
  target = ReqPoolIndex();
  EXPECT_FALSE(target.valid());
  EXPECT_EQ(pool.AvailableSlots(), 1);
}

TEST(ReqPool, SelfMoveAssignmentKeepsTheSlot) {
  ReqPoolAllocator pool(1);
  ReqPoolIndex index = pool.Allocate();
  ReqPoolIndex& alias = index;
  // A self-move through an alias must neither release slot 1 nor empty the handle.
  index = std::move(alias);
  EXPECT_TRUE(index.valid());
  EXPECT_EQ(index.slot(), 1);
  EXPECT_EQ(pool.AvailableSlots(), 0);
}

TEST(ReqPool, DefaultHandleIsEmpty) {
  const ReqPoolIndex index;
  EXPECT_FALSE(index.valid());
  EXPECT_EQ(index.slot(), -1);
}

}  // namespace
}  // namespace vantrel
