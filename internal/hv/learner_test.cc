#include "internal/hv/learner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include "internal/hv/set.h"
#include "internal/hv/sparse_segmented.h"

#include "internal/hv/test_vectors.h"

namespace mirvanta::hv {
namespace {

using base::Code;
using base::Error;
using namespace test_vectors;  // NOLINT: the tests' shared vocabulary


std::shared_ptr<Learner> Fresh(Model model, uint64_t seed, uint64_t domain = 0) {
  return NewLearner(Domain(domain), model, seed).value();
}

uint32_t OffsetOf(const HyperBinary& hb, uint32_t seg) { return hb.Core().Offset(seg).value(); }

// The dials a step will use: the 16-bit lanes of the learner's next draws,
// lowest lane first, read from an independent copy of its stream.
std::vector<uint32_t> NextDials(const Learner& learner) {
  auto state = learner.SavedState().pcg_state;
  PcgStream stream = pcgFromState(state).value();
  std::vector<uint32_t> dials;
  for (uint32_t g = 0; g < learner.Cardinality() / 4; ++g) {
    uint64_t r = stream.Next();
    for (int k = 0; k < 4; ++k) dials.push_back(static_cast<uint32_t>(r >> (16 * k)) & 0xFFFF);
  }
  return dials;
}

struct Group {
  uint32_t seg;
  std::array<uint32_t, 4> offsets, picked;
};

LearnerCallback Record(std::vector<Group>& groups) {
  return [&groups](uint32_t seg, const std::array<uint32_t, 4>& offsets,
                   const std::array<uint32_t, 4>& picked) {
    groups.push_back({seg, offsets, picked});
    return Error();
  };
}

// The picked index of every segment, in segment order.
std::vector<uint32_t> Picks(const std::vector<Group>& groups) {
  std::vector<uint32_t> out;
  for (const Group& g : groups) out.insert(out.end(), g.picked.begin(), g.picked.end());
  return out;
}

TEST(LearnerTest, FirstObservationIsCopiedWithoutADraw) {
  for (Model model : kModels) {
    auto learner = Fresh(model, 7);
    auto before = learner->SavedState().pcg_state;
    Ptr a = Seeded(model, 11);
    ASSERT_TRUE(learner->OnObservation(*a).ok());
    EXPECT_EQ(learner->StableHash(), a->StableHash());
    EXPECT_TRUE(learner->Equal(*a));
    EXPECT_EQ(learner->Load(), 1.0);
    EXPECT_EQ(learner->SavedState().pcg_state, before);
    EXPECT_EQ(learner->Domain().ID(), 0u);
  }
}

TEST(LearnerTest, GoldenPicksOfATwoMemberSet) {
  Ptr a = Seeded(k8, 100);
  Ptr b = Seeded(k8, 200);
  struct Case {
    uint64_t seed;
    std::vector<uint32_t> dials;  // segments 0..3, then 4..7 where given
    std::vector<uint32_t> picks;
  };
  const Case cases[] = {
      {1, {61255, 45286, 44308, 60862, 8737, 37062, 1950, 51228}, {1, 1, 1, 1, 0, 1, 0, 1}},
      {42, {5018, 33494, 57978, 16512}, {0, 1, 1, 0}},
  };
  for (const Case& c : cases) {
    auto learner = Fresh(k8, c.seed);
    std::vector<uint32_t> dials = NextDials(*learner);
    for (size_t i = 0; i < c.dials.size(); ++i) EXPECT_EQ(dials[i], c.dials[i]) << i;
    std::vector<Group> groups;
    ASSERT_TRUE(learner->Bundle(NewUniformSet({a, b}), Record(groups)).ok());
    ASSERT_EQ(groups.size(), 64u);
    std::vector<uint32_t> picks = Picks(groups);
    for (size_t s = 0; s < c.picks.size(); ++s) {
      EXPECT_EQ(picks[s], c.picks[s]) << "seed " << c.seed << " segment " << s;
      const Ptr& winner = c.picks[s] == 0 ? a : b;
      EXPECT_EQ(OffsetOf(*learner, s), OffsetOf(*winner, s));
    }
    // Anchors 32767 and 65535: a wins exactly the dials up to 32767.
    for (size_t s = 0; s < picks.size(); ++s) EXPECT_EQ(picks[s], dials[s] <= 32767 ? 0u : 1u);
    EXPECT_EQ(learner->Load(), 1.0);
  }
}

TEST(LearnerTest, CallbackReportsTheBufferAfterEachGroup) {
  Ptr a = Seeded(k10, 1), b = Seeded(k10, 2), c = Seeded(k10, 3);
  auto learner = Fresh(k10, 9);
  ASSERT_TRUE(learner->OnObservation(*Seeded(k10, 4)).ok());
  std::vector<Ptr> parts = {a, b, c};
  std::vector<Group> groups;
  ASSERT_TRUE(learner->Bundle(NewUniformSet(parts), Record(groups)).ok());
  ASSERT_EQ(groups.size(), 256u);
  for (uint32_t g = 0; g < groups.size(); ++g) {
    EXPECT_EQ(groups[g].seg, 4 * g);
    for (uint32_t k = 0; k < 4; ++k) {
      const uint32_t seg = 4 * g + k;
      EXPECT_EQ(groups[g].offsets[k], OffsetOf(*learner, seg));
      const uint32_t p = groups[g].picked[k];
      ASSERT_LE(p, 3u);
      if (p < 3) {
        EXPECT_EQ(groups[g].offsets[k], OffsetOf(*parts[p], seg));
      }
    }
  }
}

// A learner seed whose stream, read as `blocks` consecutive bundling steps of
// `model`, shows in step j every dial of must[j]: so that an anchor off by
// one is seen, not left to chance.
uint64_t SeedShowingDials(Model model, const std::vector<std::vector<uint32_t>>& must) {
  const uint32_t groups = Cardinality(model) / 4;
  for (uint64_t seed = 1;; ++seed) {
    PcgStream stream = pcgFromSeed(0, seed);
    bool all = true;
    for (const auto& values : must) {
      std::vector<bool> seen(65536);
      for (uint32_t g = 0; g < groups; ++g) {
        uint64_t r = stream.Next();
        for (int k = 0; k < 4; ++k) seen[(r >> (16 * k)) & 0xFFFF] = true;
      }
      for (uint32_t v : values) all = all && seen[v];
    }
    if (all) return seed;
  }
}

TEST(LearnerTest, AnchorsOfFreshUniformSets) {
  // Load 1.0 on a fresh learner: the anchors are the shares i/n x 65535.
  constexpr Model k16 = Model::MODEL_4G_16BIT;
  struct Case {
    size_t n;
    std::vector<uint32_t> anchors;
  };
  const Case cases[] = {{2, {32767, 65535}}, {3, {21845, 43690, 65535}}};
  for (const Case& c : cases) {
    std::vector<Ptr> members;
    for (size_t i = 0; i < c.n; ++i) members.push_back(Seeded(k16, 50 + i));
    std::vector<uint32_t> edges;
    for (uint32_t a : c.anchors) {
      if (a < 65535) edges.insert(edges.end(), {a, a + 1});
    }
    auto learner = Fresh(k16, SeedShowingDials(k16, {edges}));
    std::vector<uint32_t> dials = NextDials(*learner);
    std::vector<Group> groups;
    ASSERT_TRUE(learner->Bundle(NewUniformSet(members), Record(groups)).ok());
    std::vector<uint32_t> picks = Picks(groups);
    for (size_t s = 0; s < picks.size(); ++s) {
      uint32_t expect = 0;
      while (expect < c.n && c.anchors[expect] < dials[s]) ++expect;
      ASSERT_EQ(picks[s], expect) << "n " << c.n << " dial " << dials[s];
    }
  }
}

TEST(LearnerTest, SixMembersLeaveTheTopDialUnpicked) {
  // 1/6 summed six times is 0.9999999999999999: the last anchor is 65534, so a
  // segment whose dial is 65535 keeps its offset 0 and reports picked 6.
  uint64_t seed = 0;
  uint32_t top = 0;
  for (bool found = false; !found; ++seed) {
    PcgStream stream = pcgFromSeed(0, seed);
    for (uint32_t g = 0; g < 64 && !found; ++g) {
      uint64_t r = stream.Next();
      for (uint32_t k = 0; k < 4; ++k) {
        if (((r >> (16 * k)) & 0xFFFF) == 0xFFFF) {
          found = true;
          top = 4 * g + k;
          break;
        }
      }
    }
    if (found) break;
  }
  std::vector<Ptr> members;
  for (int i = 0; i < 6; ++i) members.push_back(Seeded(k8, 300 + i));
  auto learner = Fresh(k8, seed);
  std::vector<uint32_t> dials = NextDials(*learner);
  ASSERT_EQ(dials[top], 65535u);
  std::vector<Group> groups;
  ASSERT_TRUE(learner->Bundle(NewUniformSet(members), Record(groups)).ok());
  std::vector<uint32_t> picks = Picks(groups);
  EXPECT_EQ(picks[top], 6u);
  EXPECT_EQ(OffsetOf(*learner, top), 0u);
  for (size_t s = 0; s < picks.size(); ++s) {
    if (dials[s] == 65534) {
      EXPECT_EQ(picks[s], 5u);
    }
    if (dials[s] < 65535) {
      EXPECT_LT(picks[s], 6u);
    }
  }
}

TEST(LearnerTest, PicksFollowTheBinarySearchForEveryMemberCount) {
  // The step finds winners by faster searches where the anchors rise; each
  // must give the binary search's answer, here recomputed from the anchors
  // as the bundling rules define them (load 1.0, weights 1/n, fresh learner).
  for (Model model : {k8, k10, Model::MODEL_4G_16BIT}) {
    for (uint32_t n : {2u, 3u, 5u, 9u, 16u, 100u, 256u}) {
      std::vector<Ptr> members(n, SparseSegmented::Identity(model).Clone());
      std::vector<uint32_t> anchors;
      double acc = 0.0;
      for (uint32_t i = 0; i < n; ++i) {
        acc = 1.0 * (1.0 / n) + acc;
        anchors.push_back(static_cast<uint32_t>(acc / 1.0 * 65535.0));
      }
      auto learner = Fresh(model, n);
      std::vector<uint32_t> dials = NextDials(*learner);
      std::vector<Group> groups;
      ASSERT_TRUE(learner->Bundle(NewUniformSet(members), Record(groups)).ok());
      std::vector<uint32_t> picks = Picks(groups);
      for (size_t s = 0; s < picks.size(); ++s) {
        // The first member whose anchor reaches the dial.
        const uint32_t lo = static_cast<uint32_t>(
            std::lower_bound(anchors.begin(), anchors.end(), dials[s]) - anchors.begin());
        ASSERT_EQ(picks[s], lo) << "model " << int(model) << " n " << n << " dial " << dials[s];
      }
    }
  }
}

TEST(LearnerTest, FallingAnchorsFollowTheLiteralSearch) {
  // Weights 0.5, -0.5, 1.0 give the anchors 32767, 0, 65535. The binary
  // search first looks at anchor 1 (0): for every dial above 0 it moves right
  // and picks member 2; only dial 0 goes left and picks member 0. Member 1
  // never wins, and member 0 does not get the dials up to 32767.
  Ptr a = Seeded(k10, 1), b = Seeded(k10, 2), c = Seeded(k10, 3);
  auto set = NewWeightedSet({a, b, c}, {0.5, -0.5, 1.0}).value();
  auto learner = Fresh(k10, 4);
  std::vector<uint32_t> dials = NextDials(*learner);
  std::vector<Group> groups;
  ASSERT_TRUE(learner->Bundle(set, Record(groups)).ok());
  std::vector<uint32_t> picks = Picks(groups);
  for (size_t s = 0; s < picks.size(); ++s) ASSERT_EQ(picks[s], dials[s] == 0 ? 0u : 2u) << s;
}

// Learns `next` with the given weight and checks that exactly the segments
// whose dial is at most `anchor` took next's offsets.
void ExpectAnchor(Learner& learner, const Ptr& next, double weight, uint32_t anchor) {
  std::vector<uint32_t> dials = NextDials(learner);
  SparseSegmented before = learner.Core();
  ASSERT_TRUE(learner.OnObservationWithWeight(*next, weight).ok());
  for (uint32_t s = 0; s < learner.Cardinality(); ++s) {
    const uint32_t expect = dials[s] <= anchor ? OffsetOf(*next, s) : before.Offset(s).value();
    ASSERT_EQ(OffsetOf(learner, s), expect) << "segment " << s << " dial " << dials[s];
  }
}

TEST(LearnerTest, LaterObservationsTakeTheirShareOfTheLoad) {
  constexpr Model k16 = Model::MODEL_4G_16BIT;
  auto learner = Fresh(k16, SeedShowingDials(k16, {{32767, 32768}, {21845, 21846}}));
  ASSERT_TRUE(learner->OnObservation(*Seeded(k16, 1)).ok());
  ExpectAnchor(*learner, Seeded(k16, 2), 1.0, 32767);
  ExpectAnchor(*learner, Seeded(k16, 3), 1.0, 21845);
  EXPECT_EQ(learner->Load(), 3.0);
}

TEST(LearnerTest, TheCapMakesOldObservationsFade) {
  // Model 0 caps the effective load at 64: past it every observation of load
  // 1.0 gets the anchor 1/64 x 65535 = 1023.
  auto learner = Fresh(k8, 5);
  for (uint64_t i = 0; i < 65; ++i) ASSERT_TRUE(learner->OnObservation(*Seeded(k8, 10 + i)).ok());
  EXPECT_EQ(learner->Load(), 65.0);
  for (uint64_t i = 0; i < 3; ++i) ExpectAnchor(*learner, Seeded(k8, 500 + i), 1.0, 1023);

  // An observation heavier than the cap saturates its anchor and replaces
  // every segment.
  Ptr heavy = Seeded(k8, 999);
  ASSERT_TRUE(learner->OnObservationWithWeight(*heavy, 100.0).ok());
  EXPECT_EQ(learner->StableHash(), heavy->StableHash());

  // Model 4 caps at 16384: 1/16384 x 65535 gives the anchor 3, checked on a
  // stream whose dials include 3 and 4.
  constexpr Model k16 = Model::MODEL_4G_16BIT;
  auto wide = Fresh(k16, SeedShowingDials(k16, {{}, {3, 4}}));
  ASSERT_TRUE(wide->OnObservation(*Seeded(k16, 1)).ok());
  Ptr heavier = Seeded(k16, 2);
  ASSERT_TRUE(wide->OnObservationWithWeight(*heavier, 20000.0).ok());
  EXPECT_TRUE(wide->Equal(*heavier));
  ExpectAnchor(*wide, Seeded(k16, 3), 1.0, 3);
}

TEST(LearnerTest, OddWeightsAreClampedNotConverted) {
  // NaN, infinite and negative loads reach the anchors; they are clamped in
  // double before any conversion to an integer.
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double weight;
    bool replaces_all;  // the anchor saturates at 65535
  };
  const Case cases[] = {{inf, true}, {-5.0, true}, {1e300, true}};
  for (const Case& c : cases) {
    auto learner = Fresh(k8, 5);
    ASSERT_TRUE(learner->OnObservation(*Seeded(k8, 1)).ok());
    Ptr next = Seeded(k8, 2);
    ASSERT_TRUE(learner->OnObservationWithWeight(*next, c.weight).ok());
    EXPECT_EQ(learner->Equal(*next), c.replaces_all) << c.weight;
  }
  // NaN: the anchor is 0, so only segments whose dial is 0 change.
  auto learner = Fresh(k8, 5);
  ASSERT_TRUE(learner->OnObservation(*Seeded(k8, 1)).ok());
  ExpectAnchor(*learner, Seeded(k8, 2), nan, 0);
  EXPECT_TRUE(std::isnan(learner->Load()));
  EXPECT_EQ(learner->String().rfind("B{load: NaN", 0), 0u) << learner->String();
  // A negative lone first observation swamps nothing and is copied.
  auto negative = Fresh(k8, 5);
  Ptr a = Seeded(k8, 3);
  ASSERT_TRUE(negative->OnObservationWithWeight(*a, -2.0).ok());
  EXPECT_TRUE(negative->Equal(*a));
  EXPECT_EQ(negative->Load(), -2.0);
}

TEST(LearnerTest, ModelMismatchChangesNothing) {
  auto learner = Fresh(k8, 5);
  ASSERT_TRUE(learner->OnObservation(*Seeded(k8, 1)).ok());
  const LearnerState before = learner->SavedState();
  // The set's model, and any later member's model: a smaller member would
  // otherwise be read past its end.
  const std::vector<std::vector<Ptr>> sets = {
      {Seeded(k10, 1)},
      {Seeded(k8, 2), Seeded(k10, 3)},
      {Seeded(k8, 2), SparseSegmented::Identity(k10).Clone()},
  };
  for (const auto& members : sets) {
    Error err = learner->OnObservationSet(NewUniformSet(members));
    EXPECT_EQ(err.Text(), "mismatched model?: FailedPrecondition");
    EXPECT_TRUE(err.RootIs(Code::FailedPrecondition));
  }
  EXPECT_EQ(learner->OnObservation(*Seeded(k10, 1)).Text(),
            "mismatched model?: FailedPrecondition");
  auto other = Fresh(k10, 1);
  EXPECT_EQ(learner->Merge(*other).Text(), "mismatched model?: FailedPrecondition");
  // An empty set has no model: refused.
  EXPECT_FALSE(learner->OnObservationSet(HyperBinaryUniformSet()).ok());
  const LearnerState after = learner->SavedState();
  EXPECT_EQ(after.load, before.load);
  EXPECT_EQ(after.pcg_state, before.pcg_state);
  EXPECT_EQ(after.buffer, before.buffer);
}

TEST(LearnerTest, BorrowedMembersStepAsTheirSetSteps) {
  // On a learner with a history, at several loads, with and without a
  // callback: stream, load, buffer and the reported groups all agree with
  // the step over the set of the same members, and a refused list changes
  // nothing.
  Ptr a = Seeded(k10, 1), b = Seeded(k10, 2), c = Seeded(k10, 3);
  auto other = Fresh(k10, 9);
  ASSERT_TRUE(other->OnObservation(*c).ok());
  const std::vector<Ptr> members = {a, b, other, a, SparseSegmented::Identity(k10).Clone()};
  std::vector<const HyperBinary*> refs;
  for (const Ptr& m : members) refs.push_back(m.get());
  const std::vector<double> weights = {0.25, 0.25, 0.125, 0.25, 0.125};
  for (double load : {1.0, 3.0, 1000.0}) {
    for (bool weighted : {false, true}) {
      auto base = Fresh(k10, 4);
      ASSERT_TRUE(base->OnObservation(*c).ok());
      ASSERT_TRUE(base->OnObservationWithWeight(*b, 0.5).ok());
      auto by_set = std::static_pointer_cast<Learner>(base->Clone());
      auto by_refs = std::static_pointer_cast<Learner>(base->Clone());
      auto by_list = std::static_pointer_cast<Learner>(base->Clone());
      std::vector<Group> g_set, g_refs, g_list;
      if (weighted) {
        ASSERT_TRUE(by_set->bundleInternal(NewWeightedSet(members, weights).value(), load,
                                           Record(g_set))
                        .ok());
      } else {
        ASSERT_TRUE(by_set->bundleInternal(NewUniformSet(members), load, Record(g_set)).ok());
      }
      std::span<const double> w;
      if (weighted) w = weights;
      ASSERT_TRUE(by_refs->BundleRefs(refs, w, load, Record(g_refs)).ok());
      ASSERT_TRUE(by_list->BundleRefs(members, w, load, LearnerCallback()).ok());
      const LearnerState want = by_set->SavedState();
      for (const auto& got : {by_refs->SavedState(), by_list->SavedState()}) {
        EXPECT_EQ(got.pcg_state, want.pcg_state) << load;
        EXPECT_EQ(got.load, want.load) << load;
        EXPECT_EQ(got.buffer, want.buffer) << load;
      }
      EXPECT_EQ(Picks(g_refs), Picks(g_set)) << load;
    }
  }
  auto learner = Fresh(k10, 2);
  ASSERT_TRUE(learner->OnObservation(*a).ok());
  const LearnerState before = learner->SavedState();
  Ptr small = Seeded(k8, 1);
  const HyperBinary* const mixed[] = {a.get(), small.get()};
  const HyperBinary* const absent[] = {a.get(), nullptr};
  const double one[] = {1.0};
  EXPECT_EQ(learner->BundleRefs(HyperBinaryRefs(), {}, 1.0, nullptr).Text(),
            "an empty set has no model");
  EXPECT_EQ(learner->BundleRefs(refs, one, 1.0, nullptr).Text(),
            "members and weights mismatch: 5 and 1: FailedPrecondition");
  EXPECT_EQ(learner->BundleRefs(mixed, {}, 1.0, nullptr).Text(),
            "mismatched model?: FailedPrecondition");
  EXPECT_EQ(learner->BundleRefs(absent, {}, 1.0, nullptr).misuse(), base::Misuse::Missing);
  const LearnerState after = learner->SavedState();
  EXPECT_EQ(after.load, before.load);
  EXPECT_EQ(after.pcg_state, before.pcg_state);
  EXPECT_EQ(after.buffer, before.buffer);
}

TEST(LearnerTest, CallbackErrorStopsTheStepAfterItsGroup) {
  const Error stop = Error::New(Code::Internal, "stop here");
  auto failing = [&](uint32_t, const std::array<uint32_t, 4>&, const std::array<uint32_t, 4>&) {
    return stop;
  };
  Ptr a = Seeded(k8, 1), b = Seeded(k8, 2);

  // General case: segments 0..3 are decided, the rest untouched, the load
  // counted and one draw taken.
  auto learner = Fresh(k8, 1);
  ASSERT_TRUE(learner->OnObservation(*a).ok());
  PcgStream stream = pcgFromState(learner->SavedState().pcg_state).value();
  Error err = learner->Bundle(NewUniformSet({b, b}), failing);
  EXPECT_EQ(err.Text(), "stop here: Internal");
  EXPECT_EQ(learner->Load(), 2.0);
  stream.Next();
  EXPECT_EQ(learner->SavedState().pcg_state, stream.State());
  // b's two halves get the anchors 16383 and 32767 (load 1 of 2).
  PcgStream replay = pcgFromSeed(0, 1);
  uint64_t r = replay.Next();
  for (uint32_t s = 0; s < 4; ++s) {
    const uint32_t dial = (r >> (16 * s)) & 0xFFFF;
    EXPECT_EQ(OffsetOf(*learner, s), dial <= 32767 ? OffsetOf(*b, s) : OffsetOf(*a, s));
  }
  for (uint32_t s = 4; s < 256; ++s) EXPECT_EQ(OffsetOf(*learner, s), OffsetOf(*a, s));

  // Single-observation case: the whole copy is made before the first call.
  auto fresh = Fresh(k8, 1);
  EXPECT_EQ(fresh->Bundle(NewUniformSet({b}), failing).Text(), "stop here: Internal");
  EXPECT_TRUE(fresh->Equal(*b));
  EXPECT_EQ(fresh->Load(), 1.0);
}

TEST(LearnerTest, CopiedObservationReportsEveryGroupWithPickZero) {
  Ptr a = Seeded(k10, 8);
  auto learner = Fresh(k10, 1);
  std::vector<Group> groups;
  ASSERT_TRUE(learner->Bundle(NewUniformSet({a}), Record(groups)).ok());
  ASSERT_EQ(groups.size(), 256u);
  for (const Group& g : groups) {
    EXPECT_EQ(g.picked, (std::array<uint32_t, 4>{0, 0, 0, 0}));
    for (uint32_t k = 0; k < 4; ++k) EXPECT_EQ(g.offsets[k], OffsetOf(*a, g.seg + k));
  }
  // An identity member copies nothing: the buffer keeps its zeros.
  auto empty = Fresh(k10, 1);
  ASSERT_TRUE(empty->OnObservation(SparseSegmented::Identity(k10)).ok());
  EXPECT_TRUE(empty->Core().IsIdentity());
}

TEST(LearnerTest, ZeroLearnerTakesOnlyTheStepThatDrawsNothing) {
  const uint64_t identity = SparseSegmented::Identity(k8).StableHash();
  Ptr a = Seeded(k8, 1), b = Seeded(k8, 2);
  auto learner = ZeroLearner();
  EXPECT_FALSE(learner->HasStream());
  EXPECT_EQ(learner->Model(), k8);
  // Every step that would draw is refused before anything changes: more
  // than one member, a weight that is not a number, a model mismatch (which
  // the step checks first).
  EXPECT_TRUE(IsNoStreamError(learner->OnObservationSet(NewUniformSet({a, b}))));
  EXPECT_TRUE(IsNoStreamError(
      learner->OnObservationWithWeight(*a, std::numeric_limits<double>::quiet_NaN())));
  EXPECT_EQ(learner->OnObservation(*Seeded(k10, 1)).Text(),
            "mismatched model?: FailedPrecondition");
  EXPECT_EQ(learner->Load(), 0.0);
  // One member at load 0 counts its load and learns no offsets; the
  // callback sees the all-zero buffer.
  std::vector<Group> groups;
  ASSERT_TRUE(learner->Bundle(NewUniformSet({a}), Record(groups)).ok());
  ASSERT_EQ(groups.size(), 64u);
  for (const Group& g : groups) EXPECT_EQ(g.offsets, (std::array<uint32_t, 4>{0, 0, 0, 0}));
  EXPECT_EQ(learner->Load(), 1.0);
  EXPECT_EQ(learner->StableHash(), identity);
  EXPECT_TRUE(learner->Core().IsIdentity());
  // From load 1 every step would draw; the clone has no stream either.
  auto clone = std::dynamic_pointer_cast<Learner>(learner->Clone());
  ASSERT_NE(clone, nullptr);
  EXPECT_FALSE(clone->HasStream());
  for (Learner* l : {learner.get(), clone.get()}) {
    EXPECT_TRUE(IsNoStreamError(l->OnObservation(*b)));
    EXPECT_TRUE(IsNoStreamError(l->Merge(*Fresh(k8, 3))));
    EXPECT_EQ(l->Load(), 1.0);
    EXPECT_EQ(l->StableHash(), identity);
  }
  // Another learner may still learn from it.
  auto other = Fresh(k8, 4);
  ASSERT_TRUE(other->Merge(*learner).ok());
  EXPECT_EQ(other->Load(), 1.0);
}

TEST(LearnerTest, ClonesLearnIndependently) {
  auto learner = Fresh(k8, 77);
  ASSERT_TRUE(learner->OnObservation(*Seeded(k8, 1)).ok());
  ASSERT_TRUE(learner->OnObservation(*Seeded(k8, 2)).ok());
  auto clone = std::dynamic_pointer_cast<Learner>(learner->Clone());
  ASSERT_NE(clone, nullptr);
  EXPECT_EQ(clone->Load(), learner->Load());
  const auto state = learner->SavedState().pcg_state;
  ASSERT_TRUE(clone->OnObservation(*Seeded(k8, 3)).ok());
  EXPECT_EQ(learner->SavedState().pcg_state, state);
  ASSERT_TRUE(learner->OnObservation(*Seeded(k8, 3)).ok());
  EXPECT_EQ(clone->StableHash(), learner->StableHash());
  EXPECT_EQ(clone->SavedState().pcg_state, learner->SavedState().pcg_state);
}

TEST(LearnerTest, ResumesExactlyWhereItStopped) {
  auto learner = Fresh(k10, 12, /*domain=*/0xD0);
  for (uint64_t i = 0; i < 5; ++i) ASSERT_TRUE(learner->OnObservation(*Seeded(k10, i + 1)).ok());
  const LearnerState saved = learner->SavedState();
  auto resumed =
      NewResumedLearner(Domain(0xD0), k10, saved.pcg_state, saved.load, saved.buffer).value();
  EXPECT_EQ(resumed->StableHash(), learner->StableHash());
  EXPECT_EQ(resumed->Domain().ID(), 0xD0u) << "a resumed learner takes the resuming domain";
  EXPECT_EQ(learner->Domain().ID(), 0u) << "a new learner's cores belong to domain 0";
  for (uint64_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(learner->OnObservation(*Seeded(k10, 40 + i)).ok());
    ASSERT_TRUE(resumed->OnObservation(*Seeded(k10, 40 + i)).ok());
  }
  EXPECT_EQ(resumed->SavedState().buffer, learner->SavedState().buffer);
  EXPECT_EQ(resumed->SavedState().pcg_state, learner->SavedState().pcg_state);
  EXPECT_EQ(resumed->Load(), learner->Load());
}

TEST(LearnerTest, ResumeChecksStateAndBuffer) {
  const std::vector<uint8_t> state(16, 1), short_state(15, 1), long_state(17, 1);
  // Load 0 ignores the buffer, whatever its length.
  auto zero = NewResumedLearner(Domain(3), k8, state, 0.0, std::vector<uint8_t>(5, 9));
  ASSERT_TRUE(zero.ok());
  EXPECT_TRUE((*zero)->Core().IsIdentity());
  EXPECT_EQ((*zero)->SavedState().pcg_state, (PcgStream{0x0101010101010101ULL, 0x0101010101010101ULL}.State()));
  EXPECT_TRUE(NewResumedLearner(Domain(3), k8, long_state, 0.0, {}).ok());
  EXPECT_EQ(NewResumedLearner(Domain(3), k8, short_state, 0.0, {}).error().Text(),
            "unable to recover PCG?: FailedPrecondition");
  EXPECT_EQ(NewResumedLearner(Domain(3), k8, state, 1.0, std::vector<uint8_t>(255)).error().Text(),
            "buffer size mismatch?: FailedPrecondition");
  // NaN counts as a load other than 0, so the buffer is checked.
  EXPECT_FALSE(NewResumedLearner(Domain(3), k8, state, std::nan(""), {}).ok());
  // An all-zero buffer with load gives the identity, domain 0.
  auto zeros = NewResumedLearner(Domain(3), k8, state, 2.0, std::vector<uint8_t>(256)).value();
  EXPECT_TRUE(zeros->Core().IsIdentity());
  EXPECT_EQ(zeros->Domain().ID(), 0u);
  EXPECT_EQ(zeros->Load(), 2.0);
  EXPECT_FALSE(NewLearner(Domain(0), static_cast<Model>(5), 1).ok());
}

TEST(LearnerTest, RandomLearnerDrawsItsSeed) {
  SparseOperation so = Domain(0).NewSparseOperation(k8, 1);
  auto learner = NewRandomLearner(Domain(4), so).value();
  // The seed is the first draw of the stream (0, 1).
  auto expect = Fresh(k8, 0xEDBEAD14B0E6EF47ULL, 4);
  EXPECT_EQ(learner->SavedState().pcg_state, expect->SavedState().pcg_state);
  PcgStream after{0, 1};
  after.Next();
  EXPECT_EQ(so.RNG()->State(), after.State()) << "one draw from the shared stream";
}

TEST(LearnerTest, CoresHandedOutNeverChange) {
  auto learner = Fresh(k8, 2);
  ASSERT_TRUE(learner->OnObservation(*Seeded(k8, 1)).ok());
  SparseSegmented early = learner->Core();
  const uint64_t hash = early.StableHash();
  const std::vector<uint8_t> bytes(early.Packed().data(), early.Packed().data() + 256);
  ASSERT_TRUE(learner->OnObservation(*Seeded(k8, 2)).ok());
  ASSERT_NE(learner->StableHash(), hash);
  EXPECT_EQ(early.StableHash(), hash);
  EXPECT_EQ(std::vector<uint8_t>(early.Packed().data(), early.Packed().data() + 256), bytes);
}

TEST(LearnerTest, CoefficientAndText) {
  for (Model model : kModels) {
    auto learner = Fresh(model, 2);
    ASSERT_TRUE(learner->OnObservation(*Seeded(model, 1)).ok());
    ASSERT_TRUE(learner->OnObservation(*Seeded(model, 2)).ok());
    EXPECT_EQ(learner->Coefficient(learner->Core()).value(), 1.0);
  }
  auto learner = Fresh(k8, 2);
  EXPECT_FALSE(learner->Coefficient(*Seeded(k10, 1)).ok());
  EXPECT_EQ(learner->String(), "B{load: 0.000000ss(m=MODEL_64K_8BIT, IDENTITY)}");
  EXPECT_EQ(Fresh(k8, 2, 0xABCD)->Domain().ID(), 0u);
}

TEST(LearnerTest, MergeTakesTheOthersCoreAndLoad) {
  auto source = Fresh(k8, 3);
  ASSERT_TRUE(source->OnObservation(*Seeded(k8, 1)).ok());
  ASSERT_TRUE(source->OnObservation(*Seeded(k8, 2)).ok());
  auto target = Fresh(k8, 4);
  ASSERT_TRUE(target->Merge(*source).ok());
  EXPECT_EQ(target->StableHash(), source->StableHash());
  EXPECT_EQ(target->Load(), 2.0);
  // Merging with itself is an ordinary step (no deadlock): load doubles and
  // every segment keeps its own offset.
  const uint64_t hash = target->StableHash();
  ASSERT_TRUE(target->Merge(*target).ok());
  EXPECT_EQ(target->Load(), 4.0);
  EXPECT_EQ(target->StableHash(), hash);
  ASSERT_TRUE(target->OnObservation(*target).ok());
  EXPECT_EQ(target->StableHash(), hash);
}

TEST(LearnerTest, CallbackMayReadItsLearner) {
  auto learner = Fresh(k8, 3);
  ASSERT_TRUE(learner->OnObservation(*Seeded(k8, 1)).ok());
  int calls = 0;
  Error err = learner->Bundle(NewUniformSet({Seeded(k8, 2)}),
                              [&](uint32_t, const std::array<uint32_t, 4>&,
                                  const std::array<uint32_t, 4>&) {
                                ++calls;
                                EXPECT_EQ(learner->Load(), 2.0);
                                learner->Core();  // rebuilds from a half-done buffer
                                return Error();
                              });
  ASSERT_TRUE(err.ok());
  EXPECT_EQ(calls, 64);
  // The cache a callback rebuilt mid-step is not taken for the final core.
  const LearnerState state = learner->SavedState();
  auto resumed = NewResumedLearner(Domain(0), k8, state.pcg_state, 2.0, state.buffer).value();
  EXPECT_EQ(learner->StableHash(), resumed->StableHash());
}

TEST(LearnerTest, SharedLearnerSurvivesConcurrentUse) {
  auto learner = Fresh(k10, 3);
  auto other = Fresh(k10, 4);
  ASSERT_TRUE(other->OnObservation(*Seeded(k10, 1)).ok());
  constexpr int kThreads = 4, kSteps = 50;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      Ptr v = Seeded(k10, 100 + t);
      for (int i = 0; i < kSteps; ++i) {
        if (!learner->OnObservation(*v).ok()) ++failures;
        if (t % 2 == 0) {
          // Two learners merging each other from two threads.
          if (!other->Merge(*learner).ok()) ++failures;
        } else {
          if (!learner->Merge(*other).ok()) ++failures;
        }
        learner->StableHash();
        learner->String();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GE(learner->Load(), double(kThreads * kSteps));
}

}  // namespace
}  // namespace mirvanta::hv
