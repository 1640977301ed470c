// How deeply schema messages may nest, and how deeply one does. The walks
// here see an Any's value as the bytes it is: the message inside an Any is
// counted by whoever decodes it (JSON counts it one level below its Any).
#ifndef MIRVANTA_API_NESTING_H_
#define MIRVANTA_API_NESTING_H_

#include <google/protobuf/message.h>

namespace mirvanta::api {

// Deepest nesting that decodes; the outermost message is level 1.
inline constexpr int kMaxDepth = 10000;

// How deeply `m` nests (an empty message: 1), counting no further than
// `limit` + 1. Walks without recursion.
int NestingDepth(const google::protobuf::Message& m, int limit = kMaxDepth);

// True when a google.protobuf.Any with a type or a value occurs in `m` or
// below. Walks without recursion.
bool HoldsAny(const google::protobuf::Message& m);

}  // namespace mirvanta::api

#endif  // MIRVANTA_API_NESTING_H_
