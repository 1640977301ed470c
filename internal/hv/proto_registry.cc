#include "internal/hv/proto_registry.h"

#include <optional>
#include <string_view>
#include <utility>

#include "api/codec.h"
#include "api/deep_stack.h"
#include "api/enum_text.h"
#include "internal/base/registry.h"
#include "internal/hv/proto_init.h"

namespace mirvanta::hv {

using base::Code;
using base::Error;
using base::Result;

namespace {

struct Registries {
  base::Registry<const HyperBinaryProtoUnloader> vectors;
  base::Registry<const HyperBinarySetProtoUnloader> sets;
};

// Created, with the built-in unloaders in it, on first use; the load-time
// step below makes that happen while the library loads.
Registries& registries() {
  static Registries* const r = [] {
    auto* r = new Registries;  // never destroyed: used until exit
    RegisterBuiltinUnloaders(r->vectors, r->sets);
    return r;
  }();
  return *r;
}

[[maybe_unused]] const bool registered_at_load = (registries(), true);

template <typename Unloader>
Error Register(const char* who, base::Registry<const Unloader>& registry, const std::string& hint,
               std::shared_ptr<const Unloader> unloader) {
  if (!unloader) {
    return Error::Refuse(base::Misuse::Missing, base::Sprintf("%s: no unloader given", who));
  }
  registry.Put(hint, std::move(unloader));
  return Error();
}

// Both dispatch operations: `who` names the operation in its failures and
// `record` the message type.
template <typename Unloader, typename Proto>
auto Dispatch(const char* who, const char* record, const base::Registry<const Unloader>& registry,
              const google::protobuf::EnumDescriptor* hints,
              const std::shared_ptr<base::Context>& ctx, const Proto* p,
              const ProtoUnloaderOptions& options)
    -> decltype(std::declval<const Unloader&>().ProtoUnload(ctx, p, options)) {
  if (p == nullptr) return Error::Newf(Code::InvalidArgument, "%s: nil *%s found", who, record);
  UnloadLevel level;
  if (level.depth() > api::kMaxDepth) {
    return Error::Newf(Code::InvalidArgument, "%s: records nested deeper than %d levels", who,
                       api::kMaxDepth);
  }
  const int hint = static_cast<int>(p->hint());
  const google::protobuf::EnumValueDescriptor* value = hints->FindValueByNumber(hint);
  // Without a lock or a share: every record of every answer comes through
  // here, from every thread. A replaced unloader stays alive for a run
  // that found it before.
  const Unloader* unloader =
      registry.Peek(value == nullptr ? std::string_view() : std::string_view(value->name()));
  if (unloader == nullptr) {
    return Error::Newf(Code::FailedPrecondition, "%s: unmarshaler (%s) not found.", who,
                       api::EnumText(hints, hint).c_str());
  }
  return unloader->ProtoUnload(ctx, p, options);
}

// True when `p` is the outermost record of an unload on this thread and nests
// deeper than the caller's stack is trusted with (api/deep_stack.h).
bool DeepOutermost(const google::protobuf::Message* p) {
  return p != nullptr && UnloadLevel::OpenOnThisThread() == 0 && !api::OnDeepStack() &&
         api::NestingDepth(*p, api::kCallerStackDepth) > api::kCallerStackDepth;
}

// A deep record's value, owned so that it is destroyed on a deep stack.
template <typename Value>
Result<Value> Released(Result<Value> value) {
  if (!value.ok()) return value;
  return api::ReleasedOnDeepStack(std::move(*value));
}

// The dispatch of a deep outermost record: on a deep stack when the caller is
// short of one, and its value destroyed on one wherever it is dropped. Kept
// out of line, so that the frames that repeat once per level stay small.
template <typename Unloader, typename Proto>
__attribute__((noinline)) auto DeepDispatch(
    const char* who, const char* record, const base::Registry<const Unloader>& registry,
    const google::protobuf::EnumDescriptor* hints, const std::shared_ptr<base::Context>& ctx,
    const Proto* p, const ProtoUnloaderOptions& options)
    -> decltype(std::declval<const Unloader&>().ProtoUnload(ctx, p, options)) {
  if (!api::ShortOfStack()) return Released(Dispatch(who, record, registry, hints, ctx, p, options));
  std::optional<decltype(std::declval<const Unloader&>().ProtoUnload(ctx, p, options))> out;
  Error started = api::RunOnDeepStack(
      [&] { out.emplace(Dispatch(who, record, registry, hints, ctx, p, options)); });
  if (!started.ok()) return started;
  return Released(std::move(*out));
}

}  // namespace

Error RegisterHyperBinaryProtoUnloader(const std::string& hint,
                                       std::shared_ptr<const HyperBinaryProtoUnloader> unloader) {
  return Register("RegisterHyperBinaryProtoUnloader", registries().vectors, hint,
                  std::move(unloader));
}

Error RegisterHyperBinarySetProtoUnloader(
    const std::string& hint, std::shared_ptr<const HyperBinarySetProtoUnloader> unloader) {
  return Register("RegisterHyperBinarySetProtoUnloader", registries().sets, hint,
                  std::move(unloader));
}

Result<std::shared_ptr<HyperBinary>> UnloadHyperBinary(const std::shared_ptr<base::Context>& ctx,
                                                       const api::HyperBinaryProto* p,
                                                       const ProtoUnloaderOptions& options) {
  if (DeepOutermost(p)) {
    return DeepDispatch("hv.UnloadHyperBinary", "api.HyperBinaryProto", registries().vectors,
                        api::HyperBinaryProto_Hint_descriptor(), ctx, p, options);
  }
  return Dispatch("hv.UnloadHyperBinary", "api.HyperBinaryProto", registries().vectors,
                  api::HyperBinaryProto_Hint_descriptor(), ctx, p, options);
}

Result<std::shared_ptr<HyperBinarySet>> UnloadHyperBinarySet(
    const std::shared_ptr<base::Context>& ctx, const api::HyperBinarySetProto* p,
    const ProtoUnloaderOptions& options) {
  if (DeepOutermost(p)) {
    return DeepDispatch("hv.UnloadHyperBinarySet", "api.HyperBinarySetProto", registries().sets,
                        api::HyperBinarySetProto_Hint_descriptor(), ctx, p, options);
  }
  return Dispatch("hv.UnloadHyperBinarySet", "api.HyperBinarySetProto", registries().sets,
                  api::HyperBinarySetProto_Hint_descriptor(), ctx, p, options);
}

}  // namespace mirvanta::hv
