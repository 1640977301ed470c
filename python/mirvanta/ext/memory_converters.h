// The converters of handles to the associative memory's interfaces and
// records, with the labels that name those types (see convert.h for what
// every converter gives), and the argument kinds of the memory entries.
//
// Interface converters accept any live object that offers the interface,
// whatever entry registered it: a store answers Memory and Substrate, a
// view both view interfaces (a read-only one included, whose writes the
// store refuses). Record converters yield the record in place.
#ifndef MIRVANTA_EXT_MEMORY_CONVERTERS_H_
#define MIRVANTA_EXT_MEMORY_CONVERTERS_H_

#include "python/mirvanta/ext/python.h"

#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>

#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/memory/associative_index.h"
#include "internal/memory/bytes.h"
#include "internal/memory/cell.h"
#include "internal/memory/chunk_producer.h"
#include "internal/memory/code_picker.h"
#include "internal/memory/consumers.h"
#include "internal/memory/index_entry.h"
#include "internal/memory/keys.h"
#include "internal/memory/selectors.h"
#include "internal/memory/substrate.h"
#include "mirvanta/api/memory.pb.h"
#include "python/mirvanta/ext/arguments.h"
#include "python/mirvanta/ext/builtin_sequences.h"
#include "python/mirvanta/ext/convert.h"
#include "python/mirvanta/ext/message_converters.h"

namespace mirvanta::ext {

template <> inline constexpr TypeNames kTypeNames<memory::AssociativeIndex> = {"memory_AssociativeIndex", "an AssociativeIndex"};
template <> inline constexpr TypeNames kTypeNames<memory::Cell> = {"memory_Cell", "a Cell"};
template <> inline constexpr TypeNames kTypeNames<memory::CellConsumer> = {"memory_CellConsumer", "a CellConsumer"};
template <> inline constexpr TypeNames kTypeNames<memory::ChunkProducer> = {"memory_ChunkProducer", "a ChunkProducer"};
template <> inline constexpr TypeNames kTypeNames<memory::CodePicker> = {"memory_CodePicker", "a CodePicker"};
template <> inline constexpr TypeNames kTypeNames<memory::IndexEntry> = {"memory_IndexEntry", "an IndexEntry"};
template <> inline constexpr TypeNames kTypeNames<memory::IndexEntryPrototype> = {"memory_IndexEntryPrototype", "an IndexEntryPrototype"};
template <> inline constexpr TypeNames kTypeNames<memory::Key> = {"memory_Key", "a Key"};
template <> inline constexpr TypeNames kTypeNames<memory::Memory> = {"memory_Memory", "a Memory (a store)", true};
template <> inline constexpr TypeNames kTypeNames<memory::RowColumnSelector> = {"memory_RowColumnSelector", "a RowColumnSelector"};
template <> inline constexpr TypeNames kTypeNames<memory::Substrate> = {"memory_Substrate", "a Substrate (a store)", true};
template <> inline constexpr TypeNames kTypeNames<memory::SubstrateMutableView> = {"memory_SubstrateMutableView", "a SubstrateMutableView (a view)", true};
template <> inline constexpr TypeNames kTypeNames<memory::SubstrateView> = {"memory_SubstrateView", "a SubstrateView (a view)", true};
template <> inline constexpr TypeNames kTypeNames<memory::VersionSelector> = {"memory_VersionSelector", "a VersionSelector"};
template <> inline constexpr TypeNames kTypeNames<api::MemoryStats> = {"Ptr_api_MemoryStats", "a MemoryStats message"};

inline constexpr Converter<memory::Cell> ptrFromHandle_memory_Cell;
inline constexpr Converter<memory::CellConsumer> ptrFromHandle_memory_CellConsumer;
inline constexpr Converter<memory::ChunkProducer> ptrFromHandle_memory_ChunkProducer;
inline constexpr Converter<memory::CodePicker> ptrFromHandle_memory_CodePicker;
inline constexpr Converter<memory::IndexEntryPrototype> ptrFromHandle_memory_IndexEntryPrototype;
inline constexpr Converter<memory::Key> ptrFromHandle_memory_Key;
inline constexpr Converter<memory::Memory> ptrFromHandle_memory_Memory;
inline constexpr Converter<memory::RowColumnSelector> ptrFromHandle_memory_RowColumnSelector;
inline constexpr Converter<memory::SubstrateMutableView> ptrFromHandle_memory_SubstrateMutableView;
inline constexpr Converter<memory::SubstrateView> ptrFromHandle_memory_SubstrateView;
inline constexpr Converter<memory::VersionSelector> ptrFromHandle_memory_VersionSelector;

// A byte-sequence argument as the memory's bytes (a key, a record, a
// field's new value): a present sequence gives bytes that view its block,
// so the result of an operation that keeps them (a cell's key) shares them;
// an absent one (MaybeSeq: a handle that is not live, or an aliasing handle
// of a field never set) gives the absent sequence, which the operations
// read as no bytes and the selectors as no selector.
struct ByteArg : MaybeSeq<uint8_t> {
  memory::Bytes bytes;

  base::Error Resolve(std::string_view arg) {
    base::Error found = MaybeSeq<uint8_t>::Resolve(arg);
    if (!found.ok()) return found;
    if (slice) bytes = memory::Bytes::Share(std::move(*slice));
    return base::Error();
  }
};

// Runs `f` holding the interpreter lock, from a call layer that released it.
template <typename F>
decltype(auto) WithInterpreterLock(F&& f) {
  struct Held {
    PyGILState_STATE state = PyGILState_Ensure();
    ~Held() { PyGILState_Release(state); }
  } held;
  return f();
}

// A cell that must be there, copied at the call. The cell's field setters
// run holding the interpreter lock, so the copy is taken holding it too: a
// setter on another thread is seen whole or not at all. The copy shares
// the cell's key and value bytes; the store copies those when it writes.
struct CellCopy : HandleArg {
  memory::Cell cell;

  base::Error Resolve(std::string_view arg) {
    auto found = PresentFromHandle<memory::Cell>(handle, arg);
    if (!found.ok()) return found.error();
    WithInterpreterLock([&] { cell = **found; });
    return base::Error();
  }
};

}  // namespace mirvanta::ext

#endif  // MIRVANTA_EXT_MEMORY_CONVERTERS_H_
