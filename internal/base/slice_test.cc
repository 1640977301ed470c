/*
 * Checks which headers over one storage block see a write, when an append leaves that block
 * behind, and which bounds are refused. Tests fill slices through Append and then read them back
 * through copies, sub-slices, places and lent spans. Several expectations rest on the growth rule,
 * under which a first append makes room for 4 and a full block doubles. The last tests cover the
 * block's lock, with a second thread, and its write count.
 */
#include "internal/base/slice.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace mirvanta::base {
namespace {

// Appends one by one instead of using FromVector, so spare capacity follows the growth rule: three
// items leave one free place, four fill the block, five move to a block of 8.
Slice<int> Of(std::initializer_list<int> items) {
  Slice<int> s;
  for (int v : items) s.Append(v);
  return s;
}

std::vector<int> Items(const Slice<int>& s) { return s.ToVector(); }

TEST(SliceTest, EmptySliceRefusesEveryIndex) {
  Slice<int> s;
  EXPECT_EQ(s.size(), 0u);
  EXPECT_EQ(s.capacity(), 0u);
  // The length check must come before the lock, since an empty slice has no block whose mutex
  // could be taken.
  EXPECT_EQ(s.At(0).error().misuse(), Misuse::IndexOutOfRange);
  EXPECT_EQ(s.Set(0, 1).misuse(), Misuse::IndexOutOfRange);
  auto sub = s.Sub(0, 0);
  ASSERT_TRUE(sub.ok());
  EXPECT_FALSE(sub->has_block());
  EXPECT_FALSE(s.Sub(0, 1).ok());
}

TEST(SliceTest, AppendsReadBackThroughEveryCopyOfTheHeader) {
  Slice<int> s = Of({1, 2, 3});
  EXPECT_EQ(Items(s), (std::vector<int>{1, 2, 3}));
  Slice<int> copy = s;
  ASSERT_TRUE(copy.Set(1, 20).ok());
  EXPECT_EQ(*s.At(1), 20) << "copies view the same block";
}

TEST(SliceTest, SubSlicesShareTheirPlacesWithTheSource) {
  Slice<std::string> s;
  for (const char* v : {"a", "b", "c", "d"}) s.Append(v);
  ASSERT_EQ(s.capacity(), 4u);
  auto mid = s.Sub(1, 3);
  ASSERT_TRUE(mid.ok());
  EXPECT_EQ(mid->size(), 2u);
  EXPECT_EQ(*mid->At(0), "b");
  ASSERT_TRUE(mid->Set(0, "x").ok());
  EXPECT_EQ(*s.At(1), "x");

  auto head = s.Sub(0, 2);
  ASSERT_TRUE(head.ok());
  // Capacity runs from the sub-slice's start to the end of the block, not to its own end, so two
  // elements from place 0 still have room for four.
  EXPECT_EQ(head->capacity(), 4u);
  head->Append("z");  // within capacity: writes into the shared block
  // The append landed on place 2 and overwrote "c"; only the length of `head` grew, which is why
  // `s` still counts four.
  EXPECT_EQ(*s.At(2), "z");
  EXPECT_EQ(s.size(), 4u);
}

TEST(SliceTest, SubSliceMayReachPastTheLengthUpToTheCapacity) {
  Slice<int> s = Of({1, 2, 3, 4});
  auto three = s.Sub(0, 3);
  ASSERT_TRUE(three.ok());
  auto all = three->Sub(0, 4);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(*all->At(3), 4) << "the value last written at that place";
  EXPECT_FALSE(three->Sub(2, 5).ok());
  EXPECT_FALSE(three->Sub(3, 2).ok());
}

TEST(SliceTest, AppendPastCapacityMovesOnlyThisHeader) {
  Slice<int> s = Of({1, 2, 3, 4});
  Slice<int> stayed = s;
  s.Append(5);  // full: moves to a new block
  ASSERT_TRUE(s.Set(0, 100).ok());
  EXPECT_EQ(*stayed.At(0), 1) << "the old header keeps the old block";
  EXPECT_EQ(Items(s), (std::vector<int>{100, 2, 3, 4, 5}));
  // The move doubled the capacity from 4 to 8, and resize value-initialised the new places, so
  // place 7 reads 0 though nothing was stored there.
  auto zero = s.Sub(0, s.capacity());
  ASSERT_TRUE(zero.ok());
  EXPECT_EQ(*zero->At(s.capacity() - 1), 0) << "unwritten places hold the zero element";
}

TEST(SliceTest, PlacesStayBoundToTheirBlock) {
  Slice<int> s = Of({7});
  auto place = s.Place(0);
  ASSERT_TRUE(place.ok());
  **place = 8;
  EXPECT_EQ(*s.At(0), 8);
  // The block has room for 4, so i = 0..2 fill it and i = 3 makes the first move, taking the 8
  // along; i = 7 moves again, to 16 places.
  for (int i = 0; i < 10; ++i) s.Append(i);  // moves to a new block
  **place = 9;
  EXPECT_EQ(*s.At(0), 8) << "after a move the place no longer reaches the slice";
  EXPECT_FALSE(s.Place(100).ok());
}

// std::vector<bool> gives out proxies rather than bool references, so Place, which needs an
// element's address, cannot be compiled for this type and is not used here.
TEST(SliceTest, BoolElementsReadAndWrite) {
  Slice<bool> s;
  s.Append(true);
  s.Append(false);
  ASSERT_TRUE(s.Set(1, true).ok());
  EXPECT_TRUE(*s.At(0));
  EXPECT_TRUE(*s.At(1));
  EXPECT_EQ(s.ToVector(), (std::vector<bool>{true, true}));
}

TEST(SliceTest, WithItemsLendsThePlacesThemselvesAndHoldsOffChanges) {
  Slice<int> s = Of({1, 2, 3, 4});
  Slice<int> sub = *s.Sub(1, 3);
  EXPECT_EQ(sub.WithItems([&](std::span<const int> items) {
    EXPECT_EQ(items.size(), 2u);
    // Place takes no lock, so it may be called inside the lender; At on the same block would lock
    // a mutex this thread already holds.
    EXPECT_EQ(&items[0], s.Place(1)->get()) << "in place, not a copy";
    return items[0] + items[1];
  }), 5);
  EXPECT_EQ(Slice<int>().WithItems([](std::span<const int> items) { return items.size(); }), 0u);

  std::atomic<bool> set{false};
  std::thread writer;
  s.WithItems([&](std::span<const int> items) {
    writer = std::thread([&] {
      ASSERT_TRUE(sub.Set(0, 20).ok());
      set = true;
    });
    // Gives the writer time to reach the lock. If it is slow to start, the check below passes
    // without having proved anything, but it cannot fail wrongly.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(set.load()) << "a Set on the block waits for the lender";
    EXPECT_EQ(items[1], 2);
    return 0;
  });
  // Joined only after WithItems has released the lock; a join inside the callback would wait for a
  // writer that waits for that same lock.
  writer.join();
  EXPECT_EQ(Items(s), (std::vector<int>{1, 20, 3, 4}));
}

// Every write to a block's elements, through any header over it, moves the
// block's count; reads, sub-slices and a header's move to a new block do not
// move the old block's count.
TEST(SliceTest, WritesCountEveryElementChangeOfTheBlock) {
  EXPECT_EQ(Slice<int>().Writes(), 0u);
  auto s = Slice<int>::FromVector({1, 2, 3});
  auto room = *s.Sub(0, 0);  // the same block, empty, room for three
  uint64_t last = s.Writes();
  // Resets `last` at each call, so each check covers only the writes since the previous one.
  const auto moved = [&] {
    const uint64_t now = s.Writes();
    const bool changed = now != last;
    last = now;
    return changed;
  };
  (void)s.At(0);
  (void)s.ToVector();
  (void)*s.Sub(1, 2);
  EXPECT_FALSE(moved());
  ASSERT_TRUE(s.Set(0, 9).ok());
  EXPECT_TRUE(moved());
  ASSERT_TRUE(s.Update(1, [](int& v) { ++v; }).ok());
  EXPECT_TRUE(moved());
  room.Append(7);  // in place: the block's first element
  EXPECT_TRUE(moved());
  EXPECT_EQ(room.Writes(), s.Writes());
  // The index is refused before anything is stored, so the count stays put.
  EXPECT_FALSE(s.Set(5, 1).ok());
  EXPECT_FALSE(moved());
  auto grown = s;
  grown.Append(4);  // past the capacity: a block of its own
  EXPECT_FALSE(moved());
  // Place 0 took 9 and then 7 from `room`, and Update raised place 1 from 2 to 3; the 4 went only
  // to the block of `grown`.
  EXPECT_EQ(Items(s), (std::vector<int>{7, 3, 3}));
}

}  // namespace
}  // namespace mirvanta::base
