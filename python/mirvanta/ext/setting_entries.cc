// The getters and setters of the memory's process-wide settings: the seven
// key prefixes, the four key sizes and the two index-entry prototypes.
//
// The prefix and prototype getters hand out the live setting itself: edits
// through the handle (sequence entries on a prefix, field setters on a
// prototype) change the setting at once, for every store and index in the
// process. Prefix setters take over the given sequence's storage and
// current length; prototype setters copy the whole prototype, its functions
// included. All of them keep the interpreter lock.
//
// The settings guard themselves (keys.h, index_entry.h): an operation that
// runs meanwhile on another thread reads either value whole, never a freed
// block. Settings are meant to be set before any store is created or
// connected; keys already stored are not rewritten. A prefix shorter than
// two bytes is refused by the operations that use it, and a prototype that
// an index cannot work with is refused by the index at its next Impress or
// Iterate.
#include "python/mirvanta/ext/python.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/memory/index_entry.h"
#include "internal/memory/keys.h"
#include "python/mirvanta/ext/families.h"
#include "python/mirvanta/ext/memory_converters.h"
#include "python/mirvanta/ext/method_table.h"
#include "python/mirvanta/ext/sequence.h"

namespace mirvanta::ext {

namespace {

using memory::IndexEntryPrototype;
using memory::PrefixSetting;
using memory::SizeSetting;

// A prefix setting as a byte sequence: the setting keeps the header.
class PrefixPlace final : public HeaderPlace<uint8_t> {
 public:
  explicit PrefixPlace(std::shared_ptr<PrefixSetting> setting) : setting_(std::move(setting)) {}
  std::optional<base::Slice<uint8_t>> Find() const override { return setting_->Find(); }
  void Append(uint8_t byte) override { setting_->Append(byte); }

 private:
  std::shared_ptr<PrefixSetting> setting_;
};

using PrefixOf = const std::shared_ptr<PrefixSetting>& (*)();
using SizeOf = const std::shared_ptr<SizeSetting>& (*)();
using PrototypeOf = const std::shared_ptr<IndexEntryPrototype>& (*)();

template <PrefixOf S>
NewObject GetPrefix() {
  return NewObject{std::make_shared<SliceObject<uint8_t>>(std::make_shared<PrefixPlace>(S())),
                   RegistrationOf<SliceObject<uint8_t>>()};
}
// An absent sequence (a handle that is not live, a field never set) leaves
// the setting absent, which reads as the empty prefix.
template <PrefixOf S>
void SetPrefix(MaybeSeq<uint8_t> val) {
  if (val) {
    S()->Assign(std::move(*val.slice));
  } else {
    S()->Clear();
  }
}

template <SizeOf S>
int64_t GetSize() {
  return S()->Get();
}
template <SizeOf S>
void SetSize(int64_t val) {
  S()->Set(val);
}

template <PrototypeOf S>
NewObject GetPrototype() {
  return MakeNewObject(S());
}
template <PrototypeOf S>
void SetPrototype(Live<IndexEntryPrototype> val) {
  S()->Store(val->Load());
}

// The getter memory_<name> and the setter memory_set_<name>.
template <auto Get, auto Set>
std::vector<Record> Setting(const std::string& name) {
  return VariableEntries<Get, Set>("memory_" + name, "memory_set_" + name);
}

template <PrefixOf S>
std::vector<Record> Prefix(const std::string& name) {
  return Setting<&GetPrefix<S>, &SetPrefix<S>>(name);
}
template <SizeOf S>
std::vector<Record> Size(const std::string& name) {
  return Setting<&GetSize<S>, &SetSize<S>>(name);
}
template <PrototypeOf S>
std::vector<Record> Prototype(const std::string& name) {
  return Setting<&GetPrototype<S>, &SetPrototype<S>>(name);
}

}  // namespace

std::vector<Record> SettingEntries() {
  std::vector<Record> all;
  AppendRecords(all, Prototype<&memory::IndexEntryPrototype16>("index_entry_prototype16"));
  AppendRecords(all,
                Prototype<&memory::IndexEntryPrototype16Debug>("index_entry_prototype16_debug"));
  AppendRecords(all, Prefix<&memory::InternalUsageKeyPrefix>("internal_usage_key_prefix"));
  AppendRecords(all, Size<&memory::InternalUsageKeySize>("internal_usage_key_size"));
  AppendRecords(all, Prefix<&memory::ItemMemoryKeyPrefix>("item_memory_key_prefix"));
  AppendRecords(all, Prefix<&memory::JumpMemoryKeyPrefix>("jump_memory_key_prefix"));
  AppendRecords(all, Prefix<&memory::SemanticEdgeKeyPrefix>("semantic_edge_key_prefix"));
  AppendRecords(all, Size<&memory::SemanticEdgeKeySize>("semantic_edge_key_size"));
  AppendRecords(all,
                Prefix<&memory::SemanticIndexEntryKeyPrefix>("semantic_index_entry_key_prefix"));
  AppendRecords(all, Prefix<&memory::SemanticNodeKeyPrefix>("semantic_node_key_prefix"));
  AppendRecords(all, Size<&memory::SemanticNodeKeySize>("semantic_node_key_size"));
  AppendRecords(all, Prefix<&memory::SemanticUpdateKeyPrefix>("semantic_update_key_prefix"));
  AppendRecords(all, Size<&memory::SemanticUpdateKeySize>("semantic_update_key_size"));
  return all;
}

}  // namespace mirvanta::ext
