/*
 * Pins down the bytes and the draw count of randomOffsets. Fixed bytes guard the packed layout, a
 * second copy of the stream recomputes each segment independently for every model, and a refusal
 * must leave the stream untouched.
 */
#include "internal/hv/random_offsets.h"

#include <gtest/gtest.h>

#include <vector>

namespace mirvanta::hv {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes FirstBytes(const PackedOffsets& p, size_t n) { return Bytes(p.data(), p.data() + n); }

// The first draw is 0xEDBEAD14B0E6EF47. Its 16-bit lanes from the low end are EF47, B0E6, AD14 and
// EDBE, whose low bytes are 47 E6 14 BE. Exponent -1 negates each modulo 256: 0x100 - 0x47 = 0xB9.
TEST(RandomOffsetsTest, KnownFirstGroups) {
  auto rng = NewRNG(0, 1);
  auto plus = randomOffsets(Model::MODEL_64K_8BIT, *rng, 1);
  ASSERT_TRUE(plus.ok());
  EXPECT_EQ(plus->size(), 256u);
  EXPECT_EQ(FirstBytes(*plus, 4), (Bytes{0x47, 0xE6, 0x14, 0xBE}));

  auto minus = randomOffsets(Model::MODEL_64K_8BIT, *NewRNG(0, 1), -1);
  EXPECT_EQ(FirstBytes(*minus, 4), (Bytes{0xB9, 0x1A, 0xEC, 0x42}));

  // The low 10 bits of the same lanes are 347, 0E6, 114 and 1BE; joined with the first one
  // highest, they fill five bytes.
  auto ten = randomOffsets(Model::MODEL_1M_10BIT, *NewRNG(0, 1), 1);
  EXPECT_EQ(FirstBytes(*ten, 5), (Bytes{0xD1, 0xCE, 0x64, 0x51, 0xBE}));

  auto none = randomOffsets(Model::MODEL_64K_8BIT, *NewRNG(0, 1), 0);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->absent());
}

// Every segment against the rule stated per segment: segment 4g + k takes
// bits 16k .. 16k + s - 1 of draw g, times the exponent modulo 2^s; exactly
// Cardinality / 4 draws whatever the exponent.
TEST(RandomOffsetsTest, EverySegmentFollowsItsLane) {
  for (int m = 0; m < kModelCount; ++m) {
    const Model model = static_cast<Model>(m);
    for (int32_t exponent : {1, -1, 3, -7, 256, INT32_MIN, INT32_MAX}) {
      SCOPED_TRACE(ModelText(model) + " exp " + std::to_string(exponent));
      PcgStream stream = pcgFromSeed(0xABCDEF, 99 + m);
      PcgStream reference = stream;
      auto offsets = randomOffsets(model, stream, exponent);
      ASSERT_TRUE(offsets.ok());
      const BitDepthOps& row = *BitOps(SparsityOffset(model));
      const int64_t size = SegmentSize(model);
      bool all_match = true;
      for (uint32_t g = 0; g < Cardinality(model) / 4; ++g) {
        uint64_t draw = reference.Next();
        for (uint32_t k = 0; k < 4; ++k) {
          int64_t lane = static_cast<int64_t>((draw >> (16 * k)) & 0xFFFF);
          // The remainder of a negative product is negative in C++, so size is added: lane 71 with
          // exponent -1 and size 256 gives -71, then 185.
          int64_t expect = ((lane * exponent) % size + size) % size;
          // An absent result stands for zeros throughout, so it passes only if each expected
          // offset is 0, as with exponent 256 and size 256.
          if (offsets->absent()) {
            all_match &= expect == 0;
          } else {
            all_match &= row.RawGetOffset(offsets->bytes(), 4 * g + k).value() ==
                         static_cast<uint32_t>(expect);
          }
        }
      }
      EXPECT_TRUE(all_match);
      // Equal states after the walk show that exactly one draw was taken per group.
      EXPECT_EQ(stream.high, reference.high);
      EXPECT_EQ(stream.low, reference.low);
    }
  }
}

TEST(RandomOffsetsTest, UnknownModelIsRefusedWithoutDrawing) {
  PcgStream stream = pcgFromSeed(0, 1);
  EXPECT_FALSE(randomOffsets(static_cast<Model>(5), stream, 1).ok());
  EXPECT_FALSE(randomOffsets(static_cast<Model>(-1), stream, 0).ok());
  EXPECT_EQ(stream.Next(), 0xEDBEAD14B0E6EF47ULL);
}

}  // namespace
}  // namespace mirvanta::hv
