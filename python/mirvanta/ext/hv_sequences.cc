/*
 * Builds the method table records for six sequence kinds by appending one family per element type
 * to a single list, in the order of the calls; the element type picks the behaviour, the prefix
 * names its entries.
 */
#include "python/mirvanta/ext/python.h"

#include "python/mirvanta/ext/hv_sequences.h"

#include "python/mirvanta/ext/method_table.h"

namespace mirvanta::ext {

std::vector<Record> HyperSequenceEntries() {
  std::vector<Record> all;
  auto add = [&all](std::vector<Record> family) { AppendRecords(all, std::move(family)); };
  add(SequenceFamily<HyperBinaryProtoRef>("Ptr_api_HyperBinaryProto"));
  add(SequenceFamily<HyperBinaryRef>("hv_HyperBinary"));
  add(SequenceFamily<ProtoLoaderOptionRef>("hv_ProtoLoaderOption"));
  add(SequenceFamily<ProtoUnloaderOptionRef>("hv_ProtoUnloaderOption"));
  add(SequenceFamily<hv::Replacement>("hv_Replacement"));
  add(SequenceFamily<hv::Substitution>("hv_Substitution"));
  return all;
}

}  // namespace mirvanta::ext
