/*
 * Builds weighted and uniform sets of shared vectors and checks their validation, storage sharing,
 * cloning, text and frame measures. Walk turns a set into (member, weight) pairs through ForEach,
 * and the set tests compare those pairs with what was passed in. The frame tests work out their
 * expected values from raw overlap counts and mostly demand exact doubles. Several tests write to
 * a slice after a set was made from it, so the order of Set, Append and read is itself what they
 * check.
 */
#include "internal/hv/set.h"

#include <gtest/gtest.h>

#include <cmath>
#include <atomic>
#include <limits>
#include <thread>
#include <vector>

#include "internal/hv/learner.h"
#include "internal/hv/sparse_segmented.h"

#include "internal/hv/test_vectors.h"

namespace mirvanta::hv {
namespace {

using base::Code;
using base::Error;
using namespace test_vectors;  // NOLINT: the tests' shared vocabulary


// A vector overlaps itself in every segment, so the inner product of this one with itself is the
// cardinality, 256 for k8. Tests that need an exact value over many members use it.
Ptr Identity(Model model) { return std::make_shared<SparseSegmented>(SparseSegmented::Identity(model)); }

// A failed walk is recorded without ending the test, and the pairs gathered so far are still
// returned. Callers that index the result depend on the walk having reached that position.
std::vector<std::pair<Ptr, double>> Walk(const HyperBinarySet& set) {
  std::vector<std::pair<Ptr, double>> out;
  Error err = set.ForEach([&](const Ptr& m, double w) {
    out.push_back({m, w});
    return Error();
  });
  EXPECT_TRUE(err.ok());
  return out;
}

// Two rows break two rules at once and so fix the order of the checks: no members with one weight
// reports the missing members, and {a, c} with weights 2.0 and 2.0 reports the models, not the
// sum.
TEST(WeightedSetTest, ChecksInOrder) {
  Ptr a = Seeded(k8, 1), b = Seeded(k8, 2), c = Seeded(k10, 3);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::vector<Ptr> members;
    std::vector<double> weights;
    std::string text;  // empty: accepted
  };
  // The weights are added in member order and the sum must be exactly 1. In doubles 0.1 + 0.2 +
  // 0.7 gives 1.0, but 0.7 + 0.2 + 0.1 gives 0.9999999999999999 and is refused. A NaN sum compares
  // false with everything, so it has to fail the check as well. Negative and zero weights pass,
  // since only the sum counts.
  const Case cases[] = {
      {{}, {}, "no members?: FailedPrecondition"},
      {{}, {1.0}, "no members?: FailedPrecondition"},
      {{a, b}, {0.5, 0.25, 0.25}, "members and weights mismatch: 2 and 3: FailedPrecondition"},
      {{a, c}, {2.0, 2.0}, "model mismatch?: FailedPrecondition"},
      {{a, b, a}, {0.7, 0.2, 0.1}, "non-normalized weights: FailedPrecondition"},
      {{a, b}, {nan, 1.0}, "non-normalized weights: FailedPrecondition"},
      {{a, b, a}, {0.1, 0.2, 0.7}, ""},
      {{a, b}, {1.5, -0.5}, ""},
      {{a, b}, {1.0, 0.0}, ""},
  };
  for (const Case& t : cases) {
    auto set = NewWeightedSet(t.members, t.weights);
    if (t.text.empty()) {
      ASSERT_TRUE(set.ok()) << set.error().Text();
      auto walked = Walk(*set);
      // Fatal, because the loop below indexes both vectors by the same i.
      ASSERT_EQ(walked.size(), t.members.size());
      for (size_t i = 0; i < walked.size(); ++i) {
        // This compares pointers: the set hands back the very objects it was given, not equal
        // copies.
        EXPECT_EQ(walked[i].first, t.members[i]);
        EXPECT_EQ(walked[i].second, t.weights[i]);
      }
    } else {
      ASSERT_FALSE(set.ok());
      EXPECT_EQ(set.error().Text(), t.text);
      EXPECT_TRUE(set.error().RootIs(Code::FailedPrecondition));
    }
  }
  // The weights here do sum to 1, so the null member alone causes the refusal.
  EXPECT_FALSE(NewWeightedSet({a, nullptr}, {0.5, 0.5}).ok());
}

TEST(UniformSetTest, WeightsModelAndWalk) {
  Ptr a = Seeded(k10, 1), b = Seeded(k10, 2), c = Seeded(k10, 3);
  auto set = NewUniformSet({a, b, c});
  EXPECT_EQ(set.Count(), 3u);
  EXPECT_EQ(set.Model().value(), k10);
  // 1024 segments of 1024 bits each make 1048576.
  EXPECT_EQ(set.Width().value(), 1048576u);
  EXPECT_EQ(set.Cardinality().value(), 1024u);
  for (const auto& [m, w] : Walk(set)) EXPECT_EQ(w, 1.0 / 3.0);
  // The first error of op ends the walk and comes back unchanged.
  int calls = 0;
  // The set has three members, so stopping at two calls shows that the third is not visited.
  Error err = set.ForEach([&](const Ptr&, double) {
    return ++calls == 2 ? Error::Status(Code::Aborted) : Error();
  });
  EXPECT_TRUE(err.Is(Code::Aborted));
  EXPECT_EQ(calls, 2);
  // An empty set has no model, width or cardinality.
  HyperBinaryUniformSet empty;
  EXPECT_FALSE(empty.Model().ok());
  EXPECT_FALSE(empty.Width().ok());
  EXPECT_FALSE(empty.Cardinality().ok());
  EXPECT_FALSE(HyperBinaryWeightedSet().Model().ok());
  // A uniform set averages, and the mean of no members is 0 / 0, which is NaN. A weighted set
  // sums, and an empty sum is 0. Both come back as values, not errors.
  EXPECT_TRUE(std::isnan(empty.InnerProd(*a).value()));
  EXPECT_EQ(HyperBinaryWeightedSet().InnerProd(*a).value(), 0.0);
}

TEST(UniformSetTest, SharesStorageWithItsSequence) {
  Ptr a = Seeded(k8, 1), b = Seeded(k8, 2), c = Seeded(k8, 3);
  HyperBinarySlice members;
  members.Append(a);
  members.Append(b);
  auto set = NewUniformSet(members);
  // The set views the same block as the sequence but holds its own length, so a replaced element
  // shows through and a longer sequence does not.
  ASSERT_TRUE(members.Set(1, c).ok());
  EXPECT_EQ(Walk(set)[1].first, c) << "a later Set on the sequence is seen";
  members.Append(a);
  EXPECT_EQ(set.Count(), 2u) << "a later Append is not";

  Float64Slice weights = Float64Slice::FromVector({0.5, 0.5});
  // The sequence has three members by now, so it is cut to two to match the two weights.
  auto weighted = NewWeightedSet(members.Sub(0, 2).value(), weights).value();
  // The weights now sum to 0.75. The sum is checked when the set is made, not on a walk, so the
  // walk simply reports the new value.
  ASSERT_TRUE(weights.Set(0, 0.25).ok());
  EXPECT_EQ(Walk(weighted)[0].second, 0.25);
}

TEST(UniformSetTest, AppendsInPlaceUntilItOutgrowsTheSharedBlock) {
  Ptr a = Seeded(k8, 1), b = Seeded(k8, 2), c = Seeded(k8, 3), x = Seeded(k8, 4);
  HyperBinarySlice members;
  for (const Ptr& m : {a, b, c}) members.Append(m);  // length 3, capacity 4
  HyperBinaryUniformSet set = NewUniformSet(members);
  HyperBinaryUniformSet before = set;  // a copy: its own header

  // Slot 3 of the block is free, so no new block is needed. Only the length held by this set
  // grows; the copy and the sequence keep 3.
  set.Append(x);  // fits: written into the block the sequence views
  EXPECT_EQ(set.Count(), 4u);
  EXPECT_EQ(before.Count(), 3u);
  EXPECT_EQ(members.size(), 3u);
  // Sub may reach past the length up to the capacity, which makes the member written by the set
  // visible through the sequence.
  EXPECT_EQ(members.Sub(0, 4).value().At(3).value(), x);
  ASSERT_TRUE(members.Set(0, x).ok());
  EXPECT_EQ(Walk(set)[0].first, x) << "still one block";

  // Length and capacity are both 4 here, so a fifth member needs a new block. The members are
  // carried over as they stand, with x in slot 0, and later writes through the sequence reach only
  // the old block, which the earlier copy still views.
  set.Append(a);  // outgrows it: only this set moves
  EXPECT_EQ(set.Count(), 5u);
  ASSERT_TRUE(members.Set(0, b).ok());
  EXPECT_EQ(Walk(set)[0].first, x);
  EXPECT_EQ(Walk(before)[0].first, b);
  EXPECT_EQ(set.Members().size(), 5u);
  EXPECT_EQ(set.Members().At(4).value(), a);
}

TEST(UniformSetTest, ReadersSeeWholeHeadersWhileAnotherThreadAppends) {
  // Every member is the same vector, so a reader that saw a whole header
  // gets exactly 256 from InnerProd; a torn header (length from one block,
  // block from another) would read past its block or read a missing member.
  Ptr a = Identity(k8);
  HyperBinaryUniformSet set;
  constexpr uint32_t kAppends = 4000;
  std::atomic<bool> done{false};
  std::atomic<int> faults{0};
  // Each reader checks a private copy, whose count cannot change under it, and also the live set,
  // which may have grown since the copy was taken.
  auto read = [&] {
    // There is one writer and it only appends, so a count lower than an earlier one can only be a
    // fault.
    uint32_t seen = 0;
    while (!done.load()) {
      HyperBinaryUniformSet copy = set;
      const uint32_t n = copy.Count();
      if (n < seen) ++faults;
      seen = n;
      // The inner product of an empty uniform set is NaN, which the comparison below would count
      // as a fault.
      if (n == 0) continue;
      // The live set may hold more than n members, but the mean of any number of 256s is still
      // 256.
      auto ip = set.InnerProd(*a);
      if (!ip.ok() || *ip != 256.0) ++faults;
      auto snapshot = copy.Snapshot();
      if (!snapshot.ok() || snapshot->size() != n) ++faults;
      if (copy.Members().ToVector().size() != n) ++faults;
      // Searching backwards from position 0 can match only at the start, so this is a prefix test.
      if (set.String().rfind("UniformSet{  item 00: ", 0) != 0) ++faults;
    }
  };
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) readers.emplace_back(read);
  for (uint32_t i = 0; i < kAppends; ++i) {
    set.Append(a);
    if (i % 64 == 0) {
      // The index stays below the count: at i = 64 the set has 65 members and slot 32 is written.
      // Storing the same pointer again leaves the readers' expected values alone while still
      // writing to members they are reading.
      EXPECT_TRUE(set.Members().Set(i / 2, a).ok());
    }
  }
  // The readers loop until this is set, so it must come before the joins or they would never
  // return.
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(faults.load(), 0);
  EXPECT_EQ(set.Count(), kAppends);
}

TEST(UniformSetTest, ReadsRefuseMembersThatNoLongerFit) {
  // The sequences stay writable after the set is made: every read checks
  // every member instead of trusting member 0.
  Ptr a = Seeded(k8, 1), b = Seeded(k8, 2);
  HyperBinarySlice members = HyperBinarySlice::FromVector({a, b});
  auto weighted = NewWeightedSet(members, Float64Slice::FromVector({0.5, 0.5})).value();
  ASSERT_TRUE(members.Set(1, Seeded(k10, 3)).ok());
  // The text gives the member's model, 1, before the probe's, 0.
  Error ip = weighted.InnerProd(*a).error();
  EXPECT_EQ(ip.Text(), "Overlap: model mismatch (1 vs. 0): FailedPrecondition");
  auto learner = NewLearner(Domain(0), k8, 1).value();
  EXPECT_EQ(learner->OnObservationSet(weighted).Text(), "mismatched model?: FailedPrecondition");
  // Member 0 still fits, yet nothing of it was added: a refused set leaves the learner as it was.
  EXPECT_EQ(learner->Load(), 0.0);
  // With a null member even a walk whose callback does nothing fails.
  ASSERT_TRUE(members.Set(1, nullptr).ok());
  EXPECT_FALSE(weighted.ForEach([](const Ptr&, double) { return Error(); }).ok());
  EXPECT_FALSE(weighted.InnerProd(*a).ok());
  EXPECT_FALSE(weighted.Clone().ok());
  EXPECT_FALSE(learner->OnObservationSet(weighted).ok());
}

// With one member the self overlap is the full cardinality, for instance (256 - 1) / 255 = 1 for
// the inner product and (256 - 256) / 255 = 0 for the cross. No rounding occurs, so exact equality
// holds for each model.
TEST(FrameTest, OneMemberSetsAreExact) {
  for (Model model : kModels) {
    Ptr a = Seeded(model, 5);
    auto set = NewUniformSet({a});
    EXPECT_EQ(frameCoefficient(set, *a).value(), 1.0);
    EXPECT_EQ(FrameInnerProduct(set, set).value(), 1.0);
    EXPECT_EQ(FrameCross(set, set).value(), 0.0);
    EXPECT_EQ(FrameCorrelation(set, set).value(), 1.0);
    EXPECT_EQ(FrameCrossNoise(set, set).value(), 0.0);
  }
}

TEST(FrameTest, MeasuresOfTwoSets) {
  Ptr a = Seeded(k8, 1), b = Seeded(k8, 2), c = Seeded(k8, 3);
  auto ab = NewUniformSet({a, b});
  auto weighted = NewWeightedSet({a, c}, {0.75, 0.25}).value();
  // The cardinality less one. Unrelated vectors agree by chance in about 256 / 256 = 1 segment, so
  // (acc - 1) / D maps chance to about 0 and full agreement to 1.
  const double D = 255.0;
  // InnerProd as the set defines it, from the raw overlaps.
  auto overlap = [](const Ptr& x, const Ptr& y) { return double(x->Core().Overlap(y->Core()).value()); };
  const double ip_a = (overlap(a, a) + overlap(b, a)) / 2.0;
  const double ip_c = (overlap(a, c) + overlap(b, c)) / 2.0;
  EXPECT_EQ(ab.InnerProd(*a).value(), ip_a);
  EXPECT_EQ(weighted.InnerProd(*a).value(), overlap(c, a) * 0.25 + overlap(a, a) * 0.75);
  // The measures of two sets weight the first set's inner product with each member of the second.
  // Counts scaled by halves and quarters are exact in doubles, so the sums can be compared with
  // EXPECT_EQ.
  const double acc = ip_c * 0.25 + ip_a * 0.75;
  EXPECT_EQ(FrameInnerProduct(ab, weighted).value(), (acc - 1.0) / D);
  EXPECT_EQ(FrameCross(ab, weighted).value(), (256.0 - acc) / D);
  // The 4.0 is the product of the two member counts, 2 x 2.
  EXPECT_EQ(FrameCrossNoise(ab, weighted).value(), 4.0 - (acc - 1.0) / D);
  const double corr = FrameInnerProduct(ab, weighted).value() /
                      std::sqrt(FrameInnerProduct(ab, ab).value() *
                                FrameInnerProduct(weighted, weighted).value());
  EXPECT_EQ(FrameCorrelation(ab, weighted).value(), corr);
  // A member present with half the weight, the rest unrelated: about 0.5.
  EXPECT_NEAR(frameCoefficient(ab, *a).value(), 0.5, 0.02);
}

TEST(FrameTest, ModelMismatches) {
  auto s8 = NewUniformSet({Seeded(k8, 1)});
  auto s10 = NewUniformSet({Seeded(k10, 1)});
  EXPECT_EQ(FrameInnerProduct(s8, s10).value(), 0.0);
  EXPECT_EQ(FrameCorrelation(s8, s10).value(), 0.0);
  // The count product 1 x 1 less an inner product of 0.
  EXPECT_EQ(FrameCrossNoise(s8, s10).value(), 1.0);
  // Unlike the three measures above, which take different models as unrelated, the cross is
  // refused. Its text follows argument order, while frameCoefficient names the probe's model
  // first.
  EXPECT_EQ(FrameCross(s8, s10).error().Text(),
            "sparsity offset mismatch (0 vs 1): FailedPrecondition");
  EXPECT_EQ(frameCoefficient(s8, *Seeded(k10, 2)).error().Text(),
            "sparsity offset mismatch (1 vs 0): FailedPrecondition");
  // A uniform set of mixed models is refused where a member is compared.
  auto mixed = NewUniformSet({Seeded(k8, 1), Seeded(k10, 2)});
  EXPECT_FALSE(frameCoefficient(mixed, *Seeded(k8, 3)).ok());
  EXPECT_FALSE(FrameInnerProduct(s8, mixed).ok());
  EXPECT_FALSE(FrameCorrelation(mixed, mixed).ok());
  HyperBinaryUniformSet empty;
  EXPECT_FALSE(frameCoefficient(empty, *Seeded(k8, 3)).ok());
  EXPECT_FALSE(FrameInnerProduct(empty, s8).ok());
}

TEST(FrameTest, CountsDoNotWrap) {
  // 65536 x 65536 members: the product of the counts is 2^32, which 32 bits
  // would wrap to 0. Sets of different models skip the overlaps.
  std::vector<Ptr> m0(65536, Identity(k8)), m1(65536, Identity(k10));
  // The inner product across models is 0, so the count product comes back whole.
  EXPECT_EQ(FrameCrossNoise(NewUniformSet(m0), NewUniformSet(m1)).value(), 4294967296.0);
  // 65537 members agreeing with the probe in all 65536 segments: the overlap
  // sum passes 2^32 and must not wrap.
  Ptr wide = Identity(Model::MODEL_4G_16BIT);
  // The sum is 65537 x 65536 = 4295032832. Wrapped to 32 bits it would be 65536, and the mean
  // would come out just under 1.
  std::vector<Ptr> many(65537, wide);
  EXPECT_EQ(NewUniformSet(many).InnerProd(*wide).value(), 65536.0);
}

TEST(SetTest, TextForms) {
  EXPECT_EQ(HyperBinaryUniformSet().String(), "UniformSet{}");
  Ptr a = Identity(k8);
  auto weighted = NewWeightedSet({a, a}, {0.25, 0.75}).value();
  EXPECT_EQ(weighted.String(),
            "WeightedSet{  item 00 (w=0.25): ss(m=MODEL_64K_8BIT, IDENTITY)\n"
            "  item 01 (w=0.75): ss(m=MODEL_64K_8BIT, IDENTITY)\n}");
  // 101 members reach item 100, which shows that two digits are a minimum width and not a limit.
  std::vector<Ptr> many(101, a);
  const std::string text = NewUniformSet(many).String();
  EXPECT_EQ(text.rfind("UniformSet{  item 00: ss(m=MODEL_64K_8BIT, IDENTITY)\n", 0), 0u);
  EXPECT_NE(text.find("\n  item 09: "), std::string::npos);
  EXPECT_NE(text.find("\n  item 100: ss(m=MODEL_64K_8BIT, IDENTITY)\n}"), std::string::npos);
}

TEST(SetTest, ClonesCopyMembersAndWeights) {
  Ptr a = Seeded(k8, 1), b = Seeded(k8, 2);
  auto learner = NewLearner(Domain(0), k8, 1).value();
  ASSERT_TRUE(learner->OnObservation(*a).ok());
  auto weighted = NewWeightedSet({a, learner}, {0.5, 0.5}).value();
  auto clone = weighted.Clone().value();
  auto walked = Walk(*clone);
  ASSERT_EQ(walked.size(), 2u);
  // A different object with an equal hash: the member was copied, not shared.
  EXPECT_NE(walked[0].first, a);
  EXPECT_TRUE(walked[0].first->Equal(*a));
  EXPECT_EQ(walked[1].second, 0.5);
  EXPECT_NE(std::dynamic_pointer_cast<Learner>(walked[1].first), nullptr)
      << "a learner clones as a learner";
  // Clone returns a base pointer, so the cast checks that the kind of set survived.
  EXPECT_NE(dynamic_cast<HyperBinaryWeightedSet*>(clone.get()), nullptr);
  auto uclone = NewUniformSet({a, b}).Clone().value();
  EXPECT_NE(dynamic_cast<HyperBinaryUniformSet*>(uclone.get()), nullptr);
  EXPECT_EQ(uclone->Count(), 2u);
}

}  // namespace
}  // namespace mirvanta::hv
