/*
 * Measures message trees by walking them with an explicit stack on the heap, so deep input cannot
 * exhaust the call stack. Both walks start from the root paired with the facts for its type, pop
 * one message at a time and push the submessages found in it with their own facts. Those facts
 * name the fields worth visiting, so scalar fields are mostly passed over. Whether the root is
 * compiled is settled once and steers the reflection lookup for the whole tree.
 */
#include "api/nesting.h"

#include <algorithm>
#include <utility>
#include <vector>

#include <google/protobuf/any.pb.h>
#include <google/protobuf/descriptor.h>

#include "api/type_facts.h"

namespace mirvanta::api {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

int NestingDepth(const Message& m, int limit) {
  const TypeFacts* compiled = CompiledFactsOf(m);
  const bool is_compiled = compiled != nullptr;
  // Items borrow pointers into the tree, so the message must stay unchanged during the walk.
  struct Item {
    const Message* m;
    const TypeFacts* facts;
    int depth;
  };
  std::vector<Item> todo = {{&m, compiled != nullptr ? compiled : &FactsOf(m.GetDescriptor()), 1}};
  std::vector<const FieldDescriptor*> fields;
  int deepest = 1;
  // Depth is recorded on push, so the maximum is already final when the last leaf is popped.
  auto add = [&](const Message& sub, const TypeFacts* facts, int depth) {
    deepest = std::max(deepest, depth);
    todo.push_back({&sub, facts, depth});
  };
  while (!todo.empty()) {
    // Field by field: a whole item read back just after it was stored would
    // stall on store forwarding.
    const Message* msg = todo.back().m;
    const TypeFacts* facts = todo.back().facts;
    const int depth = todo.back().depth;
    todo.pop_back();
    const Reflection* r = ReflectionOf(*msg, *facts, is_compiled);
    // ListFields reports set regular fields as well as extensions, so this branch covers the whole
    // message and skips the loops below.
    if (facts->extendable) {
      // Extensions that hold messages count too.
      fields.clear();
      r->ListFields(*msg, &fields);
      for (const FieldDescriptor* f : fields) {
        if (f->message_type() == nullptr) continue;
        if (depth + 1 > limit) return limit + 1;
        const TypeFacts* type = &FactsOf(f->message_type());
        if (!f->is_repeated()) {
          add(r->GetMessage(*msg, f), type, depth + 1);
          continue;
        }
        const int n = r->FieldSize(*msg, f);
        for (int i = 0; i < n; ++i) add(r->GetRepeatedMessage(*msg, f, i), type, depth + 1);
      }
      continue;
    }
    // At most one member of a oneof is set, so one lookup replaces a presence test per member; the
    // set member may still be a scalar.
    for (const google::protobuf::OneofDescriptor* oneof : facts->message_oneofs) {
      const FieldDescriptor* f = r->GetOneofFieldDescriptor(*msg, oneof);
      if (f == nullptr || f->message_type() == nullptr) continue;
      if (depth + 1 > limit) return limit + 1;
      add(r->GetMessage(*msg, f), facts->sub_by_index[f->index()], depth + 1);
    }
    for (const auto& [f, type] : facts->plain_message_fields) {
      if (!f->is_repeated()) {
        if (!r->HasField(*msg, f)) continue;
        if (depth + 1 > limit) return limit + 1;
        add(r->GetMessage(*msg, f), type, depth + 1);
        continue;
      }
      const int n = r->FieldSize(*msg, f);
      // An empty list adds no level. Without this test, a message at depth 10000 with limit 10000
      // would yield 10001 merely for having a list field.
      if (n == 0) continue;
      if (depth + 1 > limit) return limit + 1;
      for (int i = 0; i < n; ++i) add(r->GetRepeatedMessage(*msg, f, i), type, depth + 1);
    }
  }
  return deepest;
}

bool HoldsAny(const Message& root) {
  const TypeFacts* compiled = CompiledFactsOf(root);
  const bool is_compiled = compiled != nullptr;
  const TypeFacts* root_facts = is_compiled ? compiled : &FactsOf(root.GetDescriptor());
  if (!root_facts->holds_any) return false;
  std::vector<std::pair<const Message*, const TypeFacts*>> todo = {{&root, root_facts}};
  while (!todo.empty()) {
    const Message* m = todo.back().first;  // field by field, as above
    const TypeFacts* facts = todo.back().second;
    todo.pop_back();
    // An empty Any does not count, and its value is never parsed, so the walk goes no deeper here.
    if (facts->type == google::protobuf::Any::descriptor()) {
      const auto* any = static_cast<const google::protobuf::Any*>(m);
      if (!any->type_url().empty() || !any->value().empty()) return true;
      continue;
    }
    const Reflection* r = ReflectionOf(*m, *facts, is_compiled);
    for (const auto& [f, type] : facts->message_fields) {
      // Prunes branches whose type has no Any to find.
      if (!type->holds_any) continue;
      if (!f->is_repeated()) {
        if (r->HasField(*m, f)) todo.push_back({&r->GetMessage(*m, f), type});
        continue;
      }
      const int n = r->FieldSize(*m, f);
      for (int i = 0; i < n; ++i) todo.push_back({&r->GetRepeatedMessage(*m, f, i), type});
    }
  }
  return false;
}

}  // namespace mirvanta::api
