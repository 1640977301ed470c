// The six entries of each sequence element type (_CTor, _len, _elem,
// _subslice, _set, _append) over the header objects of slice_object.h.
#ifndef MIRVANTA_EXT_SEQUENCE_H_
#define MIRVANTA_EXT_SEQUENCE_H_

#include "python/mirvanta/ext/python.h"

#include <cinttypes>
#include <climits>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/object.h"
#include "internal/base/result.h"
#include "internal/base/slice.h"
#include "python/mirvanta/ext/convert.h"
#include "python/mirvanta/ext/entry.h"
#include "python/mirvanta/ext/slice_object.h"

namespace mirvanta::ext {

// Elem<E> describes one element type E (specialised per type):
//   kLabel          the sequence's type label ("Slice_int64")
//   kKind           how elements cross the boundary
//   Value           what _set and _append take from Python
//   Out             what _elem gives back
//   In(value)       the element for a value (or a refusal)
//   ToOut(element)  the result for an element (not for records and
//                   sequences, see below)
//   FromPlace(...)  for records and sequences: the result for the element
//                   in its place (sequences also get the place's lock)
enum class ElemKind { kPlain, kText, kError, kObject, kRecord, kSequence };

// A list result of another entry: a new header over `slice`.
template <typename E>
NewObject NewSequence(base::Slice<E> slice) {
  return NewObject{std::make_shared<SliceObject<E>>(std::move(slice)),
                   RegistrationOf<SliceObject<E>>()};
}

namespace sequence_detail {

inline base::Error IndexRefused(int index, size_t length) {
  return base::Error::Refuse(base::Misuse::IndexOutOfRange,
                             base::Sprintf("index %d out of range with length %zu", index, length));
}

inline int ClampLength(size_t length) {
  return length > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(length);
}

}  // namespace sequence_detail

// What the family needs of the object that a handle of a sequence type
// names: a copy of its header, taken under the object's own guard, and an
// append in place under that guard. The object is built over a header with
// its constructor from base::Slice<E> and registered under kTypeLabel<H>.
// SliceObject<E> is the object of every Slice_<element> type; a named
// sequence type (a uniform set is a sequence of vectors) specialises this.
template <typename H>
struct SequenceHolder {
  static auto Header(const H& holder) { return holder.Header(); }
  template <typename E>
  static void Append(H& holder, E element) {
    holder.Append(std::move(element));
  }
};

namespace sequence_detail {

// A copy of the header behind `handle`, the empty sequence for a handle
// that is not live, a WrongKind refusal for any other object.
template <typename E, typename H>
base::Result<base::Slice<E>> HeaderFromHandle(int64_t handle) {
  auto holder = FromHandle<H>(handle, "handle");
  if (!holder.ok()) return holder.error();
  if (!*holder) return base::Slice<E>();
  return base::Slice<E>(SequenceHolder<H>::Header(**holder));
}

template <typename H, typename E>
NewObject NewHolder(base::Slice<E> slice) {
  return NewObject{std::make_shared<H>(std::move(slice)), RegistrationOf<H>()};
}

}  // namespace sequence_detail

// The call layer of the family: element type E, held by objects of type H.

template <typename E, typename H = SliceObject<E>, typename Tag = void>
NewObject SliceCTor() {
  return sequence_detail::NewHolder<H>(base::Slice<E>());
}

template <typename E, typename H = SliceObject<E>, typename Tag = void>
base::Result<int> SliceLen(int64_t handle) {
  auto slice = sequence_detail::HeaderFromHandle<E, H>(handle);
  if (!slice.ok()) return slice.error();
  return sequence_detail::ClampLength(slice->size());
}

template <typename E, typename H = SliceObject<E>, typename Tag = void>
base::Result<typename Elem<E>::Out> SliceElem(int64_t handle, Int idx) {
  auto slice = sequence_detail::HeaderFromHandle<E, H>(handle);
  if (!slice.ok()) return slice.error();
  if (idx.value < 0 || static_cast<size_t>(idx.value) >= slice->size()) {
    return sequence_detail::IndexRefused(idx.value, slice->size());
  }
  if constexpr (Elem<E>::kKind == ElemKind::kRecord) {
    // A handle to the element in its place: field setters through it change
    // the sequence's element, as long as the sequence stays on this block.
    auto place = slice->Place(static_cast<size_t>(idx.value));
    if (!place.ok()) return place.error();
    return Elem<E>::FromPlace(std::move(*place));
  } else if constexpr (Elem<E>::kKind == ElemKind::kSequence) {
    // An element that is itself a sequence header: the handle names the
    // header in its place, under the lock of the block that holds it.
    auto place = slice->Place(static_cast<size_t>(idx.value));
    if (!place.ok()) return place.error();
    return Elem<E>::FromPlace(std::move(*place), slice->PlaceLock());
  } else {
    auto element = slice->At(static_cast<size_t>(idx.value));
    if (!element.ok()) return element.error();
    return Elem<E>::ToOut(*element);
  }
}

template <typename E, typename H = SliceObject<E>, typename Tag = void>
base::Result<NewObject> SliceSubslice(int64_t handle, Int st, Int ed) {
  auto slice = sequence_detail::HeaderFromHandle<E, H>(handle);
  if (!slice.ok()) return slice.error();
  if (st.value < 0 || ed.value < 0) {
    return base::Error::Refuse(
        base::Misuse::IndexOutOfRange,
        base::Sprintf("slice bounds [%d:%d] out of range with capacity %zu", st.value, ed.value,
                      slice->capacity()));
  }
  auto sub = slice->Sub(static_cast<size_t>(st.value), static_cast<size_t>(ed.value));
  if (!sub.ok()) return sub.error();
  return sequence_detail::NewHolder<H>(std::move(*sub));
}

template <typename E, typename H = SliceObject<E>, typename Tag = void>
base::Result<Void> SliceSet(int64_t handle, Int idx, typename Elem<E>::Value value) {
  auto slice = sequence_detail::HeaderFromHandle<E, H>(handle);
  if (!slice.ok()) return slice.error();
  auto element = Elem<E>::In(std::move(value));
  if (!element.ok()) return element.error();
  if (idx.value < 0 || static_cast<size_t>(idx.value) >= slice->size()) {
    return sequence_detail::IndexRefused(idx.value, slice->size());
  }
  base::Error stored = slice->Set(static_cast<size_t>(idx.value), std::move(*element));
  if (!stored.ok()) return stored;
  return Void{};
}

template <typename E, typename H = SliceObject<E>, typename Tag = void>
base::Result<Void> SliceAppend(int64_t handle, typename Elem<E>::Value value) {
  auto holder = PresentFromHandle<H>(handle, "handle");
  if (!holder.ok()) return holder.error();
  auto element = Elem<E>::In(std::move(value));
  if (!element.ok()) return element.error();
  SequenceHolder<H>::Append(**holder, std::move(*element));
  return Void{};
}

// The six records of a sequence type whose entries are named
// <prefix>_<operation>, in method-table order. Two element words of one
// element type (byte and uint8) give distinct Tags: every entry is its own
// instantiation, so that the parser's messages name it.
template <typename E, typename H = SliceObject<E>, typename Tag = void>
std::vector<Record> NamedSequenceFamily(const std::string& prefix) {
  const std::string& p = prefix;
  return {
      Entry<&SliceCTor<E, H, Tag>, Lock::kKeep>::Make(p + "_CTor"),
      Entry<&SliceLen<E, H, Tag>, Lock::kKeep, "handle">::Make(p + "_len"),
      Entry<&SliceElem<E, H, Tag>, Lock::kKeep, "handle", "idx">::Make(p + "_elem"),
      Entry<&SliceSubslice<E, H, Tag>, Lock::kKeep, "handle", "st", "ed">::Make(p + "_subslice"),
      Entry<&SliceSet<E, H, Tag>, Lock::kKeep, "handle", "idx", "value">::Make(p + "_set"),
      Entry<&SliceAppend<E, H, Tag>, Lock::kKeep, "handle", "value">::Make(p + "_append"),
  };
}

// The six records of element type E, named Slice_<word>_<operation>, in
// method-table order.
template <typename E, typename Tag = void>
std::vector<Record> SequenceFamily(std::string_view word) {
  return NamedSequenceFamily<E, SliceObject<E>, Tag>("Slice_" + std::string(word));
}

// Element kinds shared by many types.

// Numbers and truth values, stored and returned by value.
template <typename E>
struct PlainElem {
  static constexpr ElemKind kKind = ElemKind::kPlain;
  using Value = E;
  using Out = E;
  static base::Result<E> In(E value) { return value; }
  static Out ToOut(const E& element) { return element; }
};

// Elements that refer to an object of interface or record type I held by
// reference: _set and _append store the very object the value handle names
// (none for a handle that is not live); _elem registers a new handle for it.
template <typename I>
struct ObjectElem {
  static constexpr ElemKind kKind = ElemKind::kObject;
  using Value = int64_t;
  using Out = NewObject;
  static base::Result<std::shared_ptr<I>> In(int64_t handle) {
    return FromHandle<I>(handle, "value");
  }
  static Out ToOut(const std::shared_ptr<I>& element) { return MakeNewObject(element); }
};

// Records held by value: _set and _append copy the record behind the value
// handle (which must be live) into the place; _elem hands out the place.
template <typename R>
struct RecordElem {
  static constexpr ElemKind kKind = ElemKind::kRecord;
  using Value = int64_t;
  using Out = NewObject;
  static base::Result<R> In(int64_t handle) {
    auto record = PresentFromHandle<R>(handle, "value");
    if (!record.ok()) return record.error();
    return R(**record);
  }
  static Out FromPlace(std::shared_ptr<R> place) { return MakeNewObject(std::move(place)); }
};

}  // namespace mirvanta::ext

#endif  // MIRVANTA_EXT_SEQUENCE_H_
