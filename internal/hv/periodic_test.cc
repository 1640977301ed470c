/*
 * Checks periodic vectors against offsets worked out by hand and against the general power and
 * inverse operations. Tests build through Make where success is expected, or call NewPeriodic to
 * examine the result itself, then read the core's offsets, hash or text. The expected numbers pin
 * the stored layout, so a change to the lane order or the stream shows up here.
 */
#include "internal/hv/periodic.h"

#include <gtest/gtest.h>

#include <vector>

#include "internal/hv/ops.h"

namespace mirvanta::hv {
namespace {

constexpr Model k8 = Model::MODEL_64K_8BIT;

// A failed build is reported and gives null, so callers that dereference the result pass only
// arguments that build.
std::shared_ptr<Periodic> Make(uint64_t domain, Model model, uint64_t genesis, uint32_t period,
                               int64_t exponent = 1) {
  auto p = NewPeriodicFull(Domain(domain), model, genesis, period, exponent);
  EXPECT_TRUE(p.ok()) << p.error().Text();
  return p.ok() ? *p : nullptr;
}

// The core no longer depends on the genesis, yet the object still reports the genesis, period and
// exponent it was given.
TEST(PeriodicTest, PeriodOneIsTheIdentity) {
  for (uint64_t genesis : {0ull, 7ull}) {
    auto p = NewPeriodic(Domain(3), k8, genesis, 1);
    ASSERT_TRUE(p.ok());
    EXPECT_TRUE((*p)->Core().IsIdentity());
    EXPECT_EQ((*p)->String(), "P(m=MODEL_64K_8BIT, identity)");
    EXPECT_EQ((*p)->Period(), 1u);
    EXPECT_EQ((*p)->Exponent(), 1);
    EXPECT_EQ((*p)->Genesis(), genesis);
  }
}

TEST(PeriodicTest, SawtoothLayout) {
  auto p = Make(0, k8, 0, 4);
  std::vector<uint32_t> offsets = Offsets(p->Core());
  // The base is 256 / 4 = 64, so segment 5 gets 320, which wraps to 64, the same as segment 1.
  for (uint32_t i = 0; i < offsets.size(); ++i) ASSERT_EQ(offsets[i], 64 * (i % 4)) << i;
  EXPECT_EQ(p->String(), "P(m=MODEL_64K_8BIT, sawtooth)");

  auto diagonal = Make(0, k8, 0, 256);
  offsets = Offsets(diagonal->Core());
  for (uint32_t i = 0; i < offsets.size(); ++i) ASSERT_EQ(offsets[i], i);

  // The same in every domain but for the domain the core records.
  auto elsewhere = Make(99, k8, 0, 4);
  EXPECT_EQ(Offsets(elsewhere->Core()), Offsets(p->Core()));
  EXPECT_EQ(elsewhere->Core().SeedHigh(), 99u);
}

TEST(PeriodicTest, RandomLayoutTakesItsOwnLaneOrder) {
  // The stream (0, 1) draws 0xEDBEAD14B0E6EF47, then 0xC81C079E90C62221.
  // Lanes take the low 32 bits of v >> 16, v >> 32, v >> 48 and v.
  auto p = Make(0, k8, 1, 256);
  // Base 1 keeps the low byte of each lane: the first value's 16-bit words EDBE, AD14, B0E6, EF47
  // give E6, 14, BE, 47 in lane order.
  std::vector<uint32_t> offsets = Offsets(p->Core());
  EXPECT_EQ(std::vector<uint32_t>(offsets.begin(), offsets.begin() + 8),
            (std::vector<uint32_t>{0xE6, 0x14, 0xBE, 0x47, 0xC6, 0x9E, 0x1C, 0x21}));
  EXPECT_EQ(p->String(), "P(m=MODEL_64K_8BIT, genesis=0x0000000000000001)");
  EXPECT_EQ(p->Core().SeedLow(), 0u);
  EXPECT_EQ(p->Core().Exponent(), 0);

  auto four = Make(0, k8, 1, 4);
  offsets = Offsets(four->Core());
  // Base 64 keeps x modulo 4: 0xE6 gives 2 * 64 = 128, 0x14 gives 0, 0xBE gives 128 and 0x47 gives
  // 3 * 64 = 192.
  EXPECT_EQ(std::vector<uint32_t>(offsets.begin(), offsets.begin() + 4),
            (std::vector<uint32_t>{128, 0, 128, 192}));

  EXPECT_NE(Make(5, k8, 1, 4)->StableHash(), four->StableHash());
  EXPECT_EQ(Make(0, k8, 1, 4)->StableHash(), four->StableHash());
}

TEST(PeriodicTest, ExponentsAndPowers) {
  for (int m = 0; m < kModelCount; ++m) {
    const Model model = static_cast<Model>(m);
    auto p = Make(2, model, 77, 8);
    // Each offset is a multiple of S / 8, so eight times it is a multiple of S.
    EXPECT_TRUE(Power(*p, 8).IsIdentity()) << m;
    auto cubed = Make(2, model, 77, 8, 3);
    EXPECT_EQ(cubed->StableHash(), Power(*p, 3).StableHash()) << m;
    EXPECT_EQ(cubed->Exponent(), 3);
  }
  // Offsets 64 * x * 4 are multiples of 256, so the core is the identity and String says so
  // despite the genesis.
  auto identity = Make(0, k8, 9, 4, 4);
  EXPECT_TRUE(identity->Core().IsIdentity());
  EXPECT_EQ(identity->String(), "P(m=MODEL_64K_8BIT, identity)");
  EXPECT_EQ(Make(0, k8, 9, 4, 3)->String(), "P(m=MODEL_64K_8BIT, genesis=0x0000000000000009, exp=3)");
  EXPECT_EQ(Make(0, k8, 0, 4, 3)->String(), "P(m=MODEL_64K_8BIT, sawtooth, exp=3)");
  // A negative exponent inverts.
  EXPECT_EQ(Make(0, k8, 9, 16, -1)->StableHash(), Inverse(*Make(0, k8, 9, 16)).StableHash());
}

TEST(PeriodicTest, EqualHoldsBetweenPeriodicsOnly) {
  auto a = Make(0, k8, 5, 4);
  EXPECT_TRUE(a->Equal(*Make(0, k8, 5, 4)));
  // Exponent p + 1 lays out the same offsets.
  EXPECT_TRUE(a->Equal(*Make(0, k8, 5, 4, 5)));
  EXPECT_FALSE(a->Equal(a->Core()));
  EXPECT_FALSE(a->Equal(*Make(0, k8, 6, 4)));
  EXPECT_FALSE(Make(0, k8, 0, 4)->Equal(*Make(0, k8, 0, 8)));
  // Other operations answer from the core as plain vectors.
  auto clone = a->Clone();
  EXPECT_EQ(dynamic_cast<Periodic*>(clone.get()), nullptr);
  EXPECT_EQ(clone->StableHash(), a->StableHash());
}

// Neither 3 nor 6 divides a power of two, and 512 exceeds the segment size of 256.
TEST(PeriodicTest, RefusesImpossiblePeriods) {
  struct Case {
    Model model;
    uint32_t period;
    const char* want;
  } cases[] = {
      {k8, 0, "period==0?: InvalidArgument"},
      {k8, 3, "impossible periodic vector: InvalidArgument"},
      {k8, 512, "impossible periodic vector: InvalidArgument"},
      {Model::MODEL_1M_10BIT, 6, "impossible periodic vector: InvalidArgument"},
  };
  for (const Case& c : cases) {
    auto p = NewPeriodic(Domain(0), c.model, 1, c.period);
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().Text(), c.want);
  }
  EXPECT_FALSE(NewPeriodic(Domain(0), static_cast<Model>(7), 1, 4).ok());
}

}  // namespace
}  // namespace mirvanta::hv
