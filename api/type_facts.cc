/*
 * Derives facts about message types from their descriptors: wire types, write order, links to the
 * facts of sub-messages, and flags for what a type can reach. The schema's types and their imports
 * are built at first use and frozen into hash slots that are read without a lock; other types go
 * into a second table behind a mutex. FactsOf asks the first table, then the second, while
 * CompiledFactsOf asks only the first, by C++ class. Neither table is destroyed, so pointers and
 * references to facts stay valid until exit.
 */
#include "api/type_facts.h"

#include <algorithm>
#include <bit>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <typeinfo>
#include <unordered_set>

#include "api/registry.h"

namespace mirvanta::api {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;

// Field numbers up to this are looked up by index.
constexpr int kDenseNumbers = 1024;

// True when our order differs from pure number order for `type` itself.
bool OrderDiffers(const Descriptor* type) {
  // Sorts by OrderKey and looks for a drop in number between neighbours. A plain field 5 and a
  // oneof member 3 sort as 5, 3, so the orders differ; with member 7 they sort as 5, 7 and do not.
  std::vector<const FieldDescriptor*> fields;
  for (int i = 0; i < type->field_count(); ++i) fields.push_back(type->field(i));
  std::sort(fields.begin(), fields.end(), [](auto* a, auto* b) { return OrderKey(a) < OrderKey(b); });
  for (size_t i = 1; i < fields.size(); ++i) {
    if (fields[i - 1]->number() > fields[i]->number()) return true;
  }
  return false;
}

// True when `type` or a message type reachable from it satisfies `test`.
template <typename Test>
bool Reaches(const Descriptor* type, Test test) {
  // `seen` lets each type in once, which ends the walk for types that contain themselves. `type`
  // itself is tested first.
  std::vector<const Descriptor*> todo = {type};
  std::unordered_set<const Descriptor*> seen = {type};
  while (!todo.empty()) {
    const Descriptor* d = todo.back();
    todo.pop_back();
    if (test(d)) return true;
    for (int i = 0; i < d->field_count(); ++i) {
      const Descriptor* sub = d->field(i)->message_type();
      if (sub != nullptr && seen.insert(sub).second) todo.push_back(sub);
    }
  }
  return false;
}

bool IsAnyType(const Descriptor* d) { return d->well_known_type() == Descriptor::WELLKNOWNTYPE_ANY; }

// Goes by the directory of the file, so every type in it counts except Empty, whose JSON is that
// of an ordinary message without fields.
bool HasOwnJsonForm(const Descriptor* d) {
  return d->file()->name().rfind("google/protobuf/", 0) == 0 && d->full_name() != "google.protobuf.Empty";
}

// The oneof of `d` when our order differs from the runtime's in nothing but
// putting its member after the other fields (see TypeFacts::member_last).
const google::protobuf::OneofDescriptor* MemberLast(const Descriptor* d) {
  // With several oneofs more than one group would move, and extensions could fall between the
  // fields.
  if (d->real_oneof_decl_count() != 1 || d->extension_range_count() > 0 || !OrderDiffers(d)) return nullptr;
  for (int i = 0; i < d->field_count(); ++i) {
    const Descriptor* sub = d->field(i)->message_type();
    // A difference further down also rules the type out. That includes a type that contains
    // itself, as it is then reached from its own field.
    if (sub != nullptr && Reaches(sub, OrderDiffers)) return nullptr;
  }
  // Exactly one oneof is real, so the loop ends with that one, whatever synthetic ones stand
  // beside it.
  const google::protobuf::OneofDescriptor* oneof = d->oneof_decl(0);
  for (int i = 0; i < d->oneof_decl_count(); ++i) {
    if (!d->oneof_decl(i)->is_synthetic()) oneof = d->oneof_decl(i);
  }
  int highest_member = 0;
  int lowest_other = INT32_MAX;
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    if (f->real_containing_oneof() == oneof) {
      highest_member = std::max(highest_member, f->number());
    } else {
      lowest_other = std::min(lowest_other, f->number());
    }
  }
  // Members must all be numbered below the rest. Members 1, 2 and others 3, 4 give 3, 4, 1, 2
  // instead of 1, 2, 3, 4: one block moves. Members 1, 5 and other 3 give 3, 1, 5, where only part
  // of the oneof moves, so the result is nullptr.
  return highest_member < lowest_other ? oneof : nullptr;
}

// The wire type the field's records carry; packable lists also take 2.
uint8_t WireTypeOf(const FieldDescriptor* f) {
  // Protobuf wire types: 1 is eight bytes, 5 four bytes, 2 length-delimited, 3 a group start, and
  // 0 a varint, which covers the remaining integers, bool and enums.
  switch (f->type()) {
    case FieldDescriptor::TYPE_DOUBLE:
    case FieldDescriptor::TYPE_FIXED64:
    case FieldDescriptor::TYPE_SFIXED64:
      return 1;
    case FieldDescriptor::TYPE_FLOAT:
    case FieldDescriptor::TYPE_FIXED32:
    case FieldDescriptor::TYPE_SFIXED32:
      return 5;
    case FieldDescriptor::TYPE_STRING:
    case FieldDescriptor::TYPE_BYTES:
    case FieldDescriptor::TYPE_MESSAGE:
      return 2;
    case FieldDescriptor::TYPE_GROUP:
      return 3;
    default:
      return 0;
  }
}

// Facts kept for good, found by type. Every type's facts are made together
// with those of every type reachable from it, so that `sub` links never
// dangle and a table that holds a type holds what it reaches.
class FactTable {
 public:
  // Fills the table with every type reachable from `roots`.
  void AddClosure(const std::vector<const Descriptor*>& roots, const FactTable* known) {
    std::vector<const Descriptor*> todo;
    std::vector<TypeFacts*> added;
    // Enters a type before its fields are looked at, so cycles end and duplicates are dropped.
    // Types already in `known` are not copied; links point into that table instead.
    auto want = [&](const Descriptor* d) {
      if (known != nullptr && known->Find(d) != nullptr) return;
      if (Find(d) != nullptr) return;
      auto facts = std::make_unique<TypeFacts>();
      facts->type = d;
      added.push_back(facts.get());
      facts_.emplace(d, std::move(facts));
      todo.push_back(d);
    };
    for (const Descriptor* d : roots) want(d);
    while (!todo.empty()) {
      const Descriptor* d = todo.back();
      todo.pop_back();
      for (int i = 0; i < d->field_count(); ++i) {
        if (const Descriptor* sub = d->field(i)->message_type()) want(sub);
      }
      // Nested types are wanted even when no field uses them.
      for (int i = 0; i < d->nested_type_count(); ++i) want(d->nested_type(i));
    }
    // Filling waits until all entries exist, because two types may refer to each other and each
    // needs the other's address.
    for (TypeFacts* facts : added) Fill(facts, known);
  }

  const TypeFacts* Find(const Descriptor* d) const {
    auto it = facts_.find(d);
    return it == facts_.end() ? nullptr : it->second.get();
  }

  // Copies the table into open-addressed slots for lookups without locks,
  // by descriptor and by compiled class.
  void Freeze() {
    // A power of two, so that a mask can wrap the index, and more than twice the entries, so that
    // a null slot always ends a probe. Three types give 8 slots and shift 61, leaving the top 3
    // bits as index. The + 2 keeps the shift at 63 or less even for an empty table.
    size_t n = std::bit_ceil(facts_.size() * 2 + 2);
    by_type_.assign(n, nullptr);
    by_class_.assign(n, {nullptr, nullptr});
    shift_ = 64 - std::countr_zero(n);
    for (auto& [d, facts] : facts_) {
      size_t i = Slot(d);
      while (by_type_[i] != nullptr) i = (i + 1) & (n - 1);
      by_type_[i] = facts.get();
      // Types without a generated class have no prototype and can be found by descriptor only.
      const Message* prototype = google::protobuf::MessageFactory::generated_factory()->GetPrototype(d);
      if (prototype == nullptr) continue;
      facts->reflection = prototype->GetReflection();
      const std::type_info* cls = &typeid(*prototype);
      for (i = Slot(cls); by_class_[i].first != nullptr; i = (i + 1) & (n - 1)) {}
      by_class_[i] = {cls, facts.get()};
    }
  }

  // Probes from the home slot to a match or the first empty slot, which means absent. Needs Freeze
  // first; types added after it would not be found.
  const TypeFacts* FindFrozen(const Descriptor* d) const {
    for (size_t i = Slot(d);; i = (i + 1) & (by_type_.size() - 1)) {
      const TypeFacts* facts = by_type_[i];
      if (facts == nullptr || facts->type == d) return facts;
    }
  }

  const TypeFacts* FindClass(const std::type_info* cls) const {
    for (size_t i = Slot(cls);; i = (i + 1) & (by_class_.size() - 1)) {
      const auto& [c, facts] = by_class_[i];
      // A class whose type_info object is not the one seen here is missed,
      // and its messages take the way of other classes.
      if (c == nullptr) return nullptr;
      if (c == cls) return facts;
    }
  }

 private:
  // The multiplication carries differences between pointers into the high bits, which the shift
  // keeps; the low bits of aligned addresses vary little.
  size_t Slot(const void* p) const {
    return static_cast<size_t>((reinterpret_cast<uintptr_t>(p) * 0x9e3779b97f4a7c15ULL) >> shift_);
  }

  // Prefers this table. `known` may be null only because the closure then has every linked type in
  // this one.
  const TypeFacts* Link(const Descriptor* d, const FactTable* known) const {
    const TypeFacts* facts = Find(d);
    return facts != nullptr ? facts : known->Find(d);
  }

  void Fill(TypeFacts* facts, const FactTable* known) const {
    const Descriptor* d = facts->type;
    // These flags cover all that the type reaches: one with ordinary field order still gets
    // own_writer when a sub-message's order differs.
    facts->own_writer = Reaches(d, OrderDiffers);
    facts->holds_any = Reaches(d, IsAnyType);
    facts->plain_json = !Reaches(d, HasOwnJsonForm);
    facts->extendable = d->extension_range_count() > 0;
    facts->member_last = MemberLast(d);
    for (int i = 0; i < d->field_count(); ++i) {
      const FieldDescriptor* f = d->field(i);
      FieldWire w;
      w.field = f;
      w.wire = WireTypeOf(f);
      w.packable = f->is_packable();
      // Left unset for groups, which do get their link in sub_by_index.
      if (f->type() == FieldDescriptor::TYPE_MESSAGE) w.sub = Link(f->message_type(), known);
      // One entry per field, null for those that are not messages, so that positions match the
      // field's index in the descriptor.
      facts->sub_by_index.push_back(f->message_type() != nullptr ? Link(f->message_type(), known) : nullptr);
      if (f->message_type() != nullptr) {
        const TypeFacts::MessageField mf{f, facts->sub_by_index.back()};
        facts->message_fields.push_back(mf);
        const auto* oneof = f->real_containing_oneof();
        if (oneof == nullptr) {
          // A oneof is recorded once, however many message members it has.
          facts->plain_message_fields.push_back(mf);
        } else if (std::find(facts->message_oneofs.begin(), facts->message_oneofs.end(), oneof) ==
                   facts->message_oneofs.end()) {
          facts->message_oneofs.push_back(oneof);
        }
      }
      if (facts->own_writer) facts->write_order.push_back(w);
      // Numbers up to 1023 go into the indexed table, 1024 and above into the sorted list. Gaps
      // hold empty entries: fields 1 and 5 give six slots, with 0, 2, 3 and 4 empty.
      if (f->number() < kDenseNumbers) {
        if (facts->by_number.size() <= static_cast<size_t>(f->number())) facts->by_number.resize(f->number() + 1);
        facts->by_number[f->number()] = w;
      } else {
        facts->sparse.emplace_back(f->number(), w);
      }
    }
    // FindSparse searches by halving and relies on this order.
    std::sort(facts->sparse.begin(), facts->sparse.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    // Parallel to by_number, so it is made only after that table has its final size.
    for (const FieldWire& w : facts->by_number) facts->codes.push_back(TypeFacts::CodeOf(w));
    std::sort(facts->message_fields.begin(), facts->message_fields.end(),
              [](const auto& a, const auto& b) { return a.field->number() < b.field->number(); });
    std::stable_sort(facts->write_order.begin(), facts->write_order.end(),
                     [](const FieldWire& a, const FieldWire& b) { return OrderKey(a.field) < OrderKey(b.field); });
  }

  std::unordered_map<const Descriptor*, std::unique_ptr<TypeFacts>> facts_;
  std::vector<const TypeFacts*> by_type_;
  std::vector<std::pair<const std::type_info*, const TypeFacts*>> by_class_;
  int shift_ = 63;
};

// The schema's types and those of its imports, made at first use and then
// only read.
const FactTable& SchemaTable() {
  // The initialiser runs once, even when several threads arrive together. Registration comes
  // first, since another load-time step may get here before the registry's own.
  static const FactTable* table = [] {
    EnsureRegistered();
    auto* t = new FactTable();  // never destroyed: used until exit
    std::vector<const google::protobuf::FileDescriptor*> files;
    for (auto name : kSchemaFiles) {
      files.push_back(google::protobuf::DescriptorPool::generated_pool()->FindFileByName(std::string(name)));
    }
    std::vector<const Descriptor*> roots;
    // The list grows while it is walked, hence the index and no iterator. Imports of imports are
    // reached this way; a file imported twice is visited twice, and AddClosure drops the repeated
    // types.
    for (size_t i = 0; i < files.size(); ++i) {
      if (files[i] == nullptr) continue;
      for (int k = 0; k < files[i]->dependency_count(); ++k) files.push_back(files[i]->dependency(k));
      for (int k = 0; k < files[i]->message_type_count(); ++k) roots.push_back(files[i]->message_type(k));
    }
    t->AddClosure(roots, nullptr);
    t->Freeze();
    return t;
  }();
  return *table;
}

}  // namespace

const FieldWire TypeFacts::kNone;

// Returns the shared empty entry for an unknown number, so callers get a reference in either case.
const FieldWire& TypeFacts::FindSparse(uint64_t number) const {
  auto it = std::lower_bound(sparse.begin(), sparse.end(), number,
                             [](const auto& entry, uint64_t n) { return entry.first < n; });
  return it != sparse.end() && it->first == number ? it->second : kNone;
}

// Fields outside a oneof sort first, then each oneof's members in turn, by number within a group.
// Plain field 9 has key (0, 9) and precedes member 2 of the first oneof, (1, 2).
std::pair<int, int> OrderKey(const FieldDescriptor* f) {
  const auto* oneof = f->real_containing_oneof();
  return {oneof == nullptr ? 0 : oneof->index() + 1, f->number()};
}

// typeid sees the object's dynamic class. The result is nullptr for classes outside the schema
// table, such as dynamic messages.
const TypeFacts* CompiledFactsOf(const Message& m) { return SchemaTable().FindClass(&typeid(m)); }

const TypeFacts& FactsOf(const Descriptor* type) {
  const FactTable& schema = SchemaTable();
  if (const TypeFacts* facts = schema.FindFrozen(type)) return *facts;
  static std::mutex mu;
  // Each entry is allocated separately, so a reference returned earlier survives later growth of
  // the map and may be used after the lock is released.
  static FactTable* others = new FactTable();  // guarded by mu; never destroyed
  std::lock_guard<std::mutex> lock(mu);
  if (const TypeFacts* facts = others->Find(type)) return *facts;
  // Passing the schema table links shared sub-messages to their existing facts instead of making
  // second ones.
  others->AddClosure({type}, &schema);
  return *others->Find(type);
}

}  // namespace mirvanta::api
