/*
 * Tests the operations on seeded vectors and on hand-built offsets whose results can be worked
 * out. Loops over all models check laws rather than fixed values: order does not matter, release
 * undoes bind, and two inversions give the vector back. Wrapped makes the path through Core() run
 * as well. The Perturb tests also compare the generator's state, which fixes how many numbers are
 * drawn.
 */
#include "internal/hv/ops.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "internal/hv/domain.h"

namespace mirvanta::hv {
namespace {

using Bytes = std::vector<uint8_t>;
constexpr Model k8 = Model::MODEL_64K_8BIT;
constexpr Model k10 = Model::MODEL_1M_10BIT;
constexpr Model k16 = Model::MODEL_4G_16BIT;

SparseSegmented Seeded(Model model, uint64_t seed, uint64_t domain = 0) {
  return Domain(domain).NewSparseSegmentedFromSeed(model, seed).value();
}

// Takes offsets in segment order; the model's bit depth selects the row of functions that packs
// them.
SparseSegmented FromOffsets(Model model, const std::vector<uint32_t>& offsets, uint64_t domain = 0) {
  PackedBuffer buffer(CardinalityTotalByte(model));
  const BitDepthOps& row = *BitOps(SparsityOffset(model));
  for (uint32_t seg = 0; seg < offsets.size(); ++seg) {
    EXPECT_TRUE(row.RawSetOffset(buffer.bytes(), seg, offsets[seg]).ok());
  }
  return Domain(domain).NewSparseSegmented(model, std::move(buffer).Freeze()).value();
}

// A vector kind other than SparseSegmented, answering from a core it holds.
class Wrapped : public HyperBinary {
 public:
  explicit Wrapped(SparseSegmented core) : core_(std::move(core)) {}
  uint32_t Cardinality() const override { return core_.Cardinality(); }
  hv::Model Model() const override { return core_.Model(); }
  uint32_t Width() const override { return core_.Width(); }
  std::shared_ptr<HyperBinary> Clone() const override { return core_.Clone(); }
  // Operations on a Wrapped get their bytes through this call, because its type is not exactly
  // SparseSegmented.
  SparseSegmented Core() const override { return core_; }
  hv::Domain Domain() const override { return core_.Domain(); }
  bool Equal(const HyperBinary& other) const override { return core_.Equal(other); }
  uint64_t StableHash() const override { return core_.StableHash(); }
  std::string String() const override { return "wrapped"; }

 private:
  SparseSegmented core_;
};

TEST(BindTest, Basics) {
  const SparseSegmented x = Seeded(k8, 1);
  auto single = bind(9, {&x});
  ASSERT_TRUE(single.ok());
  EXPECT_EQ(single->StableHash(), x.StableHash());
  // The offsets are those of x, but the result belongs to the domain given to bind and drops the
  // seed and exponent of x.
  EXPECT_EQ(single->SeedHigh(), 9u);
  EXPECT_EQ(single->SeedLow(), 0u);
  EXPECT_EQ(single->Exponent(), 0);

  const SparseSegmented inv = x.Inverse();
  auto none = bind(9, {&x, &inv});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->IsIdentity());
  // The operands cancel out, and the identity takes domain 0 even though 9 was asked for.
  EXPECT_EQ(none->SeedHigh(), 0u);

  const SparseSegmented id = SparseSegmented::Identity(k8);
  EXPECT_TRUE(bind(0, {&id, &x})->Equal(x));
  const SparseSegmented big = Seeded(k16, 3);
  const SparseSegmented big_id = SparseSegmented::Identity(k16);
  EXPECT_TRUE(bind(0, {&big_id, &big})->Equal(big));
  EXPECT_TRUE(bind(0, {&big_id, &big_id})->IsIdentity());

  const SparseSegmented a = FromOffsets(k8, std::vector<uint32_t>(256, 200));
  const SparseSegmented b = FromOffsets(k8, std::vector<uint32_t>(256, 100));
  // 200 + 100 = 300, and 300 modulo 256 is 44. All segments are alike, so 17 is just one of them.
  EXPECT_EQ(bind(0, {&a, &b})->Offset(17).value(), 44u);
}

TEST(BindTest, Failures) {
  auto empty = bind(0, std::span<const HyperBinary* const>());
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().Text(), "no operands to bind?: InvalidArgument");
  const SparseSegmented a = Seeded(k8, 1), b = Seeded(k10, 1);
  // The first two operands agree, so the mismatch is found at the third; the text names the first
  // operand's model and then that one's.
  auto mixed = bind(0, {&a, &a, &b});
  ASSERT_FALSE(mixed.ok());
  EXPECT_EQ(mixed.error().Text(),
            "model mismatch (MODEL_64K_8BIT vs. MODEL_1M_10BIT): FailedPrecondition");
  EXPECT_FALSE(bind(0, {&a, nullptr}).ok());
  // Two unknown models equal each other and pass the mismatch check, so this reaches the separate
  // check for a known model. Being identities does not spare them from it.
  const SparseSegmented unknown = SparseSegmented::Identity(static_cast<Model>(6));
  EXPECT_FALSE(bind(0, {&unknown, &unknown}).ok());
  EXPECT_FALSE(release(0, unknown, unknown).ok());
  EXPECT_EQ(release(0, a, b).error().Text(),
            "model mismatch (MODEL_64K_8BIT vs. MODEL_1M_10BIT): FailedPrecondition");
}

TEST(BindTest, OrderFreeAndReleaseUndoesIt) {
  for (int m = 0; m < kModelCount; ++m) {
    const Model model = static_cast<Model>(m);
    SCOPED_TRACE(ModelText(model));
    std::vector<SparseSegmented> ops;
    for (uint64_t s = 1; s <= 8; ++s) ops.push_back(Seeded(model, s, s));
    // The eighth operand comes in as another kind, so bind mixes pointers to the caller's vectors
    // with a core it holds itself.
    const Wrapped wrapped(ops[7]);
    std::vector<const HyperBinary*> forward, backward;
    for (size_t i = 0; i < 7; ++i) forward.push_back(&ops[i]);
    forward.push_back(&wrapped);
    backward.assign(forward.rbegin(), forward.rend());
    // The same eight vectors forward, backward and as a plain span must give one result.
    auto f = bind(5, forward), r = bind(5, backward), v = bind(5, std::span(ops));
    ASSERT_TRUE(f.ok() && r.ok() && v.ok());
    EXPECT_TRUE(f->Equal(*r));
    EXPECT_TRUE(f->Equal(*v));
    EXPECT_EQ(f->SeedHigh(), 5u);

    // release(c, role) is bind(c, Inverse(role)); releasing every operand but
    // one gives it back.
    const SparseSegmented& c = *f;
    auto released = release(2, c, ops[3]);
    const SparseSegmented inv3 = ops[3].Inverse();
    ASSERT_TRUE(released.ok());
    EXPECT_TRUE(released->Equal(bind(2, {&c, &inv3}).value()));
    EXPECT_EQ(released->SeedHigh(), 2u);
    SparseSegmented rest = c;
    for (size_t i = 1; i < 8; ++i) rest = release(0, rest, ops[i]).value();
    // ops[0] was made in domain 1 and rest ends in domain 0, so this also shows that Equal looks
    // past the domain.
    EXPECT_TRUE(rest.Equal(ops[0]));
    const SparseSegmented id = SparseSegmented::Identity(model);
    // Releasing from the identity gives 0 minus the role, which is its inverse.
    EXPECT_TRUE(release(0, id, ops[0])->Equal(ops[0].Inverse()));
    EXPECT_TRUE(release(0, ops[0], id)->Equal(ops[0]));
    EXPECT_TRUE(release(0, ops[0], ops[0])->IsIdentity());
  }
}

TEST(PowerTest, Rules) {
  const SparseSegmented x = Seeded(k8, 1, 4);
  EXPECT_TRUE(x.Power(0).IsIdentity());
  EXPECT_TRUE(SparseSegmented::Identity(k10).Power(5).IsIdentity());
  EXPECT_EQ(SparseSegmented::Identity(k10).Power(5).Model(), k10);

  const SparseSegmented unseeded = bind(7, {&x}).value();
  const SparseSegmented same = unseeded.Power(1);
  EXPECT_TRUE(same.Equal(unseeded));
  // Without a seed there is nothing for an exponent to refer to, so it stays 0 while the domain is
  // kept.
  EXPECT_EQ(same.Exponent(), 0);
  EXPECT_EQ(same.SeedHigh(), 7u);
  EXPECT_EQ(same.SeedLow(), 0u);

  const SparseSegmented cubed = Domain(4).NewSparseSegmentedFromSeedWordFull(k8, "w", 3).value();
  const SparseSegmented sixth = cubed.Power(2);
  // Exponents multiply: 3 raised to 2 gives 6, and the offsets must match those of the word built
  // at exponent 6 directly.
  EXPECT_EQ(sixth.Exponent(), 6);
  EXPECT_EQ(sixth.SeedWord(), "w");
  EXPECT_EQ(sixth.SeedHigh(), 4u);
  EXPECT_TRUE(sixth.Equal(Domain(4).NewSparseSegmentedFromSeedWordFull(k8, "w", 6).value()));

  // With S = 256, 256 times any offset is 0 modulo S, so exponent 257 acts as 1. A power of 2^32
  // narrows to exponent 0 and ends in the identity too.
  EXPECT_TRUE(x.Power(256).IsIdentity());
  EXPECT_TRUE(x.Power(int64_t{1} << 32).IsIdentity());
  EXPECT_TRUE(x.Power(257).Equal(x));
}

TEST(PowerTest, FullFactoriesEqualPowers) {
  for (int m = 0; m < kModelCount; ++m) {
    const Model model = static_cast<Model>(m);
    const Domain d(0x77);
    const SparseSegmented base = d.NewSparseSegmentedPrewired(model, Prewired::STEP).value();
    // The exponents cover negative values, one beyond a full turn of 256, and one too wide for 32
    // bits: 2^40 + 5 has low 32 bits equal to 5 and acts as 5.
    for (int64_t e : {-1LL, 2LL, 7LL, -300LL, (1LL << 40) + 5}) {
      const SparseSegmented full = d.NewSparseSegmentedPrewiredFull(model, Prewired::STEP, e).value();
      const SparseSegmented powered = base.Power(e);
      EXPECT_TRUE(full.Equal(powered)) << ModelText(model) << " " << e;
      // The text must agree as well, so both routes have to describe the vector alike and not just
      // reach the same offsets.
      EXPECT_EQ(full.String(), powered.String());
    }
    EXPECT_TRUE(d.NewSparseSegmentedFromSeedFull(model, 9, -1)
                    ->Equal(d.NewSparseSegmentedFromSeed(model, 9)->Inverse()));
  }
}

TEST(PowerTest, Inverse) {
  // Covers the three kinds of offset under inversion with S = 256: 0 stays 0, 1 becomes 255, and
  // 128 is its own inverse because 128 + 128 wraps to 0.
  std::vector<uint32_t> offsets(256, 0);
  offsets[1] = 1;
  offsets[2] = 128;
  const SparseSegmented x = FromOffsets(k8, offsets);
  const SparseSegmented inv = Inverse(x);
  EXPECT_EQ(inv.Offset(0).value(), 0u);
  EXPECT_EQ(inv.Offset(1).value(), 255u);
  EXPECT_EQ(inv.Offset(2).value(), 128u);
  for (int m = 0; m < kModelCount; ++m) {
    const SparseSegmented v = Seeded(static_cast<Model>(m), 3);
    EXPECT_TRUE(IsInverseOf(v, v.Inverse()));
    EXPECT_TRUE(Inverse(Inverse(v)).Equal(v));
    EXPECT_EQ(v.Inverse().Exponent(), -1);
    // A vector is its own inverse only if all its offsets are 0 or S / 2, which these seeded ones
    // are not.
    EXPECT_FALSE(IsInverseOf(v, v));
  }
  // The free Power must reach the core of another kind and give the same inverse.
  const Wrapped w(x);
  EXPECT_TRUE(Power(w, -1).Equal(inv));
}

TEST(OverlapTest, CountsAndMeasures) {
  for (int m = 0; m < kModelCount; ++m) {
    const Model model = static_cast<Model>(m);
    SCOPED_TRACE(ModelText(model));
    const SparseSegmented x = Seeded(model, 1);
    const uint32_t n = Cardinality(model);
    EXPECT_EQ(x.Overlap(x).value(), n);
    EXPECT_EQ(x.Hamming(x).value(), 0u);
    EXPECT_EQ(Overlap(SparseSegmented::Identity(model), SparseSegmented::Identity(model)).value(), n);
    EXPECT_EQ(JaccardDistance(x, x).value(), 0.0);
    EXPECT_EQ(JaccardIndex(x, x).value(), 1.0);

    // Shifting every offset by 1 leaves no segment in agreement.
    const SparseSegmented ones = FromOffsets(model, std::vector<uint32_t>(n, 1));
    const SparseSegmented shifted = bind(0, {&x, &ones}).value();
    EXPECT_EQ(Overlap(x, shifted).value(), 0u);
    EXPECT_EQ(Hamming(x, shifted).value(), 2 * n);
    // The distance is 2n / 0 in doubles, which is +infinity, and 1 minus that is -infinity;
    // neither is reported as an error.
    EXPECT_EQ(JaccardDistance(x, shifted).value(), INFINITY);
    EXPECT_EQ(JaccardIndex(x, shifted).value(), -INFINITY);

    // Identity against x: the segments where x's offset is 0.
    uint32_t zeros = 0;
    for (uint32_t o : Offsets(x)) zeros += o == 0;
    // The identity has offset 0 throughout, so it agrees with x just where x has 0.
    EXPECT_EQ(InnerProd(x, SparseSegmented::Identity(model)).value(), zeros);
    EXPECT_EQ(Overlap(Wrapped(x), x).value(), n);
  }
  const SparseSegmented a = Seeded(k8, 1), b = Seeded(k10, 1);
  EXPECT_EQ(a.Overlap(b).error().Text(), "Overlap: model mismatch (0 vs. 1): FailedPrecondition");
  // The numbers follow the argument order, so swapping the operands swaps them in the text.
  EXPECT_EQ(Hamming(b, a).error().Text(), "Hamming: model mismatch (1 vs. 0): FailedPrecondition");
  EXPECT_FALSE(JaccardIndex(a, b).ok());
  // Both are identities of the same model, which would count as full agreement if the model were
  // not checked first.
  const SparseSegmented unknown = SparseSegmented::Identity(static_cast<Model>(5));
  EXPECT_FALSE(Overlap(unknown, unknown).ok());
}

TEST(PerturbTest, KnownStep) {
  auto rng = NewRNG(0, 1);
  // 256 segments times 1/256 is exactly one step. From this seed it draws segment 71 and then
  // offset 33, so a change in the generator or in the draw order fails here.
  auto p = SparseSegmented::Identity(k8).Perturb(*rng, 1.0 / 256);
  ASSERT_TRUE(p.ok());
  std::vector<uint32_t> offsets = Offsets(*p);
  for (uint32_t seg = 0; seg < 256; ++seg) EXPECT_EQ(offsets[seg], seg == 71 ? 33u : 0u) << seg;
  // One step must use two draws, no more, or later results from the same generator would shift.
  EXPECT_EQ(rng->Stream().low, [] {
    PcgStream s = pcgFromSeed(0, 1);
    s.Next();
    s.Next();
    return s.low;
  }());
}

TEST(PerturbTest, NoiseRange) {
  const SparseSegmented x = Seeded(k8, 5, 12);
  auto rng = NewRNG(0, 2);
  auto copy = x.Perturb(*rng, 0);
  ASSERT_TRUE(copy.ok());
  EXPECT_TRUE(copy->Equal(x));
  // Even with no step taken the copy counts as unseeded: the domain stays 12, but seed and
  // exponent are gone.
  EXPECT_EQ(copy->SeedHigh(), 12u);
  EXPECT_EQ(copy->SeedLow(), 0u);
  EXPECT_EQ(copy->Exponent(), 0);
  EXPECT_EQ(rng->Stream().low, pcgFromSeed(0, 2).low);  // nothing drawn

  auto half = x.Perturb(*rng, 0.5);
  ASSERT_TRUE(half.ok());
  PcgStream expect = pcgFromSeed(0, 2);
  // Noise 0.5 on 256 segments is 128 steps of two draws, 256 in all.
  for (int i = 0; i < 256; ++i) expect.Next();
  EXPECT_EQ(rng->Stream().low, expect.low);
  // Steps may hit one segment twice or redraw its offset, so at most 128 segments differ and at
  // least 128 still agree.
  EXPECT_GE(half->Overlap(x).value(), 128u);

  const double inf = std::numeric_limits<double>::infinity();
  // 1.0 is included because the upper bound is exclusive, and NaN because it fails every
  // comparison.
  for (double bad : {1.0, -0.1, 1.5, std::nan(""), inf, -inf}) {
    auto refused = x.Perturb(*rng, bad);
    ASSERT_FALSE(refused.ok()) << bad;
    EXPECT_EQ(refused.error().Text(), "invalid noise?: FailedPrecondition");
  }
  // The refused calls must leave the stream where it was, so the noise is checked before anything
  // is drawn.
  EXPECT_EQ(rng->Stream().low, expect.low);

  for (int m = 0; m < kModelCount; ++m) {
    const SparseSegmented v = Seeded(static_cast<Model>(m), 8);
    auto noisy = v.Perturb(*rng, 0.25);
    ASSERT_TRUE(noisy.ok());
    // A quarter of the segments is the most that can change, which leaves at least three quarters
    // in agreement in all models.
    EXPECT_GE(noisy->Overlap(v).value(), v.Cardinality() * 3 / 4);
  }
}

TEST(WalkTest, EachOnBitAndOffsets) {
  std::vector<uint32_t> seen;
  EXPECT_TRUE(EachOnBit(nullptr, SparseSegmented::Identity(k8),
                        [&](const std::shared_ptr<base::Context>&, uint32_t idx) {
                          seen.push_back(idx);
                          return base::Error();
                        })
                  .ok());
  ASSERT_EQ(seen.size(), 256u);
  // The identity has its ON bit at offset 0 of each segment, so the indexes step by the segment
  // size: 0, 256, 512 and so on.
  for (uint32_t i = 0; i < 256; ++i) EXPECT_EQ(seen[i], i * 256);

  int calls = 0;
  base::Error err = EachOnBit(nullptr, Seeded(k10, 1), [&](const auto&, uint32_t) {
    return ++calls == 3 ? base::Error::New(base::Code::Internal, "stop") : base::Error();
  });
  EXPECT_EQ(err.Text(), "stop: Internal");
  // The walk over 1024 segments must stop at the third call, the one that returns the error.
  EXPECT_EQ(calls, 3);

  const SparseSegmented v = Seeded(k10, 1);
  std::vector<uint32_t> offsets = Offsets(v);
  ASSERT_EQ(offsets.size(), 1024u);
  for (uint32_t seg = 0; seg < 1024; ++seg) {
    ASSERT_LT(offsets[seg], 1024u);
    ASSERT_EQ(offsets[seg], v.Offset(seg).value());
  }
  EXPECT_EQ(Offsets(SparseSegmented::Identity(k16)), std::vector<uint32_t>(65536, 0));
}

TEST(ReduceTest, CoresOfOneModel) {
  const SparseSegmented a = Seeded(k8, 1), b = Seeded(k8, 2), c = Seeded(k10, 1);
  const Wrapped w(b);
  // The second member is another kind, so its place in the result must hold its core, equal to b.
  auto cores = reduce(std::vector<const HyperBinary*>{&a, &w});
  ASSERT_TRUE(cores.ok());
  ASSERT_EQ(cores->size(), 2u);
  EXPECT_TRUE((*cores)[1].Equal(b));
  auto mixed = reduce(std::vector<const HyperBinary*>{&a, &c});
  EXPECT_EQ(mixed.error().Text(), "model mismatch?: FailedPrecondition");
  // An empty list is an error here, not an empty result.
  EXPECT_FALSE(reduce({}).ok());
  EXPECT_FALSE(reduce(std::vector<const HyperBinary*>{&a, nullptr}).ok());
}

}  // namespace
}  // namespace mirvanta::hv
