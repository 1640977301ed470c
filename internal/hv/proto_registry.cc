#include "internal/hv/proto_registry.h"

#include <map>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "api/codec.h"
#include "api/enum_text.h"
#include "internal/hv/proto_unload.h"

namespace mirvanta::hv {

using base::Code;
using base::Error;
using base::Result;

namespace {

struct Registries {
  std::shared_mutex mu;  // registrarMu: guards both maps, only around each access
  std::map<std::string, std::shared_ptr<const HyperBinaryProtoUnloader>, std::less<>> vectors;
  std::map<std::string, std::shared_ptr<const HyperBinarySetProtoUnloader>, std::less<>> sets;
};

// Created, with the built-in unloaders in it, on first use; the load-time
// step below makes that happen while the library loads.
Registries& registries() {
  static Registries* const r = [] {
    auto* r = new Registries;
    for (auto& [name, unloader] : proto_internal::BuiltinHyperBinaryUnloaders()) {
      r->vectors[name] = std::move(unloader);
    }
    for (auto& [name, unloader] : proto_internal::BuiltinHyperBinarySetUnloaders()) {
      r->sets[name] = std::move(unloader);
    }
    return r;
  }();
  return *r;
}

[[maybe_unused]] const bool registered_at_load = (registries(), true);

Error TooDeepError(const char* who) {
  return Error::Newf(Code::InvalidArgument, "%s: records nested deeper than %d levels", who,
                     api::kMaxDepth);
}

std::string HintName(const google::protobuf::EnumDescriptor* type, int number) {
  const google::protobuf::EnumValueDescriptor* value = type->FindValueByNumber(number);
  return value == nullptr ? std::string() : value->name();
}

}  // namespace

Error RegisterHyperBinaryProtoUnloader(const std::string& hint,
                                       std::shared_ptr<const HyperBinaryProtoUnloader> unloader) {
  if (!unloader) {
    return Error::Refuse(base::Misuse::Missing,
                         "RegisterHyperBinaryProtoUnloader: no unloader given");
  }
  Registries& r = registries();
  std::unique_lock lock(r.mu);
  r.vectors[hint] = std::move(unloader);
  return Error();
}

Error RegisterHyperBinarySetProtoUnloader(
    const std::string& hint, std::shared_ptr<const HyperBinarySetProtoUnloader> unloader) {
  if (!unloader) {
    return Error::Refuse(base::Misuse::Missing,
                         "RegisterHyperBinarySetProtoUnloader: no unloader given");
  }
  Registries& r = registries();
  std::unique_lock lock(r.mu);
  r.sets[hint] = std::move(unloader);
  return Error();
}

Result<std::shared_ptr<HyperBinary>> UnloadHyperBinary(const std::shared_ptr<base::Context>& ctx,
                                                       const api::HyperBinaryProto* p,
                                                       const ProtoUnloaderOptions& options) {
  if (p == nullptr) {
    return Error::New(Code::InvalidArgument,
                      "hv.UnloadHyperBinary: nil *api.HyperBinaryProto found");
  }
  UnloadLevel level;
  if (level.depth() > api::kMaxDepth) return TooDeepError("hv.UnloadHyperBinary");
  const int hint = static_cast<int>(p->hint());
  const std::string name = HintName(api::HyperBinaryProto_Hint_descriptor(), hint);
  std::shared_ptr<const HyperBinaryProtoUnloader> unloader;
  {
    Registries& r = registries();
    std::shared_lock lock(r.mu);
    auto it = r.vectors.find(name);
    if (it != r.vectors.end()) unloader = it->second;
  }
  if (!unloader) {
    return Error::Newf(
        Code::FailedPrecondition, "hv.UnloadHyperBinary: unmarshaler (%s) not found.",
        api::EnumText(api::HyperBinaryProto_Hint_descriptor(), hint).c_str());
  }
  return unloader->ProtoUnload(ctx, p, options);
}

Result<std::shared_ptr<HyperBinarySet>> UnloadHyperBinarySet(
    const std::shared_ptr<base::Context>& ctx, const api::HyperBinarySetProto* p,
    const ProtoUnloaderOptions& options) {
  if (p == nullptr) {
    return Error::New(Code::InvalidArgument,
                      "hv.UnloadHyperBinarySet: nil *api.HyperBinarySetProto found");
  }
  UnloadLevel level;
  if (level.depth() > api::kMaxDepth) return TooDeepError("hv.UnloadHyperBinarySet");
  const int hint = static_cast<int>(p->hint());
  const std::string name = HintName(api::HyperBinarySetProto_Hint_descriptor(), hint);
  std::shared_ptr<const HyperBinarySetProtoUnloader> unloader;
  {
    Registries& r = registries();
    std::shared_lock lock(r.mu);
    auto it = r.sets.find(name);
    if (it != r.sets.end()) unloader = it->second;
  }
  if (!unloader) {
    return Error::Newf(
        Code::FailedPrecondition, "hv.UnloadHyperBinarySet: unmarshaler (%s) not found.",
        api::EnumText(api::HyperBinarySetProto_Hint_descriptor(), hint).c_str());
  }
  return unloader->ProtoUnload(ctx, p, options);
}

}  // namespace mirvanta::hv
