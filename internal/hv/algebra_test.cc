/*
 * Tests the vector algebra: binding and its inverses, bundling, replacement and template
 * substitution. Exact results are recomputed segment by segment, either from offset formulas
 * modulo the segment size or from the 16-bit dials that a random stream gives for a domain and
 * seed. Dials supplies those draws, and ExpectedBundle combines them with weight anchors to
 * predict a whole bundle. Other tests compare stable hashes, so that several entry points given
 * the same members have to agree on their vectors and on their errors.
 */
#include "internal/hv/algebra.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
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
  // One draw serves four segments, lowest 16 bits first: a draw of 0x0004000300020001 gives the
  // dials 1, 2, 3, 4. The order has to match the library's, since the tests read dials[s] as the
  // draw for segment s.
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
    // Offsets are unsigned, so a negative difference wraps modulo 2^32 and the mask then reduces
    // it modulo the segment size. With 8-bit segments 3 - 5 wraps to 0xFFFFFFFE and masks to 254.
    const uint32_t mask = SegmentMask(model);
    Ptr a = Seeded(model, 1), b = Seeded(model, 2), c = Seeded(model, 3);
    std::vector<uint32_t> oa = Offsets(a->Core()), ob = Offsets(b->Core()), oc = Offsets(c->Core());
    struct Case {
      const char* name;
      Result<SparseSegmented> got;
      // Gives the unmasked offset for segment j. The lambdas hold references to oa, ob and oc, so
      // the table must not outlive this pass of the model loop.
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
      // The result carries the domain passed to the call, with a low seed of 0.
      EXPECT_EQ(t.got->Domain().ID(), 0x77u) << t.name;
      EXPECT_EQ(t.got->SeedLow(), 0u) << t.name;
      std::vector<uint32_t> got = Offsets(*t.got);
      for (size_t j = 0; j < got.size(); ++j) {
        ASSERT_EQ(got[j], t.expect(j) & mask) << t.name << " segment " << j;
      }
    }
  }
}

// Checks the laws that follow from adding and subtracting offsets, such as (a + r) - r = a.
// Vectors are compared through their hashes.
TEST(AlgebraTest, Identities) {
  const Domain d(5);
  Ptr a = Seeded(k10, 1), r = Seeded(k10, 2), x = Seeded(k10, 3), y = Seeded(k10, 4);
  Ptr ar = P(Bind(d, std::vector<Ptr>{a, r}).value());
  EXPECT_EQ(Release(d, *ar, *r)->StableHash(), a->StableHash());
  Ptr xy = P(Bind(d, std::vector<Ptr>{x, y}).value());
  EXPECT_EQ(Imply(d, *x, *xy)->StableHash(), y->StableHash());
  // Subtracting a vector from itself leaves offset 0 in every segment, which must be recognized as
  // the identity and not merely hash like it.
  EXPECT_EQ(BindDiff(d, *a, *a)->StableHash(), IdentityHash(k10));
  EXPECT_TRUE(BindDiff(d, *a, *a)->IsIdentity());
  EXPECT_EQ(Replace(d, *ar, *r, *x)->StableHash(), Bind(d, std::vector<Ptr>{a, x})->StableHash());
  // A template substituted at its only role is the role bound with the filler.
  for (uint64_t seed : {1u, 9u}) {
    // A template of one role holds twice the role's offset, so the substitution gives 2r - r + x =
    // r + x. With r = 5 and x = 7 that is 10 - 5 + 7 = 12. A lone member is copied without a draw,
    // so both seeds must give the same result.
    Ptr tmpl = P(NewTemplate(d, seed, std::vector<Ptr>{r}).value());
    EXPECT_EQ(Substitute(d, *tmpl, *r, *x)->StableHash(),
              Bind(d, std::vector<Ptr>{r, x})->StableHash());
  }
}

TEST(AlgebraTest, BundlesBelongToDomainZero) {
  Ptr a = Seeded(k8, 1, /*domain=*/9), b = Seeded(k8, 2);
  // A lone member is copied whole, so the seed must not matter. The copy reports domain 0 although
  // the operand and the call both use domain 9.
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
      // Two equal weights put the first anchor at 0.5 * 65535 = 32767.5, truncated to 32767. A
      // dial of 32767 therefore still picks a, and 32768 picks b.
      const Ptr& winner = dials[s] <= 32767 ? a : b;
      ASSERT_EQ(bundle.Offset(s).value(), winner->Core().Offset(s).value()) << s;
    }
  }
}

// With one pair the inner bundle has a single member and copies it, so the seed drops out and the
// result is the plain target + new - old.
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
  // Drawn from the domain 2 and seed 8 of the call above. The template below is built with the
  // same two values, so one list of dials serves both loops.
  std::vector<uint32_t> dials = Dials(k8, 2, 8);
  for (uint32_t s = 0; s < 256; ++s) {
    auto off = [&](const Ptr& p) { return p->Core().Offset(s).value(); };
    // The subtraction may wrap, and the mask on the final sum brings it back into range: target 5,
    // old 9 and new 2 give 5 - 7 = -2, which masks to 254.
    const uint32_t diff = dials[s] <= 32767 ? off(n0) - off(o0) : off(n1) - off(o1);
    ASSERT_EQ(got.Offset(s).value(), (off(t) + diff) & 0xFF) << s;
  }
  // The template form: a substituted role's segments become role + filler.
  Ptr r0 = Seeded(k8, 6), r1 = Seeded(k8, 7), v = Seeded(k8, 8);
  auto tmpl = P(NewTemplate(d, 8, std::vector<Ptr>{r0, r1}).value());
  // The template is a bundle and so belongs to domain 0, although its draws still come from d.
  EXPECT_EQ(tmpl->Domain().ID(), 0u);
  const Substitution subs[] = {{r0, v}};
  auto filled = SubstituteMany(d, *tmpl, 8, subs).value();
  for (uint32_t s = 0; s < 256; ++s) {
    auto off = [&](const Ptr& p) { return p->Core().Offset(s).value(); };
    // Where r0 won, the template holds 2 * r0, and adding v - r0 leaves r0 + v. Where r1 won, the
    // same difference is added all the same, so the segment becomes 2 * r1 + v - r0 and is not
    // left alone. With r0 = 3, r1 = 10 and v = 20 the two cases give 23 and 37.
    const uint32_t expect = dials[s] <= 32767 ? off(r0) + off(v) : 2 * off(r1) + off(v) - off(r0);
    ASSERT_EQ(filled.Offset(s).value(), expect & 0xFF) << s;
  }
}

TEST(AlgebraTest, WeightedBundleChecksItsWeights) {
  const Domain d(0);
  Ptr a = Seeded(k8, 1), b = Seeded(k8, 2), c = Seeded(k8, 3);
  std::vector<Ptr> ops = {a, b, c};
  // The weights must add up to exactly 1.0 as doubles, in list order. 0.7 + 0.2 + 0.1 comes to
  // 0.9999999999999999, while 0.1 + 0.2 + 0.7 rounds to 1.0, so the same three numbers pass or
  // fail by their order.
  const double bad[] = {0.7, 0.2, 0.1}, good[] = {0.1, 0.2, 0.7}, two[] = {0.5, 0.5};
  EXPECT_EQ(BundleWeighted(d, 1, bad, ops).error().Text(),
            "non-normalized weights: FailedPrecondition");
  EXPECT_TRUE(BundleWeighted(d, 1, good, ops).ok());
  EXPECT_EQ(BundleWeighted(d, 1, two, ops).error().Text(),
            "members and weights mismatch: 3 and 2: FailedPrecondition");
  // Two empty lists agree in length, so the lack of members has to be caught by a check of its
  // own.
  EXPECT_EQ(BundleWeighted(d, 1, {}, {}).error().Text(), "no members?: FailedPrecondition");
  // All weight on one member: every segment is that member's.
  const double all_c[] = {0.0, 0.0, 1.0};
  // The anchors are 0, 0 and 65535, so a dial from 1 to 65535 passes over a and b and lands on c;
  // a dial of 0 would already stop at the first anchor.
  EXPECT_EQ(BundleWeighted(d, 1, all_c, ops)->StableHash(), c->StableHash());
}

TEST(AlgebraTest, Failures) {
  const Domain d(0);
  Ptr a = Seeded(k8, 1), w = Seeded(k10, 1);
  EXPECT_EQ(Bind(d, {}).error().Text(), "no operands to bind?: InvalidArgument");
  EXPECT_EQ(Bind(d, std::vector<Ptr>{a, w}).error().Text(),
            "model mismatch (MODEL_64K_8BIT vs. MODEL_1M_10BIT): FailedPrecondition");
  // The message names the first operand's model first, so swapping the operands swaps the two
  // names.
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
  // The old vector is present, but a difference needs both halves of the pair.
  EXPECT_EQ(ReplaceMany(d, 1, *a, half).error().misuse(), base::Misuse::Missing);
  const Substitution mixed[] = {{a, w}};
  // The old vector has the target's model and the new one does not. Only the root code is checked,
  // which leaves the wording open.
  EXPECT_TRUE(SubstituteMany(d, *a, 1, mixed).error().RootIs(Code::FailedPrecondition));
}

// The offsets of a fresh bundle on (domain, seed) recomputed from the
// bundling rules: a lone member is copied; otherwise anchor i is the running
// weight sum over the load 1.0, scaled to 16 bits and truncated, and each
// segment takes the member that the binary search over the anchors finds
// for its dial (none found: the fresh buffer's 0).
std::vector<uint32_t> ExpectedBundle(Model model, uint64_t domain, uint64_t seed,
                                     const std::vector<Ptr>& members,
                                     const std::vector<double>& weights) {
  // Keyed by address, so a member repeated in the list has its offsets unpacked once.
  std::map<const HyperBinary*, std::vector<uint32_t>> offsets;
  for (const Ptr& m : members) {
    if (!offsets.count(m.get())) offsets[m.get()] = Offsets(m->Core());
  }
  // A lone member wins every segment whatever its weight, and no dials are drawn.
  if (members.size() == 1) return offsets[members[0].get()];
  const uint32_t n = static_cast<uint32_t>(members.size());
  std::vector<uint32_t> anchors;
  double acc = 0.0;
  for (uint32_t i = 0; i < n; ++i) {
    // Rounding depends on the order of addition, so the sum runs front to back, one weight at a
    // time.
    acc = weights[i] + acc;
    const double a = acc * 65535.0;
    // The form !(a > 0.0) also sends NaN to 0, which a test of a <= 0.0 would let through to the
    // cast. Four weights of 0.25 give the anchors 16383, 32767, 49151 and 65535.
    anchors.push_back(!(a > 0.0) ? 0 : a >= 65535.0 ? 65535 : static_cast<uint32_t>(a));
  }
  std::vector<uint32_t> dials = Dials(model, domain, seed);
  std::vector<uint32_t> out(dials.size(), 0);
  for (size_t s = 0; s < dials.size(); ++s) {
    // The first member whose anchor reaches the dial.
    const uint32_t lo = static_cast<uint32_t>(
        std::lower_bound(anchors.begin(), anchors.end(), dials[s]) - anchors.begin());
    // lo equals n when the search runs off the end because the last anchors lie below the dial;
    // the segment then keeps its 0.
    if (lo < n) out[s] = offsets[members[lo].get()][s];
  }
  return out;
}

TEST(AlgebraTest, BorrowedFormsAgreeWithTheSetForms) {
  // The members are borrowed, as shared pointers or as plain references,
  // and must give a set's bundle bit for bit. Lists repeat their members
  // (a few distinct ones where many large vectors would be costly), and the
  // weighted lists alternate 1.5/n and 0.5/n, which sum to exactly 1.0.
  const Domain d(6);
  for (Model model : kModels) {
    // A small model gets 4096 separate vectors, enough for the longest list without a repeat. A
    // larger one gets 48, and longer lists cycle through them.
    const size_t distinct = CardinalityTotalByte(model) <= 2048 ? 4096 : 48;
    std::vector<Ptr> pool;
    for (size_t i = 0; i < distinct; ++i) pool.push_back(Seeded(model, 500 + i));
    for (size_t n : {1u, 2u, 16u, 256u, 4096u}) {
      std::vector<Ptr> members;
      // 7 shares no factor with the moduli used here (powers of two and 48), so members come out
      // of pool order yet none repeats until the whole range is used. For n = 16 the order starts
      // 0, 7, 14, 5.
      for (size_t i = 0; i < n; ++i) members.push_back(pool[(i * 7) % std::min(n, distinct)]);
      std::vector<const HyperBinary*> refs;
      for (const Ptr& m : members) refs.push_back(m.get());
      // Each n is a power of two, so 1/n is exact and the uniform weights also add up to exactly
      // 1.0.
      std::vector<double> uniform(n, 1.0 / static_cast<double>(n)), weighted;
      // For n = 2 this gives 0.75 and 0.25. A single member would get 1.5, hence the special case
      // that follows.
      for (size_t i = 0; i < n; ++i) weighted.push_back((i % 2 == 0 ? 1.5 : 0.5) / n);
      if (n == 1) weighted = {1.0};
      const uint64_t seed = 31 + n;
      auto by_set = BundleWithSet(d, seed, NewUniformSet(members)).value();
      auto by_list = Bundle(d, seed, members).value();
      auto by_refs = BundleRefs(d, seed, refs).value();
      auto set = NewWeightedSet(members, weighted).value();
      auto w_by_set = BundleWithSet(d, seed, set).value();
      auto w_by_list = BundleWeighted(d, seed, weighted, members).value();
      auto w_by_refs = BundleWeightedRefs(d, seed, weighted, refs).value();
      const std::string at = ModelText(model) + " n=" + std::to_string(n);
      // Only the reference forms are checked against the recomputation; the hash comparisons below
      // tie the set forms to them, and the list forms to the set forms.
      EXPECT_EQ(Offsets(by_refs), ExpectedBundle(model, 6, seed, members, uniform)) << at;
      EXPECT_EQ(Offsets(w_by_refs), ExpectedBundle(model, 6, seed, members, weighted)) << at;
      EXPECT_EQ(by_list.StableHash(), by_set.StableHash()) << at;
      EXPECT_EQ(by_refs.StableHash(), by_set.StableHash()) << at;
      EXPECT_EQ(w_by_list.StableHash(), w_by_set.StableHash()) << at;
      EXPECT_EQ(w_by_refs.StableHash(), w_by_set.StableHash()) << at;
      EXPECT_EQ(by_refs.Domain().ID(), 0u) << at;
    }
  }
}

TEST(AlgebraTest, BorrowedFormsMixIdentitiesLearnersAndFallingWeights) {
  // Members that are not plain vectors are read through their cores; weights
  // that fall make the anchors fall, and the binary search decides.
  const Domain d(0);
  auto learner = NewLearner(d, k10, 3).value();
  // Observing twice matters: a fresh learner copies a single operand whole, and its core would
  // then equal that plain vector.
  ASSERT_TRUE(learner->OnObservation(*Seeded(k10, 8)).ok());
  ASSERT_TRUE(learner->OnObservation(*Seeded(k10, 9)).ok());
  Ptr a = Seeded(k10, 1), id = SparseSegmented::Identity(k10).Clone(), l = learner;
  // a and l appear twice under the same address, and id contributes offset 0 to the segments it
  // wins.
  std::vector<Ptr> members = {a, id, l, a, l};
  std::vector<const HyperBinary*> refs = {a.get(), id.get(), l.get(), a.get(), l.get()};
  // The second list has the running sums 0.75, 0.5, 1, 1, 1 and so the anchors 49151, 32767,
  // 65535, 65535, 65535. Probing index 2, then 1, then 0, the search gives dials up to 32767 to
  // member 0. A dial of 40000 finds 32767 too low at index 1 and goes to member 2, though the
  // first anchor would have reached it.
  const std::vector<double> weights[] = {
      {0.2, 0.2, 0.2, 0.2, 0.2}, {0.75, -0.25, 0.5, 0.0, 0.0}, {0.0, 0.0, 1.0, 0.0, 0.0}};
  for (const std::vector<double>& w : weights) {
    auto by_set = BundleWithSet(d, 4, NewWeightedSet(members, w).value()).value();
    EXPECT_EQ(BundleWeighted(d, 4, w, members)->StableHash(), by_set.StableHash());
    EXPECT_EQ(BundleWeightedRefs(d, 4, w, refs)->StableHash(), by_set.StableHash());
    EXPECT_EQ(Offsets(by_set), ExpectedBundle(k10, 0, 4, members, w));
  }
  EXPECT_EQ(BundleRefs(d, 4, refs)->StableHash(),
            BundleWithSet(d, 4, NewUniformSet(members))->StableHash());
}

TEST(AlgebraTest, BorrowedFormsFailAsTheSetFormsFail) {
  const Domain d(0);
  Ptr a = Seeded(k8, 1), b = Seeded(k8, 2), w = Seeded(k10, 1);
  // A model number past the known ones. Both members of its cases share it, so the models agree,
  // and with weights of 0.5 and 0.5 the refusal has to come from the model being unknown.
  Ptr unknown = SparseSegmented::Identity(static_cast<Model>(kModelCount + 2)).Clone();
  const double nan = std::nan("");
  struct Case {
    std::vector<Ptr> members;
    std::vector<double> weights;
  };
  // No entry may join good members with good weights, because the loop asserts that every weighted
  // form fails.
  const Case cases[] = {
      {{}, {}},
      {{nullptr}, {1.0}},
      {{a, nullptr}, {0.5, 0.5}},
      {{a, w}, {0.5, 0.5}},
      {{w, a, b}, {0.5, 0.25, 0.25}},
      {{a, w, nullptr}, {0.5, 0.25, 0.25}},  // the absent member is reported first
      {{a, b}, {0.5}},
      {{a, b}, {0.7, 0.2}},
      {{a, b}, {nan, 1.0}},
      {{a, b}, {}},
      {{a}, {0.5}},
      {{a, nullptr}, {0.7, 0.2}},   // absent before the weights
      {{a, w}, {0.7, 0.2}},         // the models before the weights
      {{unknown, unknown}, {0.5, 0.5}},
      {{unknown, unknown}, {0.7, 0.2}},
  };
  for (const Case& c : cases) {
    std::vector<const HyperBinary*> refs;
    for (const Ptr& m : c.members) refs.push_back(m.get());
    const std::string at = "members " + std::to_string(c.members.size()) + ", weights " +
                           std::to_string(c.weights.size());
    // Weights play no part here, so a case whose only fault lies in them succeeds and is compared
    // by hash.
    Result<SparseSegmented> uniform = BundleWithSet(d, 1, NewUniformSet(c.members));
    // The failure may come from building the set or from bundling it; either one is the reference
    // for the direct calls.
    Result<SparseSegmented> weighted = [&]() -> Result<SparseSegmented> {
      Result<HyperBinaryWeightedSet> set = NewWeightedSet(c.members, c.weights);
      if (!set.ok()) return set.error();
      return BundleWithSet(d, 1, *set);
    }();
    const Result<SparseSegmented> same_as_uniform[] = {Bundle(d, 1, c.members),
                                                       BundleRefs(d, 1, refs)};
    const Result<SparseSegmented> same_as_weighted[] = {
        BundleWeighted(d, 1, c.weights, c.members), BundleWeightedRefs(d, 1, c.weights, refs)};
    for (const Result<SparseSegmented>& got : same_as_uniform) {
      ASSERT_EQ(got.ok(), uniform.ok()) << at;
      if (got.ok()) {
        EXPECT_EQ(got->StableHash(), uniform->StableHash()) << at;
      } else {
        EXPECT_EQ(got.error().Text(), uniform.error().Text()) << at;
        EXPECT_EQ(got.error().misuse(), uniform.error().misuse()) << at;
      }
    }
    // With a callback, a refused bundle reports no group.
    int calls = 0;
    // The callback returns success, so it cannot itself be the cause of a failure.
    const LearnerCallback count = [&calls](uint32_t, const std::array<uint32_t, 4>&,
                                           const std::array<uint32_t, 4>&) {
      ++calls;
      return base::Error();
    };
    const Result<SparseSegmented> with_callback = BundleFreshWeighted(d, 1, refs, c.weights, count);
    // All checks have to finish before the first group is reported, or a caller would act on
    // pieces of a bundle that is then refused.
    EXPECT_EQ(calls, 0) << at;
    for (const Result<SparseSegmented>& got : {same_as_weighted[0], same_as_weighted[1],
                                               with_callback}) {
      ASSERT_FALSE(got.ok()) << at;
      ASSERT_FALSE(weighted.ok()) << at;
      EXPECT_EQ(got.error().Text(), weighted.error().Text()) << at;
      EXPECT_EQ(got.error().misuse(), weighted.error().misuse()) << at;
    }
  }
}

// Operations on a single operand return its vector unchanged: Bind has nothing to add to it and
// Bundle copies it. The learner's own hash is therefore the expected value for both.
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
