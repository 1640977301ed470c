// The entries of the vector interfaces (HyperBinaryModel, HyperBinarySet,
// Composite, HyperBinary) and of the SparseSegmented, Set and Knot records.
//
// Interface entries dispatch to the object behind the handle, whatever its
// kind; record entries take the record held in place (a SparseSegmented
// entry also takes every kind that carries one as its core, and acts on that
// core alone). Each entry forwards to exactly one operation. Vector
// arguments that the operation reads must be live; a receiver that is not
// live gives the zero result of the entry.
#include "python/mirvanta/ext/python.h"

#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/hv/proto_load.h"
#include "internal/hv/proto_registry.h"
#include "python/mirvanta/ext/families.h"
#include "python/mirvanta/ext/hv_families.h"
#include "python/mirvanta/ext/hv_sequences.h"
#include "python/mirvanta/ext/message_converters.h"
#include "python/mirvanta/ext/method_table.h"

namespace mirvanta::ext {

namespace {

using base::Result;
using hv::Composite;
using hv::HyperBinary;
using hv::HyperBinaryModel;
using hv::HyperBinarySet;
using hv::HyperBinaryUniformSet;
using hv::Knot;
using hv::Set;
using hv::SparseSegmented;

// HyperBinaryModel: every vector kind and SparseOperation answer it
// directly; both set kinds answer it from their first member, and refuse it
// when they have none.

template <typename Read>
auto ModelRead(const Receiver<base::Object>& self, Read read)
    -> Result<decltype(read(std::declval<const HyperBinaryModel&>()))> {
  if (auto* model = dynamic_cast<const HyperBinaryModel*>(self.object.get())) return read(*model);
  if (auto* set = dynamic_cast<const HyperBinarySet*>(self.object.get())) {
    auto m = set->Model();
    if (!m.ok()) return m.error();
    return read(hv::SparseSegmented::Identity(*m));
  }
  HandleTable::Found found = Handles().Lookup(self.handle);
  return NamesOther("_handle", self.handle, Described(found), WhatOf<HyperBinaryModel>());
}

Result<uint32_t> HyperBinaryModel_Cardinality(Receiver<base::Object> self) {
  return ModelRead(self, [](const HyperBinaryModel& m) { return m.Cardinality(); });
}
Result<int32_t> HyperBinaryModel_Model(Receiver<base::Object> self) {
  return ModelRead(self, [](const HyperBinaryModel& m) { return static_cast<int32_t>(m.Model()); });
}
Result<uint32_t> HyperBinaryModel_Width(Receiver<base::Object> self) {
  return ModelRead(self, [](const HyperBinaryModel& m) { return m.Width(); });
}

// HyperBinarySet.

// A probe that is not live is refused only when a member must be compared
// with it: an empty set gives its own answer (NaN for a uniform set, 0.0
// for a weighted one) without reading the probe.
// The count and the measure are read from one copy of a uniform set's
// members, so an append on another thread cannot come in between.
Result<double> HyperBinarySet_InnerProd(Receiver<HyperBinarySet> self, Maybe<HyperBinary> hb) {
  std::optional<HyperBinaryUniformSet> copy;
  if (auto* uniform = dynamic_cast<const HyperBinaryUniformSet*>(self.object.get())) {
    copy.emplace(*uniform);
  }
  const HyperBinarySet& set = copy ? *copy : *self;
  if (!hb) {
    if (set.Count() != 0) return NamesNothing("hb", hb.handle, WhatOf<HyperBinary>());
    return set.InnerProd(SparseSegmented());
  }
  return set.InnerProd(*hb);
}
Result<int32_t> HyperBinarySet_Model(Receiver<HyperBinarySet> self) {
  auto model = self->Model();
  if (!model.ok()) return model.error();
  return static_cast<int32_t>(*model);
}

// SparseSegmented.


// A generator that is not live is refused only when Perturb would draw from
// it: with noise 0 (or any noise that redraws no segment) nothing is drawn,
// and a noise outside [0, 1) is refused by Perturb itself.
Result<NewObject> SparseSegmented_Perturb(InPlace<SparseSegmented> self,
                                          Maybe<hv::RandomGenerator> rng, double noise) {
  std::shared_ptr<hv::RandomGenerator> source = rng.object;
  if (!source) {
    bool draws = noise >= 0 && noise < 1 &&
                 std::floor(static_cast<double>(self->Cardinality()) * noise) >= 1;
    if (draws) return NamesNothing("rng", rng.handle, WhatOf<hv::RandomGenerator>());
    source = std::make_shared<hv::RandomGenerator>(hv::PcgStream{});
  }
  return NewCopy(self->Perturb(*source, noise));
}


// Message forms.

// A set applies its options only to its members: an empty set writes its
// record whatever the sequence holds.
Result<NewObject> HyperBinarySet_ProtoLoad(Receiver<HyperBinarySet> self,
                                           Items<ProtoLoaderOptionRef> opts) {
  if (self->Count() != 0) {
    base::Error refused = LoadOptions::RefuseEmptyElement(opts.items, "opts");
    if (!refused.ok()) return refused;
  }
  return MakeNewObject(hv::ProtoLoad(*self, opts.items));
}

template <typename Unloader, typename Message>
Result<NewObject> ProtoUnload(Receiver<const Unloader> self, Ctx ctx, Live<Message> message,
                              UnloadOptions opts) {
  return MakeNewObject(self->ProtoUnload(ctx.context, message.object.get(), opts.items));
}

// The two Apply entries resolve everything first; the option then writes
// into the context in place, now or on a task of its own.
Deferred ProtoLoaderOption_Apply(Receiver<const hv::ProtoLoaderOption> self,
                                 Live<hv::ProtoLoaderContext> c) {
  return Deferred{[option = self.object.Share(), target = c.object.Share()] { option->Apply(*target); }};
}

Deferred ProtoUnloaderOption_Apply(Receiver<const hv::ProtoUnloaderOption> self, Ctx ctx,
                                   Live<hv::ProtoUnloaderContext> c) {
  return Deferred{[option = self.object.Share(), cx = ctx.context, target = c.object.Share()] {
    option->Apply(cx, *target);
  }};
}

constexpr Lock R = Lock::kRelease;

using IModel = Receiver<base::Object>;
using ISet = Receiver<HyperBinarySet>;
using IComposite = Receiver<Composite>;
using IVector = Receiver<HyperBinary>;
using SS = InPlace<SparseSegmented>;
using S = InPlace<Set>;

}  // namespace

std::vector<Record> VectorInterfaceEntries() {
  return {
      Entry<&HyperBinaryModel_Cardinality, R, "_handle">::Make("hv_HyperBinaryModel_Cardinality"),
      Entry<&HyperBinaryModel_Model, R, "_handle">::Make("hv_HyperBinaryModel_Model"),
      Entry<&HyperBinaryModel_Width, R, "_handle">::Make("hv_HyperBinaryModel_Width"),
      Entry<&ProtoUnload<hv::HyperBinaryProtoUnloader, api::HyperBinaryProto>, R, "_handle", "ctx",
            "hbp", "opts">::Make("hv_HyperBinaryProtoUnloader_ProtoUnload"),

      Method<ISet, &HyperBinarySet::Cardinality>::Make("hv_HyperBinarySet_Cardinality"),
      ValueMethod<ISet, &HyperBinarySet::Clone>::Make("hv_HyperBinarySet_Clone"),
      Method<ISet, &HyperBinarySet::Count>::Make("hv_HyperBinarySet_Count"),
      Entry<&HyperBinarySet_InnerProd, R, "_handle", "hb">::Make("hv_HyperBinarySet_InnerProd"),
      Entry<&HyperBinarySet_Model, R, "_handle">::Make("hv_HyperBinarySet_Model"),
      Entry<&HyperBinarySet_ProtoLoad, R, "_handle", "opts">::Make("hv_HyperBinarySet_ProtoLoad"),
      Method<ISet, &HyperBinarySet::String>::Make("hv_HyperBinarySet_String"),
      Method<ISet, &HyperBinarySet::Width>::Make("hv_HyperBinarySet_Width"),
      Entry<&ProtoUnload<hv::HyperBinarySetProtoUnloader, api::HyperBinarySetProto>, R, "_handle",
            "ctx", "hpsp", "opts">::Make("hv_HyperBinarySetProtoUnloader_ProtoUnload"),
      Entry<&ProtoLoaderOption_Apply, R, "_handle", "c", "inBackground">::Make(
          "hv_ProtoLoaderOption_Apply"),
      Entry<&ProtoUnloaderOption_Apply, R, "_handle", "ctx", "c", "inBackground">::Make(
          "hv_ProtoUnloaderOption_Apply"),

      Method<IComposite, &Composite::Cardinality>::Make("hv_Composite_Cardinality"),
      ValueMethod<IComposite, &Composite::Clone>::Make("hv_Composite_Clone"),
      ValueMethod<IComposite, &Composite::Compose, "seed">::Make("hv_Composite_Compose"),
      Method<IComposite, &Composite::CompositionSeed>::Make("hv_Composite_CompositionSeed"),
      Method<IComposite, &Composite::Core>::Make("hv_Composite_Core"),
      Method<IComposite, &Composite::Domain>::Make("hv_Composite_Domain"),
      Method<IComposite, &Composite::Equal, "other">::Make("hv_Composite_Equal"),
      Method<IComposite, &Composite::Member, "idx">::Make("hv_Composite_Member"),
      Method<IComposite, &Composite::MemberCount>::Make("hv_Composite_MemberCount"),
      Method<IComposite, &Composite::Model>::Make("hv_Composite_Model"),
      Entry<&ProtoLoadEntry<IComposite>, R, "_handle", "opts">::Make("hv_Composite_ProtoLoad"),
      Method<IComposite, &Composite::Signature>::Make("hv_Composite_Signature"),
      Method<IComposite, &Composite::StableHash>::Make("hv_Composite_StableHash"),
      Method<IComposite, &Composite::String>::Make("hv_Composite_String"),
      Method<IComposite, &Composite::Width>::Make("hv_Composite_Width"),

      Method<IVector, &HyperBinary::Cardinality>::Make("hv_HyperBinary_Cardinality"),
      ValueMethod<IVector, &HyperBinary::Clone>::Make("hv_HyperBinary_Clone"),
      Method<IVector, &HyperBinary::Core>::Make("hv_HyperBinary_Core"),
      Method<IVector, &HyperBinary::Domain>::Make("hv_HyperBinary_Domain"),
      Method<IVector, &HyperBinary::Equal, "other">::Make("hv_HyperBinary_Equal"),
      Method<IVector, &HyperBinary::Model>::Make("hv_HyperBinary_Model"),
      Entry<&ProtoLoadEntry<IVector>, R, "_handle", "opts">::Make("hv_HyperBinary_ProtoLoad"),
      Method<IVector, &HyperBinary::StableHash>::Make("hv_HyperBinary_StableHash"),
      Method<IVector, &HyperBinary::String>::Make("hv_HyperBinary_String"),
      Method<IVector, &HyperBinary::Width>::Make("hv_HyperBinary_Width"),

      CTorEntry<SparseSegmented>("hv_SparseSegmented_CTor"),
      Method<SS, &SparseSegmented::String>::Make("hv_SparseSegmented_String"),
      Method<SS, &SparseSegmented::Model>::Make("hv_SparseSegmented_Model"),
      Method<SS, &SparseSegmented::Width>::Make("hv_SparseSegmented_Width"),
      Method<SS, &SparseSegmented::Cardinality>::Make("hv_SparseSegmented_Cardinality"),
      Method<SS, &SparseSegmented::Equal, "other">::Make("hv_SparseSegmented_Equal"),
      Method<SS, &SparseSegmented::StableHash>::Make("hv_SparseSegmented_StableHash"),
      Method<SS, &SparseSegmented::IsIdentity>::Make("hv_SparseSegmented_IsIdentity"),
      Method<SS, &SparseSegmented::Inverse>::Make("hv_SparseSegmented_Inverse"),
      Method<SS, &SparseSegmented::Power, "k">::Make("hv_SparseSegmented_Power"),
      ValueMethod<SS, &SparseSegmented::Clone>::Make("hv_SparseSegmented_Clone"),
      Entry<&ProtoLoadEntry<SS>, R, "_handle", "opts">::Make("hv_SparseSegmented_ProtoLoad"),
      Method<SS, &SparseSegmented::Core>::Make("hv_SparseSegmented_Core"),
      Method<SS, &SparseSegmented::On, "idx">::Make("hv_SparseSegmented_On"),
      Method<SS, &SparseSegmented::Hamming, "incoming">::Make("hv_SparseSegmented_Hamming"),
      Method<SS, &SparseSegmented::Overlap, "incoming">::Make("hv_SparseSegmented_Overlap"),
      Method<SS, &SparseSegmented::Offset, "seg">::Make("hv_SparseSegmented_Offset"),
      Method<SS, &SparseSegmented::OnIdx, "seg">::Make("hv_SparseSegmented_OnIdx"),
      Method<SS, &SparseSegmented::Domain>::Make("hv_SparseSegmented_Domain"),
      Method<SS, &SparseSegmented::SeedHigh>::Make("hv_SparseSegmented_SeedHigh"),
      Method<SS, &SparseSegmented::SeedLow>::Make("hv_SparseSegmented_SeedLow"),
      Method<SS, &SparseSegmented::Prewired>::Make("hv_SparseSegmented_Prewired"),
      Method<SS, &SparseSegmented::SeedWord>::Make("hv_SparseSegmented_SeedWord"),
      Method<SS, &SparseSegmented::Exponent>::Make("hv_SparseSegmented_Exponent"),
      Entry<&SparseSegmented_Perturb, R, "_handle", "rng", "noise">::Make(
          "hv_SparseSegmented_Perturb"),

      CTorEntry<Set>("hv_Set_CTor"),
      Method<S, &Set::String>::Make("hv_Set_String"),
      Entry<&ProtoLoadEntry<S>, R, "_handle", "opts">::Make("hv_Set_ProtoLoad"),
      Method<S, &Set::Core>::Make("hv_Set_Core"),
      Method<S, &Set::Signature>::Make("hv_Set_Signature"),
      Method<S, &Set::MemberCount>::Make("hv_Set_MemberCount"),
      Method<S, &Set::Member, "idx">::Make("hv_Set_Member"),
      ValueMethod<S, &Set::Compose, "seed">::Make("hv_Set_Compose"),
      Method<S, &Set::CompositionSeed>::Make("hv_Set_CompositionSeed"),

      CTorEntry<Knot>("hv_Knot_CTor"),
      Method<InPlace<Knot>, &Knot::String>::Make("hv_Knot_String"),
      Entry<&ProtoLoadEntry<InPlace<Knot>>, R, "_handle", "opts">::Make("hv_Knot_ProtoLoad"),
  };
}

}  // namespace mirvanta::ext
