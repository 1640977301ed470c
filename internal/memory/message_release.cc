#include "internal/memory/message_release.h"

#include <vector>

#include <google/protobuf/descriptor.h>

#include "api/codec.h"
#include "api/nesting.h"
#include "internal/base/error.h"

namespace mirvanta::memory {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;

void DeleteMessage(Message* m) {
  std::vector<Message*> pending;
  if (m != nullptr) pending.push_back(m);
  std::vector<const FieldDescriptor*> fields;
  while (!pending.empty()) {
    Message* top = pending.back();
    pending.pop_back();
    const google::protobuf::Reflection* r = top->GetReflection();
    fields.clear();
    r->ListFields(*top, &fields);
    for (const FieldDescriptor* f : fields) {
      // Maps stay with their message: the schema has none, and the runtime
      // keeps a map's entries in a form of its own.
      if (f->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE || f->is_map()) continue;
      if (f->is_repeated()) {
        while (r->FieldSize(*top, f) > 0) pending.push_back(r->ReleaseLast(top, f));
      } else if (Message* child = r->ReleaseMessage(top, f)) {
        pending.push_back(child);
      }
    }
    delete top;  // holds no message any more: its destructor does not recurse
  }
}

std::string LogText(const Message& m) {
  constexpr int kPrintedDepth = 32;
  if (api::NestingDepth(m, kPrintedDepth) > kPrintedDepth) {
    return base::Sprintf("<%s nested deeper than %d levels>", m.GetDescriptor()->full_name().c_str(),
                         kPrintedDepth);
  }
  return api::OneLineText(m);
}

}  // namespace mirvanta::memory
