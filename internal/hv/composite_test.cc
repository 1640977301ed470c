// The composites, checked segment by segment against their construction:
// the composed offset of segment j is marker(j) + operand_p(j) for the
// operand p that the composition reports as picked, with the marker and
// role vectors drawn here through the plain factories.
#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <thread>
#include <vector>

#include "internal/hv/association.h"
#include "internal/hv/composite.h"
#include "internal/hv/composite_set.h"
#include "internal/hv/eav.h"
#include "internal/hv/learner.h"
#include "internal/hv/ops.h"
#include "internal/hv/sequence.h"
#include "internal/hv/set.h"
#include "internal/hv/vector.h"
#include "internal/hv/xxhash.h"

namespace mirvanta::hv {
namespace {

using HB = std::shared_ptr<HyperBinary>;
// Two different models: passing both to one constructor is how the tests provoke the model
// mismatch errors.
constexpr Model k8 = Model::MODEL_64K_8BIT;
constexpr Model k10 = Model::MODEL_1M_10BIT;

// Wraps a seeded vector as a shared HyperBinary, the form in which the constructors take members.
// `domain` is the member's own and need not be that of the composite it goes into.
HB Seeded(Model model, uint64_t seed, uint64_t domain = 0) {
  return std::make_shared<SparseSegmented>(
      Domain(domain).NewSparseSegmentedFromSeed(model, seed).value());
}

// Draws through Domain and not through composite_internal::PrewiredVector, so a wrong entry in the
// marker cache would show up as a difference.
SparseSegmented PrewiredIn(uint64_t domain, Model model, Prewired p) {
  return Domain(domain).NewSparseSegmentedPrewired(model, p).value();
}

// D0 replaced for one test, restored afterwards.
class ScopedD0 {
 public:
  // The old D0 is copied into saved_ before SetD0 runs; the other way round the destructor would
  // restore the test's own domain.
  explicit ScopedD0(uint64_t id) : saved_(D0()) { SetD0(Domain(id)); }
  // Also runs when a failed ASSERT leaves the test early, so later tests still find the D0 they
  // expect.
  ~ScopedD0() { SetD0(saved_); }

 private:
  Domain saved_;
};

// What one composition reported, group by group.
struct Report {
  // The winning operand, or the operand count where none won.
  std::vector<uint32_t> picked;   // per segment
  // What the callback was given as the offset: the member's own for kinds that report bases, else
  // the operand's, and 0 where none won.
  std::vector<uint32_t> offsets;  // per segment
};

// Composes `c` and flattens the callback's groups of four into one entry per segment. The report
// is cleared first, so one Report can serve several compositions in turn. A failed composition is
// recorded as a test failure and answered with null.
std::shared_ptr<Composite> ComposeReporting(const Composite& c, uint64_t seed, Report& report) {
  report = {};
  auto composed = c.ComposeWithCallback(
      seed, [&](uint32_t seg, const std::array<uint32_t, 4>& offsets,
                const std::array<uint32_t, 4>& picked) {
        // `seg` is the first segment of its group, so it must equal the number of segments already
        // recorded: 0, 4, 8 and so on. A skipped, repeated or reordered group breaks this.
        EXPECT_EQ(seg, report.picked.size());
        for (int k = 0; k < 4; ++k) {
          report.picked.push_back(picked[k]);
          report.offsets.push_back(offsets[k]);
        }
        // A default Error means success and lets the composition go on to the next group.
        return base::Error();
      });
  EXPECT_TRUE(composed.ok()) << composed.error().Text();
  return composed.ok() ? *composed : nullptr;
}

// Checks composed(j) = marker(j) + operand(p, j) (or marker(j) alone where no
// operand won), and that the callback saw reported(p, j) (0 where none won).
void ExpectSegments(const SparseSegmented& composed, const SparseSegmented& marker, uint32_t n,
                    const Report& report, const std::function<uint32_t(uint32_t, uint32_t)>& operand,
                    const std::function<uint32_t(uint32_t, uint32_t)>& reported) {
  const std::vector<uint32_t> got = Offsets(composed);
  const std::vector<uint32_t> mk = Offsets(marker);
  const uint32_t mask = SegmentMask(composed.Model());
  // Checked before the loop because report.picked is indexed by segment. A failing ASSERT leaves
  // only this helper; the calling test runs on.
  ASSERT_EQ(report.picked.size(), got.size());
  for (uint32_t j = 0; j < got.size(); ++j) {
    const uint32_t p = report.picked[j];
    // p equal to n means that no operand won; a larger value is no pick at all.
    ASSERT_LE(p, n);
    // The operand functions compute in uint32_t and may wrap. That does no harm, as 2^32 is a
    // multiple of the segment size and the mask keeps only the low bits. With a mask of 255,
    // marker 200 and operand 100 give 300 & 255 = 44.
    const uint32_t want = (mk[j] + (p < n ? operand(p, j) : 0)) & mask;
    ASSERT_EQ(got[j], want) << "segment " << j << " picked " << p;
    ASSERT_EQ(report.offsets[j], p < n ? reported(p, j) & mask : 0) << "segment " << j;
  }
}

// Entry [p][j] is the offset of member p in segment j. The members are unpacked once here so that
// the per-segment functions can simply index the result.
std::vector<std::vector<uint32_t>> OffsetsOf(const std::vector<HB>& members) {
  std::vector<std::vector<uint32_t>> out;
  for (const HB& m : members) out.push_back(Offsets(m->Core()));
  return out;
}

// Rebuilds the member term of a signature without calling MemberHash. Each hash is written most
// significant byte first, so 0x0102030405060708 appends 01, 02 and so on up to 08, and the whole
// run is then hashed once. The order of the arguments therefore changes the result.
uint64_t HashOfHashes(std::initializer_list<uint64_t> hashes) {
  std::vector<uint8_t> bytes;
  for (uint64_t h : hashes) {
    for (int i = 7; i >= 0; --i) bytes.push_back(static_cast<uint8_t>(h >> (8 * i)));
  }
  return Hash64FromBytes(bytes);
}

// ---------------------------------------------------------------- Set

TEST(SetTest, ConstructorFailures) {
  auto none = NewSet(Domain(0), {});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Text(), "no members?: InvalidArgument");
  auto mixed = NewSet(Domain(0), {Seeded(k8, 1), Seeded(k10, 2)});
  ASSERT_FALSE(mixed.ok());
  EXPECT_EQ(mixed.error().Text(), "mismatch model?: InvalidArgument");
  // NewSet looks for nulls in a pass of its own before it reads any member's model, so a null
  // behind a valid member is refused rather than dereferenced.
  auto missing = NewSet(Domain(0), {Seeded(k8, 1), nullptr});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().misuse(), base::Misuse::Missing);
}

// The set is built in domain 77, yet Domain() must answer 0, because it asks the identity core;
// only OwnDomain() shows 77. The signature is already final at this point.
TEST(SetTest, UncomposedAnswersForTheIdentity) {
  const HB a = Seeded(k8, 1), b = Seeded(k8, 2);
  auto set = NewSet(Domain(77), {a, b}).value();
  EXPECT_EQ(set->Signature(), HashFromPrewired(Prewired::SET_MARKER) +
                                  HashOfHashes({a->StableHash(), b->StableHash()}));
  EXPECT_EQ(set->Domain().ID(), 0u);
  EXPECT_EQ(set->OwnDomain().ID(), 77u);
  EXPECT_EQ(set->StableHash(), IdentityHash(k8));
  EXPECT_EQ(set->CompositionSeed(), 0u);
  EXPECT_EQ(set->MemberCount(), 2);
  EXPECT_EQ(set->String(),
            base::Sprintf("s~(m=MODEL_64K_8BIT, signature=0x%016llx)",
                          static_cast<unsigned long long>(set->Signature())));
  // Any two uncomposed composites of one model are Equal.
  auto other = NewSet(Domain(1), {b}).value();
  EXPECT_TRUE(set->Equal(*other));
  // This compares shared pointers, so the set must hand back the very object it was given and not
  // an equal copy.
  EXPECT_EQ(set->Member(1).value(), b);
  // With two members, 2 is the first index past the end. The index is signed, so -1 needs the
  // lower bound check and would otherwise become a huge size_t.
  for (int64_t idx : {-1, 2, 1000}) {
    auto m = set->Member(idx);
    ASSERT_FALSE(m.ok()) << idx;
    EXPECT_EQ(m.error().misuse(), base::Misuse::IndexOutOfRange);
  }
}

TEST(SetTest, ComposesMarkerPlusPickedMember) {
  const std::vector<HB> members = {Seeded(k8, 1), Seeded(k8, 2), Seeded(k8, 3)};
  auto set = NewSet(Domain(5), members).value();
  Report report;
  auto composed = ComposeReporting(*set, 42, report);
  ASSERT_NE(composed, nullptr);
  const auto offsets = OffsetsOf(members);
  auto member = [&](uint32_t p, uint32_t j) { return offsets[p][j]; };
  // The same function serves as operand and as reported value, since a set bundles its members
  // unchanged. The marker is expected from domain 0, the D0 in force here, although the set itself
  // lives in domain 5.
  ExpectSegments(composed->Core(), PrewiredIn(0, k8, Prewired::SET_MARKER), 3, report, member,
                 member);

  EXPECT_EQ(composed->CompositionSeed(), 42u);
  EXPECT_EQ(composed->Signature(), set->Signature());
  EXPECT_EQ(composed->Domain().ID(), 5u);
  EXPECT_EQ(composed->Core().SeedLow(), 0u);
  EXPECT_FALSE(composed->Equal(*set));
  EXPECT_EQ(set->CompositionSeed(), 0u);  // the receiver is unchanged
  EXPECT_TRUE(set->Core().IsIdentity());
  EXPECT_EQ(composed->String(),
            base::Sprintf("s(m=MODEL_64K_8BIT, sig=0x%016llx, seed=0x%016llx)",
                          static_cast<unsigned long long>(set->Signature()), 42ull));

  // Reproducible; another seed gives another vector; composing a composed
  // set starts afresh.
  EXPECT_EQ(set->Compose(42).value()->StableHash(), composed->StableHash());
  EXPECT_NE(set->Compose(43).value()->StableHash(), composed->StableHash());
  EXPECT_EQ(composed->Compose(42).value()->StableHash(), composed->StableHash());
  // Clone is the core alone.
  auto clone = composed->Clone();
  // The clone has no members and no seed, so the cast to Set must fail. A Vector behaves
  // differently; see CloneIsAVector.
  EXPECT_EQ(dynamic_cast<Set*>(clone.get()), nullptr);
  EXPECT_EQ(clone->StableHash(), composed->StableHash());
}

// A single operand is taken without a draw, so the composed core must equal the marker bound with
// the member in the set's own domain, 3, and each segment must report operand 0.
TEST(SetTest, OneMemberIsCopiedWhole) {
  const HB a = Seeded(k10, 9);
  auto set = NewSet(Domain(3), {a}).value();
  Report report;
  auto composed = ComposeReporting(*set, 1, report);
  const SparseSegmented marker = PrewiredIn(0, k10, Prewired::SET_MARKER);
  EXPECT_EQ(composed->StableHash(), bind(3, {&marker, a.get()})->StableHash());
  for (uint32_t p : report.picked) ASSERT_EQ(p, 0u);
}

// Swapping the members changes the signature, which hashes them in order, and also the core. Both
// weights are 1/2 and the stream is the same, so each segment picks the same position as before,
// which now holds the other member.
TEST(SetTest, OrderDomainAndSeedZero) {
  const HB a = Seeded(k8, 1), b = Seeded(k8, 2);
  auto ab = NewSet(Domain(0), {a, b}).value();
  auto ba = NewSet(Domain(0), {b, a}).value();
  EXPECT_NE(ab->Signature(), ba->Signature());
  EXPECT_NE(ab->Compose(7).value()->StableHash(), ba->Compose(7).value()->StableHash());
  // The domain enters the core, not the signature.
  auto elsewhere = NewSet(Domain(12), {a, b}).value();
  EXPECT_EQ(elsewhere->Signature(), ab->Signature());
  // The learner's stream is fixed by domain and seed together, so seed 7 in domain 12 makes other
  // picks than seed 7 in domain 0.
  EXPECT_NE(elsewhere->Compose(7).value()->StableHash(), ab->Compose(7).value()->StableHash());
  // Seed 0 composes but counts as uncomposed.
  auto zero = ab->Compose(0).value();
  // Composing with seed 0 does run, so the core is no longer the identity. The stored seed then
  // reads as the mark of an uncomposed set, which is why String falls back to the "s~" form.
  EXPECT_FALSE(zero->Core().IsIdentity());
  EXPECT_EQ(zero->CompositionSeed(), 0u);
  EXPECT_EQ(zero->String(), ab->String());
}

// One set is composed under two D0s. The core must change with D0, the signature must not, and the
// first result must come back once D0 is restored. A marker cache that left the domain out of its
// key would fail here.
TEST(SetTest, MarkerFollowsD0AtEveryComposition) {
  auto set = NewSet(Domain(4), {Seeded(k8, 1), Seeded(k8, 2)}).value();
  const uint64_t before = set->Compose(9).value()->StableHash();
  {
    ScopedD0 d0(0xD0D0);
    auto composed = set->Compose(9).value();
    EXPECT_NE(composed->StableHash(), before);
    EXPECT_EQ(composed->Signature(), set->Signature());
    // The picks are those of the stream (4, 9); only the marker changed.
    const SparseSegmented old_marker = PrewiredIn(0, k8, Prewired::SET_MARKER);
    const SparseSegmented new_marker = PrewiredIn(0xD0D0, k8, Prewired::SET_MARKER);
    // D0 goes back to 0 inside the scope so that the same set can be composed with the old marker.
    // The guard still restores the saved domain at the closing brace.
    SetD0(Domain(0));
    const SparseSegmented original = set->Compose(9).value()->Core();
    // The marker is bound on after the picks are made, so releasing each composition from its own
    // marker must leave the same bundle.
    EXPECT_EQ(release(4, composed->Core(), new_marker)->StableHash(),
              release(4, original, old_marker)->StableHash());
  }
  EXPECT_EQ(set->Compose(9).value()->StableHash(), before);
}

// The third group's callback fails. A count above 3 would mean that the composition ran on after
// the error; the text and code must come back as the callback gave them.
TEST(SetTest, CallbackErrorEndsTheComposition) {
  auto set = NewSet(Domain(0), {Seeded(k8, 1), Seeded(k8, 2)}).value();
  int calls = 0;
  auto composed = set->ComposeWithCallback(
      1, [&](uint32_t, const std::array<uint32_t, 4>&, const std::array<uint32_t, 4>&) {
        return ++calls == 3 ? base::Error::New(base::Code::Aborted, "stop") : base::Error();
      });
  ASSERT_FALSE(composed.ok());
  EXPECT_EQ(composed.error().Text(), "stop: Aborted");
  EXPECT_EQ(calls, 3);
}

// A default-constructed set holds no member list. Composing must refuse it before asking a first
// member for its model, and Member(0) fails the ordinary range check because the count is 0.
TEST(SetTest, ZeroValueRefusesToCompose) {
  Set zero;
  auto composed = zero.Compose(1);
  ASSERT_FALSE(composed.ok());
  EXPECT_EQ(composed.error().misuse(), base::Misuse::Missing);
  EXPECT_FALSE(zero.Member(0).ok());
  EXPECT_EQ(zero.MemberCount(), 0);
}

TEST(SetTest, SegmentsNoMemberWinsKeepTheMarker) {
  // Six weights of 1/6 add up to less than 1.0: the last anchor is 65534,
  // and a segment whose dial is 65535 is won by no member.
  std::vector<HB> members;
  for (uint64_t s = 1; s <= 6; ++s) members.push_back(Seeded(Model::MODEL_4G_16BIT, s));
  auto set = NewSet(Domain(0), members).value();
  const auto offsets = OffsetsOf(members);
  const SparseSegmented marker = PrewiredIn(0, Model::MODEL_4G_16BIT, Prewired::SET_MARKER);
  bool seen = false;
  // A dial is 65535 for about one segment in 65536, so a single composition may well show none. Up
  // to twelve seeds are tried until one appears. Each seed fixes its picks, so the outcome is the
  // same on every run.
  for (uint64_t seed = 1; seed <= 12 && !seen; ++seed) {
    Report report;
    auto composed = ComposeReporting(*set, seed, report);
    // The six members are numbered 0 to 5, so a pick of 6 is the operand count and means that no
    // member won. ExpectSegments then wants the bare marker offset and a reported 0.
    for (uint32_t p : report.picked) seen = seen || p == 6;
    auto member = [&](uint32_t p, uint32_t j) { return offsets[p][j]; };
    ExpectSegments(composed->Core(), marker, 6, report, member, member);
  }
  EXPECT_TRUE(seen);
}

// ---------------------------------------------------------------- Sequence

TEST(SequenceTest, ConstructorFailuresAndSteps) {
  // The order of the checks is part of the test. In the second case the step disagrees with member
  // 0 as well, yet the mismatch among the members must be the one reported. The texts "mismatch
  // model?" and "model mismatch" are distinct and compared exactly.
  struct Case {
    std::vector<HB> members;
    HB step;
    const char* want;
  } cases[] = {
      {{}, Seeded(k10, 1), "no members?: InvalidArgument"},
      {{Seeded(k8, 1), Seeded(k10, 1)}, Seeded(k10, 1), "mismatch model?: InvalidArgument"},
      {{Seeded(k8, 1)}, Seeded(k10, 1), "model mismatch: InvalidArgument"},
  };
  for (const Case& c : cases) {
    auto seq = NewSequenceWithStep(Domain(0), c.step, c.members);
    ASSERT_FALSE(seq.ok());
    EXPECT_EQ(seq.error().Text(), c.want);
  }

  const HB a = Seeded(k8, 1), b = Seeded(k8, 2);
  auto plain = NewSequence(Domain(8), {a, b}).value();
  // The default step is drawn in the sequence's own domain, 8, whereas the marker comes from D0.
  const SparseSegmented own_step = PrewiredIn(8, k8, Prewired::STEP);
  EXPECT_EQ(plain->Step().first->StableHash(), own_step.StableHash());
  EXPECT_FALSE(plain->Step().second);
  // Three terms added modulo 2^64: the marker's hash, the hash over the member hashes, and the
  // step's stable hash. Through the last one the default step makes the signature depend on the
  // domain.
  EXPECT_EQ(plain->Signature(), HashFromPrewired(Prewired::SEQUENCE_MARKER) +
                                    HashOfHashes({a->StableHash(), b->StableHash()}) +
                                    own_step.StableHash());
  EXPECT_EQ(plain->String(), base::Sprintf("S~(m=MODEL_64K_8BIT, sig=0x%016llx)",
                                           static_cast<unsigned long long>(plain->Signature())));

  // The domain's own STEP given explicitly is not custom.
  auto explicit_own =
      NewSequenceWithStep(Domain(8), std::make_shared<SparseSegmented>(own_step), {a, b}).value();
  // A sequence judges a step by its content: this one is a separate object, but it equals the
  // default and so is not flagged. A Vector flags any step it is given.
  EXPECT_FALSE(explicit_own->Step().second);
  EXPECT_EQ(explicit_own->Signature(), plain->Signature());

  auto custom = NewSequenceWithStep(Domain(8), Seeded(k8, 99), {a, b}).value();
  EXPECT_TRUE(custom->Step().second);
  EXPECT_EQ(custom->String(), base::Sprintf("S~(m=MODEL_64K_8BIT, sig=0x%016llx, CS)",
                                            static_cast<unsigned long long>(custom->Signature())));
  // In a composed sequence the CS mark follows the seed; in a composed Vector it stands before it.
  EXPECT_EQ(custom->Compose(3).value()->String(),
            base::Sprintf("S(m=MODEL_64K_8BIT, sig=0x%016llx, seed=0x%016llx, CS)",
                          static_cast<unsigned long long>(custom->Signature()), 3ull));

  // Default steps belong to the domain, so the signature does too.
  EXPECT_NE(NewSequence(Domain(9), {a, b}).value()->Signature(), plain->Signature());
  EXPECT_EQ(plain->Member(0).value(), a);
  EXPECT_EQ(plain->Member(2).error().misuse(), base::Misuse::IndexOutOfRange);
}

// Member p carries p steps. With a mask of 255, member offset 50, step offset 100 and p = 3 the
// operand is 350 & 255 = 94, while the callback still reports the member's own 50.
TEST(SequenceTest, ComposesMembersAtTheirPositions) {
  for (const Model model : {k8, Model::MODEL_16M_12BIT}) {
    std::vector<HB> members;
    for (uint64_t s = 1; s <= 5; ++s) members.push_back(Seeded(model, s, 3));
    // The last member is the identity, whose offsets are zero, so where it wins the operand
    // consists of its five steps alone.
    members.push_back(std::make_shared<SparseSegmented>(SparseSegmented::Identity(model)));
    auto seq = NewSequence(Domain(21), members).value();
    Report report;
    auto composed = ComposeReporting(*seq, 1234, report);
    const auto offsets = OffsetsOf(members);
    const std::vector<uint32_t> step = Offsets(PrewiredIn(21, model, Prewired::STEP));
    ExpectSegments(
        composed->Core(), PrewiredIn(0, model, Prewired::SEQUENCE_MARKER), 6, report,
        [&](uint32_t p, uint32_t j) { return offsets[p][j] + p * step[j]; },
        [&](uint32_t p, uint32_t j) { return offsets[p][j]; });
    EXPECT_EQ(composed->Domain().ID(), 21u);
  }
}

TEST(SequenceTest, MemberZeroIsUnboundMemberOneTakesTheStep) {
  // With a single member the bundle is member 0 itself.
  const HB a = Seeded(k8, 5);
  auto one = NewSequence(Domain(2), {a}).value();
  const SparseSegmented marker = PrewiredIn(0, k8, Prewired::SEQUENCE_MARKER);
  // Member 0 carries no steps, and with one operand there is no draw, so nothing but the marker is
  // added to it.
  EXPECT_EQ(one->Compose(8).value()->StableHash(), bind(2, {&marker, a.get()})->StableHash());

  auto zero = Sequence().Compose(1);
  ASSERT_FALSE(zero.ok());
  EXPECT_EQ(zero.error().misuse(), base::Misuse::Missing);
}

// ---------------------------------------------------------------- EAV

TEST(EAVTest, ConstructorsAndMembers) {
  const HB e = Seeded(k8, 1), a = Seeded(k8, 2), v = Seeded(k8, 3), wide = Seeded(k10, 4);
  EXPECT_EQ(NewEAV(Domain(0), e, wide, v).error().Text(), "model mismatch?: InvalidArgument");
  EXPECT_EQ(NewEAV(Domain(0), e, a, wide).error().Text(), "model mismatch?: InvalidArgument");
  EXPECT_EQ(NewKeyValue(Domain(0), a, wide).error().Text(), "model mismatched?: InvalidArgument");
  // A missing entity is no error: NewEAV then acts as NewKeyValue, which shows in the text "model
  // mismatched?" where a triple says "model mismatch?". A missing attribute or value is refused,
  // as the next lines check.
  EXPECT_EQ(NewEAV(Domain(0), nullptr, a, wide).error().Text(),
            "model mismatched?: InvalidArgument");
  EXPECT_EQ(NewEAV(Domain(0), e, nullptr, v).error().misuse(), base::Misuse::Missing);
  EXPECT_EQ(NewKeyValue(Domain(0), a, nullptr).error().misuse(), base::Misuse::Missing);

  auto eav = NewEAV(Domain(6), e, a, v).value();
  auto kv = NewKeyValue(Domain(6), a, v).value();
  // Unlike a sequence's signature, this one has no term for the step.
  EXPECT_EQ(eav->Signature(), HashFromPrewired(Prewired::EAV_MARKER) +
                                  HashOfHashes({e->StableHash(), a->StableHash(), v->StableHash()}));
  // A pair uses the same EAV_MARKER as a triple, so only the absent entity hash tells the two
  // signatures apart.
  EXPECT_EQ(kv->Signature(), HashFromPrewired(Prewired::EAV_MARKER) +
                                 HashOfHashes({a->StableHash(), v->StableHash()}));
  EXPECT_EQ(NewEAV(Domain(6), nullptr, a, v).value()->Signature(), kv->Signature());
  EXPECT_NE(eav->Compose(1).value()->StableHash(), kv->Compose(1).value()->StableHash());

  EXPECT_EQ(eav->MemberCount(), 3);
  EXPECT_EQ(kv->MemberCount(), 2);
  // An index outside the members gives a null member and no error here, where Set and Sequence
  // refuse it. In a pair the members move up by one: index 0 is the attribute, since there is no
  // entity.
  struct Case {
    std::shared_ptr<EAV> c;
    int64_t idx;
    HB want;
  } cases[] = {
      {eav, 0, e}, {eav, 1, a}, {eav, 2, v}, {eav, 3, nullptr}, {eav, -1, nullptr},
      {kv, 0, a},  {kv, 1, v},  {kv, 2, nullptr},
  };
  for (const Case& c : cases) EXPECT_EQ(c.c->Member(c.idx).value(), c.want) << c.idx;

  EXPECT_EQ(kv->String(), base::Sprintf("E~(m=MODEL_64K_8BIT, signature=0x%016llx)",
                                        static_cast<unsigned long long>(kv->Signature())));
  EXPECT_EQ(kv->Compose(2).value()->String(),
            base::Sprintf("E(m=MODEL_64K_8BIT, sig=0x%016llx, seed=0x%016llx)",
                          static_cast<unsigned long long>(kv->Signature()), 2ull));
  EXPECT_EQ(EAV().Compose(1).error().misuse(), base::Misuse::Missing);
}

// The entity carries no step, the attribute one and the value two. Marker and step both come from
// D0, here 0xABC, while the composite lives in domain 40, so a step drawn in the composite's own
// domain would show as wrong offsets.
TEST(EAVTest, RolesCarryStepsDrawnInD0) {
  ScopedD0 d0(0xABC);
  const std::vector<HB> triple = {Seeded(k10, 1), Seeded(k10, 2), Seeded(k10, 3)};
  const std::vector<uint32_t> step = Offsets(PrewiredIn(0xABC, k10, Prewired::STEP));
  const SparseSegmented marker = PrewiredIn(0xABC, k10, Prewired::EAV_MARKER);
  const auto offsets = OffsetsOf(triple);

  auto eav = NewEAV(Domain(40), triple[0], triple[1], triple[2]).value();
  Report report;
  auto composed = ComposeReporting(*eav, 77, report);
  ExpectSegments(
      composed->Core(), marker, 3, report,
      [&](uint32_t p, uint32_t j) { return offsets[p][j] + p * step[j]; },
      [&](uint32_t p, uint32_t j) { return offsets[p][j]; });

  // The key carries one step and the value two, as attribute and value do.
  auto kv = NewKeyValue(Domain(40), triple[1], triple[2]).value();
  composed = ComposeReporting(*kv, 77, report);
  // p counts the pair's own operands from 0, while `offsets` still holds the triple. Hence p + 1
  // for both the member and its number of steps: pick 0 reads offsets[1] plus one step, pick 1
  // reads offsets[2] plus two.
  ExpectSegments(
      composed->Core(), marker, 2, report,
      [&](uint32_t p, uint32_t j) { return offsets[p + 1][j] + (p + 1) * step[j]; },
      [&](uint32_t p, uint32_t j) { return offsets[p + 1][j]; });
}

// ---------------------------------------------------------------- Association

TEST(AssociationTest, ConstructorAndMembers) {
  const HB root = Seeded(k8, 1), target = Seeded(k8, 2);
  EXPECT_EQ(NewAssociation(Domain(0), root, "x", Seeded(k10, 1), 1).error().Text(),
            "model mismatch?: InvalidArgument");
  EXPECT_EQ(NewAssociation(Domain(0), nullptr, "x", target, 1).error().misuse(),
            base::Misuse::Missing);

  // D0 is set apart from the association's domain, 31, so that a vector drawn in the wrong one of
  // the two gives a different result.
  ScopedD0 d0(0x5EED);
  auto assoc = NewAssociation(Domain(31), root, "likes", target, 3.0).value();
  const SparseSegmented decoration = Domain(31).NewSparseSegmentedFromSeedWord(k8, "likes").value();
  const SparseSegmented decorated = bind(31, {root.get(), &decoration}).value();
  // Member 0 is the root bound with its decoration, not the root as it was passed in, so it is
  // compared by hash and not by pointer.
  EXPECT_EQ(assoc->Member(0).value()->StableHash(), decorated.StableHash());
  EXPECT_EQ(assoc->Member(1).value(), target);
  EXPECT_EQ(assoc->Member(2).value(), nullptr);
  EXPECT_EQ(assoc->MemberCount(), 2);
  // The signature adds the weight's bits, the marker's hash, the hash over the two member hashes
  // and the hash of the decoration word. It uses the bare root's hash, not that of the decorated
  // root which Member(0) returns.
  EXPECT_EQ(assoc->Signature(), std::bit_cast<uint64_t>(3.0) +
                                    HashFromPrewired(Prewired::ASSOCIATION_MARKER) +
                                    HashOfHashes({root->StableHash(), target->StableHash()}) +
                                    Hash64FromString("likes"));
  const auto sig = static_cast<unsigned long long>(assoc->Signature());
  EXPECT_EQ(assoc->String(),
            base::Sprintf("A~(m=MODEL_64K_8BIT, sig=0x%016llx, dec='likes', weight=3.00)", sig));
  EXPECT_EQ(assoc->Compose(5).value()->String(),
            base::Sprintf("A(m=MODEL_64K_8BIT, sig=0x%016llx, dec='likes', weight=3.00, "
                          "seed=0x0000000000000005)",
                          sig));
  auto simple = NewAssociationSimple(Domain(31), std::make_shared<SparseSegmented>(root->Core()),
                                     "likes", std::make_shared<SparseSegmented>(target->Core()))
                    .value();
  // The simple form has a weight of 1.0, and its text carries no weight field.
  EXPECT_EQ(simple->Weight(), 1.0);
  EXPECT_EQ(simple->String(),
            base::Sprintf("A~(m=MODEL_64K_8BIT, sig=0x%016llx, dec='likes')",
                          static_cast<unsigned long long>(simple->Signature())));

  // Weights enter the signature by their bits: 0.0 and -0.0 differ.
  EXPECT_NE(NewAssociation(Domain(0), root, "x", target, 0.0).value()->Signature(),
            NewAssociation(Domain(0), root, "x", target, -0.0).value()->Signature());
}

TEST(AssociationTest, ComposesDecoratedRootAndSteppedTarget) {
  ScopedD0 d0(0x5EED);
  const HB root = Seeded(Model::MODEL_16M_12BIT, 1), target = Seeded(Model::MODEL_16M_12BIT, 2);
  auto assoc = NewAssociation(Domain(31), root, "likes", target, 3.0).value();
  const std::vector<uint32_t> decorated = Offsets(assoc->DecoratedRoot());
  const std::vector<uint32_t> tgt = Offsets(target->Core());
  // The target's step is the association's own; the marker is D0's.
  const std::vector<uint32_t> step = Offsets(PrewiredIn(31, Model::MODEL_16M_12BIT, Prewired::STEP));
  Report report;
  auto composed = ComposeReporting(*assoc, 11, report);
  // The two functions differ only in the target's step: the callback is given the target's own
  // offset, before the step is added.
  ExpectSegments(
      composed->Core(), PrewiredIn(0x5EED, Model::MODEL_16M_12BIT, Prewired::ASSOCIATION_MARKER),
      2, report,
      [&](uint32_t p, uint32_t j) { return p == 0 ? decorated[j] : tgt[j] + step[j]; },
      [&](uint32_t p, uint32_t j) { return p == 0 ? decorated[j] : tgt[j]; });
  // Weight 3 gives the decorated root a share of 0.75.
  size_t roots = 0;
  for (uint32_t p : report.picked) roots += p == 0;
  // The expected share is w / (1 + w) = 3 / 4. Domain 31 and seed 11 fix the picks, so the
  // tolerance covers how far this one sample lies from 0.75, not changes between runs.
  EXPECT_NEAR(static_cast<double>(roots) / report.picked.size(), 0.75, 0.03);
}

TEST(AssociationTest, WeightsThatDoNotNormalizeFail) {
  const HB root = Seeded(k8, 1), target = Seeded(k8, 2);
  const double inf = std::numeric_limits<double>::infinity();
  // The shares are w / (1 + w) and one minus that. For -1 the division by zero gives -inf and
  // +inf, which add up to NaN; an infinite w gives inf / inf, again NaN. None of these sums equals
  // 1.0. The constructor accepts such weights, and only composing refuses them.
  for (double w : {-1.0, inf, -inf, std::nan("")}) {
    auto composed = NewAssociation(Domain(0), root, "x", target, w).value()->Compose(1);
    ASSERT_FALSE(composed.ok()) << w;
    EXPECT_EQ(composed.error().Text(), "non-normalized weights: FailedPrecondition");
  }
  // Only the sum is checked, so a negative share can pass: -0.5 gives -0.5 / 0.5 = -1 and 1 - (-1)
  // = 2, which add up to 1.0. A weight of 0.0 gives the shares 0 and 1.
  for (double w : {0.0, -0.5, 1.0, 1e9}) {
    EXPECT_TRUE(NewAssociation(Domain(0), root, "x", target, w).value()->Compose(1).ok()) << w;
  }
  // A weight that cannot be composed must still print, with this spelling of NaN.
  EXPECT_EQ(NewAssociation(Domain(0), root, "x", target, std::nan("")).value()->String().find(
                "weight=NaN") != std::string::npos,
            true);
  EXPECT_EQ(Association().Compose(1).error().misuse(), base::Misuse::Missing);
}

// The values fit (n - 1) / (256 - n) with both differences taken in unsigned 32-bit arithmetic.
// 129 gives 128 / 127, and 256 divides by zero and gives infinity. 0 wraps the numerator to
// 4294967295, and 300 wraps the denominator to 4294967252, giving about 7e-8.
TEST(AssociationTest, AssociationWeight) {
  EXPECT_DOUBLE_EQ(AssociationWeight(k8, 129), 128.0 / 127.0);
  EXPECT_EQ(AssociationWeight(k8, 256), std::numeric_limits<double>::infinity());
  EXPECT_EQ(AssociationWeight(k8, 0), 4294967295.0 / 256.0);
  EXPECT_GT(AssociationWeight(k8, 300), 0.0);
  EXPECT_LT(AssociationWeight(k8, 300), 1e-7);
}

// ---------------------------------------------------------------- Vector

TEST(VectorTest, ComposesOriginPlusAxis) {
  ScopedD0 d0(0x0121);
  const std::vector<double> coords = {0.3, -0.3, 0.2};
  auto v = NewVector(Domain(17), k10, "here", coords, nullptr).value();
  // A Vector has its origin where other kinds have a marker. It is drawn from the word in D0,
  // while the step below comes from the vector's own domain, 17.
  const SparseSegmented origin = Domain(0x0121).NewSparseSegmentedFromSeedWord(k10, "here").value();
  EXPECT_EQ(v->Origin().value().StableHash(), origin.StableHash());
  const std::vector<uint32_t> step = Offsets(PrewiredIn(17, k10, Prewired::STEP));
  // Coordinate i stands for i steps in the direction of its sign: 0.3 gives 0, -0.3 gives -1 and
  // 0.2 gives 2. Their weights are |c| / 3, about 0.1, 0.1 and 0.067. The fourth operand, three
  // steps, takes the remaining 0.733.
  const int32_t exponent[] = {0, -1, 2, 3};
  // Casting -1 to uint32_t and multiplying wraps modulo 2^32, which after masking is the inverse
  // step: a step of 5 under a mask of 255 becomes 251.
  auto axis = [&](uint32_t p, uint32_t j) { return static_cast<uint32_t>(exponent[p]) * step[j]; };
  Report report;
  auto composed = ComposeReporting(*v, 5, report);
  // The axes are made of steps alone, with no member offset beneath them, so the callback sees the
  // operand's offsets themselves and one function serves for both.
  ExpectSegments(composed->Core(), origin, 4, report, axis, axis);
  for (uint32_t p : report.picked) ASSERT_LT(p, 4u);  // the weights add up to 1.0

  EXPECT_EQ(composed->String(),
            base::Sprintf("V(m=MODEL_1M_10BIT, sig=0x%016llx, origin='here', coords=[0.3 -0.3 "
                          "0.2], seed=0x0000000000000005)",
                          static_cast<unsigned long long>(v->Signature())));
  // The uncomposed text leaves out the origin and the coordinates.
  EXPECT_EQ(v->String(), base::Sprintf("VU(m=MODEL_1M_10BIT, sig=0x%016llx)",
                                       static_cast<unsigned long long>(v->Signature())));
}

TEST(VectorTest, SignatureMembersAndSteps) {
  auto v = NewVector(Domain(17), k8, "o", {0.5, -1.0, 1.5}, nullptr).value();
  std::vector<uint64_t> bits;
  for (double c : {0.5, -1.0, 1.5}) bits.push_back(std::bit_cast<uint64_t>(c));
  const SparseSegmented step = PrewiredIn(17, k8, Prewired::STEP);
  // The origin enters by its word and not by the vector drawn for it, so the signature does not
  // depend on D0. The coordinates enter by their bits.
  EXPECT_EQ(v->Signature(),
            Hash64FromString("o") + Hash64FromUint64s(bits) + step.StableHash());
  EXPECT_EQ(v->MemberCount(), 3);
  const SparseSegmented origin = v->Origin().value();
  const SparseSegmented inv = step.Inverse();
  EXPECT_EQ(v->Member(0).value()->StableHash(), origin.StableHash());
  // The coordinate at index 1 is -1.0, so the member is the origin bound with one inverse step.
  // Only the sign matters here, not the size of the coordinate.
  EXPECT_EQ(v->Member(1).value()->StableHash(), bind(17, {&origin, &inv})->StableHash());
  // Index 2 lies below MemberCount() and still answers null; its coordinate, 1.5, is also one that
  // composing would refuse.
  for (int64_t idx : {-1, 2, 3}) EXPECT_EQ(v->Member(idx).value(), nullptr) << idx;

  // A given step is custom even when it is the domain's own STEP.
  auto given = NewVector(Domain(17), k8, "o", {0.5, -1.0}, std::make_shared<SparseSegmented>(step))
                   .value();
  auto plain = NewVector(Domain(17), k8, "o", {0.5, -1.0}, nullptr).value();
  EXPECT_TRUE(given->Step().second);
  EXPECT_FALSE(plain->Step().second);
  EXPECT_EQ(given->Signature(), plain->Signature());
  // Being custom changes only the text. The step is the same vector either way, so signature and
  // core agree.
  EXPECT_EQ(given->Compose(3).value()->StableHash(), plain->Compose(3).value()->StableHash());
  EXPECT_EQ(given->String(), base::Sprintf("VU(m=MODEL_64K_8BIT, sig=0x%016llx, CS)",
                                           static_cast<unsigned long long>(given->Signature())));
  EXPECT_NE(given->Compose(3).value()->String().find("coords=[0.5 -1], CS, seed="),
            std::string::npos);
  EXPECT_EQ(NewVector(Domain(0), k8, "o", {0.5}, Seeded(k10, 1)).error().Text(),
            "model mismatch: InvalidArgument");

  // Negative and positive coordinate 0 share the identity axis.
  auto neg = NewVector(Domain(0), k8, "o", {-0.5}, nullptr).value();
  auto pos = NewVector(Domain(0), k8, "o", {0.5}, nullptr).value();
  // The signatures differ by the sign bit of the coordinate. The cores agree because zero steps
  // forwards and zero steps backwards are the same identity, with the weight 0.5 in both cases.
  EXPECT_NE(neg->Signature(), pos->Signature());
  EXPECT_EQ(neg->Compose(9).value()->StableHash(), pos->Compose(9).value()->StableHash());
}

TEST(VectorTest, CompositionFailures) {
  struct Case {
    std::vector<double> coords;
    const char* want;
  } cases[] = {
      {{}, "non-normalized weights: FailedPrecondition"},
      {{1.5}, "out-of-bound value (1.500000) found: OutOfRange"},
      {{0.2, std::nan("")}, "out-of-bound value (NaN) found: OutOfRange"},
      {{0.2, -std::numeric_limits<double>::infinity()}, "out-of-bound value (-Inf) found: OutOfRange"},
  };
  for (const Case& c : cases) {
    auto v = NewVector(Domain(0), k8, "o", c.coords, nullptr);
    // The constructor accepts these coordinates; the failure must come from composing.
    ASSERT_TRUE(v.ok());
    auto composed = (*v)->Compose(1);
    ASSERT_FALSE(composed.ok());
    EXPECT_EQ(composed.error().Text(), c.want);
  }
  // The bounds -1 and 1 themselves are allowed. {1.0, 1.0} uses up the whole weight and leaves 0
  // for the extra operand, while {0.0} leaves it all of 1.0.
  for (const std::vector<double>& coords :
       {std::vector<double>{1.0, 1.0}, {0.0}, {-1.0, 0.25, -0.0}, {0.1, 0.7, 0.2, 0.9, 0.4}}) {
    EXPECT_TRUE(NewVector(Domain(0), k8, "o", coords, nullptr).value()->Compose(1).ok());
  }
  EXPECT_EQ(Vector().Compose(1).error().misuse(), base::Misuse::Missing);
}

// A Set's clone is the bare core, but a Vector keeps its type and its seed when cloned. The last
// check compares addresses: the clone must hold packed offsets of its own.
TEST(VectorTest, CloneIsAVector) {
  auto v = NewVector(Domain(0), k8, "o", {0.5}, nullptr).value();
  auto composed = v->Compose(4).value();
  auto clone = composed->Clone();
  auto* as_vector = dynamic_cast<Vector*>(clone.get());
  ASSERT_NE(as_vector, nullptr);
  EXPECT_EQ(as_vector->StableHash(), composed->StableHash());
  EXPECT_EQ(as_vector->CompositionSeed(), 4u);
  EXPECT_NE(as_vector->Core().Packed().data(), composed->Core().Packed().data());
}

// ---------------------------------------------------------------- scale and threads

TEST(CompositionScaleTest, LongListsComposeWithoutAVectorPerOperand) {
  // A million coordinates on the widest model: built whole, the axes would
  // take 128 GiB; segment by segment the composition needs a few bytes per
  // coordinate.
  std::vector<double> coords(1'000'000);
  // The coordinates cycle through seven values from -0.4 to about 0.457 (6/7 - 0.4), so they stay
  // within the bounds and take steps in both directions.
  for (size_t i = 0; i < coords.size(); ++i) coords[i] = (i % 7) / 7.0 - 0.4;
  auto v = NewVector(Domain(3), Model::MODEL_4G_16BIT, "far", coords, nullptr).value();
  Report report;
  auto composed = ComposeReporting(*v, 2, report);
  ASSERT_NE(composed, nullptr);
  EXPECT_EQ(report.picked.size(), Cardinality(Model::MODEL_4G_16BIT));
  // The extra operand for the left-over weight has index 1,000,000, so there are 1,000,001
  // operands and that number would mean no winner. The bound thus demands a winner in each
  // segment.
  for (uint32_t p : report.picked) ASSERT_LE(p, coords.size());
  // The count covers the coordinates only, without the extra operand.
  EXPECT_EQ(composed->MemberCount(), 1'000'000);

  // The list repeats one shared pointer 20,000 times, so the input itself stays small. Each entry
  // still counts as a member of its own, with as many steps as its position.
  std::vector<HB> members(20'000, Seeded(Model::MODEL_4G_16BIT, 5));
  auto seq = NewSequence(Domain(3), members).value();
  EXPECT_TRUE(seq->Compose(1).ok());
}

// The expected hash is taken before the threads start. Then four threads compose the same set
// while building sequences in domains that do not overlap: 0 to 199, 1000 to 1199 and so on. A
// cached marker handed out under the wrong key or half written would change the set's hash.
TEST(CompositionScaleTest, ThreadsShareTheMarkerCache) {
  auto set = NewSet(Domain(2), {Seeded(k10, 1), Seeded(k10, 2), Seeded(k10, 3)}).value();
  const uint64_t want = set->Compose(6).value()->StableHash();
  std::vector<std::thread> threads;
  // The threads only count failures; the check runs after the joins, when no thread can still add
  // to the count.
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // Other domains fill the marker cache meanwhile.
        auto other = NewSequence(Domain(1000 * t + i), {Seeded(k10, 1)}).value();
        if (!other->Compose(1).ok()) ++wrong;
        if (set->Compose(6).value()->StableHash() != want) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

// ---------------------------------------------------------------- against the learner

// The composition done the long way: every operand built whole, bundled by
// a fresh Learner of (domain, seed) and bound with the marker. Composites
// compose segment by segment instead; both must agree bit for bit, and on
// the picks the learner reports.
struct LongWay {
  // Stable hash of the learned bundle after the marker is bound on.
  uint64_t hash = 0;
  std::vector<uint32_t> picked;
};

// Bundles operands that are already complete, then binds the marker in the same domain. The marker
// must come last: the learner is to see the operands alone, and its core is read only once Bundle
// has returned.
LongWay Learn(uint64_t domain, uint64_t seed, const HyperBinarySet& set, const SparseSegmented& marker) {
  LongWay out;
  auto learner = NewLearner(Domain(domain), set.Model().value(), seed).value();
  base::Error err = learner->Bundle(
      set, [&](uint32_t, const std::array<uint32_t, 4>&, const std::array<uint32_t, 4>& picked) {
        // Appending the groups in the order they arrive gives one pick per segment, the same
        // layout as Report::picked.
        out.picked.insert(out.picked.end(), picked.begin(), picked.end());
        return base::Error();
      });
  EXPECT_TRUE(err.ok()) << err.Text();
  const SparseSegmented learned = learner->Core();
  out.hash = bind(domain, {&marker, &learned})->StableHash();
  return out;
}

// Builds one operand whole: two vectors bound in the composite's domain.
HB Bound(uint64_t domain, const HyperBinary& x, const HyperBinary& y) {
  return std::make_shared<SparseSegmented>(bind(domain, {&x, &y}).value());
}

// Compares the picks as well as the hash. The hash alone could not tell apart two picks whose
// operands happen to hold the same offsets.
void ExpectSameAsLearner(const Composite& c, uint64_t seed, const LongWay& want) {
  Report report;
  auto composed = ComposeReporting(c, seed, report);
  ASSERT_NE(composed, nullptr);
  EXPECT_EQ(composed->StableHash(), want.hash) << c.String();
  EXPECT_EQ(report.picked, want.picked) << c.String();
}

// The sizes include the special cases: one member is copied without a draw, and six weights of 1/6
// add up to less than 1.0.
TEST(AgainstLearnerTest, SetsAndSequences) {
  ScopedD0 d0(0x77);
  for (size_t n : {1, 2, 3, 6, 7, 16}) {
    std::vector<HB> members;
    for (size_t i = 0; i < n; ++i) members.push_back(Seeded(k10, 100 + i));
    const uint64_t domain = 0x1000 + n;
    auto set = NewSet(Domain(domain), members).value();
    ExpectSameAsLearner(*set, 5, Learn(domain, 5, NewUniformSet(members),
                                       PrewiredIn(0x77, k10, Prewired::SET_MARKER)));

    auto seq = NewSequence(Domain(domain), members).value();
    const SparseSegmented step = PrewiredIn(domain, k10, Prewired::STEP);
    // Operand 0 is the bare member, as it carries no steps. Operand i is member i bound with the
    // i-th power of the step, so member 2 gets two steps as one vector.
    std::vector<HB> operands = {members[0]};
    for (size_t i = 1; i < n; ++i) {
      operands.push_back(Bound(domain, *members[i], Power(step, static_cast<int64_t>(i))));
    }
    ExpectSameAsLearner(*seq, 6, Learn(domain, 6, NewUniformSet(operands),
                                       PrewiredIn(0x77, k10, Prewired::SEQUENCE_MARKER)));
  }
}

TEST(AgainstLearnerTest, EAVAndAssociations) {
  ScopedD0 d0(0x78);
  const HB e = Seeded(k8, 1), a = Seeded(k8, 2), v = Seeded(k8, 3);
  // This step is drawn in D0 and serves the EAV cases only. The association below takes its step
  // from its own domain, 9.
  const SparseSegmented step = PrewiredIn(0x78, k8, Prewired::STEP);
  const SparseSegmented step2 = Power(step, 2);
  const SparseSegmented eav_marker = PrewiredIn(0x78, k8, Prewired::EAV_MARKER);
  ExpectSameAsLearner(*NewEAV(Domain(9), e, a, v).value(), 3,
                      Learn(9, 3, NewUniformSet({e, Bound(9, *a, step), Bound(9, *v, step2)}),
                            eav_marker));
  ExpectSameAsLearner(*NewKeyValue(Domain(9), a, v).value(), 3,
                      Learn(9, 3, NewUniformSet({Bound(9, *a, step), Bound(9, *v, step2)}),
                            eav_marker));

  for (double w : {1.0, 3.0, 0.0, -0.5}) {
    auto assoc = NewAssociation(Domain(9), a, "dec", v, w).value();
    const SparseSegmented decoration = Domain(9).NewSparseSegmentedFromSeedWord(k8, "dec").value();
    // The second weight is written 1 - cut and not 1 / (1 + w), which may round differently: the
    // two weights must add up to exactly 1.0. For w = 3 they are 0.75 and 0.25.
    const double cut = w / (1 + w);
    auto set = NewWeightedSet({Bound(9, *a, decoration), Bound(9, *v, PrewiredIn(9, k8, Prewired::STEP))},
                              {cut, 1 - cut})
                   .value();
    ExpectSameAsLearner(*assoc, 4,
                        Learn(9, 4, set, PrewiredIn(0x78, k8, Prewired::ASSOCIATION_MARKER)));
  }
}

TEST(AgainstLearnerTest, Vectors) {
  ScopedD0 d0(0x79);
  for (const std::vector<double>& coords :
       {std::vector<double>{0.5}, {0.3, -0.3, 0.2}, {1.0, 1.0}, {0.0, -1.0, 0.125, 0.9, -0.4}}) {
    auto v = NewVector(Domain(12), k10, "origin", coords, nullptr).value();
    const SparseSegmented step = PrewiredIn(12, k10, Prewired::STEP);
    std::vector<HB> axes;
    std::vector<double> weights;
    double sum = 0;
    const double n = static_cast<double>(coords.size());
    for (size_t i = 0; i < coords.size(); ++i) {
      const auto k = static_cast<int64_t>(i);
      // A negative coordinate turns the axis round, so index 3 with -0.4 would give the step to
      // the power -3.
      axes.push_back(std::make_shared<SparseSegmented>(Power(step, coords[i] < 0 ? -k : k)));
      weights.push_back((coords[i] < 0 ? -coords[i] : coords[i]) / n);
      sum += weights.back();
    }
    // One more axis, of as many steps as there are coordinates, takes the weight the others leave.
    // For {0.5} the weights are 0.5 for no steps and 0.5 for one step.
    axes.push_back(std::make_shared<SparseSegmented>(Power(step, static_cast<int64_t>(coords.size()))));
    weights.push_back(1 - sum);
    // The origin, drawn from its word in D0, stands in the marker's place.
    ExpectSameAsLearner(*v, 8,
                        Learn(12, 8, NewWeightedSet(axes, weights).value(),
                              Domain(0x79).NewSparseSegmentedFromSeedWord(k10, "origin").value()));
  }
}

}  // namespace
}  // namespace mirvanta::hv
