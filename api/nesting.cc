#include "api/nesting.h"

#include <algorithm>
#include <utility>
#include <vector>

#include <google/protobuf/descriptor.h>

namespace mirvanta::api {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

int NestingDepth(const Message& m, int limit) {
  std::vector<std::pair<const Message*, int>> todo = {{&m, 1}};
  std::vector<const FieldDescriptor*> fields;
  int deepest = 1;
  while (!todo.empty()) {
    const auto [msg, depth] = todo.back();
    todo.pop_back();
    const Reflection* r = msg->GetReflection();
    fields.clear();
    r->ListFields(*msg, &fields);
    for (const FieldDescriptor* f : fields) {
      if (f->message_type() == nullptr) continue;
      if (depth + 1 > limit) return limit + 1;
      deepest = std::max(deepest, depth + 1);
      const int n = f->is_repeated() ? r->FieldSize(*msg, f) : 1;
      for (int i = 0; i < n; ++i) {
        todo.push_back({f->is_repeated() ? &r->GetRepeatedMessage(*msg, f, i) : &r->GetMessage(*msg, f),
                        depth + 1});
      }
    }
  }
  return deepest;
}

}  // namespace mirvanta::api
