// The entries of the two set kinds, Periodic, Substitution, Association and
// Vector. Their values are immutable (a set's member storage is shared with
// the sequences it was made from, see set.h), except that a Substitution
// changes in place through its field setters and a uniform set, itself a
// sequence of vectors, through its six sequence entries.
#include "python/mirvanta/ext/python.h"

#include "python/mirvanta/ext/method_table.h"
#include "python/mirvanta/ext/surface_args.h"

namespace mirvanta::ext {

// A uniform set as the sequence family holds it: the handle names the set,
// whose member header has its own lock (set.h). Its entries follow the
// hypervector sequence's, but the two handle kinds are not accepted for
// each other, and a subslice of a set is a set.
template <>
struct SequenceHolder<hv::HyperBinaryUniformSet> {
  static hv::HyperBinarySlice Header(const hv::HyperBinaryUniformSet& set) {
    return set.Members();
  }
  static void Append(hv::HyperBinaryUniformSet& set, HyperBinaryRef member) {
    set.Append(std::move(member));
  }
};

namespace {

base::Result<int32_t> ModelOf(base::Result<hv::Model> model) {
  if (!model.ok()) return model.error();
  return static_cast<int32_t>(*model);
}

base::Result<double> InnerProdOf(const hv::HyperBinarySet& set, int64_t hb) {
  auto v = VectorArg(hb);
  if (!v.ok()) return v.error();
  if (!*v) {
    if (set.Count() == 0) return set.InnerProd(hv::SparseSegmented());
    return base::Error::Refuse(base::Misuse::Missing, "no vector given as hb");
  }
  return set.InnerProd(**v);
}

base::Result<NewObject> CloneOf(const hv::HyperBinarySet& set) {
  return NewObjectOf(set.Clone());
}

// HyperBinaryWeightedSet.

using W = Receiver<hv::HyperBinaryWeightedSet>;

NewObject WeightedSet_CTor() { return MakeNewObject(std::make_shared<hv::HyperBinaryWeightedSet>()); }
std::string WeightedSet_String(W r) { return r->String(); }
base::Result<int32_t> WeightedSet_Model(W r) { return ModelOf(r->Model()); }
base::Result<uint32_t> WeightedSet_Width(W r) { return r->Width(); }
base::Result<uint32_t> WeightedSet_Cardinality(W r) { return r->Cardinality(); }
uint32_t WeightedSet_Count(W r) { return r->Count(); }
base::Result<double> WeightedSet_InnerProd(W r, int64_t hb) { return InnerProdOf(*r, hb); }
base::Result<NewObject> WeightedSet_Clone(W r) { return CloneOf(*r); }
base::Result<NewObject> WeightedSet_ProtoLoad(W r, int64_t opts) { return ProtoLoadOf(*r, opts); }

// Periodic.

using P = Receiver<hv::Periodic>;

NewObject Periodic_CTor() { return MakeNewObject(std::make_shared<hv::Periodic>()); }
std::string Periodic_String(P r) { return r->String(); }
base::Result<NewObject> Periodic_ProtoLoad(P r, int64_t opts) { return ProtoLoadOf(*r, opts); }
base::Result<bool> Periodic_Equal(P r, int64_t other) {
  auto o = VectorArg(other);
  if (!o.ok()) return o.error();
  return *o && r->Equal(**o);
}
uint32_t Periodic_Period(P r) { return r->Period(); }
int32_t Periodic_Exponent(P r) { return r->Exponent(); }

// Substitution: in place, like Replacement (a record from the constructor
// or an element of a Substitution sequence).

NewObject Substitution_CTor() { return MakeNewObject(std::make_shared<hv::Substitution>()); }
base::Result<NewObject> Substitution_Role_Get(int64_t handle) {
  auto rec = RequiredRecord<hv::Substitution>(handle);
  if (!rec.ok()) return rec.error();
  return MakeNewObject((*rec)->Role);
}
base::Result<Void> Substitution_Role_Set(int64_t handle, int64_t val) {
  auto rec = RequiredRecord<hv::Substitution>(handle);
  if (!rec.ok()) return rec.error();
  auto v = VectorArg(val);
  if (!v.ok()) return v.error();
  (*rec)->Role = std::move(*v);
  return Void{};
}
base::Result<NewObject> Substitution_New_Get(int64_t handle) {
  auto rec = RequiredRecord<hv::Substitution>(handle);
  if (!rec.ok()) return rec.error();
  return MakeNewObject((*rec)->New);
}
base::Result<Void> Substitution_New_Set(int64_t handle, int64_t val) {
  auto rec = RequiredRecord<hv::Substitution>(handle);
  if (!rec.ok()) return rec.error();
  auto v = VectorArg(val);
  if (!v.ok()) return v.error();
  (*rec)->New = std::move(*v);
  return Void{};
}

// Association.

using A = Receiver<hv::Association>;

NewObject Association_CTor() { return MakeNewObject(std::make_shared<hv::Association>()); }
std::string Association_String(A r) { return r->String(); }
base::Result<NewObject> Association_ProtoLoad(A r, int64_t opts) { return ProtoLoadOf(*r, opts); }
NewObject Association_Core(A r) { return NewVectorObject(r->Core()); }
uint64_t Association_Signature(A r) { return r->Signature(); }
int64_t Association_MemberCount(A r) { return r->MemberCount(); }
base::Result<NewObject> Association_Member(A r, int64_t idx) { return NewObjectOf(r->Member(idx)); }
base::Result<NewObject> Association_Compose(A r, uint64_t seed) {
  return NewObjectOf(r->Compose(seed));
}
uint64_t Association_CompositionSeed(A r) { return r->CompositionSeed(); }

// Vector.

using V = Receiver<hv::Vector>;

NewObject Vector_CTor() { return MakeNewObject(std::make_shared<hv::Vector>()); }
std::string Vector_String(V r) { return r->String(); }
base::Result<NewObject> Vector_ProtoLoad(V r, int64_t opts) { return ProtoLoadOf(*r, opts); }
NewObject Vector_Core(V r) { return NewVectorObject(r->Core()); }
NewObject Vector_Clone(V r) { return MakeNewObject(r->Clone()); }
uint64_t Vector_Signature(V r) { return r->Signature(); }
int64_t Vector_MemberCount(V r) { return r->MemberCount(); }
base::Result<NewObject> Vector_Member(V r, int64_t idx) { return NewObjectOf(r->Member(idx)); }
base::Result<NewObject> Vector_Compose(V r, uint64_t seed) { return NewObjectOf(r->Compose(seed)); }
uint64_t Vector_CompositionSeed(V r) { return r->CompositionSeed(); }
base::Result<NewObject> Vector_Origin(V r) { return NewVectorObject(r->Origin()); }

// HyperBinaryUniformSet: the methods that are not sequence operations. Each
// works on a copy of the set taken when it starts (the header only; the
// members stay shared), so an append on another thread during the call
// changes nothing it sees, and its member count stays the one it read.

using U = Receiver<hv::HyperBinaryUniformSet>;
using UniformSet = hv::HyperBinaryUniformSet;

std::string UniformSet_String(U r) { return UniformSet(*r).String(); }
base::Result<int32_t> UniformSet_Model(U r) { return ModelOf(UniformSet(*r).Model()); }
base::Result<uint32_t> UniformSet_Width(U r) { return UniformSet(*r).Width(); }
base::Result<uint32_t> UniformSet_Cardinality(U r) { return UniformSet(*r).Cardinality(); }
uint32_t UniformSet_Count(U r) { return UniformSet(*r).Count(); }
base::Result<double> UniformSet_InnerProd(U r, int64_t hb) {
  return InnerProdOf(UniformSet(*r), hb);
}
base::Result<NewObject> UniformSet_Clone(U r) { return CloneOf(UniformSet(*r)); }
base::Result<NewObject> UniformSet_ProtoLoad(U r, int64_t opts) {
  return ProtoLoadOf(UniformSet(*r), opts);
}

constexpr Lock K = Lock::kKeep;
constexpr Lock R = Lock::kRelease;

}  // namespace

std::vector<Record> SetRecordEntries() {
  const std::string w = "hv_HyperBinaryWeightedSet_";
  return {
      Entry<&WeightedSet_CTor, K>::Make(w + "CTor"),
      Entry<&WeightedSet_String, R, "_handle">::Make(w + "String"),
      Entry<&WeightedSet_Model, R, "_handle">::Make(w + "Model"),
      Entry<&WeightedSet_Width, R, "_handle">::Make(w + "Width"),
      Entry<&WeightedSet_Cardinality, R, "_handle">::Make(w + "Cardinality"),
      Entry<&WeightedSet_Count, R, "_handle">::Make(w + "Count"),
      Entry<&WeightedSet_InnerProd, R, "_handle", "hb">::Make(w + "InnerProd"),
      Entry<&WeightedSet_Clone, R, "_handle">::Make(w + "Clone"),
      Entry<&WeightedSet_ProtoLoad, R, "_handle", "opts">::Make(w + "ProtoLoad"),

      Entry<&Periodic_CTor, K>::Make("hv_Periodic_CTor"),
      Entry<&Periodic_String, R, "_handle">::Make("hv_Periodic_String"),
      Entry<&Periodic_ProtoLoad, R, "_handle", "opts">::Make("hv_Periodic_ProtoLoad"),
      Entry<&Periodic_Equal, R, "_handle", "other">::Make("hv_Periodic_Equal"),
      Entry<&Periodic_Period, R, "_handle">::Make("hv_Periodic_Period"),
      Entry<&Periodic_Exponent, R, "_handle">::Make("hv_Periodic_Exponent"),

      Entry<&Substitution_CTor, K>::Make("hv_Substitution_CTor"),
      Entry<&Substitution_Role_Get, K, "handle">::Make("hv_Substitution_Role_Get"),
      Entry<&Substitution_Role_Set, K, "handle", "val">::Make("hv_Substitution_Role_Set"),
      Entry<&Substitution_New_Get, K, "handle">::Make("hv_Substitution_New_Get"),
      Entry<&Substitution_New_Set, K, "handle", "val">::Make("hv_Substitution_New_Set"),

      Entry<&Association_CTor, K>::Make("hv_Association_CTor"),
      Entry<&Association_String, R, "_handle">::Make("hv_Association_String"),
      Entry<&Association_ProtoLoad, R, "_handle", "opts">::Make("hv_Association_ProtoLoad"),
      Entry<&Association_Core, R, "_handle">::Make("hv_Association_Core"),
      Entry<&Association_Signature, R, "_handle">::Make("hv_Association_Signature"),
      Entry<&Association_MemberCount, R, "_handle">::Make("hv_Association_MemberCount"),
      Entry<&Association_Member, R, "_handle", "idx">::Make("hv_Association_Member"),
      Entry<&Association_Compose, R, "_handle", "seed">::Make("hv_Association_Compose"),
      Entry<&Association_CompositionSeed, R, "_handle">::Make("hv_Association_CompositionSeed"),
  };
}

std::vector<Record> VectorEntries() {
  const std::string v = "hv_Vector_";
  return {
      Entry<&Vector_CTor, K>::Make(v + "CTor"),
      Entry<&Vector_String, R, "_handle">::Make(v + "String"),
      Entry<&Vector_ProtoLoad, R, "_handle", "opts">::Make(v + "ProtoLoad"),
      Entry<&Vector_Core, R, "_handle">::Make(v + "Core"),
      Entry<&Vector_Clone, R, "_handle">::Make(v + "Clone"),
      Entry<&Vector_Signature, R, "_handle">::Make(v + "Signature"),
      Entry<&Vector_MemberCount, R, "_handle">::Make(v + "MemberCount"),
      Entry<&Vector_Member, R, "_handle", "idx">::Make(v + "Member"),
      Entry<&Vector_Compose, R, "_handle", "seed">::Make(v + "Compose"),
      Entry<&Vector_CompositionSeed, R, "_handle">::Make(v + "CompositionSeed"),
      Entry<&Vector_Origin, R, "_handle">::Make(v + "Origin"),
  };
}

std::vector<Record> UniformSetMethodEntries() {
  const std::string u = "hv_HyperBinaryUniformSet_";
  std::vector<Record> all = NamedSequenceFamily<HyperBinaryRef, UniformSet>(
      "hv_HyperBinaryUniformSet");
  std::vector<Record> methods = {
      Entry<&UniformSet_String, R, "_handle">::Make(u + "String"),
      Entry<&UniformSet_Model, R, "_handle">::Make(u + "Model"),
      Entry<&UniformSet_Width, R, "_handle">::Make(u + "Width"),
      Entry<&UniformSet_Cardinality, R, "_handle">::Make(u + "Cardinality"),
      Entry<&UniformSet_Count, R, "_handle">::Make(u + "Count"),
      Entry<&UniformSet_InnerProd, R, "_handle", "hb">::Make(u + "InnerProd"),
      Entry<&UniformSet_Clone, R, "_handle">::Make(u + "Clone"),
      Entry<&UniformSet_ProtoLoad, R, "_handle", "opts">::Make(u + "ProtoLoad"),
  };
  for (auto& record : methods) all.push_back(std::move(record));
  return all;
}

}  // namespace mirvanta::ext
