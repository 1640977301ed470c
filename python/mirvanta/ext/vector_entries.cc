// The entries of the vector interfaces (HyperBinaryModel, HyperBinarySet,
// Composite, HyperBinary) and of the SparseSegmented, Set and Knot records.
//
// Interface entries dispatch to the object behind the handle, whatever its
// kind; record entries take the record (a SparseSegmented entry also takes
// every kind that carries one as its core, and acts on that core alone).
// Each entry forwards to exactly one operation. Vector arguments that the
// operation reads must be live; a receiver that is not live gives the zero
// result of the entry.
#include "python/mirvanta/ext/python.h"

#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/hv/proto_load.h"
#include "internal/hv/proto_registry.h"
#include "python/mirvanta/ext/converters.h"
#include "python/mirvanta/ext/method_table.h"
#include "python/mirvanta/ext/proto_options.h"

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

NewObject NewRecord(SparseSegmented vector) {
  return MakeNewObject(std::make_shared<SparseSegmented>(std::move(vector)));
}

NewObject NewDomainRecord(hv::Domain domain) {
  return MakeNewObject(std::make_shared<hv::Domain>(domain));
}

// An interface result, registered as the operation returned it.
template <typename I>
Result<NewObject> AsNewObject(Result<std::shared_ptr<I>> value) {
  if (!value.ok()) return value.error();
  return MakeNewObject(std::move(*value));
}

Result<std::shared_ptr<HyperBinary>> OtherVector(int64_t other) {
  return PresentFromHandle<HyperBinary>(other);
}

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
  return base::Error::Refuse(
      base::Misuse::WrongKind,
      base::Sprintf("handle %lld names no hv_HyperBinaryModel", static_cast<long long>(self.handle)));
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

Result<uint32_t> HyperBinarySet_Cardinality(Receiver<HyperBinarySet> self) {
  return self->Cardinality();
}
Result<NewObject> HyperBinarySet_Clone(Receiver<HyperBinarySet> self) {
  return AsNewObject(self->Clone());
}
uint32_t HyperBinarySet_Count(Receiver<HyperBinarySet> self) { return self->Count(); }

// A probe that is not live is refused only when a member must be compared
// with it: an empty set gives its own answer (NaN for a uniform set, 0.0
// for a weighted one) without reading the probe.
// The count and the measure are read from one copy of a uniform set's
// members, so an append on another thread cannot come in between.
Result<double> HyperBinarySet_InnerProd(Receiver<HyperBinarySet> self, int64_t hb) {
  auto probe = FromHandle<HyperBinary>(hb);
  if (!probe.ok()) return probe.error();
  std::optional<HyperBinaryUniformSet> copy;
  if (auto* uniform = dynamic_cast<const HyperBinaryUniformSet*>(self.object.get())) {
    copy.emplace(*uniform);
  }
  const HyperBinarySet& set = copy ? *copy : *self;
  if (!*probe) {
    if (set.Count() != 0) return NothingBehind(hb, kTypeLabel<HyperBinary>);
    return set.InnerProd(SparseSegmented());
  }
  return set.InnerProd(**probe);
}
Result<int32_t> HyperBinarySet_Model(Receiver<HyperBinarySet> self) {
  auto model = self->Model();
  if (!model.ok()) return model.error();
  return static_cast<int32_t>(*model);
}
std::string HyperBinarySet_String(Receiver<HyperBinarySet> self) { return self->String(); }
Result<uint32_t> HyperBinarySet_Width(Receiver<HyperBinarySet> self) { return self->Width(); }

// Composite.

uint32_t Composite_Cardinality(Receiver<Composite> self) { return self->Cardinality(); }
NewObject Composite_Clone(Receiver<Composite> self) { return MakeNewObject(self->Clone()); }
Result<NewObject> Composite_Compose(Receiver<Composite> self, uint64_t seed) {
  return AsNewObject(self->Compose(seed));
}
uint64_t Composite_CompositionSeed(Receiver<Composite> self) { return self->CompositionSeed(); }
NewObject Composite_Core(Receiver<Composite> self) { return NewRecord(self->Core()); }
NewObject Composite_Domain(Receiver<Composite> self) { return NewDomainRecord(self->Domain()); }
Result<bool> Composite_Equal(Receiver<Composite> self, int64_t other) {
  auto o = OtherVector(other);
  if (!o.ok()) return o.error();
  return self->Equal(**o);
}
Result<NewObject> Composite_Member(Receiver<Composite> self, int64_t idx) {
  return AsNewObject(self->Member(idx));
}
int64_t Composite_MemberCount(Receiver<Composite> self) { return self->MemberCount(); }
int32_t Composite_Model(Receiver<Composite> self) { return static_cast<int32_t>(self->Model()); }
uint64_t Composite_Signature(Receiver<Composite> self) { return self->Signature(); }
uint64_t Composite_StableHash(Receiver<Composite> self) { return self->StableHash(); }
std::string Composite_String(Receiver<Composite> self) { return self->String(); }
uint32_t Composite_Width(Receiver<Composite> self) { return self->Width(); }

// HyperBinary.

uint32_t HyperBinary_Cardinality(Receiver<HyperBinary> self) { return self->Cardinality(); }
NewObject HyperBinary_Clone(Receiver<HyperBinary> self) { return MakeNewObject(self->Clone()); }
NewObject HyperBinary_Core(Receiver<HyperBinary> self) { return NewRecord(self->Core()); }
NewObject HyperBinary_Domain(Receiver<HyperBinary> self) {
  return NewDomainRecord(self->Domain());
}
Result<bool> HyperBinary_Equal(Receiver<HyperBinary> self, int64_t other) {
  auto o = OtherVector(other);
  if (!o.ok()) return o.error();
  return self->Equal(**o);
}
int32_t HyperBinary_Model(Receiver<HyperBinary> self) {
  return static_cast<int32_t>(self->Model());
}
uint64_t HyperBinary_StableHash(Receiver<HyperBinary> self) { return self->StableHash(); }
std::string HyperBinary_String(Receiver<HyperBinary> self) { return self->String(); }
uint32_t HyperBinary_Width(Receiver<HyperBinary> self) { return self->Width(); }

// SparseSegmented.

NewObject SparseSegmented_CTor() { return MakeNewObject(std::make_shared<SparseSegmented>()); }
std::string SparseSegmented_String(Receiver<SparseSegmented> self) { return self->String(); }
int32_t SparseSegmented_Model(Receiver<SparseSegmented> self) {
  return static_cast<int32_t>(self->Model());
}
uint32_t SparseSegmented_Width(Receiver<SparseSegmented> self) { return self->Width(); }
uint32_t SparseSegmented_Cardinality(Receiver<SparseSegmented> self) {
  return self->Cardinality();
}
Result<bool> SparseSegmented_Equal(Receiver<SparseSegmented> self, int64_t other) {
  auto o = OtherVector(other);
  if (!o.ok()) return o.error();
  return self->Equal(**o);
}
uint64_t SparseSegmented_StableHash(Receiver<SparseSegmented> self) { return self->StableHash(); }
bool SparseSegmented_IsIdentity(Receiver<SparseSegmented> self) { return self->IsIdentity(); }
NewObject SparseSegmented_Inverse(Receiver<SparseSegmented> self) {
  return NewRecord(self->Inverse());
}
NewObject SparseSegmented_Power(Receiver<SparseSegmented> self, int64_t k) {
  return NewRecord(self->Power(k));
}
NewObject SparseSegmented_Clone(Receiver<SparseSegmented> self) {
  return MakeNewObject(self->Clone());
}
NewObject SparseSegmented_Core(Receiver<SparseSegmented> self) { return NewRecord(self->Core()); }
Result<bool> SparseSegmented_On(Receiver<SparseSegmented> self, uint32_t idx) {
  return self->On(idx);
}

Result<std::shared_ptr<SparseSegmented>> IncomingVector(int64_t incoming) {
  return PresentFromHandle<SparseSegmented>(incoming);
}

Result<uint32_t> SparseSegmented_Hamming(Receiver<SparseSegmented> self, int64_t incoming) {
  auto in = IncomingVector(incoming);
  if (!in.ok()) return in.error();
  return self->Hamming(**in);
}
Result<uint32_t> SparseSegmented_Overlap(Receiver<SparseSegmented> self, int64_t incoming) {
  auto in = IncomingVector(incoming);
  if (!in.ok()) return in.error();
  return self->Overlap(**in);
}
Result<uint32_t> SparseSegmented_Offset(Receiver<SparseSegmented> self, uint32_t seg) {
  return self->Offset(seg);
}
Result<uint32_t> SparseSegmented_OnIdx(Receiver<SparseSegmented> self, uint32_t seg) {
  return self->OnIdx(seg);
}
NewObject SparseSegmented_Domain(Receiver<SparseSegmented> self) {
  return NewDomainRecord(self->Domain());
}
uint64_t SparseSegmented_SeedHigh(Receiver<SparseSegmented> self) { return self->SeedHigh(); }
uint64_t SparseSegmented_SeedLow(Receiver<SparseSegmented> self) { return self->SeedLow(); }
int32_t SparseSegmented_Prewired(Receiver<SparseSegmented> self) {
  return static_cast<int32_t>(self->Prewired());
}
std::string SparseSegmented_SeedWord(Receiver<SparseSegmented> self) { return self->SeedWord(); }
int32_t SparseSegmented_Exponent(Receiver<SparseSegmented> self) { return self->Exponent(); }

// A generator that is not live is refused only when Perturb would draw from
// it: with noise 0 (or any noise that redraws no segment) nothing is drawn,
// and a noise outside [0, 1) is refused by Perturb itself.
Result<NewObject> SparseSegmented_Perturb(Receiver<SparseSegmented> self, int64_t rng,
                                          double noise) {
  auto gen = FromHandle<hv::RandomGenerator>(rng);
  if (!gen.ok()) return gen.error();
  std::shared_ptr<hv::RandomGenerator> source = *gen;
  if (!source) {
    bool draws = noise >= 0 && noise < 1 &&
                 std::floor(static_cast<double>(self->Cardinality()) * noise) >= 1;
    if (draws) return NothingBehind(rng, kTypeLabel<hv::RandomGenerator>);
    source = std::make_shared<hv::RandomGenerator>(hv::PcgStream{});
  }
  auto perturbed = self->Perturb(*source, noise);
  if (!perturbed.ok()) return perturbed.error();
  return NewRecord(std::move(*perturbed));
}

// Set.

NewObject Set_CTor() { return MakeNewObject(std::make_shared<Set>()); }
std::string Set_String(Receiver<Set> self) { return self->String(); }
NewObject Set_Core(Receiver<Set> self) { return NewRecord(self->Core()); }
uint64_t Set_Signature(Receiver<Set> self) { return self->Signature(); }
int64_t Set_MemberCount(Receiver<Set> self) { return self->MemberCount(); }
Result<NewObject> Set_Member(Receiver<Set> self, int64_t idx) {
  return AsNewObject(self->Member(idx));
}
Result<NewObject> Set_Compose(Receiver<Set> self, uint64_t seed) {
  return AsNewObject(self->Compose(seed));
}
uint64_t Set_CompositionSeed(Receiver<Set> self) { return self->CompositionSeed(); }

// Knot.

NewObject Knot_CTor() { return MakeNewObject(std::make_shared<Knot>()); }
std::string Knot_String(Receiver<Knot> self) { return self->String(); }

// Message forms.

// ProtoLoad of any vector kind, through the option sequence `opts`.
Result<NewObject> LoadVector(const HyperBinary& hb, int64_t opts) {
  auto options = AppliedOptionsOf<ProtoLoaderOptionRef>(opts);
  if (!options.ok()) return options.error();
  return AsNewObject(hv::ProtoLoad(hb, *options));
}

Result<NewObject> Composite_ProtoLoad(Receiver<Composite> self, int64_t opts) {
  return LoadVector(*self, opts);
}
Result<NewObject> HyperBinary_ProtoLoad(Receiver<HyperBinary> self, int64_t opts) {
  return LoadVector(*self, opts);
}
Result<NewObject> SparseSegmented_ProtoLoad(Receiver<SparseSegmented> self, int64_t opts) {
  return LoadVector(*self, opts);
}
Result<NewObject> Set_ProtoLoad(Receiver<Set> self, int64_t opts) {
  return LoadVector(*self, opts);
}
Result<NewObject> Knot_ProtoLoad(Receiver<Knot> self, int64_t opts) {
  return LoadVector(*self, opts);
}

// A set applies its options only to its members: an empty set writes its
// record whatever the sequence holds.
Result<NewObject> HyperBinarySet_ProtoLoad(Receiver<HyperBinarySet> self, int64_t opts) {
  auto options = OptionsOf<ProtoLoaderOptionRef>(opts);
  if (!options.ok()) return options.error();
  if (self->Count() != 0) {
    base::Error refused = RefuseNullOptions(*options, opts);
    if (!refused.ok()) return refused;
  }
  return AsNewObject(hv::ProtoLoad(*self, *options));
}

template <typename Message>
Result<std::shared_ptr<Message>> PresentMessage(int64_t handle) {
  return PresentFromHandle<Message>(handle);
}

Result<NewObject> HyperBinaryProtoUnloader_ProtoUnload(
    Receiver<const hv::HyperBinaryProtoUnloader> self, int64_t ctx, int64_t hbp, int64_t opts) {
  auto context = FromHandle<base::Context>(ctx);
  if (!context.ok()) return context.error();
  auto message = PresentMessage<api::HyperBinaryProto>(hbp);
  if (!message.ok()) return message.error();
  auto options = AppliedOptionsOf<ProtoUnloaderOptionRef>(opts);
  if (!options.ok()) return options.error();
  return AsNewObject(self->ProtoUnload(*context, message->get(), *options));
}

Result<NewObject> HyperBinarySetProtoUnloader_ProtoUnload(
    Receiver<const hv::HyperBinarySetProtoUnloader> self, int64_t ctx, int64_t hpsp,
    int64_t opts) {
  auto context = FromHandle<base::Context>(ctx);
  if (!context.ok()) return context.error();
  auto message = PresentMessage<api::HyperBinarySetProto>(hpsp);
  if (!message.ok()) return message.error();
  auto options = AppliedOptionsOf<ProtoUnloaderOptionRef>(opts);
  if (!options.ok()) return options.error();
  return AsNewObject(self->ProtoUnload(*context, message->get(), *options));
}

// The two Apply entries resolve everything first; the option then writes
// into the context in place, now or on a task of its own.
Deferred ProtoLoaderOption_Apply(Receiver<const hv::ProtoLoaderOption> self, int64_t c) {
  auto context = PresentFromHandle<hv::ProtoLoaderContext>(c);
  if (!context.ok()) return Deferred{nullptr, context.error()};
  return Deferred{[option = self.object, target = *context] { option->Apply(*target); }};
}

Deferred ProtoUnloaderOption_Apply(Receiver<const hv::ProtoUnloaderOption> self, int64_t ctx,
                                   int64_t c) {
  auto call_context = FromHandle<base::Context>(ctx);
  if (!call_context.ok()) return Deferred{nullptr, call_context.error()};
  auto context = PresentFromHandle<hv::ProtoUnloaderContext>(c);
  if (!context.ok()) return Deferred{nullptr, context.error()};
  return Deferred{[option = self.object, cx = *call_context, target = *context] {
    option->Apply(cx, *target);
  }};
}

constexpr Lock K = Lock::kKeep;
constexpr Lock R = Lock::kRelease;

}  // namespace

std::vector<Record> VectorInterfaceEntries() {
  return {
      Entry<&HyperBinaryModel_Cardinality, R, "_handle">::Make("hv_HyperBinaryModel_Cardinality"),
      Entry<&HyperBinaryModel_Model, R, "_handle">::Make("hv_HyperBinaryModel_Model"),
      Entry<&HyperBinaryModel_Width, R, "_handle">::Make("hv_HyperBinaryModel_Width"),
      Entry<&HyperBinaryProtoUnloader_ProtoUnload, R, "_handle", "ctx", "hbp", "opts">::Make(
          "hv_HyperBinaryProtoUnloader_ProtoUnload"),

      Entry<&HyperBinarySet_Cardinality, R, "_handle">::Make("hv_HyperBinarySet_Cardinality"),
      Entry<&HyperBinarySet_Clone, R, "_handle">::Make("hv_HyperBinarySet_Clone"),
      Entry<&HyperBinarySet_Count, R, "_handle">::Make("hv_HyperBinarySet_Count"),
      Entry<&HyperBinarySet_InnerProd, R, "_handle", "hb">::Make("hv_HyperBinarySet_InnerProd"),
      Entry<&HyperBinarySet_Model, R, "_handle">::Make("hv_HyperBinarySet_Model"),
      Entry<&HyperBinarySet_ProtoLoad, R, "_handle", "opts">::Make("hv_HyperBinarySet_ProtoLoad"),
      Entry<&HyperBinarySet_String, R, "_handle">::Make("hv_HyperBinarySet_String"),
      Entry<&HyperBinarySet_Width, R, "_handle">::Make("hv_HyperBinarySet_Width"),
      Entry<&HyperBinarySetProtoUnloader_ProtoUnload, R, "_handle", "ctx", "hpsp", "opts">::Make(
          "hv_HyperBinarySetProtoUnloader_ProtoUnload"),
      Entry<&ProtoLoaderOption_Apply, R, "_handle", "c", "inBackground">::Make(
          "hv_ProtoLoaderOption_Apply"),
      Entry<&ProtoUnloaderOption_Apply, R, "_handle", "ctx", "c", "inBackground">::Make(
          "hv_ProtoUnloaderOption_Apply"),

      Entry<&Composite_Cardinality, R, "_handle">::Make("hv_Composite_Cardinality"),
      Entry<&Composite_Clone, R, "_handle">::Make("hv_Composite_Clone"),
      Entry<&Composite_Compose, R, "_handle", "seed">::Make("hv_Composite_Compose"),
      Entry<&Composite_CompositionSeed, R, "_handle">::Make("hv_Composite_CompositionSeed"),
      Entry<&Composite_Core, R, "_handle">::Make("hv_Composite_Core"),
      Entry<&Composite_Domain, R, "_handle">::Make("hv_Composite_Domain"),
      Entry<&Composite_Equal, R, "_handle", "other">::Make("hv_Composite_Equal"),
      Entry<&Composite_Member, R, "_handle", "idx">::Make("hv_Composite_Member"),
      Entry<&Composite_MemberCount, R, "_handle">::Make("hv_Composite_MemberCount"),
      Entry<&Composite_Model, R, "_handle">::Make("hv_Composite_Model"),
      Entry<&Composite_ProtoLoad, R, "_handle", "opts">::Make("hv_Composite_ProtoLoad"),
      Entry<&Composite_Signature, R, "_handle">::Make("hv_Composite_Signature"),
      Entry<&Composite_StableHash, R, "_handle">::Make("hv_Composite_StableHash"),
      Entry<&Composite_String, R, "_handle">::Make("hv_Composite_String"),
      Entry<&Composite_Width, R, "_handle">::Make("hv_Composite_Width"),

      Entry<&HyperBinary_Cardinality, R, "_handle">::Make("hv_HyperBinary_Cardinality"),
      Entry<&HyperBinary_Clone, R, "_handle">::Make("hv_HyperBinary_Clone"),
      Entry<&HyperBinary_Core, R, "_handle">::Make("hv_HyperBinary_Core"),
      Entry<&HyperBinary_Domain, R, "_handle">::Make("hv_HyperBinary_Domain"),
      Entry<&HyperBinary_Equal, R, "_handle", "other">::Make("hv_HyperBinary_Equal"),
      Entry<&HyperBinary_Model, R, "_handle">::Make("hv_HyperBinary_Model"),
      Entry<&HyperBinary_ProtoLoad, R, "_handle", "opts">::Make("hv_HyperBinary_ProtoLoad"),
      Entry<&HyperBinary_StableHash, R, "_handle">::Make("hv_HyperBinary_StableHash"),
      Entry<&HyperBinary_String, R, "_handle">::Make("hv_HyperBinary_String"),
      Entry<&HyperBinary_Width, R, "_handle">::Make("hv_HyperBinary_Width"),

      Entry<&SparseSegmented_CTor, K>::Make("hv_SparseSegmented_CTor"),
      Entry<&SparseSegmented_String, R, "_handle">::Make("hv_SparseSegmented_String"),
      Entry<&SparseSegmented_Model, R, "_handle">::Make("hv_SparseSegmented_Model"),
      Entry<&SparseSegmented_Width, R, "_handle">::Make("hv_SparseSegmented_Width"),
      Entry<&SparseSegmented_Cardinality, R, "_handle">::Make("hv_SparseSegmented_Cardinality"),
      Entry<&SparseSegmented_Equal, R, "_handle", "other">::Make("hv_SparseSegmented_Equal"),
      Entry<&SparseSegmented_StableHash, R, "_handle">::Make("hv_SparseSegmented_StableHash"),
      Entry<&SparseSegmented_IsIdentity, R, "_handle">::Make("hv_SparseSegmented_IsIdentity"),
      Entry<&SparseSegmented_Inverse, R, "_handle">::Make("hv_SparseSegmented_Inverse"),
      Entry<&SparseSegmented_Power, R, "_handle", "k">::Make("hv_SparseSegmented_Power"),
      Entry<&SparseSegmented_Clone, R, "_handle">::Make("hv_SparseSegmented_Clone"),
      Entry<&SparseSegmented_ProtoLoad, R, "_handle", "opts">::Make("hv_SparseSegmented_ProtoLoad"),
      Entry<&SparseSegmented_Core, R, "_handle">::Make("hv_SparseSegmented_Core"),
      Entry<&SparseSegmented_On, R, "_handle", "idx">::Make("hv_SparseSegmented_On"),
      Entry<&SparseSegmented_Hamming, R, "_handle", "incoming">::Make("hv_SparseSegmented_Hamming"),
      Entry<&SparseSegmented_Overlap, R, "_handle", "incoming">::Make("hv_SparseSegmented_Overlap"),
      Entry<&SparseSegmented_Offset, R, "_handle", "seg">::Make("hv_SparseSegmented_Offset"),
      Entry<&SparseSegmented_OnIdx, R, "_handle", "seg">::Make("hv_SparseSegmented_OnIdx"),
      Entry<&SparseSegmented_Domain, R, "_handle">::Make("hv_SparseSegmented_Domain"),
      Entry<&SparseSegmented_SeedHigh, R, "_handle">::Make("hv_SparseSegmented_SeedHigh"),
      Entry<&SparseSegmented_SeedLow, R, "_handle">::Make("hv_SparseSegmented_SeedLow"),
      Entry<&SparseSegmented_Prewired, R, "_handle">::Make("hv_SparseSegmented_Prewired"),
      Entry<&SparseSegmented_SeedWord, R, "_handle">::Make("hv_SparseSegmented_SeedWord"),
      Entry<&SparseSegmented_Exponent, R, "_handle">::Make("hv_SparseSegmented_Exponent"),
      Entry<&SparseSegmented_Perturb, R, "_handle", "rng", "noise">::Make("hv_SparseSegmented_Perturb"),

      Entry<&Set_CTor, K>::Make("hv_Set_CTor"),
      Entry<&Set_String, R, "_handle">::Make("hv_Set_String"),
      Entry<&Set_ProtoLoad, R, "_handle", "opts">::Make("hv_Set_ProtoLoad"),
      Entry<&Set_Core, R, "_handle">::Make("hv_Set_Core"),
      Entry<&Set_Signature, R, "_handle">::Make("hv_Set_Signature"),
      Entry<&Set_MemberCount, R, "_handle">::Make("hv_Set_MemberCount"),
      Entry<&Set_Member, R, "_handle", "idx">::Make("hv_Set_Member"),
      Entry<&Set_Compose, R, "_handle", "seed">::Make("hv_Set_Compose"),
      Entry<&Set_CompositionSeed, R, "_handle">::Make("hv_Set_CompositionSeed"),

      Entry<&Knot_CTor, K>::Make("hv_Knot_CTor"),
      Entry<&Knot_String, R, "_handle">::Make("hv_Knot_String"),
      Entry<&Knot_ProtoLoad, R, "_handle", "opts">::Make("hv_Knot_ProtoLoad"),
  };
}

}  // namespace mirvanta::ext
