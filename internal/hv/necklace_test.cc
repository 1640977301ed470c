/*
 * Checks that a necklace answers as the seeded bundle of its members and keeps its own copy of
 * their sequence and weights. Vectors are compared through stable hashes, the expected ones built
 * by Bundle or BundleWeighted from the same domain, seed and members. The failure cases pin whole
 * error texts, so rewording a message in the implementation breaks them.
 */
#include "internal/hv/necklace.h"

#include <gtest/gtest.h>

#include <vector>

#include "internal/hv/algebra.h"

namespace mirvanta::hv {
namespace {

using HB = std::shared_ptr<HyperBinary>;
constexpr Model k8 = Model::MODEL_64K_8BIT;

HB Seeded(Model model, uint64_t seed) {
  return std::make_shared<SparseSegmented>(Domain(0).NewSparseSegmentedFromSeed(model, seed).value());
}

TEST(NecklaceTest, CoreIsTheSeededBundle) {
  const std::vector<HB> pearls = {Seeded(k8, 1), Seeded(k8, 2), Seeded(k8, 3)};
  auto necklace = NewNecklace(Domain(8), 7, pearls).value();
  EXPECT_EQ(necklace->StableHash(), Bundle(Domain(8), 7, pearls)->StableHash());
  // The core's domain is 0; the domain passed in, 8, is kept apart as the bundler's.
  EXPECT_EQ(necklace->Domain().ID(), 0u);
  EXPECT_EQ(necklace->BundlerSeed(), 7u);
  EXPECT_EQ(necklace->BundlerDomain().ID(), 8u);
  // Seed and domain both enter the bundle: changing one alone, 7 to 8 or 8 to 9, must change the
  // hash.
  EXPECT_NE(NewNecklace(Domain(8), 8, pearls).value()->StableHash(), necklace->StableHash());
  EXPECT_NE(NewNecklace(Domain(9), 7, pearls).value()->StableHash(), necklace->StableHash());
  EXPECT_EQ(necklace->String(), "ne{seed=0x0000000000000007, pearls:(" + pearls[0]->String() +
                                    ", " + pearls[1]->String() + ", " + pearls[2]->String() + ")}");
  EXPECT_EQ(necklace->Core().Exponent(), 0);
  auto clone = necklace->Clone();
  // Clone copies the core alone, so the cast back to Necklace yields null.
  EXPECT_EQ(dynamic_cast<Necklace*>(clone.get()), nullptr);

  auto weighted = NewWeightedNecklace(Domain(8), 7, {0.1, 0.2, 0.7}, pearls).value();
  EXPECT_EQ(weighted->StableHash(),
            BundleWeighted(Domain(8), 7, std::vector<double>{0.1, 0.2, 0.7}, pearls)->StableHash());
}

TEST(NecklaceTest, Coefficient) {
  const HB a = Seeded(k8, 1);
  auto one = NewNecklace(Domain(0), 1, {a}).value();
  EXPECT_EQ(one->Coefficient(*a).value(), 1.0);
  auto other = one->Coefficient(*Seeded(Model::MODEL_1M_10BIT, 1));
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().Text(), "sparsity offset mismatch (1 vs 0): FailedPrecondition");
  EXPECT_FALSE(Necklace().Coefficient(*a).ok());
}

TEST(NecklaceTest, Failures) {
  const HB a = Seeded(k8, 1), b = Seeded(k8, 2);
  // The last row fails by rounding: 0.7 + 0.2 + 0.1 added left to right gives 0.9999999999999999,
  // while the 0.1, 0.2, 0.7 accepted above gives exactly 1. The order of the weights therefore
  // matters.
  struct Case {
    std::vector<double> weights;
    std::vector<HB> pearls;
    const char* want;
  } cases[] = {
      {{}, {}, "no members?: FailedPrecondition"},
      {{0.5, 0.25, 0.25}, {a, b}, "members and weights mismatch: 2 and 3: FailedPrecondition"},
      {{0.5, 0.5}, {a, Seeded(Model::MODEL_1M_10BIT, 1)}, "model mismatch?: FailedPrecondition"},
      {{0.7, 0.2, 0.1}, {a, b, a}, "non-normalized weights: FailedPrecondition"},
  };
  for (const Case& c : cases) {
    auto necklace = NewWeightedNecklace(Domain(0), 1, c.weights, c.pearls);
    ASSERT_FALSE(necklace.ok()) << c.want;
    EXPECT_EQ(necklace.error().Text(), c.want);
  }
  EXPECT_EQ(NewNecklace(Domain(0), 1, {}).error().misuse(), base::Misuse::Missing);
  EXPECT_EQ(NewNecklace(Domain(0), 1, {a, nullptr}).error().misuse(), base::Misuse::Missing);
  EXPECT_EQ(NewNecklaceWithSet(Domain(0), 1, nullptr).error().misuse(), base::Misuse::Missing);
  auto empty = std::make_shared<HyperBinaryUniformSet>();
  EXPECT_FALSE(NewNecklaceWithSet(Domain(0), 1, empty).ok());
}

TEST(NecklaceTest, OwnsItsPearls) {
  const HB a = Seeded(k8, 1), b = Seeded(k8, 2), c = Seeded(k8, 3);
  auto members = HyperBinarySlice::FromVector({a, b});
  // The set reads the caller's slice rather than a copy, which is why the later Set on members
  // shows in its snapshot.
  auto shared_set = std::make_shared<HyperBinaryUniformSet>(NewUniformSet(members));
  auto necklace = NewNecklaceWithSet(Domain(0), 4, shared_set).value();
  const uint64_t hash = necklace->StableHash();
  const std::string text = necklace->String();
  // The caller's sequence changes; the necklace does not.
  ASSERT_TRUE(members.Set(0, c).ok());
  EXPECT_EQ(shared_set->Snapshot().value()[0].member, c);
  // Pointers are compared here: the necklace copies the sequence but shares the member vectors
  // themselves.
  EXPECT_EQ(necklace->Pearls()->Snapshot().value()[0].member, a);
  EXPECT_EQ(necklace->String(), text);
  EXPECT_EQ(necklace->StableHash(), hash);
  // A necklace built after the change bundles c and b, so the copy is taken at construction.
  EXPECT_EQ(NewNecklaceWithSet(Domain(0), 4, shared_set).value()->StableHash(),
            Bundle(Domain(0), 4, std::vector<HB>{c, b})->StableHash());

  auto weights = Float64Slice::FromVector({0.25, 0.75});
  auto weighted_set = std::make_shared<HyperBinaryWeightedSet>(
      NewWeightedSet(HyperBinarySlice::FromVector({a, b}), weights).value());
  auto weighted = NewNecklaceWithSet(Domain(0), 4, weighted_set).value();
  // The set's weights now add up to 0.5 + 0.75 = 1.25, while the necklace built before keeps 0.25.
  ASSERT_TRUE(weights.Set(0, 0.5).ok());
  EXPECT_EQ(weighted->Pearls()->Snapshot().value()[0].weight, 0.25);
  // Weights changed so that they no longer add up fail as a weighted set does.
  auto broken = NewNecklaceWithSet(Domain(0), 4, weighted_set);
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().Text(), "non-normalized weights: FailedPrecondition");
}

}  // namespace
}  // namespace mirvanta::hv
