// JSON for messages nested deeper than the runtime's JSON code goes (3.21
// writes at most 64 levels and reads at most 100, whatever the binary bound).
// Down to a shallow enough level these walk the message or the parsed text
// themselves, one object at a time, and hand every shallow part to the
// runtime, so that each field's value is still formatted and parsed by the
// runtime's own canonical mapping.
#ifndef MIRVANTA_API_JSON_DEEP_H_
#define MIRVANTA_API_JSON_DEEP_H_

#include <string>

#include <google/protobuf/message.h>
#include <rapidjson/document.h>

#include "api/type_facts.h"
#include "internal/base/error.h"
#include "internal/base/result.h"

namespace mirvanta::api {

// Message nesting up to which the runtime writes JSON of a type by itself,
// and object and array nesting up to which it reads it: close to its own
// limits (65 message levels written, 100 levels read) for types whose JSON
// is an object of their fields all the way down; for types that reach a
// type with a JSON form of its own, with room to spare.
int RuntimeJsonWriteDepth(const TypeFacts& type);
int RuntimeJsonReadNesting(const TypeFacts& type);

// The canonical JSON of `m`, whatever its depth (within the nesting bound).
base::Result<std::string> DeepMessageToJson(const google::protobuf::Message& m);

// Reads `value`, already checked by CheckJson against `m`'s type, into the
// empty message `m`.
base::Error DeepJsonToMessage(const rapidjson::Value& value, google::protobuf::Message* m);

}  // namespace mirvanta::api

#endif  // MIRVANTA_API_JSON_DEEP_H_
