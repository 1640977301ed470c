/*
 * Checks the rules that callers of Bytes lean on: absence is not emptiness, a copy outlives a
 * borrowed buffer, and only shared bytes follow changes made elsewhere. Each test changes the
 * source after building the Bytes, or copies it, and then compares what is read.
 */
#include "internal/memory/bytes.h"

#include <string>

#include <gtest/gtest.h>

#include "internal/memory/cell.h"

namespace mirvanta::memory {
namespace {

TEST(BytesTest, AbsentAndPresentEmptyStayDistinct) {
  Bytes absent;
  EXPECT_TRUE(absent.absent());
  EXPECT_EQ(absent.size(), 0u);
  for (const Bytes& empty : {Bytes::Empty(), Bytes::Copy(""), Bytes::Own(""),
                             Bytes::Borrow(""), Bytes::Share(base::Slice<uint8_t>())}) {
    EXPECT_TRUE(empty.present());
    EXPECT_TRUE(empty.empty());
    Bytes copy = empty;
    EXPECT_TRUE(copy.present());
  }
  EXPECT_TRUE(IsEmptyCell(Cell()));
  // One present field is enough, even at length 0.
  EXPECT_FALSE(IsEmptyCell(Cell(Bytes(), Bytes::Empty())));
  EXPECT_FALSE(IsEmptyCell(Cell(Bytes::Empty(), Bytes())));
}

TEST(BytesTest, CopyOfBorrowedBytesOwnsThem) {
  std::string buffer = "substrate";
  Bytes borrowed = Bytes::Borrow(buffer);
  Bytes kept = borrowed;
  Cell cell(borrowed, borrowed);
  Cell kept_cell = cell;
  // Nine characters over nine, so the string keeps its storage and the borrowed view stays valid
  // while its contents change.
  buffer.assign("XXXXXXXXX");
  EXPECT_EQ(borrowed.ToString(), "XXXXXXXXX");  // the view itself follows its owner
  EXPECT_EQ(kept.ToString(), "substrate");
  EXPECT_EQ(kept_cell.key.ToString(), "substrate");
  EXPECT_EQ(kept_cell.value.ToString(), "substrate");
}

TEST(BytesTest, SharedBytesSeeElementChangesButNotAppends) {
  auto slice = base::Slice<uint8_t>::FromVector({1, 2, 3});
  Bytes shared = Bytes::Share(slice);
  ASSERT_TRUE(slice.Set(0, 9).ok());
  EXPECT_EQ(shared.ToString(), std::string("\x09\x02\x03", 3));
  Bytes copy = shared;
  slice.Append(4);  // moves the caller's header past the capacity
  // Append moved `slice` to a new block, so this 7 lands there and the shared bytes still read 9,
  // 2, 3.
  ASSERT_TRUE(slice.Set(1, 7).ok());
  EXPECT_EQ(copy.size(), 3u);
  EXPECT_TRUE(shared.Equals(std::string("\x09\x02\x03", 3)));
  EXPECT_TRUE(shared.IsPrefixOf(std::string("\x09\x02\x03\x04", 4)));
  // Two bytes cannot start with three, although the two match.
  EXPECT_FALSE(shared.IsPrefixOf(std::string("\x09\x02", 2)));
  // A long shared sequence reads through the heap path the same way.
  std::vector<uint8_t> big(1000, 'a');
  Bytes long_shared = Bytes::Share(base::Slice<uint8_t>::FromVector(big));
  // 1000 bytes exceed the 64-byte stack buffer that Read uses for short sequences.
  EXPECT_EQ(long_shared.ToString(), std::string(1000, 'a'));
  EXPECT_EQ(long_shared.Read([](std::string_view v) { return v.size(); }), 1000u);
}

TEST(BytesTest, ToSliceSharesOnlySharedBlocks) {
  auto slice = base::Slice<uint8_t>::FromVector({1, 2});
  Bytes shared = Bytes::Share(slice);
  auto header = shared.ToSlice();
  ASSERT_TRUE(header.Set(0, 5).ok());
  EXPECT_EQ(*slice.At(0), 5);
  Bytes owned = Bytes::Copy("ab");
  auto fresh = owned.ToSlice();
  ASSERT_TRUE(fresh.Set(0, 'z').ok());
  EXPECT_EQ(owned.ToString(), "ab");
}

}  // namespace
}  // namespace mirvanta::memory
