// The entries of the memory's records: IndexEntryPrototype, Key and Cell.
//
// Key operations release the interpreter lock and work on a copy of the key
// taken under the key's guard, except Unmarshal, which writes the key in
// place under it; so a key unmarshalled on one thread is never read half
// written on another. Keys of no kind, short input and too short prefix
// settings are refused with the memory's own texts ("unknown branch",
// "unknown key with prefix (%c,%c)").
//
// The field accessors of cells and prototypes keep the interpreter lock.
// A prototype guards its own fields; cell fields are guarded as
// cell_fields.h says.
#include "python/mirvanta/ext/python.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "internal/memory/cell.h"
#include "internal/memory/index_entry.h"
#include "internal/memory/keys.h"
#include "python/mirvanta/ext/cell_fields.h"
#include "python/mirvanta/ext/families.h"
#include "python/mirvanta/ext/key_guard.h"
#include "python/mirvanta/ext/memory_converters.h"
#include "python/mirvanta/ext/method_table.h"
#include "python/mirvanta/ext/sequence.h"

namespace mirvanta::ext {

namespace {

using base::Result;
using memory::Cell;
using memory::IndexEntryPrototype;
using memory::Key;

// IndexEntryPrototype.

uint8_t Prototype_TargetTotalBitOffset_Get(Live<IndexEntryPrototype> handle) {
  return handle->TargetTotalBitOffset();
}
void Prototype_TargetTotalBitOffset_Set(Live<IndexEntryPrototype> handle, uint8_t val) {
  handle->SetTargetTotalBitOffset(val);
}
int64_t Prototype_Stride_Get(Live<IndexEntryPrototype> handle) { return handle->Stride(); }
void Prototype_Stride_Set(Live<IndexEntryPrototype> handle, int64_t val) {
  handle->SetStride(val);
}

// Key.

Result<NewObject> Key_Marshal(KeyCopy self) {
  auto bytes = self->Marshal();
  if (!bytes.ok()) return bytes.error();
  return NewSequence<uint8_t>(bytes->ToSlice());
}

// Writes into the sequence's block in place; its length stays as it was.
base::Error Key_MarshalTo(KeyCopy self, Seq<uint8_t> data) {
  std::array<uint8_t, memory::kMaxKeySize> buffer{};
  size_t room = std::min(data.slice.size(), buffer.size());
  base::Error written = self->MarshalTo(std::span<uint8_t>(buffer.data(), room));
  if (!written.ok()) return written;
  auto size = self->Size();
  if (!size.ok()) return size.error();
  for (int i = 0; i < *size; ++i) {
    base::Error stored = data.slice.Set(static_cast<size_t>(i), buffer[static_cast<size_t>(i)]);
    if (!stored.ok()) return stored;
  }
  return base::Error();
}

base::Error Key_Unmarshal(Receiver<Key> self, Seq<uint8_t> data) {
  std::vector<uint8_t> bytes = data.slice.ToVector();
  std::lock_guard lock(KeyLock(self.object.get()));
  return self->Unmarshal(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

bool Key_Equal(KeyCopy self, KeyCopyArg other) { return self->Equal(*other); }

// Cell.

// The field itself: the handle reads and changes the cell's bytes.
template <CellField F>
NewObject Cell_Bytes_Get(Live<Cell> handle) {
  CellFieldPlace::ShareInPlace(*handle, F);
  auto place = std::make_shared<CellFieldPlace>(handle.object, F);
  return NewObject{std::make_shared<SliceObject<uint8_t>>(std::move(place)),
                   RegistrationOf<SliceObject<uint8_t>>()};
}

// Takes over the sequence's storage and current length; an absent sequence
// (a handle that is not live, a field never set) leaves the field absent.
template <CellField F>
void Cell_Bytes_Set(Live<Cell> handle, ByteArg val) {
  std::lock_guard lock(CellFieldLock());
  (*handle).*F = std::move(val.bytes);
}

constexpr Lock K = Lock::kKeep;

}  // namespace

std::vector<Record> KeyRecordEntries() {
  std::vector<Record> all = {
      CTorEntry<IndexEntryPrototype>("memory_IndexEntryPrototype_CTor"),
      Entry<&Prototype_TargetTotalBitOffset_Get, K, "handle">::Make(
          "memory_IndexEntryPrototype_TargetTotalBitOffset_Get"),
      Entry<&Prototype_TargetTotalBitOffset_Set, K, "handle", "val">::Make(
          "memory_IndexEntryPrototype_TargetTotalBitOffset_Set"),
      Entry<&Prototype_Stride_Get, K, "handle">::Make("memory_IndexEntryPrototype_Stride_Get"),
      Entry<&Prototype_Stride_Set, K, "handle", "val">::Make(
          "memory_IndexEntryPrototype_Stride_Set"),

      CTorEntry<Key>("memory_Key_CTor"),
      Entry<&Key_Equal, Lock::kRelease, "_handle", "other">::Make("memory_Key_Equal"),
      Method<KeyCopy, &Key::Size>::Make("memory_Key_Size"),
      Entry<&Key_Marshal, Lock::kRelease, "_handle">::Make("memory_Key_Marshal"),
      Entry<&Key_MarshalTo, Lock::kRelease, "_handle", "data">::Make("memory_Key_MarshalTo"),
      Entry<&Key_Unmarshal, Lock::kRelease, "_handle", "data">::Make("memory_Key_Unmarshal"),
      Method<KeyCopy, &Key::String>::Make("memory_Key_String"),
      Method<KeyCopy, &Key::Slot0>::Make("memory_Key_Slot0"),
      Method<KeyCopy, &Key::Slot1>::Make("memory_Key_Slot1"),
      Method<KeyCopy, &Key::Slot2>::Make("memory_Key_Slot2"),
      Method<KeyCopy, &Key::Slot3>::Make("memory_Key_Slot3"),
      Method<KeyCopy, &Key::IsItemMemoryKey>::Make("memory_Key_IsItemMemoryKey"),
      Method<KeyCopy, &Key::IsJumpMemoryKey>::Make("memory_Key_IsJumpMemoryKey"),
      Method<KeyCopy, &Key::IsSemanticUpdateKey>::Make("memory_Key_IsSemanticUpdateKey"),
      Method<KeyCopy, &Key::IsSemanticEdgeKey>::Make("memory_Key_IsSemanticEdgeKey"),
      Method<KeyCopy, &Key::IsSemanticNodeKey>::Make("memory_Key_IsSemanticNodeKey"),
      Method<KeyCopy, &Key::IsSemanticIndexKey>::Make("memory_Key_IsSemanticIndexKey"),
      Method<KeyCopy, &Key::IsInternalUsageKey>::Make("memory_Key_IsInternalUsageKey"),

      CTorEntry<Cell>("memory_Cell_CTor"),
      Entry<&Cell_Bytes_Get<&Cell::key>, K, "handle">::Make("memory_Cell_Key_Get"),
      Entry<&Cell_Bytes_Set<&Cell::key>, K, "handle", "val">::Make("memory_Cell_Key_Set"),
      Entry<&Cell_Bytes_Get<&Cell::value>, K, "handle">::Make("memory_Cell_Value_Get"),
      Entry<&Cell_Bytes_Set<&Cell::value>, K, "handle", "val">::Make("memory_Cell_Value_Set"),
  };
  AppendRecords(all, FieldEntries<&Cell::version>("memory_Cell_Version"));
  AppendRecords(all, FieldEntries<&Cell::expiration>("memory_Cell_Expiration"));
  AppendRecords(all, FieldEntries<&Cell::meta>("memory_Cell_Meta"));
  return all;
}

}  // namespace mirvanta::ext
