// The entries of the two set kinds, Periodic, Substitution, Association and
// Vector. Their values are immutable (a set's member storage is shared with
// the sequences it was made from, see set.h), except that a Substitution
// changes in place through its field setters and a uniform set, itself a
// sequence of vectors, through its six sequence entries.
#include "python/mirvanta/ext/python.h"

#include "python/mirvanta/ext/method_table.h"
#include "python/mirvanta/ext/hv_families.h"
#include "python/mirvanta/ext/families.h"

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

// A probe that is not live is refused only when a member must be compared
// with it: an empty set gives its own answer without reading the probe.
template <typename Self>
Result<double> InnerProd(Self self, Maybe<hv::HyperBinary> hb) {
  if (!hb) {
    if (self->Count() == 0) return self->InnerProd(hv::SparseSegmented());
    return NamesNothing("hb", hb.handle, WhatOf<hv::HyperBinary>());
  }
  return self->InnerProd(*hb);
}

using P = Receiver<hv::Periodic>;
bool Periodic_Equal(P r, Maybe<hv::HyperBinary> other) { return other && r->Equal(*other); }

constexpr Lock R = Lock::kRelease;

// The methods of both set kinds that are not sequence operations, from
// String to ProtoLoad. A uniform set's methods each work on a copy of the
// set taken when they start (the header only; the members stay shared), so
// an append on another thread during the call changes nothing they see, and
// the member count stays the one they read.
template <typename Self, typename T = std::remove_cvref_t<decltype(*std::declval<Self>())>>
std::vector<Record> SetMethods(const std::string& p) {
  return {
      Method<Self, &T::String>::Make(p + "String"),
      Method<Self, &T::Model>::Make(p + "Model"),
      Method<Self, &T::Width>::Make(p + "Width"),
      Method<Self, &T::Cardinality>::Make(p + "Cardinality"),
      Method<Self, &T::Count>::Make(p + "Count"),
      Entry<&InnerProd<Self>, R, "_handle", "hb">::Make(p + "InnerProd"),
      ValueMethod<Self, &T::Clone>::Make(p + "Clone"),
      Entry<&ProtoLoadEntry<Self>, R, "_handle", "opts">::Make(p + "ProtoLoad"),
  };
}

}  // namespace

std::vector<Record> SetRecordEntries() {
  using hv::HyperBinaryWeightedSet;
  std::vector<Record> all = {
      CTorEntry<HyperBinaryWeightedSet>("hv_HyperBinaryWeightedSet_CTor")};
  AppendRecords(all, SetMethods<Receiver<HyperBinaryWeightedSet>>("hv_HyperBinaryWeightedSet_"));
  AppendRecords(all, {
      CTorEntry<hv::Periodic>("hv_Periodic_CTor"),
      Method<P, &hv::Periodic::String>::Make("hv_Periodic_String"),
      Entry<&ProtoLoadEntry<P>, R, "_handle", "opts">::Make("hv_Periodic_ProtoLoad"),
      Entry<&Periodic_Equal, R, "_handle", "other">::Make("hv_Periodic_Equal"),
      Method<P, &hv::Periodic::Period>::Make("hv_Periodic_Period"),
      Method<P, &hv::Periodic::Exponent>::Make("hv_Periodic_Exponent"),
      CTorEntry<hv::Substitution>("hv_Substitution_CTor"),
  });
  AppendRecords(all, FieldEntries<&hv::Substitution::Role>("hv_Substitution_Role"));
  AppendRecords(all, FieldEntries<&hv::Substitution::New>("hv_Substitution_New"));
  all.push_back(CTorEntry<hv::Association>("hv_Association_CTor"));
  AppendRecords(all, CompositeRecordFamily<hv::Association>("hv_Association_"));
  return all;
}

std::vector<Record> VectorEntries() {
  using V = Receiver<hv::Vector>;
  std::vector<Record> all = {CTorEntry<hv::Vector>("hv_Vector_CTor")};
  AppendRecords(all, CompositeRecordFamily<hv::Vector>(
                  "hv_Vector_", {ValueMethod<V, &hv::Vector::Clone>::Make("hv_Vector_Clone")}));
  all.push_back(Method<V, &hv::Vector::Origin>::Make("hv_Vector_Origin"));
  return all;
}

std::vector<Record> UniformSetMethodEntries() {
  using hv::HyperBinaryUniformSet;
  std::vector<Record> all =
      NamedSequenceFamily<HyperBinaryRef, HyperBinaryUniformSet>("hv_HyperBinaryUniformSet");
  AppendRecords(all, SetMethods<Copied<HyperBinaryUniformSet>>("hv_HyperBinaryUniformSet_"));
  return all;
}

}  // namespace mirvanta::ext
