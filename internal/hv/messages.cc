/*
 * Maps short message names to empty protobuf messages, and encodes or decodes messages through the
 * api codec in binary and JSON. The two decode-by-name helpers look the name up with NewMessage
 * first and hand the input to the codec only when that succeeds. The name table is the one piece
 * of shared state; it is filled once and then only read, so concurrent lookups need no lock. The
 * chunk helpers build a reference record and pass a chunk's elemental record on to
 * UnloadHyperBinary.
 */
#include "internal/hv/messages.h"

#include <map>
#include <utility>

#include "api/codec.h"
#include "api/deep_stack.h"
#include "internal/base/context.h"
#include "internal/hv/proto_registry.h"
#include "mirvanta/api/hv.pb.h"
#include "mirvanta/api/memory.pb.h"

namespace mirvanta::hv {

using base::Code;
using base::Error;
using base::Result;

namespace {

// protoMsgTypes: one prototype per short name, filled once and then only read.
const std::map<std::string, const google::protobuf::Message*, std::less<>>& MessageTypes() {
  // The map is deliberately left undeleted, so a lookup made during program exit still finds it.
  static const auto* const types = [] {
    auto* t = new std::map<std::string, const google::protobuf::Message*, std::less<>>;
    const google::protobuf::Message* prototypes[] = {
        &api::HyperBinaryProto::default_instance(), &api::HyperBinarySetProto::default_instance(),
        &api::ChunkReference::default_instance(),   &api::CodePickerProto::default_instance(),
        &api::ChunkProducerProto::default_instance(), &api::MemoryOpt::default_instance(),
    };
    // The key is the descriptor's name without its package, so two prototypes sharing a short name
    // would overwrite one another.
    for (const google::protobuf::Message* p : prototypes) {
      (*t)[p->GetDescriptor()->name()] = p;
    }
    return t;
  }();
  return *types;
}

// Fills the table during static initialization. A lookup from an earlier initializer still works,
// because the function-local static builds itself on first call.
[[maybe_unused]] const bool filled_at_load = (MessageTypes(), true);

Error NoMessage(const char* who) {
  return Error::Refuse(base::Misuse::Missing, std::string(who) + ": no message given");
}

}  // namespace

std::shared_ptr<google::protobuf::Message> NewMessage(std::string_view name) {
  const auto& types = MessageTypes();
  // The transparent std::less<> lets the string_view be compared directly, without building a
  // std::string.
  auto it = types.find(name);
  if (it == types.end()) return nullptr;
  // The runtime destroys a message level by level: one filled deeper than
  // the caller's stack may hold is destroyed on a deep stack.
  return std::shared_ptr<google::protobuf::Message>(
      it->second->New(), [](google::protobuf::Message* m) {
        // The last condition performs the deep delete itself. It relies on a failed RunOnDeepStack
        // not having run the lambda, because the plain delete then follows.
        if (!api::ShortOfStack() ||
            api::NestingDepth(*m, api::kCallerStackDepth) <= api::kCallerStackDepth ||
            !api::RunOnDeepStack([m] { delete m; }).ok()) {
          delete m;
        }
      });
}

Result<std::string> Marshal(const google::protobuf::Message* pb) {
  if (pb == nullptr) return std::string();
  return api::EncodeBinary(*pb);
}

Error Unmarshal(std::string_view b, google::protobuf::Message* m) {
  if (m == nullptr) return NoMessage("Unmarshal");
  return api::DecodeBinary(b, m);
}

Result<std::shared_ptr<google::protobuf::Message>> UnmarshalInto(std::string_view b,
                                                                std::string_view name) {
  std::shared_ptr<google::protobuf::Message> m = NewMessage(name);
  if (!m) {
    return Error::Newf(Code::InvalidArgument, "unknown message '%.*s'",
                       static_cast<int>(name.size()), name.data());
  }
  Error err = api::DecodeBinary(b, m.get());
  // Returning here drops the only owner, so a partly decoded message never reaches the caller.
  if (!err.ok()) return err;
  return m;
}

Result<std::string> MarshalJSON(const google::protobuf::Message* pb) {
  if (pb == nullptr) return std::string("{}");
  return api::EncodeJson(*pb);
}

Error UnmarshalJSON(std::string_view raw, google::protobuf::Message* m) {
  if (m == nullptr) return NoMessage("UnmarshalJSON");
  return api::DecodeJson(raw, m);
}

Result<std::shared_ptr<google::protobuf::Message>> UnmarshalJSONInto(std::string_view raw,
                                                                    std::string_view name) {
  std::shared_ptr<google::protobuf::Message> m = NewMessage(name);
  if (!m) {
    return Error::Newf(Code::InvalidArgument, "unknown message '%.*s'",
                       static_cast<int>(name.size()), name.data());
  }
  Error err = api::DecodeJson(raw, m.get());
  if (!err.ok()) return err;
  return m;
}

std::shared_ptr<api::ChunkReference> NewChunkReference(std::string_view domain,
                                                       std::string_view ns,
                                                       std::string_view token) {
  auto ref = std::make_shared<api::ChunkReference>();
  ref->set_domain(std::string(domain));
  // The generated setter ends in an underscore because namespace is a C++ keyword.
  ref->set_namespace_(std::string(ns));
  ref->set_token(std::string(token));
  return ref;
}

std::shared_ptr<api::ChunkReference> ChunkRef(std::string_view domain, std::string_view ns,
                                              std::string_view token) {
  return NewChunkReference(domain, ns, token);
}

Result<std::shared_ptr<HyperBinary>> ExtractCode(const api::Chunk* c) {
  if (c == nullptr) return Error::Refuse(base::Misuse::Missing, "ExtractCode: no chunk given");
  // The presence test matters: elemental() on a chunk without the field returns the default
  // instance, which would pass for an empty record.
  return UnloadHyperBinary(base::Background(), c->has_elemental() ? &c->elemental() : nullptr);
}

}  // namespace mirvanta::hv
