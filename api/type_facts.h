// What the codec needs to know of a message type, worked out once per type:
// for every type of the schema and its imports at first use, read without
// locks afterwards; for any other type at its first use, under a lock.
#ifndef MIRVANTA_API_TYPE_FACTS_H_
#define MIRVANTA_API_TYPE_FACTS_H_

#include <cstdint>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

namespace mirvanta::api {

struct TypeFacts;

// One declared field as its binary records carry it.
struct FieldWire {
  const google::protobuf::FieldDescriptor* field = nullptr;  // null: no such field
  uint8_t wire = 0;                // the wire type of its records
  bool packable = false;           // takes wire type 2 as well
  const TypeFacts* sub = nullptr;  // of a length-delimited message field
};

struct TypeFacts {
  const google::protobuf::Descriptor* type = nullptr;
  // The reflection of the type's compiled class, when it has one; messages
  // of other classes (dynamic messages) bring their own.
  const google::protobuf::Reflection* reflection = nullptr;
  bool own_writer = false;  // our binary order differs from the runtime's here or below
  bool holds_any = false;   // an Any may occur here or below
  // Neither this type nor one below has a JSON form other than an object of
  // its fields (every google.protobuf type but Empty has), so the runtime's
  // JSON code counts its levels one per message, as we do.
  bool plain_json = false;
  // With own_writer: the fields in our binary order, unless extensions may
  // be set (then the order is worked out per message).
  std::vector<FieldWire> write_order;
  bool extendable = false;
  // Set when our order differs from the runtime's only in where this
  // type's one oneof goes: the runtime writes its member first (its fields
  // number below all others), ours after the other fields, and nothing
  // below differs. Such a message can be written by the runtime and then
  // have its other fields moved in front.
  const google::protobuf::OneofDescriptor* member_last = nullptr;
  // The fields whose values are messages (groups included), by number, with
  // the facts of their types.
  struct MessageField {
    const google::protobuf::FieldDescriptor* field;
    const TypeFacts* type;
  };
  std::vector<MessageField> message_fields;
  // The same, split for walks that only need what is set: the message
  // fields outside real oneofs, and the real oneofs with message members
  // (whose set member one call finds); `sub_by_index` has the facts of each
  // field's message type by field index (null for other fields).
  std::vector<MessageField> plain_message_fields;
  std::vector<const google::protobuf::OneofDescriptor*> message_oneofs;
  std::vector<const TypeFacts*> sub_by_index;

  // The declared field of number `number`, or an entry with a null field.
  const FieldWire& Field(uint64_t number) const {
    if (number < by_number.size()) return by_number[number];
    return sparse.empty() ? kNone : FindSparse(number);
  }

  // The same in one byte, for the wire scan: 0 where no field has the
  // number, else kKnown, the wire type of its records (bits 0-2), kPackable
  // when it takes wire type 2 as well, and kSub when `sub` is set.
  static constexpr uint8_t kKnown = 0x80, kPackable = 0x40, kSub = 0x20;
  uint8_t Code(uint64_t number) const {
    if (number < codes.size()) return codes[number];
    return sparse.empty() ? 0 : CodeOf(FindSparse(number));
  }
  static uint8_t CodeOf(const FieldWire& w) {
    if (w.field == nullptr) return 0;
    return kKnown | w.wire | (w.packable ? kPackable : 0) | (w.sub != nullptr ? kSub : 0);
  }

  std::vector<FieldWire> by_number;  // indexed by number, for small numbers
  std::vector<uint8_t> codes;        // Code() of the same numbers
  std::vector<std::pair<uint64_t, FieldWire>> sparse;  // larger numbers, sorted

 private:
  static const FieldWire kNone;
  const FieldWire& FindSparse(uint64_t number) const;
};

// The facts of `type`; the reference stays valid until exit.
const TypeFacts& FactsOf(const google::protobuf::Descriptor* type);

// The facts of `m`'s type when `m` is of the compiled class of a schema type
// (or of a type the schema imports), found without locks and without asking
// `m` for its descriptor; null for a message of any other class. Messages
// below such a message are of compiled classes too (extensions' included).
const TypeFacts* CompiledFactsOf(const google::protobuf::Message& m);

// The reflection to use on `m`, whose type's facts are `facts`; `compiled`
// when `m` is of the compiled class (CompiledFactsOf found it, or it lies
// below a message that is). Facts made after start-up (an extension's type
// outside the schema, say) hold no reflection; `m` is asked then.
inline const google::protobuf::Reflection* ReflectionOf(const google::protobuf::Message& m,
                                                         const TypeFacts& facts, bool compiled) {
  return compiled && facts.reflection != nullptr ? facts.reflection : m.GetReflection();
}

// Where a field goes in our binary order: fields outside oneofs first, then
// each oneof's member, oneofs in declaration order; by number within each
// group (a smaller key comes first).
std::pair<int, int> OrderKey(const google::protobuf::FieldDescriptor* f);

}  // namespace mirvanta::api

#endif  // MIRVANTA_API_TYPE_FACTS_H_
