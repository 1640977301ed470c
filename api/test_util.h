// Helpers shared by the schema's tests.
#ifndef MIRVANTA_API_TEST_UTIL_H_
#define MIRVANTA_API_TEST_UTIL_H_

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

namespace mirvanta::api::testing {

// Bytes from a hex text; blanks are ignored ("72 01 6e").
std::string Hex(std::string_view hex);
// Hex text of bytes, two digits per byte separated by blanks.
std::string ToHex(std::string_view bytes);

// Every message type of the seven schema files, nested ones included.
std::vector<const google::protobuf::Descriptor*> AllSchemaMessages();

// A new message of `type` with every field set to a value other than its
// zero value (one member per oneof, two elements per list, sub-messages down
// to `depth` levels, Any fields holding a ChunkReference); a negative
// `depth` gives an empty message.
std::unique_ptr<google::protobuf::Message> Filled(const google::protobuf::Descriptor* type,
                                                  int depth = 3);

}  // namespace mirvanta::api::testing

#endif  // MIRVANTA_API_TEST_UTIL_H_
