// The converters of handles to messages and contexts, with the labels that
// name those types (see convert.h for what every converter gives).
#ifndef MIRVANTA_EXT_MESSAGE_CONVERTERS_H_
#define MIRVANTA_EXT_MESSAGE_CONVERTERS_H_

#include <memory>
#include <string_view>
#include <utility>

#include <google/protobuf/any.pb.h>
#include <google/protobuf/message.h>

#include "internal/base/context.h"
#include "mirvanta/api/chunk.pb.h"
#include "mirvanta/api/hv.pb.h"
#include "mirvanta/api/memory.pb.h"
#include "mirvanta/api/quenlith.pb.h"
#include "python/mirvanta/ext/arguments.h"
#include "python/mirvanta/ext/convert.h"
#include "python/mirvanta/ext/message_object.h"

namespace mirvanta::ext {

// A context in the table. Contexts are not base::Objects, so the table holds
// them in a box; every handle from hv_Background boxes the one background
// context.
class ContextObject final : public base::Object {
 public:
  // Takes over the caller's share of the context without checking it for null; Box below filters
  // null out before it gets here.
  explicit ContextObject(std::shared_ptr<base::Context> ctx) : ctx_(std::move(ctx)) {}
  // The reference points into the box, so a caller that may outlive the box has to copy the
  // pointer.
  const std::shared_ptr<base::Context>& context() const { return ctx_; }

 private:
  std::shared_ptr<base::Context> ctx_;
};

// The Holding for messages is constrained to types derived from Message, which a context is not,
// so contexts need this specialisation to unwrap and make their own kind of box.
template <>
struct Holding<base::Context> {
  // Gives a borrowed pointer, valid only while something keeps the box or its context alive, and
  // null when the object is not a context box.
  static base::Context* InPlace(base::Object* object, const std::type_info* type) {
    auto* box = KindCast<ContextObject>::Of(object, type);
    return box ? box->context().get() : nullptr;
  }
  // Shares ownership of the context itself, not of the box around it, so the context stays alive
  // for the holder even after the box is gone. An object of another kind gives an empty pointer.
  static std::shared_ptr<const void> Owner(const base::Object& object) {
    auto* box = dynamic_cast<const ContextObject*>(&object);
    return box ? box->context() : nullptr;
  }
  // No context gives no box, so a box made here never wraps null. Each call makes a new box, and
  // two boxes made from one context share that context.
  static std::shared_ptr<base::Object> Box(std::shared_ptr<base::Context> ctx) {
    if (!ctx) return nullptr;
    return std::make_shared<ContextObject>(std::move(ctx));
  }
};

// The first text is the label of the type, the same one the sequence families use for chunks,
// references and picker messages; the second is a phrase with its article, ready to stand in a
// sentence.
template <> inline constexpr TypeNames kTypeNames<api::Chunk> = {"Ptr_api_Chunk", "a Chunk message"};
template <> inline constexpr TypeNames kTypeNames<api::ChunkProducerProto> = {"Ptr_api_ChunkProducerProto", "a ChunkProducerProto message"};
template <> inline constexpr TypeNames kTypeNames<api::ChunkReference> = {"Ptr_api_ChunkReference", "a ChunkReference message"};
template <> inline constexpr TypeNames kTypeNames<api::CodePickerProto> = {"Ptr_api_CodePickerProto", "a CodePickerProto message"};
template <> inline constexpr TypeNames kTypeNames<api::HyperBinaryProto> = {"Ptr_api_HyperBinaryProto", "a HyperBinaryProto message"};
template <> inline constexpr TypeNames kTypeNames<api::HyperBinarySetProto> = {"Ptr_api_HyperBinarySetProto", "a HyperBinarySetProto message"};
template <> inline constexpr TypeNames kTypeNames<api::IndexOpt> = {"Ptr_api_IndexOpt", "an IndexOpt message"};
template <> inline constexpr TypeNames kTypeNames<api::MemoryOpt> = {"Ptr_api_MemoryOpt", "a MemoryOpt message"};
template <> inline constexpr TypeNames kTypeNames<api::Session> = {"Ptr_api_Session", "a Session message"};
template <> inline constexpr TypeNames kTypeNames<api::SubstrateOpt> = {"Ptr_api_SubstrateOpt", "a SubstrateOpt message"};
template <> inline constexpr TypeNames kTypeNames<google::protobuf::Any> = {"Ptr_Any", "an Any message"};
// The base class has an entry of its own because Holding accepts Message as M, which matches a
// message of any type.
template <> inline constexpr TypeNames kTypeNames<google::protobuf::Message> = {"Message", "a message"};
template <> inline constexpr TypeNames kTypeNames<base::Context> = {"Context", "a context (from hv_Background)"};

inline constexpr Converter<api::Chunk> ptrFromHandle_Ptr_api_Chunk;
inline constexpr Converter<api::HyperBinaryProto> ptrFromHandle_Ptr_api_HyperBinaryProto;
inline constexpr Converter<google::protobuf::Message> ptrFromHandle_Message;

// A context argument that may be absent: a handle that is not live is the
// background context.
struct Ctx : HandleArg {
  // Null until Resolve succeeds, so Resolve has to run before this is read.
  std::shared_ptr<base::Context> context;

  // Three outcomes: a conversion error is passed on and leaves context unset, a result holding
  // null falls back to the background context, and a found context is moved out of the result.
  // Only the null case falls back, so an error is never hidden by the default.
  base::Error Resolve(std::string_view arg) {
    auto found = FromHandle<base::Context>(handle, arg);
    if (!found.ok()) return found.error();
    context = *found ? std::move(*found) : base::Background();
    return base::Error();
  }
};

// A context argument that must name a context.
struct LiveCtx : HandleArg {
  std::shared_ptr<base::Context> context;

  base::Error Resolve(std::string_view arg) {
    auto found = PresentFromHandle<base::Context>(handle, arg);
    if (!found.ok()) return found.error();
    // There is no null test or fallback here, unlike in Ctx: this relies on PresentFromHandle to
    // report an absent context as an error, which the line above returns.
    context = std::move(*found);
    return base::Error();
  }
};

}  // namespace mirvanta::ext

#endif  // MIRVANTA_EXT_MESSAGE_CONVERTERS_H_
