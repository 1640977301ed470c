/*
 * Makes test data: converts between bytes and hex text, lists the schema's message types, and
 * fills messages by reflection. Filled creates an empty message of the generated class and hands
 * it to Fill, which calls itself for sub-messages with a falling depth and writes scalars through
 * the ScalarCalls tables.
 */
#include "api/test_util.h"

#include <google/protobuf/any.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/message.h>

#include "api/registry.h"
#include "api/scalar_calls.h"
#include "mirvanta/api/chunk.pb.h"

namespace mirvanta::api::testing {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;

// Skips every character that is not a hex digit, so "7 2" and "72" both give one byte. A byte is
// emitted after two digits; a single digit left at the end is dropped.
std::string Hex(std::string_view hex) {
  std::string out;
  int nibbles = 0, byte = 0;
  for (char c : hex) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else continue;
    byte = byte * 16 + v;
    if (++nibbles == 2) {
      out.push_back(static_cast<char>(byte));
      nibbles = byte = 0;
    }
  }
  return out;
}

std::string ToHex(std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  // Unsigned, as a negative char would make the index below negative for bytes from 0x80 up.
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

namespace {
void Collect(const Descriptor* d, std::vector<const Descriptor*>* out) {
  out->push_back(d);
  for (int i = 0; i < d->nested_type_count(); ++i) Collect(d->nested_type(i), out);
}

void Fill(Message* m, int depth) {
  const auto* d = m->GetDescriptor();
  const auto* r = m->GetReflection();
  if (d->full_name() == "google.protobuf.Any") {
    // Filled like other messages, an Any would get a type URL that names no type, so it packs a
    // real message.
    ChunkReference ref;
    ref.set_token("inside");
    static_cast<google::protobuf::Any*>(m)->PackFrom(ref);
    return;
  }
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    // The first member that gets set wins; setting another would clear it. A message member
    // skipped for lack of depth leaves the oneof open for the next one.
    if (f->real_containing_oneof() != nullptr && r->HasOneof(*m, f->real_containing_oneof())) continue;
    const int n = f->is_repeated() ? 2 : 1;
    for (int k = 0; k < n; ++k) {
      switch (f->cpp_type()) {
        case FieldDescriptor::CPPTYPE_MESSAGE: {
          // Ends the recursion, also for types that contain themselves; at depth 0 sub-messages
          // stay unset.
          if (depth <= 0) break;
          Message* sub = f->is_repeated() ? r->AddMessage(m, f) : r->MutableMessage(m, f);
          Fill(sub, depth - 1);
          break;
        }
        // `k` makes the two elements of a list differ, here -7 and -8. The integers are negative
        // or near the top of their range, to exercise sign and width.
        case FieldDescriptor::CPPTYPE_INT32: kInt32Calls.Put(m, f, -7 - k); break;
        case FieldDescriptor::CPPTYPE_INT64: kInt64Calls.Put(m, f, -(int64_t{1} << 40) - k); break;
        case FieldDescriptor::CPPTYPE_UINT32: kUInt32Calls.Put(m, f, 4000000000u + k); break;
        case FieldDescriptor::CPPTYPE_UINT64: kUInt64Calls.Put(m, f, ~uint64_t{0} - k); break;
        case FieldDescriptor::CPPTYPE_DOUBLE: kDoubleCalls.Put(m, f, 0.1 + k); break;
        case FieldDescriptor::CPPTYPE_FLOAT: kFloatCalls.Put(m, f, 0.5f + k); break;
        case FieldDescriptor::CPPTYPE_BOOL: kBoolCalls.Put(m, f, true); break;
        case FieldDescriptor::CPPTYPE_ENUM: {
          const auto* e = f->enum_type();
          // The first value of a proto3 enum is 0, so the second is taken where there is one.
          kEnumValueCalls.Put(m, f, e->value(e->value_count() > 1 ? 1 : 0)->number());
          break;
        }
        case FieldDescriptor::CPPTYPE_STRING:
          // The bytes hold a NUL and invalid UTF-8, hence the explicit length 3; the text holds a
          // two-byte UTF-8 character.
          kStringCalls.Put(m, f, f->type() == FieldDescriptor::TYPE_BYTES
                                     ? std::string("\x00\xff\xfe", 3)
                                     : f->name() + " \xc3\xa9" + std::to_string(k));
          break;
      }
    }
  }
}
}  // namespace

std::vector<const Descriptor*> AllSchemaMessages() {
  std::vector<const Descriptor*> out;
  for (auto name : kSchemaFiles) {
    const auto* f = google::protobuf::DescriptorPool::generated_pool()->FindFileByName(std::string(name));
    for (int i = 0; i < f->message_type_count(); ++i) Collect(f->message_type(i), &out);
  }
  return out;
}

std::unique_ptr<Message> Filled(const Descriptor* type, int depth) {
  std::unique_ptr<Message> m(
      google::protobuf::MessageFactory::generated_factory()->GetPrototype(type)->New());
  if (depth >= 0) Fill(m.get(), depth);
  return m;
}

}  // namespace mirvanta::api::testing
