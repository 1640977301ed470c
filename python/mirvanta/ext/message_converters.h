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
  explicit ContextObject(std::shared_ptr<base::Context> ctx) : ctx_(std::move(ctx)) {}
  const std::shared_ptr<base::Context>& context() const { return ctx_; }

 private:
  std::shared_ptr<base::Context> ctx_;
};

template <>
struct Holding<base::Context> {
  static std::shared_ptr<base::Context> From(const std::shared_ptr<base::Object>& object) {
    auto box = std::dynamic_pointer_cast<ContextObject>(object);
    return box ? box->context() : nullptr;
  }
  static std::shared_ptr<base::Object> Box(std::shared_ptr<base::Context> ctx) {
    if (!ctx) return nullptr;
    return std::make_shared<ContextObject>(std::move(ctx));
  }
};

template <> inline constexpr std::string_view kTypeLabel<api::Chunk> = "Ptr_api_Chunk";
template <> inline constexpr std::string_view kTypeLabel<api::ChunkProducerProto> = "Ptr_api_ChunkProducerProto";
template <> inline constexpr std::string_view kTypeLabel<api::ChunkReference> = "Ptr_api_ChunkReference";
template <> inline constexpr std::string_view kTypeLabel<api::CodePickerProto> = "Ptr_api_CodePickerProto";
template <> inline constexpr std::string_view kTypeLabel<api::HyperBinaryProto> = "Ptr_api_HyperBinaryProto";
template <> inline constexpr std::string_view kTypeLabel<api::HyperBinarySetProto> = "Ptr_api_HyperBinarySetProto";
template <> inline constexpr std::string_view kTypeLabel<api::IndexOpt> = "Ptr_api_IndexOpt";
template <> inline constexpr std::string_view kTypeLabel<api::MemoryOpt> = "Ptr_api_MemoryOpt";
template <> inline constexpr std::string_view kTypeLabel<api::Session> = "Ptr_api_Session";
template <> inline constexpr std::string_view kTypeLabel<api::SubstrateOpt> = "Ptr_api_SubstrateOpt";
template <> inline constexpr std::string_view kTypeLabel<google::protobuf::Any> = "Ptr_Any";
template <> inline constexpr std::string_view kTypeLabel<google::protobuf::Message> = "Message";
template <> inline constexpr std::string_view kTypeLabel<base::Context> = "Context";

template <> inline constexpr std::string_view kTypeWhat<api::Chunk> = "a Chunk message";
template <> inline constexpr std::string_view kTypeWhat<api::ChunkProducerProto> = "a ChunkProducerProto message";
template <> inline constexpr std::string_view kTypeWhat<api::ChunkReference> = "a ChunkReference message";
template <> inline constexpr std::string_view kTypeWhat<api::CodePickerProto> = "a CodePickerProto message";
template <> inline constexpr std::string_view kTypeWhat<api::HyperBinaryProto> = "a HyperBinaryProto message";
template <> inline constexpr std::string_view kTypeWhat<api::HyperBinarySetProto> = "a HyperBinarySetProto message";
template <> inline constexpr std::string_view kTypeWhat<api::IndexOpt> = "an IndexOpt message";
template <> inline constexpr std::string_view kTypeWhat<api::MemoryOpt> = "a MemoryOpt message";
template <> inline constexpr std::string_view kTypeWhat<api::Session> = "a Session message";
template <> inline constexpr std::string_view kTypeWhat<api::SubstrateOpt> = "a SubstrateOpt message";
template <> inline constexpr std::string_view kTypeWhat<google::protobuf::Any> = "an Any message";
template <> inline constexpr std::string_view kTypeWhat<google::protobuf::Message> = "a message";
template <> inline constexpr std::string_view kTypeWhat<base::Context> = "a context (from hv_Background)";

inline constexpr Converter<api::Chunk> ptrFromHandle_Ptr_api_Chunk;
inline constexpr Converter<api::HyperBinaryProto> ptrFromHandle_Ptr_api_HyperBinaryProto;
inline constexpr Converter<google::protobuf::Message> ptrFromHandle_Message;

// A context argument that may be absent: a handle that is not live is the
// background context.
struct Ctx : HandleArg {
  std::shared_ptr<base::Context> context;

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
    context = std::move(*found);
    return base::Error();
  }
};

}  // namespace mirvanta::ext

#endif  // MIRVANTA_EXT_MESSAGE_CONVERTERS_H_
