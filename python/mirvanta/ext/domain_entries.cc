// The entries of Domain: the factory of vectors, composites, necklaces,
// periodic vectors, learners and random sources, and the domain's algebra.
//
// Every entry reads the receiver's id once, at the call, and never writes
// it; the new values are registered under new handles.
#include "python/mirvanta/ext/python.h"

#include "python/mirvanta/ext/method_table.h"
#include "python/mirvanta/ext/builtin_sequences.h"
#include "python/mirvanta/ext/families.h"
#include "python/mirvanta/ext/hv_sequences.h"

namespace mirvanta::ext {

namespace {

using base::Result;
using D = Receiver<hv::Domain>;
using Vector = Live<hv::HyperBinary>;

// Builds a fresh Domain by value from the receiver's id, so the hv call that follows works on a
// temporary of this entry and not on the Domain object in the handle table. Each factory below
// calls it once and passes the result straight on.
hv::Domain Id(const D& r) { return hv::Domain(r->ID()); }
// Only the type changes here; no range is checked, so the number from Python reaches the hv
// function without being looked at.
hv::Model ModelArg(int32_t model) { return static_cast<hv::Model>(model); }
// The span borrows the items and owns nothing. The callers pass it a parameter they hold by value,
// which lives until the entry returns, so the view is good for the hv call and must not be kept
// beyond it. No items give a span of length zero.
std::span<const uint8_t> BytesOf(const Items<uint8_t>& bytes) {
  return std::span<const uint8_t>(bytes.items.data(), bytes.items.size());
}

// The id goes back as a plain number, so unlike the factories this entry makes no new object.
uint64_t Domain_ID(D r) { return r->ID(); }

// Returns a bare NewObject where the other factories return a Result, so this body has no way to
// report a refusal.
NewObject NewSparseOperation(D r, int32_t model, uint64_t seed) {
  return NewCopy(Id(r).NewSparseOperation(ModelArg(model), seed));
}

// The offsets are viewed in place through BytesOf and not copied on the way to the domain.
Result<NewObject> NewSparseSegmented(D r, int32_t model, Items<uint8_t> offsets) {
  return NewCopy(Id(r).NewSparseSegmented(ModelArg(model), BytesOf(offsets)));
}

NewObject NewSparseSegmentedIdentity(D r, int32_t model) {
  return NewCopy(Id(r).NewSparseSegmentedIdentity(ModelArg(model)));
}

// Registered under the longer name NewSparseSegmentedFromSeed; the five functions that follow are
// shortened in the same way, so look them up in DomainEntries and not by their C++ names.
Result<NewObject> FromSeed(D r, int32_t model, uint64_t seed) {
  return NewCopy(Id(r).NewSparseSegmentedFromSeed(ModelArg(model), seed));
}
// Like the model, the prewired number is cast without a check of its range.
Result<NewObject> Prewired(D r, int32_t model, int32_t prewired) {
  return NewCopy(
      Id(r).NewSparseSegmentedPrewired(ModelArg(model), static_cast<hv::Prewired>(prewired)));
}
Result<NewObject> FromSeedWord(D r, int32_t model, std::string word) {
  return NewCopy(Id(r).NewSparseSegmentedFromSeedWord(ModelArg(model), word));
}
// The Full forms differ from their short ones by the exponent, which is signed and is passed on as
// given, zero and negative values included.
Result<NewObject> FromSeedFull(D r, int32_t model, uint64_t seed, int64_t exponent) {
  return NewCopy(Id(r).NewSparseSegmentedFromSeedFull(ModelArg(model), seed, exponent));
}
Result<NewObject> PrewiredFull(D r, int32_t model, int32_t prewired, int64_t exponent) {
  return NewCopy(Id(r).NewSparseSegmentedPrewiredFull(
      ModelArg(model), static_cast<hv::Prewired>(prewired), exponent));
}
Result<NewObject> FromSeedWordFull(D r, int32_t model, std::string word, int64_t exponent) {
  return NewCopy(Id(r).NewSparseSegmentedFromSeedWordFull(ModelArg(model), word, exponent));
}

// The operation is dereferenced with no test for null, so it relies on Live holding an object by
// the time the body runs.
Result<NewObject> NewRandomSparseSegmented(D r, Live<hv::SparseOperation> so) {
  return NewCopy(Id(r).NewRandomSparseSegmented(*so));
}

// The entry owns its list of parts, so it can move the items into the knot instead of copying the
// list.
Result<NewObject> NewKnot(D r, Vectors parts) {
  return MakeNewObject(hv::NewKnot(Id(r), std::move(parts.items)));
}

Result<NewObject> NewNecklace(D r, uint64_t seed, Vectors pearls) {
  return MakeNewObject(hv::NewNecklace(Id(r), seed, std::move(pearls.items)));
}

// Nothing here compares the number of weights with the number of pearls; both lists are moved on
// as they came.
Result<NewObject> NewWeightedNecklace(D r, uint64_t seed, Items<double> weights, Vectors pearls) {
  return MakeNewObject(
      hv::NewWeightedNecklace(Id(r), seed, std::move(weights.items), std::move(pearls.items)));
}

// The set is shared with the necklace, not copied, and only as const. A null object becomes a null
// share and is passed on as such.
Result<NewObject> NewNecklaceWithSet(D r, uint64_t seed, Maybe<hv::HyperBinarySet> pearls) {
  return MakeNewObject(hv::NewNecklaceWithSet(
      Id(r), seed, std::shared_ptr<const hv::HyperBinarySet>(std::move(pearls.object))));
}

// The short form fixes the exponent at 1: a call with period 7 makes the same hv call as
// NewPeriodicFull with period 7 and exponent 1.
Result<NewObject> NewPeriodic(D r, int32_t model, uint64_t genesis, uint32_t period) {
  return MakeNewObject(hv::NewPeriodicFull(Id(r), ModelArg(model), genesis, period, 1));
}
Result<NewObject> NewPeriodicFull(D r, int32_t model, uint64_t genesis, uint32_t period,
                                  int64_t exponent) {
  return MakeNewObject(hv::NewPeriodicFull(Id(r), ModelArg(model), genesis, period, exponent));
}

Result<NewObject> NewSet(D r, Vectors members) {
  return MakeNewObject(hv::NewSet(Id(r), std::move(members.items)));
}

// Same hv function as NewSequenceWithStep, with a null step standing for none given. Python sees
// this one as NewSequence.
Result<NewObject> NewSequenceOfDomain(D r, Vectors members) {
  return MakeNewObject(hv::NewSequenceWithStep(Id(r), nullptr, std::move(members.items)));
}

Result<NewObject> NewSequenceWithStep(D r, Maybe<hv::HyperBinary> step, Vectors members) {
  return MakeNewObject(
      hv::NewSequenceWithStep(Id(r), std::move(step.object), std::move(members.items)));
}

// Only the entity is a Maybe and may be null; attribute and value are Live and have to be there.
Result<NewObject> NewEAV(D r, Maybe<hv::HyperBinary> entity, Vector attribute, Vector value) {
  return MakeNewObject(hv::NewEAV(Id(r), std::move(entity.object), std::move(attribute.object),
                                  std::move(value.object)));
}

Result<NewObject> NewKeyValue(D r, Vector key, Vector value) {
  return MakeNewObject(hv::NewKeyValue(Id(r), std::move(key.object), std::move(value.object)));
}

// root and target are handed over as the shares the arguments hold, whereas NewAssociationSimple
// below makes new vectors from theirs.
Result<NewObject> NewAssociation(D r, Vector root, std::string decorator, Vector target,
                                 double weight) {
  return MakeNewObject(hv::NewAssociation(Id(r), std::move(root.object), decorator,
                                          std::move(target.object), weight));
}

// root and target count by their cores, copied: a composite record given
// here contributes the identity core it holds until composed.
Result<NewObject> NewAssociationSimple(D r, Live<hv::SparseSegmented> root, std::string decorator,
                                       Live<hv::SparseSegmented> target) {
  return MakeNewObject(hv::NewAssociationSimple(
      Id(r), std::make_shared<hv::SparseSegmented>(*root), decorator,
      std::make_shared<hv::SparseSegmented>(*target)));
}

Result<NewObject> NewVector(D r, int32_t model, std::string origin, Items<double> coords,
                            Maybe<hv::HyperBinary> step) {
  return MakeNewObject(hv::NewVector(Id(r), ModelArg(model), origin, std::move(coords.items),
                                     std::move(step.object)));
}

Result<NewObject> NewLearner(D r, int32_t model, uint64_t seed) {
  return MakeNewObject(hv::NewLearner(Id(r), ModelArg(model), seed));
}

// state and buffer are both borrowed views of this entry's parameters, valid only until it
// returns.
Result<NewObject> NewResumedLearner(D r, int32_t model, Items<uint8_t> state, double load,
                                    Items<uint8_t> buffer) {
  return MakeNewObject(
      hv::NewResumedLearner(Id(r), ModelArg(model), BytesOf(state), load, BytesOf(buffer)));
}

Result<NewObject> NewRandomLearner(D r, Live<hv::SparseOperation> so) {
  return MakeNewObject(hv::NewRandomLearner(Id(r), *so));
}

// The algebra.

Result<NewObject> Bind(D r, Vectors operands) {
  // The operands are lent, not moved: the result is a new vector, and the parameter keeps its
  // items until the call is over.
  return NewCopy(hv::Bind(Id(r), operands.items));
}

// The forms over two or three vectors, every one of them there.
template <Result<hv::SparseSegmented> (*Op)(const hv::Domain&, const hv::HyperBinary&,
                                            const hv::HyperBinary&)>
Result<NewObject> Pair(D r, Vector a, Vector b) {
  // Op is fixed at compile time, so each instance is an entry function of its own. The order of a
  // and b is Op's own: for Release, a is the composite and b the role.
  return NewCopy(Op(Id(r), *a, *b));
}

// As Pair, with three operands in Op's order: Replace gets composite, old, new, and Substitute
// gets tmpl, role, new.
template <Result<hv::SparseSegmented> (*Op)(const hv::Domain&, const hv::HyperBinary&,
                                            const hv::HyperBinary&, const hv::HyperBinary&)>
Result<NewObject> Triple(D r, Vector a, Vector b, Vector c) {
  return NewCopy(Op(Id(r), *a, *b, *c));
}

// The bundles take their members in place, as the sequence holds them:
// nothing is copied or counted per member.
Result<NewObject> Bundle(D r, uint64_t seed, LentVectors operands) {
  // The bundle is computed inside the callback because the member list is only lent to it; what
  // leaves is the new vector or the error, never the list.
  return operands.Use([&](hv::HyperBinaryList members) -> Result<NewObject> {
    return NewCopy(hv::Bundle(Id(r), seed, members));
  });
}

Result<NewObject> BundleWeighted(D r, uint64_t seed, Items<double> weights,
                                 LentVectors operands) {
  // weights is captured by reference and outlives the callback, being a parameter of the entry
  // itself.
  return operands.Use([&](hv::HyperBinaryList members) -> Result<NewObject> {
    return NewCopy(hv::BundleWeighted(Id(r), seed, weights.items, members));
  });
}

Result<NewObject> BundleWithSet(D r, uint64_t seed, Live<hv::HyperBinarySet> hbs) {
  return NewCopy(hv::BundleWithSet(Id(r), seed, *hbs));
}

// The seed comes before the target here but after the template in SubstituteMany; the keyword
// lists in DomainEntries follow each order.
Result<NewObject> ReplaceMany(D r, uint64_t seed, Vector target, Items<hv::Replacement> reps) {
  return NewCopy(hv::ReplaceMany(Id(r), seed, *target, reps.items));
}

Result<NewObject> NewTemplate(D r, uint64_t seed, Vectors roles) {
  return NewCopy(hv::NewTemplate(Id(r), seed, roles.items));
}

Result<NewObject> SubstituteMany(D r, Vector tmpl, uint64_t seed, Items<hv::Substitution> subs) {
  return NewCopy(hv::SubstituteMany(Id(r), *tmpl, seed, subs.items));
}

// Entries made with R run with the interpreter lock released, so their bodies may use only the
// converted C++ arguments and must not touch Python objects.
constexpr Lock R = Lock::kRelease;

}  // namespace

// Pairs each function above with its Python name and keywords. The keywords match the C++
// parameters by position, starting with _handle for the receiver: NewPeriodicFull has five
// parameters and lists _handle, model, genesis, period, exponent. Reordering or adding a parameter
// therefore needs the same change here; two swapped keywords of one type, such as key and value,
// would still compile and silently exchange the arguments.
std::vector<Record> DomainEntries() {
  const std::string p = "hv_Domain_";
  return {
      CTorEntry<hv::Domain>(p + "CTor"),
      Entry<&Domain_ID, R, "_handle">::Make(p + "ID"),
      Entry<&NewSparseOperation, R, "_handle", "model", "seed">::Make(p + "NewSparseOperation"),
      Entry<&NewSparseSegmented, R, "_handle", "model", "offsets">::Make(p + "NewSparseSegmented"),
      Entry<&NewSparseSegmentedIdentity, R, "_handle", "model">::Make(
          p + "NewSparseSegmentedIdentity"),
      Entry<&FromSeed, R, "_handle", "model", "seed">::Make(p + "NewSparseSegmentedFromSeed"),
      Entry<&Prewired, R, "_handle", "model", "prewired">::Make(p + "NewSparseSegmentedPrewired"),
      Entry<&FromSeedWord, R, "_handle", "model", "seedWord">::Make(
          p + "NewSparseSegmentedFromSeedWord"),
      Entry<&FromSeedFull, R, "_handle", "model", "seed", "exponent">::Make(
          p + "NewSparseSegmentedFromSeedFull"),
      Entry<&PrewiredFull, R, "_handle", "model", "prewired", "exponent">::Make(
          p + "NewSparseSegmentedPrewiredFull"),
      Entry<&FromSeedWordFull, R, "_handle", "model", "seedWord", "exponent">::Make(
          p + "NewSparseSegmentedFromSeedWordFull"),
      Entry<&NewRandomSparseSegmented, R, "_handle", "so">::Make(p + "NewRandomSparseSegmented"),
      Entry<&NewKnot, R, "_handle", "parts">::Make(p + "NewKnot"),
      Entry<&NewNecklace, R, "_handle", "seed", "pearls">::Make(p + "NewNecklace"),
      Entry<&NewWeightedNecklace, R, "_handle", "seed", "weights", "pearls">::Make(
          p + "NewWeightedNecklace"),
      Entry<&NewNecklaceWithSet, R, "_handle", "seed", "pearls">::Make(p + "NewNecklaceWithSet"),
      Entry<&NewPeriodic, R, "_handle", "model", "genesis", "period">::Make(p + "NewPeriodic"),
      Entry<&NewPeriodicFull, R, "_handle", "model", "genesis", "period", "exponent">::Make(
          p + "NewPeriodicFull"),
      Entry<&NewSet, R, "_handle", "members">::Make(p + "NewSet"),
      Entry<&NewSequenceOfDomain, R, "_handle", "members">::Make(p + "NewSequence"),
      Entry<&NewSequenceWithStep, R, "_handle", "step", "members">::Make(p + "NewSequenceWithStep"),
      Entry<&NewEAV, R, "_handle", "entity", "attribute", "value">::Make(p + "NewEAV"),
      Entry<&NewKeyValue, R, "_handle", "key", "value">::Make(p + "NewKeyValue"),
      Entry<&NewAssociation, R, "_handle", "root", "decorator", "target", "weight">::Make(
          p + "NewAssociation"),
      Entry<&NewAssociationSimple, R, "_handle", "root", "decorator", "target">::Make(
          p + "NewAssociationSimple"),
      Entry<&NewVector, R, "_handle", "model", "origin", "coords", "step">::Make(p + "NewVector"),
      Entry<&NewLearner, R, "_handle", "model", "seed">::Make(p + "NewLearner"),
      Entry<&NewResumedLearner, R, "_handle", "model", "state", "load", "buffer">::Make(
          p + "NewResumedLearner"),
      Entry<&NewRandomLearner, R, "_handle", "so">::Make(p + "NewRandomLearner"),
      Entry<&Bind, R, "_handle", "operands">::Make(p + "Bind"),
      Entry<&Pair<&hv::BindDiff>, R, "_handle", "op0", "op1">::Make(p + "BindDiff"),
      Entry<&Pair<&hv::Release>, R, "_handle", "composite", "role">::Make(p + "Release"),
      Entry<&Pair<&hv::Imply>, R, "_handle", "x", "y">::Make(p + "Imply"),
      Entry<&Bundle, R, "_handle", "seed", "operands">::Make(p + "Bundle"),
      Entry<&BundleWeighted, R, "_handle", "seed", "weights", "operands">::Make(
          p + "BundleWeighted"),
      Entry<&BundleWithSet, R, "_handle", "seed", "hbs">::Make(p + "BundleWithSet"),
      Entry<&Triple<&hv::Replace>, R, "_handle", "composite", "old", "new">::Make(p + "Replace"),
      Entry<&ReplaceMany, R, "_handle", "seed", "target", "reps">::Make(p + "ReplaceMany"),
      Entry<&NewTemplate, R, "_handle", "seed", "roles">::Make(p + "NewTemplate"),
      Entry<&Triple<&hv::Substitute>, R, "_handle", "tmpl", "role", "new">::Make(p + "Substitute"),
      Entry<&SubstituteMany, R, "_handle", "tmpl", "seed", "subs">::Make(p + "SubstituteMany"),
  };
}

}  // namespace mirvanta::ext
