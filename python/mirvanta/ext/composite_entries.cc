// The entries of EAV, Necklace, Replacement and Sequence records.
//
// Composites are immutable: a Compose entry returns a new composed value
// (held as a Composite) and its receiver stays uncomposed. A Replacement is
// the one record here that changes in place, through its field setters.
#include "python/mirvanta/ext/python.h"

#include "python/mirvanta/ext/method_table.h"
#include "python/mirvanta/ext/surface_args.h"

namespace mirvanta::ext {

namespace {

// EAV.

NewObject EAV_CTor() { return MakeNewObject(std::make_shared<hv::EAV>()); }
std::string EAV_String(Receiver<hv::EAV> r) { return r->String(); }
base::Result<NewObject> EAV_ProtoLoad(Receiver<hv::EAV> r, int64_t opts) {
  return ProtoLoadOf(*r, opts);
}
NewObject EAV_Core(Receiver<hv::EAV> r) { return NewVectorObject(r->Core()); }
uint64_t EAV_Signature(Receiver<hv::EAV> r) { return r->Signature(); }
int64_t EAV_MemberCount(Receiver<hv::EAV> r) { return r->MemberCount(); }
base::Result<NewObject> EAV_Member(Receiver<hv::EAV> r, int64_t idx) {
  return NewObjectOf(r->Member(idx));
}
base::Result<NewObject> EAV_Compose(Receiver<hv::EAV> r, uint64_t seed) {
  return NewObjectOf(r->Compose(seed));
}
uint64_t EAV_CompositionSeed(Receiver<hv::EAV> r) { return r->CompositionSeed(); }

// Necklace.

NewObject Necklace_CTor() { return MakeNewObject(std::make_shared<hv::Necklace>()); }
std::string Necklace_String(Receiver<hv::Necklace> r) { return r->String(); }
base::Result<NewObject> Necklace_ProtoLoad(Receiver<hv::Necklace> r, int64_t opts) {
  return ProtoLoadOf(*r, opts);
}
uint64_t Necklace_BundlerSeed(Receiver<hv::Necklace> r) { return r->BundlerSeed(); }
base::Result<double> Necklace_Coefficient(Receiver<hv::Necklace> r, int64_t probe) {
  auto p = RequiredVector(probe, "probe");
  if (!p.ok()) return p.error();
  return r->Coefficient(**p);
}

// Replacement: the record in place (one from its constructor, or an element
// of a Replacement sequence handed out by _elem, whose setters change that
// element). They keep the interpreter lock, which orders them with the
// sequence's own entries.

NewObject Replacement_CTor() { return MakeNewObject(std::make_shared<hv::Replacement>()); }

base::Result<NewObject> Replacement_Old_Get(int64_t handle) {
  auto rec = RequiredRecord<hv::Replacement>(handle);
  if (!rec.ok()) return rec.error();
  return MakeNewObject((*rec)->Old);
}
base::Result<Void> Replacement_Old_Set(int64_t handle, int64_t val) {
  auto rec = RequiredRecord<hv::Replacement>(handle);
  if (!rec.ok()) return rec.error();
  auto v = VectorArg(val);
  if (!v.ok()) return v.error();
  (*rec)->Old = std::move(*v);
  return Void{};
}
base::Result<NewObject> Replacement_New_Get(int64_t handle) {
  auto rec = RequiredRecord<hv::Replacement>(handle);
  if (!rec.ok()) return rec.error();
  return MakeNewObject((*rec)->New);
}
base::Result<Void> Replacement_New_Set(int64_t handle, int64_t val) {
  auto rec = RequiredRecord<hv::Replacement>(handle);
  if (!rec.ok()) return rec.error();
  auto v = VectorArg(val);
  if (!v.ok()) return v.error();
  (*rec)->New = std::move(*v);
  return Void{};
}

// Sequence.

NewObject Sequence_CTor() { return MakeNewObject(std::make_shared<hv::Sequence>()); }
std::string Sequence_String(Receiver<hv::Sequence> r) { return r->String(); }
base::Result<NewObject> Sequence_ProtoLoad(Receiver<hv::Sequence> r, int64_t opts) {
  return ProtoLoadOf(*r, opts);
}
NewObject Sequence_Core(Receiver<hv::Sequence> r) { return NewVectorObject(r->Core()); }
uint64_t Sequence_Signature(Receiver<hv::Sequence> r) { return r->Signature(); }
int64_t Sequence_MemberCount(Receiver<hv::Sequence> r) { return r->MemberCount(); }
base::Result<NewObject> Sequence_Member(Receiver<hv::Sequence> r, int64_t idx) {
  return NewObjectOf(r->Member(idx));
}
base::Result<NewObject> Sequence_Compose(Receiver<hv::Sequence> r, uint64_t seed) {
  return NewObjectOf(r->Compose(seed));
}
uint64_t Sequence_CompositionSeed(Receiver<hv::Sequence> r) { return r->CompositionSeed(); }

constexpr Lock K = Lock::kKeep;
constexpr Lock R = Lock::kRelease;

}  // namespace

std::vector<Record> CompositeRecordEntries() {
  return {
      Entry<&EAV_CTor, K>::Make("hv_EAV_CTor"),
      Entry<&EAV_String, R, "_handle">::Make("hv_EAV_String"),
      Entry<&EAV_ProtoLoad, R, "_handle", "opts">::Make("hv_EAV_ProtoLoad"),
      Entry<&EAV_Core, R, "_handle">::Make("hv_EAV_Core"),
      Entry<&EAV_Signature, R, "_handle">::Make("hv_EAV_Signature"),
      Entry<&EAV_MemberCount, R, "_handle">::Make("hv_EAV_MemberCount"),
      Entry<&EAV_Member, R, "_handle", "idx">::Make("hv_EAV_Member"),
      Entry<&EAV_Compose, R, "_handle", "seed">::Make("hv_EAV_Compose"),
      Entry<&EAV_CompositionSeed, R, "_handle">::Make("hv_EAV_CompositionSeed"),

      Entry<&Necklace_CTor, K>::Make("hv_Necklace_CTor"),
      Entry<&Necklace_String, R, "_handle">::Make("hv_Necklace_String"),
      Entry<&Necklace_ProtoLoad, R, "_handle", "opts">::Make("hv_Necklace_ProtoLoad"),
      Entry<&Necklace_BundlerSeed, R, "_handle">::Make("hv_Necklace_BundlerSeed"),
      Entry<&Necklace_Coefficient, R, "_handle", "probe">::Make("hv_Necklace_Coefficient"),

      Entry<&Replacement_CTor, K>::Make("hv_Replacement_CTor"),
      Entry<&Replacement_Old_Get, K, "handle">::Make("hv_Replacement_Old_Get"),
      Entry<&Replacement_Old_Set, K, "handle", "val">::Make("hv_Replacement_Old_Set"),
      Entry<&Replacement_New_Get, K, "handle">::Make("hv_Replacement_New_Get"),
      Entry<&Replacement_New_Set, K, "handle", "val">::Make("hv_Replacement_New_Set"),

      Entry<&Sequence_CTor, K>::Make("hv_Sequence_CTor"),
      Entry<&Sequence_String, R, "_handle">::Make("hv_Sequence_String"),
      Entry<&Sequence_ProtoLoad, R, "_handle", "opts">::Make("hv_Sequence_ProtoLoad"),
      Entry<&Sequence_Core, R, "_handle">::Make("hv_Sequence_Core"),
      Entry<&Sequence_Signature, R, "_handle">::Make("hv_Sequence_Signature"),
      Entry<&Sequence_MemberCount, R, "_handle">::Make("hv_Sequence_MemberCount"),
      Entry<&Sequence_Member, R, "_handle", "idx">::Make("hv_Sequence_Member"),
      Entry<&Sequence_Compose, R, "_handle", "seed">::Make("hv_Sequence_Compose"),
      Entry<&Sequence_CompositionSeed, R, "_handle">::Make("hv_Sequence_CompositionSeed"),
  };
}

}  // namespace mirvanta::ext
