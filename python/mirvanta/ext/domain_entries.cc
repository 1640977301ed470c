// The entries of Domain: the factory of vectors, composites, necklaces,
// periodic vectors, learners and random sources, and the domain's algebra.
//
// Every entry reads the receiver's id once, at the call, and never writes
// it; the new values are registered under new handles.
#include "python/mirvanta/ext/python.h"

#include "python/mirvanta/ext/method_table.h"
#include "python/mirvanta/ext/surface_args.h"

namespace mirvanta::ext {

namespace {

using D = Receiver<hv::Domain>;

hv::Domain Id(const D& r) { return hv::Domain(r->ID()); }

NewObject Domain_CTor() { return MakeNewObject(std::make_shared<hv::Domain>()); }
uint64_t Domain_ID(D r) { return r->ID(); }

NewObject NewSparseOperation(D r, int32_t model, uint64_t seed) {
  return NewCopy(Id(r).NewSparseOperation(ModelArg(model), seed));
}

base::Result<NewObject> NewSparseSegmented(D r, int32_t model, int64_t offsets) {
  auto bytes = BytesArg(offsets);
  if (!bytes.ok()) return bytes.error();
  return NewVectorObject(Id(r).NewSparseSegmented(
      ModelArg(model), std::span<const uint8_t>(bytes->data(), bytes->size())));
}

NewObject NewSparseSegmentedIdentity(D r, int32_t model) {
  return NewVectorObject(Id(r).NewSparseSegmentedIdentity(ModelArg(model)));
}

base::Result<NewObject> FromSeed(D r, int32_t model, uint64_t seed) {
  return NewVectorObject(Id(r).NewSparseSegmentedFromSeed(ModelArg(model), seed));
}
base::Result<NewObject> Prewired(D r, int32_t model, int32_t prewired) {
  return NewVectorObject(
      Id(r).NewSparseSegmentedPrewired(ModelArg(model), static_cast<hv::Prewired>(prewired)));
}
base::Result<NewObject> FromSeedWord(D r, int32_t model, std::string word) {
  return NewVectorObject(Id(r).NewSparseSegmentedFromSeedWord(ModelArg(model), word));
}
base::Result<NewObject> FromSeedFull(D r, int32_t model, uint64_t seed, int64_t exponent) {
  return NewVectorObject(Id(r).NewSparseSegmentedFromSeedFull(ModelArg(model), seed, exponent));
}
base::Result<NewObject> PrewiredFull(D r, int32_t model, int32_t prewired, int64_t exponent) {
  return NewVectorObject(Id(r).NewSparseSegmentedPrewiredFull(
      ModelArg(model), static_cast<hv::Prewired>(prewired), exponent));
}
base::Result<NewObject> FromSeedWordFull(D r, int32_t model, std::string word, int64_t exponent) {
  return NewVectorObject(
      Id(r).NewSparseSegmentedFromSeedWordFull(ModelArg(model), word, exponent));
}

base::Result<NewObject> NewRandomSparseSegmented(D r, int64_t so) {
  auto op = RequiredRecord<hv::SparseOperation>(so);
  if (!op.ok()) return op.error();
  return NewVectorObject(Id(r).NewRandomSparseSegmented(**op));
}

base::Result<NewObject> NewKnot(D r, int64_t parts) {
  auto list = VectorsArg(parts, "parts");
  if (!list.ok()) return list.error();
  return NewObjectOf(hv::NewKnot(Id(r), std::move(*list)));
}

base::Result<NewObject> NewNecklace(D r, uint64_t seed, int64_t pearls) {
  auto list = VectorsArg(pearls, "pearls");
  if (!list.ok()) return list.error();
  return NewObjectOf(hv::NewNecklace(Id(r), seed, std::move(*list)));
}

base::Result<NewObject> NewWeightedNecklace(D r, uint64_t seed, int64_t weights, int64_t pearls) {
  auto w = DoublesArg(weights);
  if (!w.ok()) return w.error();
  auto list = VectorsArg(pearls, "pearls");
  if (!list.ok()) return list.error();
  return NewObjectOf(hv::NewWeightedNecklace(Id(r), seed, std::move(*w), std::move(*list)));
}

base::Result<NewObject> NewNecklaceWithSet(D r, uint64_t seed, int64_t pearls) {
  auto set = FromHandle<hv::HyperBinarySet>(pearls);
  if (!set.ok()) return set.error();
  return NewObjectOf(
      hv::NewNecklaceWithSet(Id(r), seed, std::shared_ptr<const hv::HyperBinarySet>(*set)));
}

base::Result<NewObject> NewPeriodic(D r, int32_t model, uint64_t genesis, uint32_t period) {
  return NewObjectOf(hv::NewPeriodicFull(Id(r), ModelArg(model), genesis, period, 1));
}
base::Result<NewObject> NewPeriodicFull(D r, int32_t model, uint64_t genesis, uint32_t period,
                                        int64_t exponent) {
  return NewObjectOf(hv::NewPeriodicFull(Id(r), ModelArg(model), genesis, period, exponent));
}

base::Result<NewObject> NewSet(D r, int64_t members) {
  auto list = VectorsArg(members, "members");
  if (!list.ok()) return list.error();
  return NewObjectOf(hv::NewSet(Id(r), std::move(*list)));
}

base::Result<NewObject> NewSequenceOfDomain(D r, int64_t members) {
  auto list = VectorsArg(members, "members");
  if (!list.ok()) return list.error();
  return NewObjectOf(hv::NewSequenceWithStep(Id(r), nullptr, std::move(*list)));
}

base::Result<NewObject> NewSequenceWithStep(D r, int64_t step, int64_t members) {
  auto s = VectorArg(step);
  if (!s.ok()) return s.error();
  auto list = VectorsArg(members, "members");
  if (!list.ok()) return list.error();
  return NewObjectOf(hv::NewSequenceWithStep(Id(r), std::move(*s), std::move(*list)));
}

base::Result<NewObject> NewEAV(D r, int64_t entity, int64_t attribute, int64_t value) {
  auto e = VectorArg(entity);
  if (!e.ok()) return e.error();
  auto a = RequiredVector(attribute, "attribute");
  if (!a.ok()) return a.error();
  auto v = RequiredVector(value, "value");
  if (!v.ok()) return v.error();
  return NewObjectOf(hv::NewEAV(Id(r), std::move(*e), std::move(*a), std::move(*v)));
}

base::Result<NewObject> NewKeyValue(D r, int64_t key, int64_t value) {
  auto k = RequiredVector(key, "key");
  if (!k.ok()) return k.error();
  auto v = RequiredVector(value, "value");
  if (!v.ok()) return v.error();
  return NewObjectOf(hv::NewKeyValue(Id(r), std::move(*k), std::move(*v)));
}

base::Result<NewObject> NewAssociation(D r, int64_t root, std::string decorator, int64_t target,
                                       double weight) {
  auto ro = RequiredVector(root, "root");
  if (!ro.ok()) return ro.error();
  auto t = RequiredVector(target, "target");
  if (!t.ok()) return t.error();
  return NewObjectOf(
      hv::NewAssociation(Id(r), std::move(*ro), decorator, std::move(*t), weight));
}

// root and target count by their cores, copied: a composite record given
// here contributes the identity core it holds until composed.
base::Result<NewObject> NewAssociationSimple(D r, int64_t root, std::string decorator,
                                             int64_t target) {
  auto ro = RequiredRecord<hv::SparseSegmented>(root);
  if (!ro.ok()) return ro.error();
  auto t = RequiredRecord<hv::SparseSegmented>(target);
  if (!t.ok()) return t.error();
  return NewObjectOf(hv::NewAssociationSimple(Id(r), std::make_shared<hv::SparseSegmented>(**ro),
                                              decorator,
                                              std::make_shared<hv::SparseSegmented>(**t)));
}

base::Result<NewObject> NewVector(D r, int32_t model, std::string origin, int64_t coords,
                                  int64_t step) {
  auto c = DoublesArg(coords);
  if (!c.ok()) return c.error();
  auto s = VectorArg(step);
  if (!s.ok()) return s.error();
  return NewObjectOf(hv::NewVector(Id(r), ModelArg(model), origin, std::move(*c), std::move(*s)));
}

base::Result<NewObject> NewLearner(D r, int32_t model, uint64_t seed) {
  return NewObjectOf(hv::NewLearner(Id(r), ModelArg(model), seed));
}

base::Result<NewObject> NewResumedLearner(D r, int32_t model, int64_t state, double load,
                                          int64_t buffer) {
  auto s = BytesArg(state);
  if (!s.ok()) return s.error();
  auto b = BytesArg(buffer);
  if (!b.ok()) return b.error();
  return NewObjectOf(hv::NewResumedLearner(Id(r), ModelArg(model),
                                           std::span<const uint8_t>(s->data(), s->size()), load,
                                           std::span<const uint8_t>(b->data(), b->size())));
}

base::Result<NewObject> NewRandomLearner(D r, int64_t so) {
  auto op = RequiredRecord<hv::SparseOperation>(so);
  if (!op.ok()) return op.error();
  return NewObjectOf(hv::NewRandomLearner(Id(r), **op));
}

// The algebra.

base::Result<NewObject> Bind(D r, int64_t operands) {
  auto list = VectorsArg(operands, "operands");
  if (!list.ok()) return list.error();
  return NewVectorObject(hv::Bind(Id(r), *list));
}

// The two-vector forms: both operands must be there.
template <base::Result<hv::SparseSegmented> (*Op)(const hv::Domain&, const hv::HyperBinary&,
                                                  const hv::HyperBinary&)>
base::Result<NewObject> Pair(const D& r, int64_t a, const char* a_name, int64_t b,
                             const char* b_name) {
  auto x = RequiredVector(a, a_name);
  if (!x.ok()) return x.error();
  auto y = RequiredVector(b, b_name);
  if (!y.ok()) return y.error();
  return NewVectorObject(Op(Id(r), **x, **y));
}

base::Result<NewObject> BindDiff(D r, int64_t op0, int64_t op1) {
  return Pair<&hv::BindDiff>(r, op0, "op0", op1, "op1");
}
base::Result<NewObject> Release(D r, int64_t composite, int64_t role) {
  return Pair<&hv::Release>(r, composite, "composite", role, "role");
}
base::Result<NewObject> Imply(D r, int64_t x, int64_t y) {
  return Pair<&hv::Imply>(r, x, "x", y, "y");
}

base::Result<NewObject> Bundle(D r, uint64_t seed, int64_t operands) {
  auto list = VectorsArg(operands, "operands");
  if (!list.ok()) return list.error();
  return NewVectorObject(hv::Bundle(Id(r), seed, *list));
}

base::Result<NewObject> BundleWeighted(D r, uint64_t seed, int64_t weights, int64_t operands) {
  auto w = DoublesArg(weights);
  if (!w.ok()) return w.error();
  auto list = VectorsArg(operands, "operands");
  if (!list.ok()) return list.error();
  return NewVectorObject(hv::BundleWeighted(Id(r), seed, *w, *list));
}

base::Result<NewObject> BundleWithSet(D r, uint64_t seed, int64_t hbs) {
  auto set = FromHandle<hv::HyperBinarySet>(hbs);
  if (!set.ok()) return set.error();
  if (!*set) return base::Error::Refuse(base::Misuse::Missing, "no set given as hbs");
  return NewVectorObject(hv::BundleWithSet(Id(r), seed, **set));
}

template <typename Op>
base::Result<NewObject> Triple(const D& r, int64_t a, const char* a_name, int64_t b,
                               const char* b_name, int64_t c, const char* c_name, Op op) {
  auto x = RequiredVector(a, a_name);
  if (!x.ok()) return x.error();
  auto y = RequiredVector(b, b_name);
  if (!y.ok()) return y.error();
  auto z = RequiredVector(c, c_name);
  if (!z.ok()) return z.error();
  return NewVectorObject(op(Id(r), **x, **y, **z));
}

base::Result<NewObject> Replace(D r, int64_t composite, int64_t old_part, int64_t new_part) {
  return Triple(r, composite, "composite", old_part, "old", new_part, "new", &hv::Replace);
}

base::Result<NewObject> ReplaceMany(D r, uint64_t seed, int64_t target, int64_t reps) {
  auto t = RequiredVector(target, "target");
  if (!t.ok()) return t.error();
  auto pairs = SliceFromHandle<hv::Replacement>(reps);
  if (!pairs.ok()) return pairs.error();
  std::vector<hv::Replacement> list = pairs->ToVector();
  return NewVectorObject(hv::ReplaceMany(Id(r), seed, **t, list));
}

base::Result<NewObject> NewTemplate(D r, uint64_t seed, int64_t roles) {
  auto list = VectorsArg(roles, "roles");
  if (!list.ok()) return list.error();
  return NewVectorObject(hv::NewTemplate(Id(r), seed, *list));
}

base::Result<NewObject> Substitute(D r, int64_t tmpl, int64_t role, int64_t new_part) {
  return Triple(r, tmpl, "tmpl", role, "role", new_part, "new", &hv::Substitute);
}

base::Result<NewObject> SubstituteMany(D r, int64_t tmpl, uint64_t seed, int64_t subs) {
  auto t = RequiredVector(tmpl, "tmpl");
  if (!t.ok()) return t.error();
  auto pairs = SliceFromHandle<hv::Substitution>(subs);
  if (!pairs.ok()) return pairs.error();
  std::vector<hv::Substitution> list = pairs->ToVector();
  return NewVectorObject(hv::SubstituteMany(Id(r), **t, seed, list));
}

constexpr Lock K = Lock::kKeep;
constexpr Lock R = Lock::kRelease;

}  // namespace

std::vector<Record> DomainEntries() {
  const std::string p = "hv_Domain_";
  return {
      Entry<&Domain_CTor, K>::Make(p + "CTor"),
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
      Entry<&BindDiff, R, "_handle", "op0", "op1">::Make(p + "BindDiff"),
      Entry<&Release, R, "_handle", "composite", "role">::Make(p + "Release"),
      Entry<&Imply, R, "_handle", "x", "y">::Make(p + "Imply"),
      Entry<&Bundle, R, "_handle", "seed", "operands">::Make(p + "Bundle"),
      Entry<&BundleWeighted, R, "_handle", "seed", "weights", "operands">::Make(
          p + "BundleWeighted"),
      Entry<&BundleWithSet, R, "_handle", "seed", "hbs">::Make(p + "BundleWithSet"),
      Entry<&Replace, R, "_handle", "composite", "old", "new">::Make(p + "Replace"),
      Entry<&ReplaceMany, R, "_handle", "seed", "target", "reps">::Make(p + "ReplaceMany"),
      Entry<&NewTemplate, R, "_handle", "seed", "roles">::Make(p + "NewTemplate"),
      Entry<&Substitute, R, "_handle", "tmpl", "role", "new">::Make(p + "Substitute"),
      Entry<&SubstituteMany, R, "_handle", "tmpl", "seed", "subs">::Make(p + "SubstituteMany"),
  };
}

}  // namespace mirvanta::ext
