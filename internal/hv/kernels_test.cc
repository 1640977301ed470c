/*
 * Checks the packed kernels against plain 32-bit arithmetic done one segment at a time. Offsets
 * are drawn into a vector, packed through the checked row, run through a kernel on the path given
 * by the test parameter, then unpacked and compared with results worked out on the drawn values.
 * The hashing forms are compared instead with the plain kernels' bytes and with Hash64FromBytes
 * over the finished output. Each test loops over the models with a fixed generator seed, so a
 * failure repeats with the same inputs.
 */
#include "internal/hv/kernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "internal/hv/packing.h"
#include "internal/hv/xxhash.h"

namespace mirvanta::hv::kernels {
namespace {

// Offsets are kept unpacked here and packed with the checked row, so every
// kernel is compared against plain per-segment arithmetic.
struct Unpacked {
  Model model;
  std::vector<uint32_t> offsets;

  // Writes four segments per call, so the offset count has to be a multiple of four. A refused
  // write is reported but does not stop the packing.
  PackedBuffer Pack() const {
    PackedBuffer out(CardinalityTotalByte(model));
    const BitDepthOps& row = *BitOps(SparsityOffset(model));
    for (uint32_t seg = 0; seg < offsets.size(); seg += 4) {
      EXPECT_TRUE(row.RawBatchSet(out.bytes(), seg, offsets[seg], offsets[seg + 1],
                                  offsets[seg + 2], offsets[seg + 3])
                      .ok());
    }
    return out;
  }
};

// The default flavour leaves about three offsets in four at zero, so a carry or borrow leaking
// into a neighbouring field shows up there.
Unpacked Random(Model model, std::mt19937& gen, int flavour) {
  Unpacked u{model, std::vector<uint32_t>(Cardinality(model))};
  for (auto& o : u.offsets) {
    switch (flavour) {
      case 0: o = gen() & SegmentMask(model); break;
      case 1: o = SegmentMask(model); break;                   // every carry at once
      case 2: o = (gen() & 1) ? SegmentMask(model) : 0; break;  // borrows and carries
      default: o = (gen() & 3) ? 0 : gen() & SegmentMask(model); break;
    }
  }
  return u;
}

// Reads back through the checked row one segment at a time, so a mistake in the kernels' group
// arithmetic is not mirrored here. The pointer must have CardinalityTotalByte(model) readable
// bytes.
std::vector<uint32_t> Unpack(Model model, const uint8_t* bytes) {
  std::vector<uint32_t> out(Cardinality(model));
  const BitDepthOps& row = *BitOps(SparsityOffset(model));
  std::span<const uint8_t> span(bytes, CardinalityTotalByte(model));
  for (uint32_t seg = 0; seg < out.size(); ++seg) out[seg] = row.RawGetOffset(span, seg).value();
  return out;
}

class KernelsTest : public ::testing::TestWithParam<Path> {};

TEST_P(KernelsTest, AgreeWithPerSegmentArithmetic) {
  std::mt19937 gen(11);
  for (int m = 0; m < kModelCount; ++m) {
    const Model model = static_cast<Model>(m);
    const uint32_t mask = SegmentMask(model);
    for (int flavour = 0; flavour < 4; ++flavour) {
      SCOPED_TRACE(ModelText(model) + " flavour " + std::to_string(flavour));
      std::vector<Unpacked> in;
      std::vector<PackedBuffer> packed;
      for (int i = 0; i < 9; ++i) {
        // The first input is uniformly random in every flavour, so Release and Overlap below get a
        // varied left operand even when the others are all mask.
        in.push_back(Random(model, gen, i == 0 ? 0 : flavour));
        packed.push_back(in.back().Pack());
      }
      std::vector<const uint8_t*> ptrs;
      for (auto& p : packed) ptrs.push_back(p.data());

      for (size_t n : {1u, 2u, 3u, 8u, 9u}) {
        PackedBuffer out = PackedBuffer::ForOverwrite(CardinalityTotalByte(model));
        Bind(model, ptrs.data(), n, out.data(), GetParam());
        std::vector<uint32_t> expect(Cardinality(model), 0);
        for (size_t i = 0; i < n; ++i) {
          for (size_t s = 0; s < expect.size(); ++s) expect[s] = (expect[s] + in[i].offsets[s]) & mask;
        }
        ASSERT_EQ(Unpack(model, out.data()), expect) << "bind of " << n;
        // The slack after the vector must read zero once the kernel is done, even where it wrote
        // past the end.
        for (uint32_t i = 0; i < kPackedSlack; ++i) ASSERT_EQ(out.data()[out.size() + i], 0);
      }

      PackedBuffer diff = PackedBuffer::ForOverwrite(CardinalityTotalByte(model));
      Release(model, ptrs[0], ptrs[1], diff.data(), GetParam());
      std::vector<uint32_t> expect(Cardinality(model));
      for (size_t s = 0; s < expect.size(); ++s) {
        // Unsigned subtraction wraps and the mask brings it back into range: with mask 255, 3 - 5
        // becomes 0xFFFFFFFE and then 254.
        expect[s] = (in[0].offsets[s] - in[1].offsets[s]) & mask;
      }
      ASSERT_EQ(Unpack(model, diff.data()), expect);

      // Overlap against a copy with a known set of segments changed.
      Unpacked other = in[0];
      uint32_t changed = 0;
      for (size_t s = 0; s < other.offsets.size(); ++s) {
        if (gen() % 3 == 0) {
          // The amount added lies between 1 and mask, never a whole turn, so the offset is certain
          // to change and the count of changed segments is exact. With mask 255, an offset of 255
          // lands somewhere in 0 to 254.
          other.offsets[s] = (other.offsets[s] + 1 + gen() % mask) & mask;
          ++changed;
        }
      }
      PackedBuffer other_packed = other.Pack();
      EXPECT_EQ(Overlap(model, ptrs[0], other_packed.data(), GetParam()),
                Cardinality(model) - changed);
      EXPECT_EQ(Overlap(model, ptrs[0], ptrs[0], GetParam()), Cardinality(model));
      EXPECT_EQ(Overlap(model, ZeroOffsets(), ZeroOffsets(), GetParam()), Cardinality(model));
    }
  }
}

// The hash made block by block while writing is the hash of the finished
// bytes, and the bytes are those of the plain kernels, for every model,
// several operand counts and block sizes that cut the vector at odd places:
// blocks of 1, 3 and 7 groups leave the hash's 32-byte stripes split across
// calls, 13 and 129 end blocks inside a four-group step of the SIMD kernels.
TEST_P(KernelsTest, HashWhileWritingEqualsHashAfter) {
  std::mt19937 gen(23);
  for (int m = 0; m < kModelCount; ++m) {
    const Model model = static_cast<Model>(m);
    const size_t size = CardinalityTotalByte(model);
    std::vector<PackedBuffer> packed;
    // Cycling the flavours makes input 1 all mask, so the Release below borrows in nearly every
    // segment.
    for (int i = 0; i < 9; ++i) packed.push_back(Random(model, gen, i % 4).Pack());
    std::vector<const uint8_t*> ptrs;
    for (auto& p : packed) ptrs.push_back(p.data());
    PackedBuffer plain = PackedBuffer::ForOverwrite(size);
    for (uint32_t block : {1u, 3u, 7u, 13u, 129u, kHashBlockGroups, 0u, 1u << 20}) {
      SCOPED_TRACE(ModelText(model) + " block " + std::to_string(block));
      for (size_t n : {1u, 2u, 3u, 8u, 9u}) {
        Bind(model, ptrs.data(), n, plain.data(), GetParam());
        PackedBuffer out = PackedBuffer::ForOverwrite(size);
        const uint64_t hash = BindAndHash(model, ptrs.data(), n, out.data(), GetParam(), block);
        // Both checks are needed: the hash could match its own output while those bytes differ
        // from the plain kernel's.
        ASSERT_EQ(hash, Hash64FromBytes(out.bytes())) << "bind of " << n;
        ASSERT_TRUE(std::equal(out.bytes().begin(), out.bytes().end(), plain.data()))
            << "bind of " << n;
        for (uint32_t i = 0; i < kPackedSlack; ++i) ASSERT_EQ(out.data()[size + i], 0);
      }
      Release(model, ptrs[0], ptrs[1], plain.data(), GetParam());
      PackedBuffer out = PackedBuffer::ForOverwrite(size);
      const uint64_t hash = ReleaseAndHash(model, ptrs[0], ptrs[1], out.data(), GetParam(), block);
      ASSERT_EQ(hash, Hash64FromBytes(out.bytes()));
      ASSERT_TRUE(std::equal(out.bytes().begin(), out.bytes().end(), plain.data()));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, KernelsTest, ::testing::Values(Path::kPortable, Path::kAvx2),
                         [](const auto& info) {
                           return info.param == Path::kAvx2 ? "Avx2" : "Portable";
                         });

TEST(KernelsPowerTest, MultipliesEverySegment) {
  std::mt19937 gen(5);
  for (int m = 0; m < kModelCount; ++m) {
    const Model model = static_cast<Model>(m);
    Unpacked u = Random(model, gen, 0);
    PackedBuffer in = u.Pack();
    // 0 clears every offset and 1 copies them; 0xFFFFFFFF acts as -1, so with mask 255 an offset
    // of 3 becomes 253.
    for (uint32_t k : {0u, 1u, 2u, 0xFFFFFFFFu, 12345u}) {
      PackedBuffer out = PackedBuffer::ForOverwrite(CardinalityTotalByte(model));
      Power(model, in.data(), k, out.data());
      std::vector<uint32_t> expect = u.offsets;
      // The product may wrap at 32 bits without changing the result, since the segment size
      // divides 2^32.
      for (auto& o : expect) o = (o * k) & SegmentMask(model);
      ASSERT_EQ(Unpack(model, out.data()), expect) << ModelText(model) << " k " << k;
    }
  }
}

}  // namespace
}  // namespace mirvanta::hv::kernels
