// The entries of the two set kinds, Periodic, Substitution, Association and
// Vector. Their values are immutable (a set's member storage is shared with
// the sequences it was made from, see set.h), except that a Substitution
// changes in place through its field setters and a uniform set, itself a
// sequence of vectors, through its six sequence entries.
#include "python/mirvanta/ext/python.h"

#include "python/mirvanta/ext/method_table.h"
#include "internal/hv/proto_load.h"
#include "python/mirvanta/ext/families.h"
#include "python/mirvanta/ext/hv_sequences.h"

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

using base::Result;

Result<int32_t> ModelOf(Result<hv::Model> model) {
  if (!model.ok()) return model.error();
  return static_cast<int32_t>(*model);
}

// A probe that is not live is refused only when a member must be compared
// with it: an empty set gives its own answer without reading the probe.
Result<double> InnerProdOf(const hv::HyperBinarySet& set, const Maybe<hv::HyperBinary>& hb) {
  if (!hb) {
    if (set.Count() == 0) return set.InnerProd(hv::SparseSegmented());
    return NamesNothing("hb", hb.handle, WhatOf<hv::HyperBinary>());
  }
  return set.InnerProd(*hb);
}

template <typename Self>
Result<NewObject> ProtoLoad(Self self, LoadOptions opts) {
  return MakeNewObject(hv::ProtoLoad(*self, opts.items));
}

using W = Receiver<hv::HyperBinaryWeightedSet>;
using WeightedSet = hv::HyperBinaryWeightedSet;

NewObject WeightedSet_CTor() { return MakeNewObject(std::make_shared<WeightedSet>()); }
Result<double> WeightedSet_InnerProd(W r, Maybe<hv::HyperBinary> hb) { return InnerProdOf(*r, hb); }

// Periodic.

using P = Receiver<hv::Periodic>;

NewObject Periodic_CTor() { return MakeNewObject(std::make_shared<hv::Periodic>()); }
bool Periodic_Equal(P r, Maybe<hv::HyperBinary> other) { return other && r->Equal(*other); }

// Substitution: in place, like Replacement (a record from the constructor
// or an element of a Substitution sequence).

NewObject Substitution_CTor() { return MakeNewObject(std::make_shared<hv::Substitution>()); }

// Association.

using A = Receiver<hv::Association>;

NewObject Association_CTor() { return MakeNewObject(std::make_shared<hv::Association>()); }

// Vector.

using V = Receiver<hv::Vector>;

NewObject Vector_CTor() { return MakeNewObject(std::make_shared<hv::Vector>()); }

// HyperBinaryUniformSet: the methods that are not sequence operations. Each
// works on a copy of the set taken when it starts (the header only; the
// members stay shared), so an append on another thread during the call
// changes nothing it sees, and its member count stays the one it read.

using U = Receiver<hv::HyperBinaryUniformSet>;
using UniformSet = hv::HyperBinaryUniformSet;

std::string UniformSet_String(U r) { return UniformSet(*r).String(); }
Result<int32_t> UniformSet_Model(U r) { return ModelOf(UniformSet(*r).Model()); }
Result<uint32_t> UniformSet_Width(U r) { return UniformSet(*r).Width(); }
Result<uint32_t> UniformSet_Cardinality(U r) { return UniformSet(*r).Cardinality(); }
uint32_t UniformSet_Count(U r) { return UniformSet(*r).Count(); }
Result<double> UniformSet_InnerProd(U r, Maybe<hv::HyperBinary> hb) {
  return InnerProdOf(UniformSet(*r), hb);
}
Result<NewObject> UniformSet_Clone(U r) { return NewValue(UniformSet(*r).Clone()); }
Result<NewObject> UniformSet_ProtoLoad(U r, LoadOptions opts) {
  return MakeNewObject(hv::ProtoLoad(UniformSet(*r), opts.items));
}

constexpr Lock K = Lock::kKeep;
constexpr Lock R = Lock::kRelease;

}  // namespace

std::vector<Record> SetRecordEntries() {
  const std::string w = "hv_HyperBinaryWeightedSet_";
  std::vector<Record> all = {
      Entry<&WeightedSet_CTor, K>::Make(w + "CTor"),
      Method<W, &WeightedSet::String>::Make(w + "String"),
      Method<W, &WeightedSet::Model>::Make(w + "Model"),
      Method<W, &WeightedSet::Width>::Make(w + "Width"),
      Method<W, &WeightedSet::Cardinality>::Make(w + "Cardinality"),
      Method<W, &WeightedSet::Count>::Make(w + "Count"),
      Entry<&WeightedSet_InnerProd, R, "_handle", "hb">::Make(w + "InnerProd"),
      ValueMethod<W, &WeightedSet::Clone>::Make(w + "Clone"),
      Entry<&ProtoLoad<W>, R, "_handle", "opts">::Make(w + "ProtoLoad"),

      Entry<&Periodic_CTor, K>::Make("hv_Periodic_CTor"),
      Method<P, &hv::Periodic::String>::Make("hv_Periodic_String"),
      Entry<&ProtoLoad<P>, R, "_handle", "opts">::Make("hv_Periodic_ProtoLoad"),
      Entry<&Periodic_Equal, R, "_handle", "other">::Make("hv_Periodic_Equal"),
      Method<P, &hv::Periodic::Period>::Make("hv_Periodic_Period"),
      Method<P, &hv::Periodic::Exponent>::Make("hv_Periodic_Exponent"),

      Entry<&Substitution_CTor, K>::Make("hv_Substitution_CTor"),
  };
  for (auto& r : FieldEntries<&hv::Substitution::Role>("hv_Substitution_Role")) all.push_back(r);
  for (auto& r : FieldEntries<&hv::Substitution::New>("hv_Substitution_New")) all.push_back(r);
  std::vector<Record> association = {
      Entry<&Association_CTor, K>::Make("hv_Association_CTor"),
      Method<A, &hv::Association::String>::Make("hv_Association_String"),
      Entry<&ProtoLoad<A>, R, "_handle", "opts">::Make("hv_Association_ProtoLoad"),
      Method<A, &hv::Association::Core>::Make("hv_Association_Core"),
      Method<A, &hv::Association::Signature>::Make("hv_Association_Signature"),
      Method<A, &hv::Association::MemberCount>::Make("hv_Association_MemberCount"),
      Method<A, &hv::Association::Member, "idx">::Make("hv_Association_Member"),
      ValueMethod<A, &hv::Association::Compose, "seed">::Make("hv_Association_Compose"),
      Method<A, &hv::Association::CompositionSeed>::Make("hv_Association_CompositionSeed"),
  };
  for (auto& r : association) all.push_back(std::move(r));
  return all;
}

std::vector<Record> VectorEntries() {
  const std::string v = "hv_Vector_";
  return {
      Entry<&Vector_CTor, K>::Make(v + "CTor"),
      Method<V, &hv::Vector::String>::Make(v + "String"),
      Entry<&ProtoLoad<V>, R, "_handle", "opts">::Make(v + "ProtoLoad"),
      Method<V, &hv::Vector::Core>::Make(v + "Core"),
      ValueMethod<V, &hv::Vector::Clone>::Make(v + "Clone"),
      Method<V, &hv::Vector::Signature>::Make(v + "Signature"),
      Method<V, &hv::Vector::MemberCount>::Make(v + "MemberCount"),
      Method<V, &hv::Vector::Member, "idx">::Make(v + "Member"),
      ValueMethod<V, &hv::Vector::Compose, "seed">::Make(v + "Compose"),
      Method<V, &hv::Vector::CompositionSeed>::Make(v + "CompositionSeed"),
      Method<V, &hv::Vector::Origin>::Make(v + "Origin"),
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
