// A stack-free walk over a binary form, run before the runtime decodes it.
// It finds what the runtime would not refuse itself, or would refuse
// without saying why: nesting beyond the bound and records whose wire type
// does not fit their field (which the runtime quietly keeps as unknown
// fields).
#ifndef MIRVANTA_API_WIRE_SCAN_H_
#define MIRVANTA_API_WIRE_SCAN_H_

#include <string_view>

#include <google/protobuf/descriptor.h>

#include "api/type_facts.h"

namespace mirvanta::api {

enum class WireVerdict {
  kOk,
  kTooDeep,        // a message (or unknown group) nests beyond the limit
  kWrongWireType,  // a record of a known field has the wrong wire type
  kMalformed,      // not wire format at all; the runtime says how
};

// Walks `data` as a message of the type whose facts are `type`. The
// outermost message is level 1; nesting beyond `limit` levels is kTooDeep.
// On kWrongWireType `*field` names the field. `*deepest`, when given,
// receives the deepest level the walk reached.
WireVerdict ScanWire(std::string_view data, const TypeFacts& type, int limit,
                     const google::protobuf::FieldDescriptor** field, int* deepest = nullptr);

}  // namespace mirvanta::api

#endif  // MIRVANTA_API_WIRE_SCAN_H_
