// The binary and JSON forms of schema messages, exactly as stores and
// callers see them. Use these rather than the runtime's own Serialize/Parse
// and JSON calls, which differ from our forms in the ways that these close:
//
//  - Binary field order. Fields are written by number, except that in a
//    message with oneofs the fields outside the oneofs come first, then the
//    set member of each oneof (oneofs in declaration order), then unknown
//    fields. Only ChunkProducerProto (and the messages that contain it)
//    comes out differently from the runtime's pure number order.
//  - Invalid UTF-8 in a string field is refused on encoding (the runtime
//    writes it in binary and silently drops bytes in JSON).
//  - Nesting: decoding accepts messages nested kMaxDepth levels deep (the
//    outermost message is level 1) and refuses one level more; encoding
//    refuses messages deeper than that. JSON works at every depth within the
//    bound (the runtime's JSON code alone stops at 64 levels writing and 100
//    reading). In JSON, where an Any's message is written inside it, that
//    message counts one level below the Any, at any depth of nested Any
//    values; binary decoding sees an Any's value as bytes, so a message read
//    in binary may hold Any values that nest too deeply to write as JSON. Deep work needs no more of the caller's stack than shallow
//    work: on a thread short of stack, messages nested deeper than
//    kCallerStackDepth are worked on a deep stack (api/deep_stack.h). A deep
//    message the caller owns is still destroyed by the runtime level by
//    level; hv::NewMessage's messages and the records hv::ProtoLoad gives
//    are destroyed on a deep stack.
//  - A binary record whose wire type does not fit its field is refused (the
//    runtime quietly keeps it as an unknown field).
//  - JSON decoding is as strict as the canonical mapping: besides unknown
//    keys it refuses duplicate keys, non-JSON syntax (single quotes,
//    unquoted keys, trailing commas, comments), values of the wrong JSON type
//    and enum names the enum does not have (see api/json_strict.h).
//
// Failures are base::Error values without a status code; where the runtime
// explains a failure its text is passed on unchanged (some of its texts only
// reach us through its log, so nothing else in the process may install a
// log handler or a LogSilencer; see api/runtime_log.h). Messages over 2 GiB
// are refused before any work. Every function may run on any number of
// threads at once; a message being decoded into must not be shared meanwhile.
#ifndef MIRVANTA_API_CODEC_H_
#define MIRVANTA_API_CODEC_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <google/protobuf/any.pb.h>
#include <google/protobuf/message.h>

#include "api/nesting.h"
#include "internal/base/error.h"
#include "internal/base/result.h"

namespace mirvanta::api {

// Largest binary form (and JSON text) that is encoded or decoded.
inline constexpr size_t kMaxMessageBytes = INT32_MAX;

// The binary wire form of `m`.
base::Result<std::string> EncodeBinary(const google::protobuf::Message& m);

// Decodes `data` into `m`, which is cleared first (and left empty on
// failure). Fields are accepted in any order; unknown fields are kept and
// written again after the known ones.
base::Error DecodeBinary(std::string_view data, google::protobuf::Message* m);

// The canonical JSON form of `m`, on one line, with default settings: JSON
// names, enums by name (unnamed numbers as numbers), 64-bit integers as
// quoted decimals, bytes as padded standard base64, zero values left out.
base::Result<std::string> EncodeJson(const google::protobuf::Message& m);

// Decodes canonical JSON into `m`, which is cleared first (and left empty on
// failure). Accepts JSON names or field names as keys, 64-bit integers as
// strings or numbers, enums by name or number, standard or URL-safe base64
// with or without padding, and null for an absent field (also for a member
// of a oneof, which leaves the oneof to the other members). The value of
// every Any read is in our binary form of its message (as PackAny gives).
base::Error DecodeJson(std::string_view text, google::protobuf::Message* m);

// Packs `m` into `any` with our binary form (Any::PackFrom uses the
// runtime's order). An Any read from JSON, at any depth, is packed this way
// too.
base::Error PackAny(const google::protobuf::Message& m, google::protobuf::Any* any);

// Both of the same type with equal binary forms (unknown fields included).
// Unlike the runtime's comparer this does not recurse deeper than the
// nesting bound; messages that cannot be encoded are equal to nothing.
bool Equal(const google::protobuf::Message& a, const google::protobuf::Message& b);

// The runtime's one-line text form, for log fields. A message nested deeper
// than 1000 levels prints as a short placeholder instead of the runtime's
// recursive printer eating the stack.
std::string OneLineText(const google::protobuf::Message& m);

}  // namespace mirvanta::api

#endif  // MIRVANTA_API_CODEC_H_
