// The entries of EAV, Necklace, Replacement and Sequence records.
//
// Composites are immutable: a Compose entry returns a new composed value
// (held as a Composite) and its receiver stays uncomposed. A Replacement is
// the one record here that changes in place, through its field setters.
#include "python/mirvanta/ext/python.h"

#include "python/mirvanta/ext/hv_families.h"
#include "python/mirvanta/ext/families.h"
#include "python/mirvanta/ext/method_table.h"

namespace mirvanta::ext {

namespace {

constexpr Lock R = Lock::kRelease;

using Necklace = Receiver<hv::Necklace>;

}  // namespace

std::vector<Record> CompositeRecordEntries() {
  std::vector<Record> all = {CTorEntry<hv::EAV>("hv_EAV_CTor")};
  AppendRecords(all, CompositeRecordFamily<hv::EAV>("hv_EAV_"));
  AppendRecords(all, {
      CTorEntry<hv::Necklace>("hv_Necklace_CTor"),
      Method<Necklace, &hv::Necklace::String>::Make("hv_Necklace_String"),
      Entry<&ProtoLoadEntry<Necklace>, R, "_handle", "opts">::Make("hv_Necklace_ProtoLoad"),
      Method<Necklace, &hv::Necklace::BundlerSeed>::Make("hv_Necklace_BundlerSeed"),
      Method<Necklace, &hv::Necklace::Coefficient, "probe">::Make("hv_Necklace_Coefficient"),
      CTorEntry<hv::Replacement>("hv_Replacement_CTor"),
  });
  AppendRecords(all, FieldEntries<&hv::Replacement::Old>("hv_Replacement_Old"));
  AppendRecords(all, FieldEntries<&hv::Replacement::New>("hv_Replacement_New"));
  all.push_back(CTorEntry<hv::Sequence>("hv_Sequence_CTor"));
  AppendRecords(all, CompositeRecordFamily<hv::Sequence>("hv_Sequence_"));
  return all;
}

}  // namespace mirvanta::ext
