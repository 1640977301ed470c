// The message forms held against each other: every value a writer accepts
// reads back as the same kind, model, stable hash and members, in the full
// and the compact form and through the binary and the JSON form; plus the
// edge cases and the bad records of each kind.
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/codec.h"
#include "internal/hv/domain.h"
#include "internal/hv/ops.h"
#include "internal/hv/proto_load.h"
#include "internal/hv/proto_registry.h"
#include "internal/hv/proto_unload.h"
#include "internal/hv/association.h"
#include "internal/hv/composite_set.h"
#include "internal/hv/eav.h"
#include "internal/hv/knot.h"
#include "internal/hv/learner.h"
#include "internal/hv/necklace.h"
#include "internal/hv/periodic.h"
#include "internal/hv/sequence.h"
#include "internal/hv/set.h"
#include "internal/hv/vector.h"
#include "internal/hv/xxhash.h"

namespace mirvanta::hv {
namespace {

using base::Code;
using base::Result;
using HB = std::shared_ptr<HyperBinary>;

std::shared_ptr<base::Context> Bg() { return base::Background(); }

// Moves a made value onto the heap as an HB. A failed result records a test failure and gives
// null, so callers that go on to dereference must check first.
template <typename T>
HB Share(Result<T> r) {
  EXPECT_TRUE(r.ok()) << r.error().Text();
  if (!r.ok()) return nullptr;
  return std::make_shared<T>(std::move(*r));
}

// kNone hands the record over without encoding it, so a failure there lies in the writer or the
// unloader and not in a codec.
enum class Wire { kNone, kBinary, kJson };
const Wire kWires[] = {Wire::kNone, Wire::kBinary, Wire::kJson};

// The record after a trip through one of the encoded forms.
Result<api::HyperBinaryProto> Travel(const api::HyperBinaryProto& p, Wire wire) {
  api::HyperBinaryProto back;
  if (wire == Wire::kNone) return p;
  if (wire == Wire::kBinary) {
    auto bytes = api::EncodeBinary(p);
    if (!bytes.ok()) return bytes.error();
    if (auto err = api::DecodeBinary(*bytes, &back); !err.ok()) return err;
  } else {
    auto text = api::EncodeJson(p);
    if (!text.ok()) return text.error();
    if (auto err = api::DecodeJson(*text, &back); !err.ok()) return err;
  }
  return back;
}

// Written (compact or not), carried over the wire and unloaded again; the
// compact form is unloaded with the model as a hint.
Result<HB> RoundTrip(const HyperBinary& v, bool compact, Wire wire) {
  ProtoLoaderOptions load;
  if (compact) load.push_back(Compact());
  auto record = ProtoLoad(v, load);
  if (!record.ok()) return record.error();
  auto travelled = Travel(**record, wire);
  if (!travelled.ok()) return travelled.error();
  ProtoUnloaderOptions unload;
  // A compact record names no model and would otherwise read as the 64K one, so a value of another
  // model would come back different.
  if (compact) unload.push_back(WithModelHint(v.Model()));
  return UnloadHyperBinary(Bg(), &*travelled, unload);
}

// Same kind, model, stable hash and record; kinds add what they keep.
void ExpectSame(const HyperBinary& want, const HyperBinary& got, const std::string& where);

// Compares the recipe of the vector (seed, marker, word and exponent) as well as its domain.
// ExpectSame has already compared the hash, but equal hashes alone do not show that the same
// fields came back.
void ExpectSameSparse(const SparseSegmented& want, const SparseSegmented& got,
                      const std::string& where) {
  EXPECT_EQ(got.Domain().ID(), want.Domain().ID()) << where;
  EXPECT_EQ(got.SeedLow(), want.SeedLow()) << where;
  EXPECT_EQ(got.Prewired(), want.Prewired()) << where;
  EXPECT_EQ(got.SeedWord(), want.SeedWord()) << where;
  EXPECT_EQ(got.Exponent(), want.Exponent()) << where;
  EXPECT_EQ(got.IsIdentity(), want.IsIdentity()) << where;
}

// Gives the representation of a double for exact comparison: 0.0 and -0.0 differ, and a NaN equals
// an identical NaN, neither of which holds for ==. The memcpy avoids reading the double through a
// pointer of another type.
uint64_t Bits(double x) {
  uint64_t b;
  std::memcpy(&b, &x, sizeof b);
  return b;
}

void ExpectSameMembers(const std::vector<HB>& want, const std::vector<HB>& got,
                       const std::string& where) {
  // Stops before the loop indexes past the shorter list. An ASSERT leaves just the function it is
  // in, so the caller goes on with its own checks.
  ASSERT_EQ(got.size(), want.size()) << where;
  for (size_t i = 0; i < want.size(); ++i) {
    // Members may be composites themselves, so this recurses. The text grows a path on the way
    // down, such as "member 1 member 0", which locates the member that differs.
    ExpectSame(*want[i], *got[i], where + " member " + std::to_string(i));
  }
}

void ExpectSameSet(const HyperBinarySet& want, const HyperBinarySet& got,
                   const std::string& where) {
  // Tells a uniform set from a weighted one even when their members and weights agree.
  EXPECT_EQ(typeid(got), typeid(want)) << where;
  auto w = want.Snapshot();
  auto g = got.Snapshot();
  ASSERT_TRUE(w.ok() && g.ok()) << where;
  ASSERT_EQ(g->size(), w->size()) << where;
  for (size_t i = 0; i < w->size(); ++i) {
    // Members are matched by position, so a set that returns the right members in another order
    // fails.
    ExpectSame(*(*w)[i].member, *(*g)[i].member, where + " set member " + std::to_string(i));
    EXPECT_EQ(Bits((*g)[i].weight), Bits((*w)[i].weight)) << where;
  }
}

// EAV and association members come back as their cores.
void ExpectSameCore(const HB& want, const HB& got, const std::string& where) {
  // An EAV may have no entity, so null has to match null. Past this check want and got are both
  // null or both present, which makes testing want alone enough.
  ASSERT_EQ(want == nullptr, got == nullptr) << where;
  if (want) {
    // The hash is the one thing compared, because the kind may change on the way: a Set used as an
    // entity can come back as a plain vector.
    EXPECT_EQ(got->StableHash(), want->StableHash()) << where;
  }
}

void ExpectSameComposite(const CompositeBase& w, const HyperBinary& got, const std::string& where) {
  // The pointer form of the cast gives null for a value of the wrong kind, which the next line
  // reports as a failure; the reference form would throw.
  auto* g = dynamic_cast<const CompositeBase*>(&got);
  ASSERT_NE(g, nullptr) << where;
  EXPECT_EQ(g->CompositionSeed(), w.CompositionSeed()) << where;
  EXPECT_EQ(g->Signature(), w.Signature()) << where;
  EXPECT_EQ(g->OwnDomain().ID(), w.OwnDomain().ID()) << where;
  EXPECT_EQ(g->MemberCount(), w.MemberCount()) << where;
}

void ExpectSame(const HyperBinary& want, const HyperBinary& got, const std::string& where) {
  // Must come first and must stop the function: the casts to references below throw unless got has
  // the same type as want.
  ASSERT_EQ(typeid(got), typeid(want)) << where;
  EXPECT_EQ(got.Model(), want.Model()) << where;
  EXPECT_EQ(got.StableHash(), want.StableHash()) << where;
  EXPECT_EQ(got.Domain().ID(), want.Domain().ID()) << where;
  if (auto* w = dynamic_cast<const SparseSegmented*>(&want)) {
    ExpectSameSparse(*w, dynamic_cast<const SparseSegmented&>(got), where);
  } else if (auto* w = dynamic_cast<const Set*>(&want)) {
    ExpectSameComposite(*w, got, where);
    ExpectSameMembers(w->Members(), dynamic_cast<const Set&>(got).Members(), where);
  } else if (auto* w = dynamic_cast<const Sequence*>(&want)) {
    ExpectSameComposite(*w, got, where);
    auto& g = dynamic_cast<const Sequence&>(got);
    ExpectSameMembers(w->Members(), g.Members(), where);
    EXPECT_EQ(g.Step().second, w->Step().second) << where;
    // The flag in second says whether the step in first is to be compared. When it is set, the
    // step is held to the full comparison, not merely to its hash.
    if (w->Step().second) ExpectSame(*w->Step().first, *g.Step().first, where + " step");
  } else if (auto* w = dynamic_cast<const EAV*>(&want)) {
    ExpectSameComposite(*w, got, where);
    auto& g = dynamic_cast<const EAV&>(got);
    ExpectSameCore(w->Entity(), g.Entity(), where + " entity");
    ExpectSameCore(w->Attribute(), g.Attribute(), where + " attribute");
    ExpectSameCore(w->Value(), g.Value(), where + " value");
  } else if (auto* w = dynamic_cast<const Association*>(&want)) {
    ExpectSameComposite(*w, got, where);
    auto& g = dynamic_cast<const Association&>(got);
    ExpectSameCore(w->Root(), g.Root(), where + " root");
    ExpectSameCore(w->Target(), g.Target(), where + " target");
    EXPECT_EQ(g.Decorator(), w->Decorator()) << where;
    EXPECT_EQ(Bits(g.Weight()), Bits(w->Weight())) << where;
  } else if (auto* w = dynamic_cast<const Vector*>(&want)) {
    ExpectSameComposite(*w, got, where);
    auto& g = dynamic_cast<const Vector&>(got);
    EXPECT_EQ(g.OriginWord(), w->OriginWord()) << where;
    ASSERT_EQ(g.Coords().size(), w->Coords().size()) << where;
    for (size_t i = 0; i < w->Coords().size(); ++i) {
      EXPECT_EQ(Bits(g.Coords()[i]), Bits(w->Coords()[i])) << where;
    }
    EXPECT_EQ(g.Step().second, w->Step().second) << where;
    // Unlike the sequence branch, this one looks at the step whatever the flag says, so both
    // vectors need a step that is not null.
    EXPECT_EQ(g.Step().first->StableHash(), w->Step().first->StableHash()) << where;
  } else if (auto* w = dynamic_cast<const Learner*>(&want)) {
    auto ws = w->SavedState();
    auto gs = dynamic_cast<const Learner&>(got).SavedState();
    EXPECT_EQ(gs.pcg_state, ws.pcg_state) << where;
    // Adding 0.0 turns -0.0 into 0.0 and leaves other numbers as they are. A learner at load zero
    // therefore matches whichever sign its zero has, while other loads must agree to the last bit.
    EXPECT_EQ(Bits(gs.load + 0.0), Bits(ws.load + 0.0)) << where;
    EXPECT_EQ(gs.buffer, ws.buffer) << where;
  } else if (auto* w = dynamic_cast<const Knot*>(&want)) {
    ExpectSameMembers(w->Parts(), dynamic_cast<const Knot&>(got).Parts(), where);
  } else if (auto* w = dynamic_cast<const Necklace*>(&want)) {
    auto& g = dynamic_cast<const Necklace&>(got);
    EXPECT_EQ(g.BundlerSeed(), w->BundlerSeed()) << where;
    EXPECT_EQ(g.BundlerDomain().ID(), w->BundlerDomain().ID()) << where;
    ExpectSameSet(*w->Pearls(), *g.Pearls(), where + " pearls");
  } else if (auto* w = dynamic_cast<const Periodic*>(&want)) {
    auto& g = dynamic_cast<const Periodic&>(got);
    EXPECT_EQ(g.Genesis(), w->Genesis()) << where;
    EXPECT_EQ(g.Period(), w->Period()) << where;
    EXPECT_EQ(g.Exponent(), w->Exponent()) << where;
  } else {
    // A kind without a branch fails here; otherwise it would pass on the type, model, hash and
    // domain checks alone.
    ADD_FAILURE() << "no comparison for " << where;
  }
}

// Takes one value through six trips: full and compact, each without encoding, as binary and as
// JSON. The first trip that fails to load ends the function, while differences in a loaded value
// are reported and the rest still run.
void ExpectRoundTrips(const HyperBinary& v, const std::string& what) {
  for (bool compact : {false, true}) {
    for (Wire wire : kWires) {
      const std::string where = what + (compact ? " compact" : " full") + " wire " +
                                std::to_string(static_cast<int>(wire)) + ": " + v.String();
      auto back = RoundTrip(v, compact, wire);
      ASSERT_TRUE(back.ok()) << where << ": " << back.error().Text();
      ExpectSame(v, **back, where);
    }
  }
}

// Random values of every kind. Each maker draws what it needs from rng.
class Maker {
 public:
  // The engine's sequence is fixed by the seed, so a failing "value #17" can be produced again
  // with the same build. Adding or removing a draw anywhere shifts all the values drawn after it.
  explicit Maker(uint64_t seed) : rng_(seed) {}

  Model AnyModel() { return static_cast<Model>(rng_() % 3); }  // the big models cost time
  // Covers domain 0, which a record need not write, a domain made from a name, and an arbitrary
  // id.
  Domain AnyDomain() {
    switch (rng_() % 3) {
      case 0: return D0();
      case 1: return FromDomain("places");
      default: return Domain(rng_());
    }
  }

  // Draws from eight ways to make a vector, so that each form of the sparse payload comes up: none
  // at all, a seed, a word, a marker, an exponent and raw offsets.
  HB Sparse(Model m) {
    Domain d = AnyDomain();
    switch (rng_() % 8) {
      case 0: return Share(Result<SparseSegmented>(d.NewSparseSegmentedIdentity(m)));
      case 1: return Share(d.NewSparseSegmentedFromSeed(m, rng_()));
      case 2: return Share(d.NewSparseSegmentedFromSeedWord(m, "w" + std::to_string(rng_() % 50)));
      // Gives markers 1 to 5 and leaves out 0.
      case 3: return Share(d.NewSparseSegmentedPrewired(m, static_cast<Prewired>(1 + rng_() % 5)));
      case 4: {
        // The remainder is 0 to 6, so the exponent runs from -3 to 3. That takes in 0, which makes
        // the identity, and 1, which the writer leaves out.
        const int64_t e = static_cast<int64_t>(rng_() % 7) - 3;
        return Share(d.NewSparseSegmentedFromSeedFull(m, rng_(), e));
      }
      case 5: {
        // The length has to match what the model packs to; the contents may be any bytes.
        std::vector<uint8_t> bytes(CardinalityTotalByte(m));
        for (auto& b : bytes) b = static_cast<uint8_t>(rng_());
        return Share(d.NewSparseSegmented(m, bytes));
      }
      case 6: {
        auto a = d.NewSparseSegmentedFromSeed(m, rng_());
        auto b = d.NewSparseSegmentedFromSeedWord(m, "bound");
        // Binds a seeded vector to a worded one, so the input to the writer comes from an
        // operation and not from a constructor.
        return Share(bind(d.ID(), std::vector<SparseSegmented>{*a, *b}));
      }
      default: {
        auto a = d.NewSparseSegmentedFromSeedWord(m, "powered");
        // Exponents run from -500 to 499, well beyond the small ones above.
        return Share(Result<SparseSegmented>(Power(*a, static_cast<int64_t>(rng_() % 1000) - 500)));
      }
    }
  }

  // Any kind; composites nest down to `depth` more levels.
  HB Any(Model m, int depth) {
    // At depth 0 the draw stays within the first four cases, none of which takes members, so the
    // recursion ends. With depth 2, a set may hold a set, whose own members are then sparse
    // vectors, periodics or learners.
    const int kinds = depth > 0 ? 11 : 4;
    switch (rng_() % kinds) {
      case 0:
      case 1: return Sparse(m);
      case 2: return MakePeriodic(m);
      case 3: return MakeLearner(m);
      case 4: return MakeSet(m, depth - 1);
      case 5: return MakeSequence(m, depth - 1);
      case 6: return MakeEAV(m, depth - 1);
      case 7: return MakeAssociation(m, depth - 1);
      case 8: return MakeVector(m);
      case 9: return MakeKnot(m, depth - 1);
      default: return MakeNecklace(m, depth - 1);
    }
  }

  std::vector<HB> Members(Model m, int depth, int at_least = 1) {
    // Gives at_least to at_least + 2 members; passing 0 allows an empty list, which the sets test
    // wants.
    std::vector<HB> out(at_least + rng_() % 3);
    for (auto& v : out) v = Any(m, depth);
    return out;
  }

  HB MaybeCompose(HB composite) {
    auto* c = dynamic_cast<Composite*>(composite.get());
    // About a third of the composites stay uncomposed, since such values have to travel too.
    // Values that are not composites are returned as they came.
    if (c == nullptr || rng_() % 3 == 0) return composite;
    // Setting the low bit keeps the seed away from 0, which would count as uncomposed. If Compose
    // fails, the composite is returned without a core and no failure is recorded.
    auto composed = c->Compose(rng_() | 1);
    return composed.ok() ? *composed : composite;
  }

  HB MakePeriodic(Model m) {
    // A power of two from 1 up to 2^SparsityOffset(m), both ends included.
    const uint32_t period = uint32_t{1} << (rng_() % (SparsityOffset(m) + 1));
    // A quarter of the values start at 0, the number a record cannot tell from a field left unset.
    const uint64_t genesis = rng_() % 4 == 0 ? 0 : rng_();
    const int64_t exponent = static_cast<int64_t>(rng_() % 5) - 1;
    auto v = NewPeriodicFull(AnyDomain(), m, genesis, period, exponent);
    EXPECT_TRUE(v.ok()) << v.error().Text();
    return v.ok() ? *v : nullptr;
  }

  HB MakeLearner(Model m) {
    auto l = NewLearner(AnyDomain(), m, rng_());
    EXPECT_TRUE(l.ok());
    if (!l.ok()) return nullptr;
    // Up to three observations; with none the learner is fresh, and its record then has no buffer.
    const int steps = static_cast<int>(rng_() % 4);
    for (int i = 0; i < steps; ++i) {
      // Weights of 0 and below included: those learners must travel too.
      static const double kWeights[] = {1.0, 0.5, 0.0, -1.0, 2.0};
      EXPECT_TRUE((*l)->OnObservationWithWeight(*Sparse(m), kWeights[rng_() % 5]).ok());
    }
    return *l;
  }

  HB MakeSet(Model m, int depth) {
    auto v = NewSet(AnyDomain(), Members(m, depth));
    EXPECT_TRUE(v.ok()) << v.error().Text();
    return v.ok() ? MaybeCompose(*v) : nullptr;
  }

  HB MakeSequence(Model m, int depth) {
    HB step = rng_() % 2 == 0 ? nullptr : Sparse(m);
    auto v = NewSequenceWithStep(AnyDomain(), step, Members(m, depth));
    EXPECT_TRUE(v.ok()) << v.error().Text();
    return v.ok() ? MaybeCompose(*v) : nullptr;
  }

  HB MakeEAV(Model m, int depth) {
    // The entity alone may be missing; attribute and value are always given.
    HB entity = rng_() % 2 == 0 ? nullptr : Any(m, depth);
    auto v = NewEAV(AnyDomain(), entity, Any(m, depth), Any(m, depth));
    EXPECT_TRUE(v.ok()) << v.error().Text();
    return v.ok() ? MaybeCompose(*v) : nullptr;
  }

  HB MakeAssociation(Model m, int depth) {
    // Includes the two delicate weights: 1, which the writer leaves out, and 0, which must still
    // come back as 0 and not be taken for a weight left out.
    static const double kWeights[] = {1.0, 0.0, 0.5, 3.0, -0.25};
    auto v = NewAssociation(AnyDomain(), Any(m, depth), "dec" + std::to_string(rng_() % 3),
                            Any(m, depth), kWeights[rng_() % 5]);
    EXPECT_TRUE(v.ok()) << v.error().Text();
    return v.ok() ? MaybeCompose(*v) : nullptr;
  }

  HB MakeVector(Model m) {
    // Up to four coordinates, none at all included, which is the case where the record has nothing
    // to list.
    std::vector<double> coords(rng_() % 5);
    for (auto& x : coords) x = std::uniform_real_distribution<double>(-1, 1)(rng_);
    HB step = rng_() % 2 == 0 ? nullptr : Sparse(m);
    auto v = NewVector(AnyDomain(), m, rng_() % 3 == 0 ? "" : "origin", coords, step);
    EXPECT_TRUE(v.ok()) << v.error().Text();
    return v.ok() ? MaybeCompose(*v) : nullptr;
  }

  HB MakeKnot(Model m, int depth) {
    auto v = NewKnot(AnyDomain(), Members(m, depth));
    EXPECT_TRUE(v.ok()) << v.error().Text();
    return v.ok() ? *v : nullptr;
  }

  HB MakeNecklace(Model m, int depth) {
    std::vector<HB> pearls = Members(m, depth);
    // Holds a null value until one of the two branches assigns it, as the constructors differ but
    // the check afterwards is shared.
    Result<std::shared_ptr<Necklace>> v = Result<std::shared_ptr<Necklace>>(nullptr);
    if (rng_() % 2 == 0) {
      v = NewNecklace(AnyDomain(), rng_(), pearls);
    } else {
      // Members gives at least one pearl here, so the division has no zero to meet.
      std::vector<double> weights(pearls.size(), 1.0 / static_cast<double>(pearls.size()));
      double sum = 0;
      for (size_t i = 0; i + 1 < weights.size(); ++i) sum += weights[i];
      // The last weight takes up the rounding error. With three pearls the first two add to about
      // 0.6667 and the last becomes 1 minus exactly that sum, so adding the weights in order gives
      // 1.
      weights.back() = 1.0 - sum;
      v = NewWeightedNecklace(AnyDomain(), rng_(), weights, pearls);
    }
    EXPECT_TRUE(v.ok()) << v.error().Text();
    return v.ok() ? *v : nullptr;
  }

  // Lets a test make choices from the same stream as the maker, which keeps the whole run fixed by
  // one seed.
  std::mt19937_64& rng() { return rng_; }

 private:
  std::mt19937_64 rng_;
};

TEST(ProtoRoundTrip, SparseSegmentedProperty) {
  Maker mk(1);
  for (int i = 0; i < 300; ++i) {
    HB v = mk.Sparse(mk.AnyModel());
    ASSERT_NE(v, nullptr);
    ExpectRoundTrips(*v, "sparse #" + std::to_string(i));
  }
  // Every model, the big ones once each.
  for (int m = 0; m < kModelCount; ++m) {
    // An exponent of 3 along with a word means that the exponent has to travel beside the word in
    // all the models.
    auto v = FromDomain("big").NewSparseSegmentedFromSeedWordFull(static_cast<Model>(m), "x", 3);
    ASSERT_TRUE(v.ok());
    ExpectRoundTrips(*v, "model " + std::to_string(m));
    std::vector<uint8_t> bytes(CardinalityTotalByte(static_cast<Model>(m)), 0x5a);
    auto raw = D0().NewSparseSegmented(static_cast<Model>(m), bytes);
    ASSERT_TRUE(raw.ok());
    ExpectRoundTrips(*raw, "offsets model " + std::to_string(m));
  }
}

TEST(ProtoRoundTrip, EveryKindAndModelProperty) {
  Maker mk(7);
  for (int i = 0; i < 400; ++i) {
    const Model m = mk.AnyModel();
    // With depth 2 the value can be a composite of composites, so the members' own records are
    // tested as well.
    HB v = mk.Any(m, 2);
    ASSERT_NE(v, nullptr);
    ExpectRoundTrips(*v, "value #" + std::to_string(i));
  }
  // Each kind at least once in every model, the large ones included.
  for (int mi = 0; mi < kModelCount; ++mi) {
    const Model m = static_cast<Model>(mi);
    // Depth 0 limits the members to simple kinds, which keeps the large models affordable. The
    // elements of a braced list are evaluated from left to right, so k below names the same kind
    // on every run.
    std::vector<HB> values = {mk.MakePeriodic(m), mk.MakeLearner(m), mk.MakeSet(m, 0),
                              mk.MakeSequence(m, 0), mk.MakeEAV(m, 0), mk.MakeAssociation(m, 0),
                              mk.MakeVector(m), mk.MakeKnot(m, 0), mk.MakeNecklace(m, 0)};
    for (size_t k = 0; k < values.size(); ++k) {
      // A maker returns null after a failed construction, and the next line would dereference it.
      ASSERT_NE(values[k], nullptr);
      ExpectRoundTrips(*values[k], "model " + std::to_string(mi) + " kind " + std::to_string(k));
    }
  }
}

TEST(ProtoRoundTrip, SetsProperty) {
  Maker mk(11);
  for (int i = 0; i < 100; ++i) {
    const Model m = mk.AnyModel();
    std::vector<HB> members = mk.Members(m, 1, 0);
    std::shared_ptr<HyperBinarySet> set;
    // An empty list has to go to the uniform set: a weighted set refuses it, and weights.back()
    // below is undefined on an empty vector.
    if (members.empty() || mk.rng()() % 2 == 0) {
      set = std::make_shared<HyperBinaryUniformSet>(NewUniformSet(members));
    } else {
      // All the weight lies on the last member, so two members get 0 and 1. This checks that
      // members of weight 0 are kept with their zeros.
      std::vector<double> weights(members.size(), 0.0);
      weights.back() = 1.0;
      auto w = NewWeightedSet(members, weights);
      ASSERT_TRUE(w.ok()) << w.error().Text();
      set = std::make_shared<HyperBinaryWeightedSet>(*w);
    }
    for (bool compact : {false, true}) {
      auto record = ProtoLoad(*set, compact ? ProtoLoaderOptions{Compact()} : ProtoLoaderOptions{});
      ASSERT_TRUE(record.ok()) << record.error().Text();
      for (int wire = 0; wire < 2; ++wire) {
        std::string bytes;
        api::HyperBinarySetProto back;
        if (wire == 0) {
          bytes = *api::EncodeBinary(**record);
          ASSERT_TRUE(api::DecodeBinary(bytes, &back).ok());
        } else {
          bytes = *api::EncodeJson(**record);
          ASSERT_TRUE(api::DecodeJson(bytes, &back).ok());
        }
        ProtoUnloaderOptions unload;
        // The compact members name no model, so the hint has to reach them through the set's
        // unloader.
        if (compact) unload.push_back(WithModelHint(m));
        auto got = UnloadHyperBinarySet(Bg(), &back, unload);
        ASSERT_TRUE(got.ok()) << got.error().Text();
        ExpectSameSet(*set, **got, "set #" + std::to_string(i));
      }
    }
  }
}

TEST(ProtoSparseSegmented, RecordsOfTheWriter) {
  // The identity in full form: hint, domain and payload not written.
  auto id = ProtoLoad(D0().NewSparseSegmentedIdentity(Model::MODEL_1M_10BIT));
  ASSERT_TRUE(id.ok());
  // Fields that were not written read as their defaults, so these checks show what the writer
  // omitted. The default hint is SPARSE_SEGMENTED.
  EXPECT_EQ((*id)->hint(), api::HyperBinaryProto::SPARSE_SEGMENTED);
  EXPECT_EQ((*id)->domain(), 0u);
  EXPECT_FALSE((*id)->has_sparse_segmented());
  EXPECT_EQ((*id)->model(), api::MODEL_1M_10BIT);
  EXPECT_EQ((*id)->stable_hash(), IdentityHash(Model::MODEL_1M_10BIT));
  auto id_back = UnloadHyperBinary(Bg(), id->get());
  ASSERT_TRUE(id_back.ok());
  EXPECT_TRUE(IsIdentity(**id_back));

  // A seed word with exponent 3: word and exponent, no seed.
  auto word = D0().NewSparseSegmentedFromSeedWordFull(Model::MODEL_64K_8BIT, "pear", 3);
  auto rec = ProtoLoad(*word);
  ASSERT_TRUE(rec.ok());
  const auto& payload = (*rec)->sparse_segmented();
  EXPECT_EQ(payload.seed_word(), "pear");
  EXPECT_EQ(payload.seed(), 0u);
  // The exponent has a message of its own because its absence means 1: a bare number could not
  // tell a missing exponent from one that is 0.
  ASSERT_TRUE(payload.has_exponent());
  EXPECT_EQ(payload.exponent().value(), 3);
  EXPECT_TRUE(payload.offsets().empty());

  // A plain seed: no exponent container for exponent 1; compact: no model or hash.
  auto seeded = FromDomain("d").NewSparseSegmentedFromSeed(Model::MODEL_16M_12BIT, 99);
  auto compact = ProtoLoad(*seeded, {Compact()});
  ASSERT_TRUE(compact.ok());
  // The vector is in the 16M model; what is read here is the default of a field that compact form
  // leaves unset.
  EXPECT_EQ((*compact)->model(), api::MODEL_64K_8BIT);
  // 0 stands for no recorded hash, so a compact record is loaded without a consistency check.
  EXPECT_EQ((*compact)->stable_hash(), 0u);
  EXPECT_EQ((*compact)->domain(), FromDomain("d").ID());
  EXPECT_EQ((*compact)->sparse_segmented().seed(), 99u);
  EXPECT_FALSE((*compact)->sparse_segmented().has_exponent());

  // Compact without a hint comes back in the 64K model from the same seed;
  // with the hint it is the vector that was written.
  auto small = UnloadHyperBinary(Bg(), compact->get());
  ASSERT_TRUE(small.ok());
  // The same seed in another model is a valid vector, so forgetting the hint gives a different
  // value and not an error.
  EXPECT_EQ((*small)->Model(), Model::MODEL_64K_8BIT);
  EXPECT_EQ((*small)->StableHash(),
            FromDomain("d").NewSparseSegmentedFromSeed(Model::MODEL_64K_8BIT, 99)->StableHash());
  auto hinted = UnloadHyperBinary(Bg(), compact->get(), {WithModelHint(Model::MODEL_16M_12BIT)});
  ASSERT_TRUE(hinted.ok());
  EXPECT_EQ((*hinted)->StableHash(), seeded->StableHash());

  // Unseeded vectors travel as their packed offsets.
  std::vector<uint8_t> bytes(CardinalityTotalByte(Model::MODEL_64K_8BIT), 7);
  auto raw = FromDomain("r").NewSparseSegmented(Model::MODEL_64K_8BIT, bytes);
  auto raw_rec = ProtoLoad(*raw);
  ASSERT_TRUE(raw_rec.ok());
  EXPECT_EQ((*raw_rec)->sparse_segmented().offsets(), std::string(bytes.begin(), bytes.end()));
  EXPECT_FALSE((*raw_rec)->sparse_segmented().has_exponent());
}

// A sparse record with a model and a seed but no recorded hash. Its hint is left at the default,
// which already names the sparse unloader.
api::HyperBinaryProto SeededRecord(uint64_t seed) {
  api::HyperBinaryProto p;
  p.set_model(api::MODEL_64K_8BIT);
  p.mutable_sparse_segmented()->set_seed(seed);
  return p;
}

TEST(ProtoSparseSegmented, ReadingRecords) {
  // The prewired marker wins over a seed.
  api::HyperBinaryProto both = SeededRecord(5);
  both.mutable_sparse_segmented()->set_prewired(api::SET_MARKER);
  auto marker = UnloadHyperBinary(Bg(), &both);
  ASSERT_TRUE(marker.ok());
  EXPECT_EQ((*marker)->StableHash(),
            D0().NewSparseSegmentedPrewired(Model::MODEL_64K_8BIT, Prewired::SET_MARKER)->StableHash());

  // A present exponent of 0 is the identity.
  api::HyperBinaryProto zero = SeededRecord(5);
  zero.mutable_sparse_segmented()->mutable_exponent()->set_value(0);
  auto ident = UnloadHyperBinary(Bg(), &zero);
  ASSERT_TRUE(ident.ok());
  EXPECT_TRUE(IsIdentity(**ident));

  // A wrong recorded hash fails; none recorded loads.
  api::HyperBinaryProto wrong = SeededRecord(5);
  wrong.set_stable_hash(12345);
  auto bad = UnloadHyperBinary(Bg(), &wrong);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "inconsistent hash?: FailedPrecondition");
  // Clearing the hash switches the comparison off, so the record that just failed now loads.
  wrong.set_stable_hash(0);
  EXPECT_TRUE(UnloadHyperBinary(Bg(), &wrong).ok());

  // Empty offsets (no seed) are the identity of domain 0.
  api::HyperBinaryProto empty;
  empty.set_domain(77);
  empty.mutable_sparse_segmented();
  auto e = UnloadHyperBinary(Bg(), &empty);
  ASSERT_TRUE(e.ok());
  EXPECT_TRUE(IsIdentity(**e));
  EXPECT_EQ((*e)->Domain().ID(), 0u);
}

TEST(ProtoSparseSegmented, BadRecords) {
  struct Case {
    std::string name;
    api::HyperBinaryProto record;
    std::string text;
  };
  std::vector<Case> cases;
  {
    api::HyperBinaryProto p;
    // One byte less than the 256 that the default 64K model needs.
    p.mutable_sparse_segmented()->set_offsets(std::string(255, '\1'));
    cases.push_back({"short offsets", p, "offsets size mismatch?: InvalidArgument"});
  }
  {
    api::HyperBinaryProto p;
    p.set_model(api::MODEL_1M_10BIT);
    // 256 bytes suit the 64K model but not the 1M one named here, so the length is judged by the
    // record's model.
    p.mutable_sparse_segmented()->set_offsets(std::string(256, '\1'));
    cases.push_back({"offsets of another model", p, "offsets size mismatch?: InvalidArgument"});
  }
  {
    // Offsets are checked against the recorded hash too.
    api::HyperBinaryProto p;
    p.set_stable_hash(1);
    // The length is right this time, so reading gets past the size check and fails on the hash.
    p.mutable_sparse_segmented()->set_offsets(std::string(256, '\1'));
    cases.push_back({"offsets with a wrong hash", p, "inconsistent hash?: FailedPrecondition"});
  }
  {
    api::HyperBinaryProto p;
    // There is no payload, so the record reads as the identity, whose hash is not 1.
    p.set_stable_hash(1);
    cases.push_back({"identity with a wrong hash", p, "inconsistent hash?: FailedPrecondition"});
  }
  {
    api::HyperBinaryProto p = SeededRecord(3);
    // The field keeps numbers that the enum does not define, so refusing the model is left to the
    // unloader.
    p.set_model(static_cast<api::Model>(7));
    cases.push_back({"unknown model", p, UnknownModelError(static_cast<Model>(7)).Text()});
  }
  {
    api::HyperBinaryProto p;
    // A negative number and no payload: the model is checked even where the result would merely be
    // the identity.
    p.set_model(static_cast<api::Model>(-1));
    cases.push_back({"unknown model, identity", p, UnknownModelError(static_cast<Model>(-1)).Text()});
  }
  for (const Case& c : cases) {
    auto got = UnloadHyperBinary(Bg(), &c.record);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error().Text(), c.text) << c.name;
  }
  // An unknown model given as a hint is refused the same way.
  api::HyperBinaryProto p = SeededRecord(3);
  // The record itself names a valid model, so the refusal shows that the hint took its place
  // before the check.
  auto hinted = UnloadHyperBinary(Bg(), &p, {WithModelHint(static_cast<Model>(9))});
  ASSERT_FALSE(hinted.ok());
  EXPECT_EQ(hinted.error().Text(), UnknownModelError(static_cast<Model>(9)).Text());
}

TEST(ProtoSparseSegmented, WriterRefusals) {
  // A vector of a model outside 0..4 cannot be read back, so it is not written.
  auto unknown = ProtoLoad(SparseSegmented::Identity(static_cast<Model>(7)));
  ASSERT_FALSE(unknown.ok());
  // Nor a seed word that is not UTF-8: the record could not be encoded.
  auto bad_word = D0().NewSparseSegmentedFromSeedWord(Model::MODEL_64K_8BIT, "\xff\xfe");
  // The constructor accepts these bytes as a word; it is the writer that refuses them.
  ASSERT_TRUE(bad_word.ok());
  auto rec = ProtoLoad(*bad_word);
  ASSERT_FALSE(rec.ok());
  EXPECT_NE(rec.error().Text().find("UTF-8"), std::string::npos);
}

}  // namespace
}  // namespace mirvanta::hv

namespace mirvanta::hv {
namespace {

api::HyperBinaryProto WithHint(api::HyperBinaryProto::Hint hint) {
  api::HyperBinaryProto p;
  p.set_hint(hint);
  return p;
}

// Adds n members with seeds 100, 101 and so on. They name no model, so they are read in whichever
// model is passed down to them.
void AddSeeded(api::HyperBinarySetProto* set, int n) {
  for (int i = 0; i < n; ++i) set->add_members()->mutable_sparse_segmented()->set_seed(100 + i);
}

TEST(ProtoKinds, BadRecords) {
  using H = api::HyperBinaryProto;
  struct Case {
    std::string name;
    api::HyperBinaryProto record;
    std::string text;
  };
  std::vector<Case> cases = {
      {"necklace", WithHint(H::NECKLACE),
       "hv.necklaceUnloader: empty Necklace payload found: InvalidArgument"},
      {"knot", WithHint(H::KNOT), "empty Knot payload: InvalidArgument"},
      {"sequence", WithHint(H::SEQUENCE), "empty Sequence payload: InvalidArgument"},
      {"set", WithHint(H::SET), "empty Set payload: InvalidArgument"},
      {"eav", WithHint(H::EAV), "empty EAV payload: InvalidArgument"},
      {"association", WithHint(H::ASSOCIATION), "empty Association payload: InvalidArgument"},
      {"learner", WithHint(H::LEARNER), "empty Holistic payload: InvalidArgument"},
      {"periodic", WithHint(H::PERIODIC), "empty Periodic payload: InvalidArgument"},
      {"vector", WithHint(H::VECTOR), "empty Vector payload: InvalidArgument"},
  };
  {
    api::HyperBinaryProto p = WithHint(H::SET);
    // The payload is present but its contains is not, so the failure is the set dispatch's message
    // about a null record, carried up unchanged.
    p.mutable_set()->set_seed(1);
    cases.push_back({"set without contains", p,
                     "hv.UnloadHyperBinarySet: nil *api.HyperBinarySetProto found: InvalidArgument"});
  }
  // One member is too few and four are too many for an entity, an attribute and a value.
  for (int n : {1, 4}) {
    api::HyperBinaryProto p = WithHint(H::EAV);
    AddSeeded(p.mutable_eav()->mutable_contains(), n);
    cases.push_back({"eav of " + std::to_string(n), p, "not EAV?: InvalidArgument"});
  }
  {
    api::HyperBinaryProto p = WithHint(H::ASSOCIATION);
    // An association has a root and a target, so a third member has no place.
    AddSeeded(p.mutable_association()->mutable_contains(), 3);
    cases.push_back({"association of 3", p, "not Association?: InvalidArgument"});
  }
  {
    api::HyperBinaryProto p = WithHint(H::SET);
    AddSeeded(p.mutable_set()->mutable_contains(), 2);
    // A nonzero seed makes this a composed set, which has a core whose hash can be held against
    // the recorded 42.
    p.mutable_set()->set_seed(5);
    p.set_stable_hash(42);
    cases.push_back({"composed set, wrong hash", p, "inconsistent hash?: FailedPrecondition"});
  }
  {
    api::HyperBinaryProto p = WithHint(H::PERIODIC);
    p.mutable_periodic()->set_genesis(3);
    cases.push_back({"period 0", p, "period==0?: InvalidArgument"});
  }
  {
    api::HyperBinaryProto p = WithHint(H::LEARNER);
    // The stream state takes 16 bytes, and this is one short.
    p.mutable_learner()->set_pcg_state(std::string(15, '\1'));
    cases.push_back({"short stream state", p, "unable to recover PCG?: FailedPrecondition"});
  }
  {
    api::HyperBinaryProto p = WithHint(H::LEARNER);
    p.mutable_learner()->set_pcg_state(std::string(16, '\1'));
    p.mutable_learner()->set_load(1);
    // The state is long enough now, so the check moves on to the buffer, which is far too short
    // for the model.
    p.mutable_learner()->set_buffer(std::string(10, '\1'));
    cases.push_back({"short buffer", p, "buffer size mismatch?: FailedPrecondition"});
  }
  {
    api::HyperBinaryProto p = WithHint(H::LEARNER);
    p.mutable_learner()->set_pcg_state(std::string(16, '\1'));
    // Load stays at 0 here, yet a buffer that is present must still have the right size, because a
    // learner at load 0 may hold learned offsets.
    p.mutable_learner()->set_buffer(std::string(10, '\1'));
    cases.push_back({"short buffer at load 0", p, "buffer size mismatch?: FailedPrecondition"});
  }
  {
    // A compact child of an unknown model is refused, whoever passes it down.
    api::HyperBinaryProto p = WithHint(H::KNOT);
    // Known models are 0 to 4, so 5 is the first number past them. The part names no model and is
    // read in its parent's.
    p.set_model(static_cast<api::Model>(5));
    p.mutable_knot()->add_parts()->mutable_sparse_segmented()->set_seed(1);
    cases.push_back({"knot of model 5", p, UnknownModelError(static_cast<Model>(5)).Text()});
  }
  {
    // Members that name more work than one unload may do fail cleanly: a
    // small record of 5000 seeded members of the largest model.
    api::HyperBinaryProto p = WithHint(H::SET);
    p.set_model(api::MODEL_4G_16BIT);
    // Each of these vectors has 65536 segments, so 4096 of them fill the bound of 268435456
    // exactly. The 5000 named here would take 327680000, though the record itself stays small.
    AddSeeded(p.mutable_set()->mutable_contains(), 5000);
    cases.push_back({"huge member count", p,
                     "hv.UnloadHyperBinary: record expands to more than 268435456 segments of "
                     "work: InvalidArgument"});
  }
  for (const Case& c : cases) {
    auto got = UnloadHyperBinary(Bg(), &c.record);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error().Text(), c.text) << c.name;
  }

  api::HyperBinarySetProto weighted;
  weighted.set_hint(api::HyperBinarySetProto::WEIGHTED_SET);
  // Three members against two weights: the counts have to match before a weighted set can be
  // built.
  AddSeeded(&weighted, 3);
  weighted.add_weights(0.5);
  weighted.add_weights(0.5);
  auto malformed = UnloadHyperBinarySet(Bg(), &weighted);
  ASSERT_FALSE(malformed.ok());
  EXPECT_EQ(malformed.error().Text(), "malformed api.HyperBinarySetProto: Internal");
  api::HyperBinarySetProto empty_weighted;
  empty_weighted.set_hint(api::HyperBinarySetProto::WEIGHTED_SET);
  // With no members and no weights the counts do match, so this record passes the shape check and
  // is refused for being empty instead.
  auto no_members = UnloadHyperBinarySet(Bg(), &empty_weighted);
  ASSERT_FALSE(no_members.ok());
  EXPECT_EQ(no_members.error().Text(), "no members?: FailedPrecondition");
  api::HyperBinarySetProto empty_uniform;
  auto empty = UnloadHyperBinarySet(Bg(), &empty_uniform);
  // The default hint is the uniform set, which may be empty.
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ((*empty)->Count(), 0u);
}

// When a record has two faults, the one an unloader checks first is the one
// reported: the payload before the model (but the model first for a plain
// vector, whose missing payload is the identity), and a set's shape before
// the work of its members.
TEST(ProtoKinds, TheFirstFaultInCheckOrderWins) {
  using H = api::HyperBinaryProto;
  const std::vector<std::pair<H::Hint, std::string>> kinds = {
      {H::NECKLACE, "hv.necklaceUnloader: empty Necklace payload found: InvalidArgument"},
      {H::KNOT, "empty Knot payload: InvalidArgument"},
      {H::SEQUENCE, "empty Sequence payload: InvalidArgument"},
      {H::SET, "empty Set payload: InvalidArgument"},
      {H::EAV, "empty EAV payload: InvalidArgument"},
      {H::ASSOCIATION, "empty Association payload: InvalidArgument"},
      {H::LEARNER, "empty Holistic payload: InvalidArgument"},
      {H::PERIODIC, "empty Periodic payload: InvalidArgument"},
      {H::VECTOR, "empty Vector payload: InvalidArgument"},
      {H::SPARSE_SEGMENTED, UnknownModelError(static_cast<Model>(7)).Text()},
  };
  for (const auto& [hint, text] : kinds) {
    api::HyperBinaryProto p = WithHint(hint);
    // Each record now has two faults, a missing payload and an unknown model, and the expected
    // text tells which was checked first.
    p.set_model(static_cast<api::Model>(7));
    auto got = UnloadHyperBinary(Bg(), &p);
    ASSERT_FALSE(got.ok()) << text;
    EXPECT_EQ(got.error().Text(), text);
  }

  api::HyperBinarySetProto weighted;
  weighted.set_hint(api::HyperBinarySetProto::WEIGHTED_SET);
  AddSeeded(&weighted, 5000);
  // Without weights the set is malformed, and 5000 members in the 4G model would also overrun the
  // work bound. The malformed error shows that no budget had been used up before the shape was
  // checked.
  auto malformed = UnloadHyperBinarySet(Bg(), &weighted, {WithModelHint(Model::MODEL_4G_16BIT)});
  ASSERT_FALSE(malformed.ok());
  EXPECT_EQ(malformed.error().Text(), "malformed api.HyperBinarySetProto: Internal");
}

TEST(ProtoKinds, UnloadersCalledDirectlyRefuseNoRecord) {
  for (const auto& [name, unloader] : proto_internal::BuiltinHyperBinaryUnloaders()) {
    // Calling the unloader itself goes around the null check in the dispatch, so each unloader
    // needs one of its own.
    auto got = unloader->ProtoUnload(Bg(), nullptr, {});
    ASSERT_FALSE(got.ok()) << name;
    EXPECT_TRUE(got.error().RootIs(Code::InvalidArgument)) << name;
  }
  for (const auto& [name, unloader] : proto_internal::BuiltinHyperBinarySetUnloaders()) {
    auto got = unloader->ProtoUnload(Bg(), nullptr, {});
    ASSERT_FALSE(got.ok()) << name;
    EXPECT_TRUE(got.error().RootIs(Code::InvalidArgument)) << name;
  }
  // Keeps the loop above from passing on a shortened list: ten kinds have a built-in unloader.
  EXPECT_EQ(proto_internal::BuiltinHyperBinaryUnloaders().size(), 10u);
}

TEST(ProtoKinds, ZeroValuesWriteTheFieldsTheyHold) {
  // Written by recipe from zero fields, whether or not the record reads back.
  struct Written {
    const char* name;
    HB value;
    const char* json;
    const char* unload_error;  // null: it reads back
  };
  const Written written[] = {
      {"knot", std::make_shared<Knot>(), R"({"hint":"KNOT","knot":{}})",
       "no operands to bind?: InvalidArgument"},
      {"set", std::make_shared<Set>(), R"({"hint":"SET","set":{"contains":{}}})",
       "no members?: InvalidArgument"},
      {"sequence", std::make_shared<Sequence>(),
       R"({"hint":"SEQUENCE","sequence":{"contains":{}}})", "no members?: InvalidArgument"},
      // Exponent 0 is not 1, so its container is written, holding 0.
      {"periodic", std::make_shared<Periodic>(),
       R"({"hint":"PERIODIC","periodic":{"exponent":{}}})", "period==0?: InvalidArgument"},
      {"vector", std::make_shared<Vector>(), R"({"hint":"VECTOR","vector":{}})", nullptr},
  };
  for (const Written& w : written) {
    // One expected text serves both forms, since these values hold model 0 and record no hash,
    // leaving compact form nothing further to omit.
    for (bool compact : {false, true}) {
      auto rec = compact ? ProtoLoad(*w.value, {Compact()}) : ProtoLoad(*w.value);
      ASSERT_TRUE(rec.ok()) << w.name << ": " << rec.error().Text();
      auto json = api::EncodeJson(**rec);
      ASSERT_TRUE(json.ok()) << w.name;
      EXPECT_EQ(*json, w.json) << w.name << (compact ? " compact" : "");
      auto back = UnloadHyperBinary(Bg(), rec->get());
      if (w.unload_error != nullptr) {
        ASSERT_FALSE(back.ok()) << w.name;
        EXPECT_EQ(back.error().Text(), w.unload_error) << w.name;
      } else {
        ASSERT_TRUE(back.ok()) << w.name << ": " << back.error().Text();
      }
    }
  }
  // The vector comes back with the domain's own step, so with the signature
  // of a vector made with neither origin nor coordinates.
  auto back = UnloadHyperBinary(Bg(), ProtoLoad(Vector())->get());
  auto made = NewVector(D0(), Model::MODEL_64K_8BIT, "", {}, nullptr);
  ASSERT_TRUE(back.ok() && made.ok());
  EXPECT_EQ(dynamic_cast<const Vector&>(**back).Signature(), (*made)->Signature());
  // Shows that the zero vector's signature really is different, so the equality above cannot hold
  // merely because all empty vectors share one.
  EXPECT_NE((*made)->Signature(), Vector().Signature());

  // The empty weighted set is written without members and reads back as a
  // failure of the weighted set's constructor.
  auto empty = ProtoLoad(HyperBinaryWeightedSet());
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*api::EncodeJson(**empty), R"({"hint":"WEIGHTED_SET"})");
  auto set_back = UnloadHyperBinarySet(Bg(), empty->get());
  ASSERT_FALSE(set_back.ok());
  EXPECT_EQ(set_back.error().Text(), "no members?: FailedPrecondition");

  // Refused: zero values that lack what their records hold, and the learner
  // without a stream.
  const std::pair<const char*, HB> refused[] = {
      {"EAV", std::make_shared<EAV>()},
      {"Necklace", std::make_shared<Necklace>()},
      {"Association", std::make_shared<Association>()},
      {"Learner", ZeroLearner()},
  };
  for (const auto& [name, value] : refused) {
    auto rec = ProtoLoad(*value);
    ASSERT_FALSE(rec.ok()) << name;
    // The refusal is classed as misuse by the caller, as the value handed in lacks parts its
    // record needs.
    EXPECT_EQ(rec.error().misuse(), base::Misuse::BadValue) << name;
  }
  // The learner's refusal can also be recognised as the missing-stream error in particular.
  EXPECT_TRUE(IsNoStreamError(ProtoLoad(*ZeroLearner()).error()));
}

TEST(ProtoKinds, MendedRecipes) {
  const Model m = Model::MODEL_1M_10BIT;
  auto a = D0().NewSparseSegmentedFromSeed(m, 1);
  auto b = D0().NewSparseSegmentedFromSeed(m, 2);
  // The composites need shared members, while the learners below observe the plain vectors, so
  // both forms are kept.
  HB ha = std::make_shared<SparseSegmented>(*a), hb = std::make_shared<SparseSegmented>(*b);

  // A learner at load 0 holding learned offsets, and one at a negative load.
  auto zero = NewLearner(D0(), m, 5);
  // An observation of weight 0 leaves the load at 0 but still stores offsets, so load 0 does not
  // prove that a learner is fresh.
  ASSERT_TRUE((*zero)->OnObservationWithWeight(*a, 0.0).ok());
  auto negative = NewLearner(D0(), m, 6);
  ASSERT_TRUE((*negative)->OnObservationWithWeight(*a, 1.0).ok());
  // A weight of 1 followed by -3 takes the load below zero.
  ASSERT_TRUE((*negative)->OnObservationWithWeight(*b, -3.0).ok());
  for (const auto& l : {*zero, *negative}) {
    auto back = RoundTrip(*l, false, Wire::kJson);
    ASSERT_TRUE(back.ok()) << back.error().Text();
    ExpectSame(*l, **back, "learner");
  }
  // A positive load is written as before: load and buffer.
  auto plain = NewLearner(D0(), m, 7);
  ASSERT_TRUE((*plain)->OnObservation(*a).ok());
  auto rec = ProtoLoad(**plain);
  EXPECT_EQ((*rec)->learner().load(), 1.0);
  EXPECT_EQ((*rec)->learner().buffer().size(), CardinalityTotalByte(m));
  // A fresh learner: no load, no buffer.
  auto fresh = NewLearner(D0(), m, 8);
  auto fresh_rec = ProtoLoad(**fresh);
  EXPECT_TRUE((*fresh_rec)->learner().buffer().empty());
  // The stream state is written even for a fresh learner, because later observations continue from
  // it.
  EXPECT_EQ((*fresh_rec)->learner().pcg_state().size(), 16u);

  // An association of weight 0, composed, reads back with weight 0.
  auto assoc = NewAssociation(D0(), ha, "knows", hb, 0.0);
  auto composed = (*assoc)->Compose(77);
  ASSERT_TRUE(composed.ok()) << composed.error().Text();
  // Each form is tried because 0 is the default number, which an encoding may drop unless the
  // record marks it in some other way.
  for (Wire wire : kWires) {
    auto back = RoundTrip(**composed, false, wire);
    ASSERT_TRUE(back.ok()) << back.error().Text();
    ExpectSame(**composed, **back, "weight 0");
  }
  // A weight of 1 is not written; 0.5 is.
  EXPECT_EQ((*ProtoLoad(**NewAssociation(D0(), ha, "", hb, 1.0)))->association().weight(), 0.0);
  EXPECT_EQ((*ProtoLoad(**NewAssociation(D0(), ha, "", hb, 0.5)))->association().weight(), 0.5);

  // A necklace built outside D0 records the domain its bundle was drawn in
  // and reloads from that stream; it still reports its core's domain, 0.
  auto elsewhere = NewNecklace(FromDomain("elsewhere"), 9, {ha, hb});
  ASSERT_TRUE(elsewhere.ok());
  auto necklace_rec = ProtoLoad(**elsewhere);
  ASSERT_TRUE(necklace_rec.ok()) << necklace_rec.error().Text();
  EXPECT_EQ((*necklace_rec)->domain(), FromDomain("elsewhere").ID());
  for (Wire wire : kWires) {
    for (bool compact : {false, true}) {
      // RoundTrip supplies the model for the compact form, but the domain of the bundle has to
      // come from the record in both forms.
      auto back = RoundTrip(**elsewhere, compact, wire);
      ASSERT_TRUE(back.ok()) << back.error().Text();
      ExpectSame(**elsewhere, **back, "necklace elsewhere");
      EXPECT_EQ((*back)->Domain().ID(), 0u);
      EXPECT_EQ(dynamic_cast<const Necklace&>(**back).BundlerDomain().ID(),
                FromDomain("elsewhere").ID());
    }
  }

  // Compact composites of another model nested in one another.
  auto inner = NewSet(D0(), {ha, hb});
  // Composed before it is nested, so the inner set has a core, and that core is part of what the
  // outer sequence must reproduce.
  auto inner_composed = (*inner)->Compose(3);
  auto outer = NewSequence(D0(), {*inner_composed, ha});
  auto outer_composed = (*outer)->Compose(4);
  ASSERT_TRUE(outer_composed.ok()) << outer_composed.error().Text();
  // Model 1 is not the default, so a nested member that missed the hint would be read in model 0
  // and fail the comparison.
  ExpectRoundTrips(**outer_composed, "nested model 1");
}

TEST(ProtoKinds, UncomposedAndSeedZero) {
  const Model m = Model::MODEL_64K_8BIT;
  HB a = std::make_shared<SparseSegmented>(*D0().NewSparseSegmentedFromSeed(m, 1));
  // The same vector twice: a set accepts duplicates among its members.
  auto set = NewSet(D0(), {a, a});
  auto rec = ProtoLoad(**set);
  // Without a composed core there is no hash to record, even in full form.
  EXPECT_EQ((*rec)->stable_hash(), 0u);
  EXPECT_EQ((*rec)->model(), api::MODEL_64K_8BIT);
  // Composed with seed 0 counts as uncomposed: it comes back with the identity core.
  auto zero = (*set)->Compose(0);
  ASSERT_TRUE(zero.ok());
  auto back = UnloadHyperBinary(Bg(), ProtoLoad(**zero)->get());
  ASSERT_TRUE(back.ok());
  // The record's seed of 0 reads as never composed, so the reloaded set stands for the identity
  // and not for the core that Compose(0) returned.
  EXPECT_TRUE(IsIdentity(**back));
}

TEST(ProtoKinds, DeepNestingStaysWithinTheBounds) {
  // Knots nested until the record would pass the decoding bound: the writer
  // refuses the deepest, and the deepest record it writes unloads.
  HB v = std::make_shared<SparseSegmented>(*D0().NewSparseSegmentedFromSeed(Model::MODEL_64K_8BIT, 1));
  HB last_written;
  std::shared_ptr<api::HyperBinaryProto> last_record;
  // Each knot adds two levels of messages, its payload and the part inside it, so the limit is met
  // near half of api::kMaxDepth. The two extra rounds carry the nesting past it.
  for (int depth = 0; depth < api::kMaxDepth / 2 + 2; ++depth) {
    auto k = NewKnot(D0(), {v});
    ASSERT_TRUE(k.ok());
    v = *k;
    // Writing a value walks all its levels, so writing at every depth would cost quadratic time.
    // Every 500th depth is written, and then each of the last four, where the writer starts to
    // refuse.
    if (depth % 500 == 0 || depth > api::kMaxDepth / 2 - 3) {
      auto rec = ProtoLoad(*v);
      // Leaves v at the refused depth while last_written and last_record stay at the deepest one
      // accepted; the checks below rely on that split.
      if (!rec.ok()) break;
      last_written = v;
      last_record = *rec;
    }
  }
  ASSERT_NE(last_record, nullptr);
  EXPECT_FALSE(ProtoLoad(*v).ok());
  // What the writer accepts must also be within the encoder's limit, so the two bounds have to
  // agree.
  auto bytes = api::EncodeBinary(*last_record);
  ASSERT_TRUE(bytes.ok()) << bytes.error().Text();
  auto back = UnloadHyperBinary(Bg(), last_record.get());
  ASSERT_TRUE(back.ok()) << back.error().Text();
  // The hash is compared with last_written and not with v, which is nested deeper than the record.
  EXPECT_EQ((*back)->StableHash(), last_written->StableHash());
}

}  // namespace
}  // namespace mirvanta::hv
