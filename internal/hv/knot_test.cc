/*
 * Checks that a knot's core equals the direct binding of its parts, that its part list is
 * independent of the caller's, and which error each bad list gives.
 */
#include "internal/hv/knot.h"

#include <gtest/gtest.h>

#include <vector>

#include "internal/hv/ops.h"

namespace mirvanta::hv {
namespace {

constexpr Model k8 = Model::MODEL_64K_8BIT;

// The same model and seed must give the same vector each time: KeepsItsOwnParts builds seed 1
// again to compare.
std::shared_ptr<HyperBinary> Seeded(Model model, uint64_t seed) {
  return std::make_shared<SparseSegmented>(Domain(0).NewSparseSegmentedFromSeed(model, seed).value());
}

TEST(KnotTest, BindsItsParts) {
  auto a = Seeded(k8, 1);
  auto b = Seeded(k8, 2);
  auto one = NewKnot(Domain(4), {a});
  ASSERT_TRUE(one.ok());
  // The sum over one part is that part, so the hashes match although the domains differ, 4 against
  // 0.
  EXPECT_EQ((*one)->StableHash(), a->StableHash());
  EXPECT_EQ((*one)->Domain().ID(), 4u);

  auto two = NewKnot(Domain(4), {a, b});
  ASSERT_TRUE(two.ok());
  EXPECT_EQ((*two)->StableHash(), bind(4, {a.get(), b.get()})->StableHash());
  EXPECT_EQ((*two)->String(), "kt{" + a->String() + ", " + b->String() + "}");
  EXPECT_EQ((*two)->Parts().size(), 2u);
  EXPECT_TRUE((*two)->Equal(*bind(0, {a.get(), b.get()})));

  // An offset plus its inverse is zero modulo the segment size, so every segment cancels and the
  // core is the identity.
  auto inverse = std::make_shared<SparseSegmented>(Inverse(*a));
  auto none = NewKnot(Domain(4), {a, inverse});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE((*none)->Core().IsIdentity());

  auto clone = (*two)->Clone();
  // The clone is not a Knot, so the parts cannot be reached from it.
  EXPECT_EQ(dynamic_cast<Knot*>(clone.get()), nullptr);
}

TEST(KnotTest, KeepsItsOwnParts) {
  std::vector<std::shared_ptr<HyperBinary>> parts = {Seeded(k8, 1), Seeded(k8, 2)};
  auto knot = NewKnot(Domain(0), parts);
  ASSERT_TRUE(knot.ok());
  // Both edits touch only the caller's vector, since NewKnot took the list by value.
  parts[0] = Seeded(k8, 3);
  parts.push_back(Seeded(k8, 4));
  EXPECT_EQ((*knot)->Parts().size(), 2u);
  EXPECT_EQ((*knot)->Parts()[0]->StableHash(), Seeded(k8, 1)->StableHash());
}

TEST(KnotTest, Failures) {
  auto none = NewKnot(Domain(0), {});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Text(), "no operands to bind?: InvalidArgument");

  auto mixed = NewKnot(Domain(0), {Seeded(k8, 1), Seeded(Model::MODEL_1M_10BIT, 1)});
  ASSERT_FALSE(mixed.ok());
  EXPECT_EQ(mixed.error().Text(), "model mismatch (MODEL_64K_8BIT vs. MODEL_1M_10BIT): FailedPrecondition");

  auto missing = NewKnot(Domain(0), {Seeded(k8, 1), nullptr});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().misuse(), base::Misuse::Missing);
}

}  // namespace
}  // namespace mirvanta::hv
