// The strict half of JSON decoding. The runtime's JSON reader (3.21) is
// lenient where the canonical mapping is not: it takes single-quoted
// strings, unquoted keys, trailing commas, a key given twice (last wins), a
// numeric string for an enum, "true" for a bool, an object where a list
// belongs and null list elements, and in the elements of a list it takes
// an empty key. CheckJson refuses all of these before the runtime maps the
// text onto the message; keys that name no field it refuses wherever they
// stand, in the words the runtime uses for them.
#ifndef MIRVANTA_API_JSON_STRICT_H_
#define MIRVANTA_API_JSON_STRICT_H_

#include <string_view>

#include <google/protobuf/descriptor.h>
#include <rapidjson/document.h>

#include "internal/base/error.h"

namespace mirvanta::api {

// A parsed text whose values and whose parse stack both come from one
// memory pool (the caller may give the pool a first block of its own).
using JsonDocument = rapidjson::GenericDocument<rapidjson::UTF8<>, rapidjson::MemoryPoolAllocator<>,
                                                rapidjson::MemoryPoolAllocator<>>;

// Deepest nesting of JSON objects and arrays that is examined at all.
inline constexpr int kMaxJsonNesting = 20100;

// Checks that `text` is one well-formed JSON value (UTF-8, RFC 8259) whose
// shape fits `type` under the canonical mapping: no key twice (a field
// named by its JSON name and by its own name counts twice), at most one
// member per oneof (a member given as null is absent), every key naming a
// field, lists as arrays without null elements, messages as
// objects, bools as true/false, strings and bytes as strings, numbers as
// numbers or strings, enums as a value name of the enum or a number. Any
// values are checked against the type their "@type" names, when known; the
// message inside counts one level below the Any in the nesting bound.
// When `doc` is given, it receives the parsed text (on success), and
// `*nesting` its deepest nesting of objects and arrays.
base::Error CheckJson(std::string_view text, const google::protobuf::Descriptor* type,
                      JsonDocument* doc = nullptr, int* nesting = nullptr);

}  // namespace mirvanta::api

#endif  // MIRVANTA_API_JSON_STRICT_H_
