// Unloading vector records (HyperBinaryProto) or set records
// (HyperBinarySetProto, with MIRVANTA_FUZZ_SET) decoded from outside bytes.
// Besides not crashing: a value that unloads and can be written again
// unloads from its new record as the same value (kind and stable hash; for
// sets each member's).
#include <string>
#include <string_view>
#include <typeinfo>

#include "api/codec.h"
#include "fuzz/fuzz_target.h"
#include "fuzz/seed_values.h"
#include "internal/hv/hyper_binary.h"
#include "internal/hv/proto_load.h"
#include "internal/hv/proto_registry.h"
#include "internal/hv/set.h"

namespace {

using mirvanta::fuzz::Fail;
using mirvanta::fuzz::Form;
namespace hv = mirvanta::hv;
namespace api = mirvanta::api;

// The macro picks one of two targets at build time. The branches on it are plain ifs, so both
// sides have to compile in either build.
constexpr bool kSet = MIRVANTA_FUZZ_SET;

// The kind is compared as well as the hash, so values of different kinds fail here even if their
// hashes agree.
void SameValue(const hv::HyperBinary& a, const hv::HyperBinary& b, const std::string& record) {
  if (typeid(a) != typeid(b) || a.StableHash() != b.StableHash()) {
    Fail("a rewritten record unloads as another value", record);
  }
}

// Unloads, writes and unloads again. Input that does not unload, or a value that cannot be
// written, ends the check quietly; once a record has been written, failing to read it back is a
// finding.
void CheckVector(const api::HyperBinaryProto& p) {
  auto v = hv::UnloadHyperBinary(mirvanta::base::Background(), &p);
  if (!v.ok()) return;
  auto record = hv::ProtoLoad(**v);
  if (!record.ok()) return;
  auto back = hv::UnloadHyperBinary(mirvanta::base::Background(), record->get());
  // The next line dereferences back, so this relies on Fail not returning.
  if (!back.ok()) Fail("a written record does not unload", back.error().Text());
  SameValue(**v, **back, (*record)->ShortDebugString());
}

void CheckSet(const api::HyperBinarySetProto& p) {
  auto s = hv::UnloadHyperBinarySet(mirvanta::base::Background(), &p);
  if (!s.ok()) return;
  auto record = hv::ProtoLoad(**s);
  if (!record.ok()) return;
  auto back = hv::UnloadHyperBinarySet(mirvanta::base::Background(), record->get());
  if (!back.ok()) Fail("a written set record does not unload", back.error().Text());
  const hv::HyperBinarySet& before = **s;
  const hv::HyperBinarySet& after = **back;
  auto want = before.Snapshot();
  auto got = after.Snapshot();
  // The ok() tests come first because the size comparison dereferences both snapshots. Equal sizes
  // keep the indexing below in range.
  if (!want.ok() || !got.ok() || want->size() != got->size() || typeid(before) != typeid(after)) {
    Fail("a rewritten set record unloads as another set", (*record)->ShortDebugString());
  }
  // Members are paired by position, so both snapshots must list them in the same order.
  for (size_t i = 0; i < want->size(); ++i) {
    SameValue(*(*want)[i].member, *(*got)[i].member, (*record)->ShortDebugString());
  }
}

}  // namespace

std::vector<std::string> mirvanta::fuzz::Seeds() {
  return kSet ? SetRecords(Form::kBinary) : VectorRecords(Form::kBinary);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (kSet) {
    api::HyperBinarySetProto p;
    if (api::DecodeBinary(input, &p).ok()) CheckSet(p);
  } else {
    api::HyperBinaryProto p;
    if (api::DecodeBinary(input, &p).ok()) CheckVector(p);
  }
  return 0;
}
