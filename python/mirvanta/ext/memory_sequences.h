// The element types of the memory surface: chunks, chunk references, picker
// messages and pickers, and those that stand beside the store's entries:
// key-value records, level and table summaries, byte sequences and values
// of any kind.
//
// No entry hands out a key-value record or a level or table summary, so
// their sequences hold only what their own entries can put in: elements
// that refer to no record, and no summaries at all. Their records are
// placeholders of our own; nothing reads or writes their fields.
#ifndef MIRVANTA_EXT_MEMORY_SEQUENCES_H_
#define MIRVANTA_EXT_MEMORY_SEQUENCES_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/object.h"
#include "internal/base/result.h"
#include "internal/base/slice.h"
#include "internal/memory/code_picker.h"
#include "internal/memory/substrate.h"
#include "mirvanta/api/chunk.pb.h"
#include "python/mirvanta/ext/families.h"
#include "python/mirvanta/ext/memory_converters.h"
#include "python/mirvanta/ext/message_converters.h"
#include "python/mirvanta/ext/sequence.h"

namespace mirvanta::ext {

using ChunkRef = std::shared_ptr<api::Chunk>;
using ChunkReferenceRef = std::shared_ptr<api::ChunkReference>;
using CodePickerProtoRef = std::shared_ptr<api::CodePickerProto>;
using CodePickerRef = std::shared_ptr<memory::CodePicker>;

// The key-value store's key-value record.
class KVRecord final : public base::Object {};
using KVRecordRef = std::shared_ptr<KVRecord>;

// The key-value store's level and table summaries.
struct LevelInfo final : base::Object {};
struct TableInfo final : base::Object {};

// A byte sequence as an element: a header of its own over the block of the
// byte sequence it was copied from, or no sequence at all (an element given
// none, or a place a sub-sequence exposes before anything is written
// there), which reads as empty and counts as absent where absence does.
struct ByteSequence {
  base::Slice<uint8_t> bytes;
  bool present = false;
};

// A value of any kind, or none. Python can only put texts in.
struct AnyValue {
  std::optional<std::string> text;
};

template <> inline constexpr TypeNames kTypeNames<KVRecord> = {"Ptr_pb_KV", "a key-value record"};
template <> inline constexpr TypeNames kTypeNames<LevelInfo> = {"s1_badger_LevelInfo", "a level summary"};
template <> inline constexpr TypeNames kTypeNames<TableInfo> = {"s1_badger_TableInfo", "a table summary"};

template <>
struct Elem<ChunkRef> : ObjectElem<api::Chunk> {
  static constexpr std::string_view kLabel = "Slice_Ptr_api_Chunk";
};
template <>
struct Elem<ChunkReferenceRef> : ObjectElem<api::ChunkReference> {
  static constexpr std::string_view kLabel = "Slice_Ptr_api_ChunkReference";
};
template <>
struct Elem<CodePickerProtoRef> : ObjectElem<api::CodePickerProto> {
  static constexpr std::string_view kLabel = "Slice_Ptr_api_CodePickerProto";
};
template <>
struct Elem<CodePickerRef> : ObjectElem<memory::CodePicker> {
  static constexpr std::string_view kLabel = "Slice_memory_CodePicker";
};
template <>
struct Elem<KVRecordRef> : ObjectElem<KVRecord> {
  static constexpr std::string_view kLabel = "Slice_Ptr_pb_KV";
};
template <>
struct Elem<LevelInfo> : RecordElem<LevelInfo> {
  static constexpr std::string_view kLabel = "Slice_s1_badger_LevelInfo";
};
template <>
struct Elem<TableInfo> : RecordElem<TableInfo> {
  static constexpr std::string_view kLabel = "Slice_s1_badger_TableInfo";
};

// An element of a sequence of byte sequences as a byte sequence of its
// own: the header in its place, guarded by the lock of the block that holds
// it (both kept alive here), so an append through it changes the element.
class ByteElementPlace final : public HeaderPlace<uint8_t> {
 public:
  ByteElementPlace(std::shared_ptr<ByteSequence> place, std::shared_ptr<std::mutex> lock)
      : place_(std::move(place)), lock_(std::move(lock)) {}

  std::optional<base::Slice<uint8_t>> Find() const override {
    std::lock_guard guard(*lock_);
    if (!place_->present) return std::nullopt;
    return place_->bytes;
  }
  void Append(uint8_t byte) override {
    std::lock_guard guard(*lock_);
    place_->bytes.Append(byte);
    place_->present = true;
  }

 private:
  const std::shared_ptr<ByteSequence> place_;
  const std::shared_ptr<std::mutex> lock_;
};

// _set and _append copy the header of the byte sequence the value names
// (either word of the byte family; none, or an absent one: no sequence);
// _elem names the element's header in its place, so byte writes through it
// change the bytes it views and appends through it change the element
// itself.
template <>
struct Elem<ByteSequence> {
  static constexpr std::string_view kLabel = "Slice_Slice_byte";
  static constexpr ElemKind kKind = ElemKind::kSequence;
  using Value = int64_t;
  using Out = NewObject;
  static base::Result<ByteSequence> In(int64_t handle) {
    auto found = FoundSliceFromHandle<uint8_t>(handle, "value");
    if (!found.ok()) return found.error();
    if (!*found) return ByteSequence{};
    return ByteSequence{std::move(**found), true};
  }
  static Out FromPlace(std::shared_ptr<ByteSequence> place, std::shared_ptr<std::mutex> lock) {
    return NewObject{std::make_shared<SliceObject<uint8_t>>(
                         std::make_shared<ByteElementPlace>(std::move(place), std::move(lock))),
                     RegistrationOf<SliceObject<uint8_t>>()};
  }
};

// Texts in; an element reads as its text, one that holds no value (a place
// a sub-sequence exposes before anything is written there) as "".
template <>
struct Elem<AnyValue> {
  static constexpr std::string_view kLabel = "Slice_interface_";
  static constexpr ElemKind kKind = ElemKind::kText;
  using Value = std::string;
  using Out = std::string;
  static base::Result<AnyValue> In(std::string value) { return AnyValue{std::move(value)}; }
  static Out ToOut(const AnyValue& element) { return element.text.value_or(std::string()); }
};

inline constexpr Converter<SliceObject<ChunkRef>> ptrFromHandle_Slice_Ptr_api_Chunk;
inline constexpr Converter<SliceObject<ChunkReferenceRef>> ptrFromHandle_Slice_Ptr_api_ChunkReference;
inline constexpr Converter<SliceObject<CodePickerProtoRef>> ptrFromHandle_Slice_Ptr_api_CodePickerProto;
inline constexpr Converter<SliceObject<CodePickerRef>> ptrFromHandle_Slice_memory_CodePicker;
inline constexpr Converter<SliceObject<KVRecordRef>> ptrFromHandle_Slice_Ptr_pb_KV;
inline constexpr Converter<SliceObject<ByteSequence>> ptrFromHandle_Slice_Slice_byte;
inline constexpr Converter<SliceObject<LevelInfo>> ptrFromHandle_Slice_s1_badger_LevelInfo;
inline constexpr Converter<SliceObject<TableInfo>> ptrFromHandle_Slice_s1_badger_TableInfo;
inline constexpr Converter<SliceObject<AnyValue>> ptrFromHandle_Slice_interface_;

// The chunk list of a read crosses as a new chunk sequence.
template <bool kValue>
struct MethodResult<memory::Chunks, kValue> {
  using Type = NewObject;
  static Type From(memory::Chunks chunks) {
    return NewSequence<ChunkRef>(base::Slice<ChunkRef>::FromVector(std::move(chunks)));
  }
};

}  // namespace mirvanta::ext

#endif  // MIRVANTA_EXT_MEMORY_SEQUENCES_H_
