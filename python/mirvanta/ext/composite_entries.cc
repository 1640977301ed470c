// The entries of EAV, Necklace, Replacement and Sequence records.
//
// Composites are immutable: a Compose entry returns a new composed value
// (held as a Composite) and its receiver stays uncomposed. A Replacement is
// the one record here that changes in place, through its field setters.
#include "python/mirvanta/ext/python.h"

#include "python/mirvanta/ext/method_table.h"
#include "internal/hv/proto_load.h"
#include "python/mirvanta/ext/families.h"
#include "python/mirvanta/ext/hv_sequences.h"

namespace mirvanta::ext {

namespace {

NewObject EAV_CTor() { return MakeNewObject(std::make_shared<hv::EAV>()); }
NewObject Necklace_CTor() { return MakeNewObject(std::make_shared<hv::Necklace>()); }
NewObject Replacement_CTor() { return MakeNewObject(std::make_shared<hv::Replacement>()); }
NewObject Sequence_CTor() { return MakeNewObject(std::make_shared<hv::Sequence>()); }

template <typename Self>
base::Result<NewObject> ProtoLoad(Self self, LoadOptions opts) {
  return MakeNewObject(hv::ProtoLoad(*self, opts.items));
}

constexpr Lock K = Lock::kKeep;
constexpr Lock R = Lock::kRelease;

using EAV = Receiver<hv::EAV>;
using Necklace = Receiver<hv::Necklace>;
using Sequence = Receiver<hv::Sequence>;

}  // namespace

std::vector<Record> CompositeRecordEntries() {
  std::vector<Record> all = {
      Entry<&EAV_CTor, K>::Make("hv_EAV_CTor"),
      Method<EAV, &hv::EAV::String>::Make("hv_EAV_String"),
      Entry<&ProtoLoad<EAV>, R, "_handle", "opts">::Make("hv_EAV_ProtoLoad"),
      Method<EAV, &hv::EAV::Core>::Make("hv_EAV_Core"),
      Method<EAV, &hv::EAV::Signature>::Make("hv_EAV_Signature"),
      Method<EAV, &hv::EAV::MemberCount>::Make("hv_EAV_MemberCount"),
      Method<EAV, &hv::EAV::Member, "idx">::Make("hv_EAV_Member"),
      ValueMethod<EAV, &hv::EAV::Compose, "seed">::Make("hv_EAV_Compose"),
      Method<EAV, &hv::EAV::CompositionSeed>::Make("hv_EAV_CompositionSeed"),

      Entry<&Necklace_CTor, K>::Make("hv_Necklace_CTor"),
      Method<Necklace, &hv::Necklace::String>::Make("hv_Necklace_String"),
      Entry<&ProtoLoad<Necklace>, R, "_handle", "opts">::Make("hv_Necklace_ProtoLoad"),
      Method<Necklace, &hv::Necklace::BundlerSeed>::Make("hv_Necklace_BundlerSeed"),
      Method<Necklace, &hv::Necklace::Coefficient, "probe">::Make("hv_Necklace_Coefficient"),

      Entry<&Replacement_CTor, K>::Make("hv_Replacement_CTor"),
  };
  for (auto& r : FieldEntries<&hv::Replacement::Old>("hv_Replacement_Old")) all.push_back(r);
  for (auto& r : FieldEntries<&hv::Replacement::New>("hv_Replacement_New")) all.push_back(r);
  std::vector<Record> sequence = {
      Entry<&Sequence_CTor, K>::Make("hv_Sequence_CTor"),
      Method<Sequence, &hv::Sequence::String>::Make("hv_Sequence_String"),
      Entry<&ProtoLoad<Sequence>, R, "_handle", "opts">::Make("hv_Sequence_ProtoLoad"),
      Method<Sequence, &hv::Sequence::Core>::Make("hv_Sequence_Core"),
      Method<Sequence, &hv::Sequence::Signature>::Make("hv_Sequence_Signature"),
      Method<Sequence, &hv::Sequence::MemberCount>::Make("hv_Sequence_MemberCount"),
      Method<Sequence, &hv::Sequence::Member, "idx">::Make("hv_Sequence_Member"),
      ValueMethod<Sequence, &hv::Sequence::Compose, "seed">::Make("hv_Sequence_Compose"),
      Method<Sequence, &hv::Sequence::CompositionSeed>::Make("hv_Sequence_CompositionSeed"),
  };
  for (auto& r : sequence) all.push_back(std::move(r));
  return all;
}

}  // namespace mirvanta::ext
