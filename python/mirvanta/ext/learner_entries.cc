// The entries of Learner and SparseOperation, the two mutable objects of the
// algebra. Both are used in place through every handle that names them, and
// both guard themselves: a learner with its own lock, an operation's
// generator with the generator's, so Python threads sharing one never tear
// its state (the order of their calls is theirs to arrange).
#include "python/mirvanta/ext/python.h"

#include "python/mirvanta/ext/method_table.h"
#include "python/mirvanta/ext/surface_args.h"

namespace mirvanta::ext {

namespace {

using L = Receiver<hv::Learner>;

// A learner from the constructor has the default domain's stream at seed 0
// (a learner cannot exist without one), the model MODEL_64K_8BIT and load 0.
base::Result<NewObject> Learner_CTor() {
  return NewObjectOf(hv::NewLearner(hv::Domain(), hv::Model::MODEL_64K_8BIT, 0));
}
int32_t Learner_Model(L r) { return static_cast<int32_t>(r->Model()); }
uint32_t Learner_Width(L r) { return r->Width(); }
uint32_t Learner_Cardinality(L r) { return r->Cardinality(); }
uint64_t Learner_StableHash(L r) { return r->StableHash(); }
NewObject Learner_Domain(L r) { return NewCopy(r->Domain()); }
base::Result<bool> Learner_Equal(L r, int64_t other) {
  auto o = RequiredVector(other, "other");
  if (!o.ok()) return o.error();
  return r->Equal(**o);
}
NewObject Learner_Core(L r) { return NewVectorObject(r->Core()); }
// The clone is a learner of its own, held in place like the original.
base::Result<NewObject> Learner_Clone(L r) {
  auto learner = std::dynamic_pointer_cast<hv::Learner>(r->Clone());
  if (!learner) return entry_detail::Fault("a learner's clone is not a learner");
  return MakeNewObject(std::move(learner));
}
std::string Learner_String(L r) { return r->String(); }
base::Result<NewObject> Learner_ProtoLoad(L r, int64_t opts) { return ProtoLoadOf(*r, opts); }
double Learner_Load(L r) { return r->Load(); }

base::Error Learner_OnObservation(L r, int64_t hb) {
  auto v = RequiredVector(hb, "hb");
  if (!v.ok()) return v.error();
  return r->OnObservation(**v);
}
base::Error Learner_OnObservationWithWeight(L r, int64_t hb, double weight) {
  auto v = RequiredVector(hb, "hb");
  if (!v.ok()) return v.error();
  return r->OnObservationWithWeight(**v, weight);
}
base::Error Learner_OnObservationSet(L r, int64_t hbs) {
  auto set = FromHandle<hv::HyperBinarySet>(hbs);
  if (!set.ok()) return set.error();
  if (!*set) return base::Error::Refuse(base::Misuse::Missing, "no set given as hbs");
  return r->OnObservationSet(**set);
}
base::Error Learner_Merge(L r, int64_t another) {
  auto other = RequiredRecord<hv::Learner>(another);
  if (!other.ok()) return other.error();
  return r->Merge(**other);
}
base::Result<double> Learner_Coefficient(L r, int64_t probe) {
  auto v = RequiredVector(probe, "probe");
  if (!v.ok()) return v.error();
  return r->Coefficient(**v);
}

// The settings records: lock-keeping, in place. A truth test of `val` that
// fails ends the call before anything is stored (the entry template's rule).

NewObject ProtoLoaderContext_CTor() {
  return MakeNewObject(std::make_shared<hv::ProtoLoaderContext>());
}
base::Result<bool> ProtoLoaderContext_Compact_Get(int64_t handle) {
  auto rec = RequiredRecord<hv::ProtoLoaderContext>(handle);
  if (!rec.ok()) return rec.error();
  return (*rec)->Compact;
}
base::Result<Void> ProtoLoaderContext_Compact_Set(int64_t handle, bool val) {
  auto rec = RequiredRecord<hv::ProtoLoaderContext>(handle);
  if (!rec.ok()) return rec.error();
  (*rec)->Compact = val;
  return Void{};
}
NewObject ProtoUnloaderContext_CTor() {
  return MakeNewObject(std::make_shared<hv::ProtoUnloaderContext>());
}

// SparseOperation: the record's fields never change; its generator is
// shared by every copy and every handle from RNG.

using S = Receiver<hv::SparseOperation>;

NewObject SparseOperation_CTor() { return MakeNewObject(std::make_shared<hv::SparseOperation>()); }
std::string SparseOperation_String(S r) { return r->String(); }
int32_t SparseOperation_Model(S r) { return static_cast<int32_t>(r->Model()); }
uint32_t SparseOperation_Width(S r) { return r->Width(); }
uint32_t SparseOperation_Cardinality(S r) { return r->Cardinality(); }
double SparseOperation_Sparsity(S r) { return r->Sparsity(); }
NewObject SparseOperation_RNG(S r) { return MakeNewObject(r->RNG()); }
uint64_t SparseOperation_SeedHigh(S r) { return r->SeedHigh(); }
uint64_t SparseOperation_SeedLow(S r) { return r->SeedLow(); }
NewObject SparseOperation_Domain(S r) { return NewCopy(r->Domain()); }
base::Result<uint64_t> SparseOperation_RandomUint64(S r) { return r->RandomUint64(); }

constexpr Lock K = Lock::kKeep;
constexpr Lock R = Lock::kRelease;

}  // namespace

std::vector<Record> LearnerEntries() {
  return {
      Entry<&Learner_CTor, K>::Make("hv_Learner_CTor"),
      Entry<&Learner_Model, R, "_handle">::Make("hv_Learner_Model"),
      Entry<&Learner_Width, R, "_handle">::Make("hv_Learner_Width"),
      Entry<&Learner_Cardinality, R, "_handle">::Make("hv_Learner_Cardinality"),
      Entry<&Learner_StableHash, R, "_handle">::Make("hv_Learner_StableHash"),
      Entry<&Learner_Domain, R, "_handle">::Make("hv_Learner_Domain"),
      Entry<&Learner_Equal, R, "_handle", "other">::Make("hv_Learner_Equal"),
      Entry<&Learner_Core, R, "_handle">::Make("hv_Learner_Core"),
      Entry<&Learner_Clone, R, "_handle">::Make("hv_Learner_Clone"),
      Entry<&Learner_String, R, "_handle">::Make("hv_Learner_String"),
      Entry<&Learner_ProtoLoad, R, "_handle", "opts">::Make("hv_Learner_ProtoLoad"),
      Entry<&Learner_Load, R, "_handle">::Make("hv_Learner_Load"),
      Entry<&Learner_OnObservation, R, "_handle", "hb">::Make("hv_Learner_OnObservation"),
      Entry<&Learner_OnObservationWithWeight, R, "_handle", "hb", "weight">::Make(
          "hv_Learner_OnObservationWithWeight"),
      Entry<&Learner_OnObservationSet, R, "_handle", "hbs">::Make("hv_Learner_OnObservationSet"),
      Entry<&Learner_Merge, R, "_handle", "another">::Make("hv_Learner_Merge"),
      Entry<&Learner_Coefficient, R, "_handle", "probe">::Make("hv_Learner_Coefficient"),
  };
}

std::vector<Record> ProtoContextEntries() {
  return {
      Entry<&ProtoLoaderContext_CTor, K>::Make("hv_ProtoLoaderContext_CTor"),
      Entry<&ProtoLoaderContext_Compact_Get, K, "handle">::Make("hv_ProtoLoaderContext_Compact_Get"),
      Entry<&ProtoLoaderContext_Compact_Set, K, "handle", "val">::Make(
          "hv_ProtoLoaderContext_Compact_Set"),
      Entry<&ProtoUnloaderContext_CTor, K>::Make("hv_ProtoUnloaderContext_CTor"),
  };
}

std::vector<Record> SparseOperationEntries() {
  const std::string p = "hv_SparseOperation_";
  return {
      Entry<&SparseOperation_CTor, K>::Make(p + "CTor"),
      Entry<&SparseOperation_String, R, "_handle">::Make(p + "String"),
      Entry<&SparseOperation_Model, R, "_handle">::Make(p + "Model"),
      Entry<&SparseOperation_Width, R, "_handle">::Make(p + "Width"),
      Entry<&SparseOperation_Cardinality, R, "_handle">::Make(p + "Cardinality"),
      Entry<&SparseOperation_Sparsity, R, "_handle">::Make(p + "Sparsity"),
      Entry<&SparseOperation_RNG, R, "_handle">::Make(p + "RNG"),
      Entry<&SparseOperation_SeedHigh, R, "_handle">::Make(p + "SeedHigh"),
      Entry<&SparseOperation_SeedLow, R, "_handle">::Make(p + "SeedLow"),
      Entry<&SparseOperation_Domain, R, "_handle">::Make(p + "Domain"),
      Entry<&SparseOperation_RandomUint64, R, "_handle">::Make(p + "RandomUint64"),
  };
}

}  // namespace mirvanta::ext
