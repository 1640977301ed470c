/*
 * Checks how single vectors are built, printed, compared, copied and read. Most tests make a
 * vector from a seed or from raw bytes and then hold one reader against another, such as OnIdx
 * against Offset, or the walk against single reads. The model loops repeat this for each offset
 * width, because the unpacking differs by model. Identity vectors are tested beside seeded ones
 * since they take separate branches without stored offsets.
 */
#include "internal/hv/sparse_segmented.h"

#include <gtest/gtest.h>

#include <vector>

#include "internal/hv/xxhash.h"

namespace mirvanta::hv {
namespace {

using Bytes = std::vector<uint8_t>;
constexpr Model k8 = Model::MODEL_64K_8BIT;
constexpr Model k10 = Model::MODEL_1M_10BIT;
constexpr Model k16 = Model::MODEL_4G_16BIT;

SparseSegmented Seeded(Model model, uint64_t seed, uint64_t domain = 0) {
  return Domain(domain).NewSparseSegmentedFromSeed(model, seed).value();
}

TEST(SparseSegmentedTest, TextForms) {
  // 256 bytes are the exact size for 256 segments of 8 bits, and a non-zero fill keeps the vector
  // from becoming the identity, whose text would drop the other fields.
  PackedOffsets bytes = PackedOffsets::CopyOf(Bytes(256, 7));
  // The cast makes the argument match %llx on platforms where uint64_t is unsigned long.
  const std::string h = base::Sprintf("%016llx", (unsigned long long)Hash64FromBytes(bytes.bytes()));
  struct Case {
    uint64_t domain, seed;
    Prewired prewired;
    std::string word;
    int32_t exponent;
    std::string text;
  };
  const std::string d = "domain=0x00000000000000ab, ";
  // Rows fill in more fields than are printed, to show which one wins: a marker hides the word, a
  // word hides the seed, and without a seed the marker, word and exponent all vanish. Marker 9 has
  // no name and prints as its number.
  const Case cases[] = {
      {0xAB, 5, Prewired::SET_MARKER, "w", -2,
       "ss(m=MODEL_64K_8BIT, " + d + "hash=0x" + h + ", SET_MARKER, exp=-2)"},
      {0xAB, 5, Prewired::PREWIRED_UNKNOWN, "w", 3,
       "ss(m=MODEL_64K_8BIT, " + d + "hash=0x" + h + ", 'w', exp=3)"},
      {0xAB, 5, Prewired::PREWIRED_UNKNOWN, "", 1,
       "ss(m=MODEL_64K_8BIT, " + d + "hash=0x" + h + ", seed=0x0000000000000005, exp=1)"},
      {0xAB, 0, Prewired::STEP, "w", 4, "ss(m=MODEL_64K_8BIT, " + d + "hash=0x" + h + ")"},
      {0, 0, Prewired::STEP, "w", 4, "ss(m=MODEL_64K_8BIT, hash=0x" + h + ")"},
      {0, 5, static_cast<Prewired>(9), "w", 1, "ss(m=MODEL_64K_8BIT, hash=0x" + h + ", 9, exp=1)"},
      {0, 5, Prewired::PREWIRED_UNKNOWN, "two words", 1,
       "ss(m=MODEL_64K_8BIT, hash=0x" + h + ", 'two words', exp=1)"},
      {0, 0xFFFFFFFFFFFFFFFFULL, Prewired::PREWIRED_UNKNOWN, "", 0,
       "ss(m=MODEL_64K_8BIT, hash=0x" + h + ", seed=0xffffffffffffffff, exp=0)"},
  };
  for (const Case& c : cases) {
    auto ss = newSparseSegmented(k8, bytes, c.domain, c.seed, c.prewired, c.word, c.exponent);
    ASSERT_TRUE(ss.ok());
    EXPECT_EQ(ss->String(), c.text);
  }
  EXPECT_EQ(SparseSegmented::Identity(k10).String(), "ss(m=MODEL_1M_10BIT, IDENTITY)");
  EXPECT_EQ(SparseSegmented::Identity(static_cast<Model>(7)).String(), "ss(m=7, IDENTITY)");
}

TEST(SparseSegmentedTest, ConstructorRules) {
  // All-zero offsets are the identity, with every given field dropped.
  auto zeros = newSparseSegmented(k8, PackedOffsets::CopyOf(Bytes(256, 0)), 9, 9,
                                  Prewired::STEP, "w", 9);
  ASSERT_TRUE(zeros.ok());
  EXPECT_TRUE(zeros->IsIdentity());
  EXPECT_EQ(zeros->SeedHigh(), 0u);
  EXPECT_EQ(zeros->SeedLow(), 0u);
  EXPECT_EQ(zeros->Prewired(), Prewired::PREWIRED_UNKNOWN);
  EXPECT_EQ(zeros->SeedWord(), "");
  EXPECT_EQ(zeros->Exponent(), 0);
  // The hash is the one field that is not zero: the identity has its own hash for each model.
  EXPECT_EQ(zeros->StableHash(), 0x34C0D99CF5A71A60ULL);

  auto absent = newSparseSegmented(k16, PackedOffsets(), 9, 9, Prewired::STEP, "w", 9);
  EXPECT_EQ(absent->StableHash(), 0xE12ECC387A955073ULL);

  // One byte short, one byte over, and 1280, which is what 1024 offsets of 10 bits take, so bytes
  // sized for another model are refused too.
  for (size_t size : {255u, 257u, 1280u}) {
    auto wrong = newSparseSegmented(k8, PackedOffsets::CopyOf(Bytes(size, 1)), 0, 0,
                                    Prewired::PREWIRED_UNKNOWN, "", 0);
    ASSERT_FALSE(wrong.ok());
    EXPECT_EQ(wrong.error().Text(), "offsets size mismatch?: InvalidArgument");
  }
  // An unknown model has no size at all.
  auto unknown = newSparseSegmented(static_cast<Model>(5), PackedOffsets::CopyOf(Bytes(1, 1)), 0,
                                    0, Prewired::PREWIRED_UNKNOWN, "", 0);
  // One byte is passed because empty offsets would have given the identity before the size was
  // looked at.
  EXPECT_FALSE(unknown.ok());
}

TEST(SparseSegmentedTest, DefaultValue) {
  SparseSegmented none;
  EXPECT_TRUE(none.IsIdentity());
  EXPECT_EQ(none.StableHash(), 0u);
  EXPECT_EQ(none.String(), "ss(m=MODEL_64K_8BIT, IDENTITY)");
  // Both are identities, but the default's hash is 0 and Equal looks only at hashes.
  EXPECT_FALSE(none.Equal(SparseSegmented::Identity(k8)));
  EXPECT_EQ(none.Cardinality(), 256u);
}

TEST(SparseSegmentedTest, EqualComparesHashesOnly) {
  SparseSegmented a = Seeded(k8, 1, 0);
  // The same bytes under another domain and with no seed, so the two records differ while the
  // hashes agree.
  auto b = Domain(77).NewSparseSegmented(k8, a.Packed().bytes());
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->SeedHigh(), 77u);
  EXPECT_EQ(b->SeedLow(), 0u);
  EXPECT_TRUE(a.Equal(*b));
  EXPECT_TRUE(Equal(*b, a));
  EXPECT_FALSE(a.Equal(Seeded(k8, 2)));
}

TEST(SparseSegmentedTest, CloneOwnsItsBytes) {
  SparseSegmented a = Seeded(k10, 3, 4);
  SparseSegmented copy = a;
  EXPECT_EQ(copy.Packed().data(), a.Packed().data());  // copies share
  auto clone = a.Clone();
  auto* ss = dynamic_cast<SparseSegmented*>(clone.get());
  ASSERT_NE(ss, nullptr);
  // Equal content at another address, so the clone has its own bytes.
  EXPECT_NE(ss->Packed().data(), a.Packed().data());
  EXPECT_TRUE(ss->Equal(a));
  EXPECT_EQ(ss->SeedHigh(), 4u);
  EXPECT_EQ(ss->SeedLow(), 3u);
  EXPECT_EQ(ss->Exponent(), 1);
  EXPECT_EQ(ss->String(), a.String());
  auto identity = SparseSegmented::Identity(k16).Clone();
  EXPECT_TRUE(IsIdentity(*identity));
  EXPECT_EQ(identity->StableHash(), 0xE12ECC387A955073ULL);
}

TEST(SparseSegmentedTest, OnOffsetAndOnIdx) {
  for (int m = 0; m < kModelCount; ++m) {
    const Model model = static_cast<Model>(m);
    SCOPED_TRACE(ModelText(model));
    const SparseSegmented identity = SparseSegmented::Identity(model);
    const uint32_t size = SegmentSize(model);
    for (uint32_t seg : {0u, 1u, 5u, Cardinality(model) - 1}) {
      // The ON bit of an identity segment is its first, so with 256-bit segments segment 5 gives
      // index 1280.
      EXPECT_EQ(identity.OnIdx(seg).value(), seg * size);
      EXPECT_TRUE(identity.On(seg * size).value());
      EXPECT_FALSE(identity.On(seg * size + 1).value());
    }
    const SparseSegmented v = Seeded(model, 11);
    // Offsets are packed in fours: 3 and 4 lie on either side of a group boundary, and 7 and the
    // last segment end their groups.
    for (uint32_t seg : {0u, 3u, 4u, 7u, Cardinality(model) - 1}) {
      uint32_t offset = v.Offset(seg).value();
      EXPECT_LT(offset, size);
      uint32_t idx = v.OnIdx(seg).value();
      EXPECT_EQ(idx, seg * size + offset);
      EXPECT_TRUE(v.On(idx).value());
      // The modulo keeps the neighbour inside the segment when the offset is its last bit; for
      // size 256, offset 255 wraps to 0.
      EXPECT_FALSE(v.On(seg * size + (offset + 1) % size).value());
    }
    // A segment past the last is refused, never read.
    EXPECT_FALSE(v.Offset(Cardinality(model)).ok());
    EXPECT_FALSE(v.OnIdx(0xFFFFFFFFu).ok());
    // The identity answers 0 for a segment number that the seeded vector refuses.
    EXPECT_EQ(identity.Offset(0xFFFFFFFFu).value(), 0u);
  }
}

TEST(SparseSegmentedTest, OnRefusesIndicesPastTheWidth) {
  // 256 segments of 256 bits make 65536, so this is the first index outside.
  auto out = Seeded(k8, 1).On(65536);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().Text(),
            "SparseSegmented.On: index (65536) out of range, expects (0, 65536): "
            "FailedPrecondition");
  EXPECT_FALSE(SparseSegmented::Identity(k10).On(1u << 20).ok());
  // The 32-bit width of MODEL_4G_16BIT reads 0, yet every index is inside.
  const SparseSegmented big = Seeded(k16, 5);
  EXPECT_EQ(big.Width(), 0u);
  uint32_t last = big.OnIdx(65535).value();
  EXPECT_TRUE(big.On(last).value());
  // The last segment starts at 65535 x 65536 = 0xFFFF0000, where the identity has its ON bit. The
  // highest 32-bit index is the last bit of that segment and is OFF.
  EXPECT_TRUE(SparseSegmented::Identity(k16).On(0xFFFF0000u).value());
  EXPECT_FALSE(SparseSegmented::Identity(k16).On(0xFFFFFFFFu).value());
  // Whether this bit is ON depends on the seed, so only the absence of a refusal is checked.
  EXPECT_TRUE(big.On(0).ok());
}

TEST(SparseSegmentedTest, EachSegmentOffsetWalksInOrderAndStops) {
  for (int m = 0; m < kModelCount; ++m) {
    const SparseSegmented v = Seeded(static_cast<Model>(m), 21);
    uint32_t next = 0;
    bool match = true;
    base::Error err = v.EachSegmentOffset(
        nullptr, [&](const std::shared_ptr<base::Context>&, uint32_t seg, uint32_t offset) {
          // The walk unpacks whole groups while Offset reads one slot, so this holds the two ways
          // of unpacking against each other. next advances even after a mismatch, which keeps the
          // final count meaningful.
          match &= seg == next++ && offset == v.Offset(seg).value();
          return base::Error();
        });
    EXPECT_TRUE(err.ok());
    EXPECT_TRUE(match);
    EXPECT_EQ(next, v.Cardinality());
  }
  int calls = 0;
  // The identity walks in its own loop, so passing the context through and stopping on an error
  // are checked there separately.
  base::Error stop = SparseSegmented::Identity(k8).EachSegmentOffset(
      base::Context::Background(),
      [&](const std::shared_ptr<base::Context>& ctx, uint32_t, uint32_t offset) {
        EXPECT_EQ(ctx, base::Context::Background());
        EXPECT_EQ(offset, 0u);
        return ++calls == 3 ? base::Error::Status(base::Code::Aborted) : base::Error();
      });
  EXPECT_TRUE(stop.Is(base::Code::Aborted));
  EXPECT_EQ(calls, 3);
}

}  // namespace
}  // namespace mirvanta::hv
