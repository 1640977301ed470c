/*
 * Checks the packed layout, the refusals and the buffer types. The layout is pinned twice: by
 * fixed byte strings, and by comparing the checked rows with ReferencePack, a slow packer that
 * sets one bit at a time and shares no code with Packer. The row tests pass plain vectors, which
 * have no slack around them, so they also rely on the rows using the byte-wise accessors and not
 * the Wide ones.
 */
#include "internal/hv/packing.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace mirvanta::hv {
namespace {

using Bytes = std::vector<uint8_t>;

// The layout written bit by bit: field i occupies bits [i*depth, (i+1)*depth)
// of one big-endian bit string, most significant bit first.
Bytes ReferencePack(const std::vector<uint32_t>& offsets, uint32_t depth) {
  // The division is exact for whole groups: four fields of depth 10 take 40 bits, or 5 bytes.
  Bytes out(offsets.size() * depth / 8, 0);
  for (size_t i = 0; i < offsets.size(); ++i) {
    for (uint32_t b = 0; b < depth; ++b) {
      size_t bit = i * depth + b;
      // At depth 10, the top bit of field 1 is bit 10 of the string, so it lands in byte 1 under
      // the mask 0x80 >> 2 = 0x20.
      if ((offsets[i] >> (depth - 1 - b)) & 1) out[bit / 8] |= uint8_t(0x80 >> (bit % 8));
    }
  }
  return out;
}

// Packs through RawBatchSet, one group per call. The number of offsets must be a multiple of 4,
// because each pass reads offsets[seg + 3].
Bytes PackWithRow(const BitDepthOps& row, const std::vector<uint32_t>& offsets, uint32_t depth) {
  Bytes out(offsets.size() * depth / 8, 0);
  for (uint32_t seg = 0; seg < offsets.size(); seg += 4) {
    EXPECT_TRUE(row.RawBatchSet(out, seg, offsets[seg], offsets[seg + 1], offsets[seg + 2],
                                offsets[seg + 3])
                    .ok());
  }
  return out;
}

TEST(PackingTest, KnownGroups) {
  struct Case {
    uint32_t depth;
    std::vector<uint32_t> offsets;
    Bytes bytes;
  };
  // The expected bytes are the group number written out in big-endian form. At depth 10, {1, 2, 3,
  // 4} is 2^30 + 2 x 2^20 + 3 x 2^10 + 4 = 0x40200C04, which fills 5 bytes as 00 40 20 0C 04.
  const Case cases[] = {
      {8, {1, 2, 3, 0xFF}, {0x01, 0x02, 0x03, 0xFF}},
      {10, {1, 2, 3, 4}, {0x00, 0x40, 0x20, 0x0C, 0x04}},
      {10, {0x3FF, 0, 0x155, 0x2AA}, {0xFF, 0xC0, 0x05, 0x56, 0xAA}},
      {12, {0xABC, 0x123, 0x456, 0x789}, {0xAB, 0xC1, 0x23, 0x45, 0x67, 0x89}},
      {14, {1, 2, 3, 4}, {0x00, 0x04, 0x00, 0x20, 0x00, 0xC0, 0x04}},
      {16, {0x1234, 0, 0, 0}, {0x12, 0x34, 0, 0, 0, 0, 0, 0}},
      // Values are cut to the depth before they are written.
      {10, {0x7FF, 0x400, 0, 0}, {0xFF, 0xC0, 0, 0, 0}},
      {16, {0x12345, 0, 0, 0}, {0x23, 0x45, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.depth);
    const BitDepthOps* row = BitOps(c.depth);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->Stride, c.depth / 2);
    EXPECT_EQ(PackWithRow(*row, c.offsets, c.depth), c.bytes);
    auto got = row->RawBatchGet(c.bytes, 0);
    ASSERT_TRUE(got.ok());
    // The mask is needed for the cases with oversized inputs: 0x7FF at depth 10 reads back as
    // 0x3FF.
    for (int k = 0; k < 4; ++k) EXPECT_EQ((*got)[k], c.offsets[k] & ((1u << c.depth) - 1));
  }
}

TEST(PackingTest, MatchesBitByBitLayoutAtEveryDepth) {
  // A fixed seed gives the same offsets on each run, so a failure can be repeated.
  std::mt19937 gen(7);
  for (uint32_t depth : {8u, 10u, 12u, 14u, 16u}) {
    SCOPED_TRACE(depth);
    const BitDepthOps& row = *BitOps(depth);
    std::vector<uint32_t> offsets(64);
    for (auto& o : offsets) o = gen() & ((1u << depth) - 1);
    Bytes packed = PackWithRow(row, offsets, depth);
    EXPECT_EQ(packed, ReferencePack(offsets, depth));
    for (uint32_t seg = 0; seg < offsets.size(); ++seg) {
      EXPECT_EQ(row.RawGetOffset(packed, seg).value(), offsets[seg]);
      if (seg % 4 == 0) {
        auto group = row.RawBatchGet(packed, seg).value();
        for (uint32_t k = 0; k < 4; ++k) EXPECT_EQ(group[k], offsets[seg + k]);
      }
    }
    // Single writes rebuild the same bytes from zeros, in any order.
    Bytes single(packed.size(), 0);
    for (uint32_t i = 0; i < offsets.size(); ++i) {
      // 37 and 64 have no common factor, so the walk visits each segment exactly once while
      // jumping between groups: 0, 37, 10, 47 and so on.
      uint32_t seg = (i * 37) % offsets.size();
      // The extra bit sits just above the field. If SetOne did not mask it off, it would land in
      // the lowest bit of the preceding field, or above the group for field 0.
      ASSERT_TRUE(row.RawSetOffset(single, seg, offsets[seg] | (1u << depth)).ok());
    }
    EXPECT_EQ(single, packed);
  }
}

TEST(PackingTest, SingleWriteKeepsNeighbouringBits) {
  // Depth 10, segment 1: the low 6 bits of byte 1 and the top 4 bits of byte 2.
  Bytes buffer(5, 0xFF);
  ASSERT_TRUE(BitOps(10)->RawSetOffset(buffer, 1, 0).ok());
  EXPECT_EQ(buffer, (Bytes{0xFF, 0xC0, 0x0F, 0xFF, 0xFF}));
  for (uint32_t depth : {8u, 10u, 12u, 14u, 16u}) {
    // Segments 4 to 7 repeat the four field positions in the second group, which also checks the
    // byte offset of the group.
    for (uint32_t seg = 0; seg < 8; ++seg) {
      Bytes ones(depth, 0xFF);  // two groups
      ASSERT_TRUE(BitOps(depth)->RawSetOffset(ones, seg, 0).ok());
      std::vector<uint32_t> expect(8, (1u << depth) - 1);
      expect[seg] = 0;
      EXPECT_EQ(ones, ReferencePack(expect, depth)) << depth << " " << seg;
    }
  }
}

TEST(PackingTest, AbsentBufferReadsZeros) {
  for (uint32_t depth : {8u, 10u, 12u, 14u, 16u}) {
    // Segment 1024 would be out of range for a short buffer, but an empty span is answered before
    // the bounds check. The index still has to be a multiple of 4 for the batch form; the single
    // read below takes 7.
    auto group = BitOps(depth)->RawBatchGet({}, 1024).value();
    EXPECT_EQ(group, (std::array<uint32_t, 4>{0, 0, 0, 0}));
    EXPECT_EQ(BitOps(depth)->RawGetOffset({}, 7).value(), 0u);
  }
}

TEST(PackingTest, MisuseIsRefused) {
  for (uint32_t depth : {8u, 10u, 12u, 14u, 16u}) {
    SCOPED_TRACE(depth);
    const BitDepthOps& row = *BitOps(depth);
    Bytes buffer(depth, 0xAA);  // two groups: segments 0..7
    const Bytes before = buffer;
    auto misaligned = row.RawBatchGet(buffer, 2);
    ASSERT_FALSE(misaligned.ok());
    EXPECT_EQ(misaligned.error().Text(), "seg NOT multiple of 4?");
    // Segment 6 lies inside the buffer, so only its alignment can cause this refusal. Segment 8
    // below is aligned but starts a third group.
    EXPECT_FALSE(row.RawBatchSet(buffer, 6, 1, 2, 3, 4).ok());
    EXPECT_FALSE(row.RawBatchGet(buffer, 8).ok());
    EXPECT_FALSE(row.RawBatchSet(buffer, 8, 1, 2, 3, 4).ok());
    EXPECT_FALSE(row.RawGetOffset(buffer, 8).ok());
    EXPECT_FALSE(row.RawSetOffset(buffer, 8, 1).ok());
    // The bounds check must not wrap here. Group 2^30 - 1 ends at 2^30 strides, which at depths 8
    // and 16 is a multiple of 2^32 and would become 0 in 32 bits.
    EXPECT_FALSE(row.RawGetOffset(buffer, 0xFFFFFFFFu).ok());
    EXPECT_FALSE(row.RawSetOffset(buffer, 0xFFFFFFFCu, 1).ok());
    // A buffer cut inside a group does not expose that group.
    Bytes cut(buffer.begin(), buffer.end() - 1);
    // At depth 10 the cut leaves 9 bytes. Segment 4 itself needs only bytes 5 and 6, but the check
    // covers its whole group, which ends at byte 10.
    EXPECT_FALSE(row.RawGetOffset(cut, 4).ok());
    // A refused write must leave the bytes as they were.
    EXPECT_EQ(buffer, before);
  }
  // 9 is within the range but odd, while 18 is even but too large, so both parts of the depth
  // check are exercised.
  for (uint32_t depth : {0u, 7u, 9u, 18u, 32u}) EXPECT_EQ(BitOps(depth), nullptr);
  EXPECT_FALSE(BitOpsFor(static_cast<Model>(5)).ok());
  EXPECT_FALSE(BitOpsFor(static_cast<Model>(-1)).ok());
  // This compares pointers: both lookups must return the same table row.
  EXPECT_EQ(BitOpsFor(Model::MODEL_16M_12BIT).value(), BitOps(12));
}

TEST(PackingTest, BuffersCopyAndFreeze) {
  const Bytes source = {1, 2, 3, 4};
  PackedOffsets copy = PackedOffsets::CopyOf(source);
  ASSERT_FALSE(copy.absent());
  EXPECT_EQ(Bytes(copy.bytes().begin(), copy.bytes().end()), source);
  for (uint32_t i = 0; i < kPackedSlack; ++i) EXPECT_EQ(copy.data()[4 + i], 0);
  for (uint32_t i = 1; i <= kPackedFrontSlack; ++i) EXPECT_EQ(copy.data()[-int(i)], 0);
  EXPECT_TRUE(PackedOffsets::CopyOf({}).absent());

  PackedBuffer writable(4);
  writable.data()[0] = 9;
  PackedOffsets snapshot = writable.Snapshot();
  // The later write must not show in the snapshot, which has its own bytes. Freeze below hands
  // over the live ones and so yields 10.
  writable.data()[0] = 10;
  EXPECT_EQ(snapshot.data()[0], 9);
  PackedOffsets frozen = std::move(writable).Freeze();
  EXPECT_EQ(frozen.data()[0], 10);
  EXPECT_EQ(frozen.size(), 4u);

  PackedBuffer from_absent = PackedBuffer::CopyOf(PackedOffsets(), 8);
  EXPECT_EQ(Bytes(from_absent.bytes().begin(), from_absent.bytes().end()), Bytes(8, 0));
}

}  // namespace
}  // namespace mirvanta::hv
