#include "internal/hv/algebra.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "internal/hv/learner.h"
#include "internal/hv/ops.h"

#include "internal/hv/test_vectors.h"

namespace mirvanta::hv {
namespace {

using base::Code;
using base::Result;
using namespace test_vectors;  // NOLINT: the tests' shared vocabulary



// The 16-bit dials of the first bundling step of a learner on (domain, seed).
std::vector<uint32_t> Dials(Model model, uint64_t domain, uint64_t seed) {
  PcgStream stream = pcgFromSeed(domain, seed);
  std::vector<uint32_t> dials;
  for (uint32_t g = 0; g < Cardinality(model) / 4; ++g) {
    uint64_t r = stream.Next();
    for (int k = 0; k < 4; ++k) dials.push_back(static_cast<uint32_t>(r >> (16 * k)) & 0xFFFF);
  }
  return dials;
}

TEST(AlgebraTest, BindingFormulasSegmentBySegment) {
  // Each operation against its per-segment formula modulo S.
  const Domain d(0x77);
  for (Model model : kModels) {
    const uint32_t mask = SegmentMask(model);
    Ptr a = Seeded(model, 1), b = Seeded(model, 2), c = Seeded(model, 3);
    std::vector<uint32_t> oa = Offsets(a->Core()), ob = Offsets(b->Core()), oc = Offsets(c->Core());
    struct Case {
      const char* name;
      Result<SparseSegmented> got;
      std::function<uint32_t(size_t)> expect;
    };
    Case cases[] = {
        {"BindDiff", BindDiff(d, *a, *b), [&](size_t j) { return oa[j] - ob[j]; }},
        {"Release", Release(d, *a, *b), [&](size_t j) { return oa[j] - ob[j]; }},
        {"Imply", Imply(d, *a, *b), [&](size_t j) { return ob[j] - oa[j]; }},
        {"Replace", Replace(d, *a, *b, *c), [&](size_t j) { return oa[j] + oc[j] - ob[j]; }},
        {"Substitute", Substitute(d, *a, *b, *c), [&](size_t j) { return oa[j] + oc[j] - ob[j]; }},
        {"Bind", Bind(d, std::vector<Ptr>{a, b, c}),
         [&](size_t j) { return oa[j] + ob[j] + oc[j]; }},
    };
    for (Case& t : cases) {
      ASSERT_TRUE(t.got.ok()) << t.name;
      EXPECT_EQ(t.got->Domain().ID(), 0x77u) << t.name;
      EXPECT_EQ(t.got->SeedLow(), 0u) << t.name;
      std::vector<uint32_t> got = Offsets(*t.got);
      for (size_t j = 0; j < got.size(); ++j) {
        ASSERT_EQ(got[j], t.expect(j) & mask) << t.name << " segment " << j;
      }
    }
  }
}

TEST(AlgebraTest, Identities) {
  const Domain d(5);
  Ptr a = Seeded(k10, 1), r = Seeded(k10, 2), x = Seeded(k10, 3), y = Seeded(k10, 4);
  Ptr ar = P(Bind(d, std::vector<Ptr>{a, r}).value());
  EXPECT_EQ(Release(d, *ar, *r)->StableHash(), a->StableHash());
  Ptr xy = P(Bind(d, std::vector<Ptr>{x, y}).value());
  EXPECT_EQ(Imply(d, *x, *xy)->StableHash(), y->StableHash());
  EXPECT_EQ(BindDiff(d, *a, *a)->StableHash(), IdentityHash(k10));
  EXPECT_TRUE(BindDiff(d, *a, *a)->IsIdentity());
  EXPECT_EQ(Replace(d, *ar, *r, *x)->StableHash(), Bind(d, std::vector<Ptr>{a, x})->StableHash());
  // A template substituted at its only role is the role bound with the filler.
  for (uint64_t seed : {1u, 9u}) {
    Ptr tmpl = P(NewTemplate(d, seed, std::vector<Ptr>{r}).value());
    EXPECT_EQ(Substitute(d, *tmpl, *r, *x)->StableHash(),
              Bind(d, std::vector<Ptr>{r, x})->StableHash());
  }
}

TEST(AlgebraTest, BundlesBelongToDomainZero) {
  Ptr a = Seeded(k8, 1, /*domain=*/9), b = Seeded(k8, 2);
  for (uint64_t seed : {0u, 1u, 12345u}) {
    auto one = Bundle(Domain(9), seed, std::vector<Ptr>{a});
    ASSERT_TRUE(one.ok());
    EXPECT_EQ(one->StableHash(), a->StableHash());
    EXPECT_EQ(one->Domain().ID(), 0u);
  }
  // The domain enters only the stream: two domains, two bundles.
  auto in3 = Bundle(Domain(3), 7, std::vector<Ptr>{a, b}).value();
  auto in4 = Bundle(Domain(4), 7, std::vector<Ptr>{a, b}).value();
  EXPECT_NE(in3.StableHash(), in4.StableHash());
  EXPECT_EQ(in3.Domain().ID(), 0u);
  EXPECT_EQ(in4.Domain().ID(), 0u);
}

TEST(AlgebraTest, TwoOperandBundleFollowsTheDials) {
  Ptr a = Seeded(k10, 1), b = Seeded(k10, 2);
  for (uint64_t domain : {0u, 3u}) {
    auto bundle = Bundle(Domain(domain), 42, std::vector<Ptr>{a, b}).value();
    std::vector<uint32_t> dials = Dials(k10, domain, 42);
    for (uint32_t s = 0; s < 1024; ++s) {
      const Ptr& winner = dials[s] <= 32767 ? a : b;
      ASSERT_EQ(bundle.Offset(s).value(), winner->Core().Offset(s).value()) << s;
    }
  }
}

TEST(AlgebraTest, ManyFormsAgreeWithOnePair) {
  const Domain d(11);
  Ptr t = Seeded(k8, 1), o = Seeded(k8, 2), n = Seeded(k8, 3);
  for (uint64_t seed : {0u, 1u, 99u}) {
    const Replacement reps[] = {{o, n}};
    EXPECT_EQ(ReplaceMany(d, seed, *t, reps)->StableHash(), Replace(d, *t, *o, *n)->StableHash());
    const Substitution subs[] = {{o, n}};
    EXPECT_EQ(SubstituteMany(d, *t, seed, subs)->StableHash(),
              Substitute(d, *t, *o, *n)->StableHash());
  }
}

TEST(AlgebraTest, ReplaceManyBundlesTheDifferences) {
  // Two pairs: every segment is target + (New_i - Old_i) for the pair whose
  // difference the learner on (d, seed) picked there.
  const Domain d(2);
  Ptr t = Seeded(k8, 1);
  Ptr o0 = Seeded(k8, 2), n0 = Seeded(k8, 3), o1 = Seeded(k8, 4), n1 = Seeded(k8, 5);
  const Replacement reps[] = {{o0, n0}, {o1, n1}};
  auto got = ReplaceMany(d, 8, *t, reps).value();
  EXPECT_EQ(got.Domain().ID(), 2u);
  std::vector<uint32_t> dials = Dials(k8, 2, 8);
  for (uint32_t s = 0; s < 256; ++s) {
    auto off = [&](const Ptr& p) { return p->Core().Offset(s).value(); };
    const uint32_t diff = dials[s] <= 32767 ? off(n0) - off(o0) : off(n1) - off(o1);
    ASSERT_EQ(got.Offset(s).value(), (off(t) + diff) & 0xFF) << s;
  }
  // The template form: a substituted role's segments become role + filler.
  Ptr r0 = Seeded(k8, 6), r1 = Seeded(k8, 7), v = Seeded(k8, 8);
  auto tmpl = P(NewTemplate(d, 8, std::vector<Ptr>{r0, r1}).value());
  EXPECT_EQ(tmpl->Domain().ID(), 0u);
  const Substitution subs[] = {{r0, v}};
  auto filled = SubstituteMany(d, *tmpl, 8, subs).value();
  for (uint32_t s = 0; s < 256; ++s) {
    auto off = [&](const Ptr& p) { return p->Core().Offset(s).value(); };
    const uint32_t expect = dials[s] <= 32767 ? off(r0) + off(v) : 2 * off(r1) + off(v) - off(r0);
    ASSERT_EQ(filled.Offset(s).value(), expect & 0xFF) << s;
  }
}

TEST(AlgebraTest, WeightedBundleChecksItsWeights) {
  const Domain d(0);
  Ptr a = Seeded(k8, 1), b = Seeded(k8, 2), c = Seeded(k8, 3);
  std::vector<Ptr> ops = {a, b, c};
  const double bad[] = {0.7, 0.2, 0.1}, good[] = {0.1, 0.2, 0.7}, two[] = {0.5, 0.5};
  EXPECT_EQ(BundleWeighted(d, 1, bad, ops).error().Text(),
            "non-normalized weights: FailedPrecondition");
  EXPECT_TRUE(BundleWeighted(d, 1, good, ops).ok());
  EXPECT_EQ(BundleWeighted(d, 1, two, ops).error().Text(),
            "members and weights mismatch: 3 and 2: FailedPrecondition");
  EXPECT_EQ(BundleWeighted(d, 1, {}, {}).error().Text(), "no members?: FailedPrecondition");
  // All weight on one member: every segment is that member's.
  const double all_c[] = {0.0, 0.0, 1.0};
  EXPECT_EQ(BundleWeighted(d, 1, all_c, ops)->StableHash(), c->StableHash());
}

TEST(AlgebraTest, Failures) {
  const Domain d(0);
  Ptr a = Seeded(k8, 1), w = Seeded(k10, 1);
  EXPECT_EQ(Bind(d, {}).error().Text(), "no operands to bind?: InvalidArgument");
  EXPECT_EQ(Bind(d, std::vector<Ptr>{a, w}).error().Text(),
            "model mismatch (MODEL_64K_8BIT vs. MODEL_1M_10BIT): FailedPrecondition");
  EXPECT_EQ(Release(d, *w, *a).error().Text(),
            "model mismatch (MODEL_1M_10BIT vs. MODEL_64K_8BIT): FailedPrecondition");
  EXPECT_EQ(Replace(d, *w, *a, *a).error().Text(),
            "model mismatch (MODEL_1M_10BIT vs. MODEL_64K_8BIT): FailedPrecondition");
  // A uniform set of mixed models is refused by the learner, not read past.
  EXPECT_EQ(Bundle(d, 1, std::vector<Ptr>{a, w}).error().Text(),
            "mismatched model?: FailedPrecondition");
  // Empty lists have no model; absent operands hold no vector.
  EXPECT_FALSE(Bundle(d, 1, {}).ok());
  EXPECT_FALSE(NewTemplate(d, 1, {}).ok());
  EXPECT_FALSE(ReplaceMany(d, 1, *a, {}).ok());
  EXPECT_FALSE(SubstituteMany(d, *a, 1, {}).ok());
  EXPECT_FALSE(Bind(d, std::vector<Ptr>{a, nullptr}).ok());
  EXPECT_FALSE(Bundle(d, 1, std::vector<Ptr>{a, nullptr}).ok());
  EXPECT_FALSE(NewTemplate(d, 1, std::vector<Ptr>{nullptr}).ok());
  const Replacement half[] = {{a, nullptr}};
  EXPECT_EQ(ReplaceMany(d, 1, *a, half).error().misuse(), base::Misuse::Missing);
  const Substitution mixed[] = {{a, w}};
  EXPECT_TRUE(SubstituteMany(d, *a, 1, mixed).error().RootIs(Code::FailedPrecondition));
}

TEST(AlgebraTest, LearnersAreReadThroughTheirCore) {
  auto learner = NewLearner(Domain(0), k8, 1).value();
  Ptr a = Seeded(k8, 1), b = Seeded(k8, 2);
  ASSERT_TRUE(learner->OnObservation(*a).ok());
  ASSERT_TRUE(learner->OnObservation(*b).ok());
  Ptr as_operand = learner;
  EXPECT_EQ(Bind(Domain(0), std::vector<Ptr>{as_operand})->StableHash(), learner->StableHash());
  EXPECT_EQ(Bundle(Domain(0), 5, std::vector<Ptr>{as_operand})->StableHash(),
            learner->StableHash());
}

}  // namespace
}  // namespace mirvanta::hv
