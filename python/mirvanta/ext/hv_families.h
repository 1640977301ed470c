// Entry families of the hypervector surface: the ProtoLoad entry of any
// vector or set kind, and the entries that the composite records EAV,
// Sequence, Association and Vector share.
//
// A composite is immutable: Compose returns a new composed value, held by
// value, and the receiver stays uncomposed.
#ifndef MIRVANTA_EXT_HV_FAMILIES_H_
#define MIRVANTA_EXT_HV_FAMILIES_H_

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/result.h"
#include "internal/hv/learner.h"
#include "internal/hv/proto_load.h"
#include "python/mirvanta/ext/families.h"
#include "python/mirvanta/ext/hv_sequences.h"

namespace mirvanta::ext {

// The algebra's refusal of a learner without a random stream (one from
// hv_Learner_CTor), in the words of this module, `who` naming the learner;
// any other outcome passes unchanged.
inline base::Error WordedNoStream(base::Error err, std::string_view who) {
  if (!hv::IsNoStreamError(err)) return err;
  return base::Error::Refuse(base::Misuse::BadValue,
                             std::string(who) +
                                 " has no random stream (hv_Learner_CTor makes learners without "
                                 "one); make learners with hv_Domain_NewLearner");
}

// ProtoLoad of any vector or set kind, through a checked option list.
template <typename Self>
base::Result<NewObject> ProtoLoadEntry(Self self, LoadOptions opts) {
  auto record = hv::ProtoLoad(*self, opts.items);
  if (!record.ok()) return WordedNoStream(record.error(), "a learner");
  return MakeNewObject(std::move(record));
}

// The records <prefix>String to <prefix>CompositionSeed of the composite T;
// `after_core` stands between Core and Signature (Vector's Clone).
template <typename T>
std::vector<Record> CompositeRecordFamily(const std::string& prefix,
                                          std::vector<Record> after_core = {}) {
  using Self = Receiver<T>;
  std::vector<Record> all = {
      Method<Self, &T::String>::Make(prefix + "String"),
      Entry<&ProtoLoadEntry<Self>, Lock::kRelease, "_handle", "opts">::Make(prefix + "ProtoLoad"),
      Method<Self, &T::Core>::Make(prefix + "Core"),
  };
  for (auto& record : after_core) all.push_back(std::move(record));
  std::vector<Record> rest = {
      Method<Self, &T::Signature>::Make(prefix + "Signature"),
      Method<Self, &T::MemberCount>::Make(prefix + "MemberCount"),
      Method<Self, &T::Member, "idx">::Make(prefix + "Member"),
      ValueMethod<Self, &T::Compose, "seed">::Make(prefix + "Compose"),
      Method<Self, &T::CompositionSeed>::Make(prefix + "CompositionSeed"),
  };
  for (auto& record : rest) all.push_back(std::move(record));
  return all;
}

}  // namespace mirvanta::ext

#endif  // MIRVANTA_EXT_HV_FAMILIES_H_
