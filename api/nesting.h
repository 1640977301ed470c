// How deeply schema messages may nest, and how deeply one does.
#ifndef MIRVANTA_API_NESTING_H_
#define MIRVANTA_API_NESTING_H_

#include <google/protobuf/message.h>

namespace mirvanta::api {

// Deepest nesting that decodes; the outermost message is level 1.
inline constexpr int kMaxDepth = 10000;

// How deeply `m` nests (an empty message: 1), counting no further than
// `limit` + 1. Walks without recursion.
int NestingDepth(const google::protobuf::Message& m, int limit = kMaxDepth);

}  // namespace mirvanta::api

#endif  // MIRVANTA_API_NESTING_H_
