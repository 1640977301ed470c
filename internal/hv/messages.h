// The message helpers by short name: create, encode and decode the messages
// that cross the module boundary without holding their compiled types, plus
// building a `ChunkReference` and reading a chunk's elemental code.
//
// Six names are known, matched exactly (case-sensitive, no package prefix):
// "HyperBinaryProto", "HyperBinarySetProto", "ChunkReference",
// "CodePickerProto", "ChunkProducerProto" and "MemoryOpt". The forms are the
// ones of api/codec.h: binary with our field order, unknown fields kept;
// canonical JSON on one line, decoding strict (a key the schema does not
// define fails). Encoding and decoding failures are the codec's, passed on
// unchanged. Every helper may run on any number of threads at once; a
// message being decoded into must not be shared meanwhile.
#ifndef MIRVANTA_HV_MESSAGES_H_
#define MIRVANTA_HV_MESSAGES_H_

#include <array>
#include <memory>
#include <string>
#include <string_view>

#include <google/protobuf/message.h>

#include "internal/base/error.h"
#include "internal/base/result.h"
#include "mirvanta/api/chunk.pb.h"

namespace mirvanta::hv {

class HyperBinary;

// The short names in the order the table lists them.
inline constexpr std::array<std::string_view, 6> kMessageNames = {
    "HyperBinaryProto", "HyperBinarySetProto", "ChunkReference",
    "CodePickerProto",  "ChunkProducerProto",  "MemoryOpt",
};

// A new, empty message of the named type; null for any other name.
std::shared_ptr<google::protobuf::Message> NewMessage(std::string_view name);

// The binary form of pb; no message encodes as no bytes.
base::Result<std::string> Marshal(const google::protobuf::Message* pb);
// Decodes b into m, which is cleared first. No message is refused.
base::Error Unmarshal(std::string_view b, google::protobuf::Message* m);
// NewMessage(name), then the binary decoding into it. An unknown name fails
// with InvalidArgument "unknown message '%s'"; a decoding error comes back
// unchanged, without a message.
base::Result<std::shared_ptr<google::protobuf::Message>> UnmarshalInto(std::string_view b,
                                                                      std::string_view name);

// The JSON form of pb; no message gives "{}".
base::Result<std::string> MarshalJSON(const google::protobuf::Message* pb);
// Decodes JSON text into m, which is cleared first. No message is refused.
base::Error UnmarshalJSON(std::string_view raw, google::protobuf::Message* m);
// As UnmarshalInto, over the JSON form.
base::Result<std::shared_ptr<google::protobuf::Message>> UnmarshalJSONInto(std::string_view raw,
                                                                          std::string_view name);

// A new ChunkReference holding the three texts in that order.
std::shared_ptr<api::ChunkReference> NewChunkReference(std::string_view domain,
                                                       std::string_view ns,
                                                       std::string_view token);
// The same operation under its second name.
std::shared_ptr<api::ChunkReference> ChunkRef(std::string_view domain, std::string_view ns,
                                              std::string_view token);

// The elemental code of a chunk: UnloadHyperBinary of its `elemental` record
// with the background context and no options (a chunk without one fails as
// an absent record does). No chunk at all is refused.
base::Result<std::shared_ptr<HyperBinary>> ExtractCode(const api::Chunk* c);

}  // namespace mirvanta::hv

#endif  // MIRVANTA_HV_MESSAGES_H_
