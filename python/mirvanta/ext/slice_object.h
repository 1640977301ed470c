// The object a sequence handle names: a header over a base::Slice, shared
// by every holder of the handle, and the sequence converters over it.
//
// Sub-sequences and the sequence arguments that other entries keep are
// copies of the header over the same block, so a _set is seen by every
// header over the same place; an _append past the capacity moves only the
// header it was made through to a new block.
#ifndef MIRVANTA_EXT_SLICE_OBJECT_H_
#define MIRVANTA_EXT_SLICE_OBJECT_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>

#include "internal/base/object.h"
#include "internal/base/result.h"
#include "internal/base/slice.h"
#include "python/mirvanta/ext/convert.h"
#include "python/mirvanta/ext/held_bytes.h"

namespace mirvanta::ext {

// Elem<E> describes one element type E (sequence.h; specialised per type).
template <typename E>
struct Elem;

// A header that belongs to another object (a process-wide setting, a field
// of a record, an element of a sequence of sequences): a sequence object
// over it reads and appends through that object, which guards the header
// itself. What a holder may rely on is the owner's: it gives one
// consistent copy of the header per call.
//
// A place may hold no sequence at all (a byte field never set, a setting
// given none): Find gives none, every sequence entry reads it as empty, and
// the entries that tell an absent sequence from an empty one (selectors,
// take-over setters) read it as absent. An append makes it present.
template <typename E>
class HeaderPlace {
 public:
  virtual ~HeaderPlace() = default;
  virtual std::optional<base::Slice<E>> Find() const = 0;
  virtual void Append(E element) = 0;
};

// The header is guarded by its own small lock: entries that release the
// interpreter lock copy it while a lock-keeping _append may be changing it
// on another thread. A sequence made by an entry (a constructor, a result)
// is always present, empty or not; only a place can be absent.
template <typename E>
class SliceObject final : public base::Object, public Weighed {
 public:
  SliceObject() = default;
  explicit SliceObject(base::Slice<E> slice) : slice_(std::move(slice)) {}
  // A header that `owner` keeps (an aliasing handle).
  explicit SliceObject(std::shared_ptr<HeaderPlace<E>> owner) : owner_(std::move(owner)) {}

  // A copy of the header (its elements stay shared); the empty header for
  // an absent place.
  base::Slice<E> Header() const {
    std::optional<base::Slice<E>> found = Find();
    return found ? std::move(*found) : base::Slice<E>();
  }

  // The same, or none for an absent place.
  std::optional<base::Slice<E>> Find() const {
    if (owner_) return owner_->Find();
    std::lock_guard lock(mu_);
    return slice_;
  }

  void Append(E element) {
    if (owner_) return owner_->Append(std::move(element));
    std::lock_guard lock(mu_);
    slice_.Append(std::move(element));
  }

  // The elements it holds; an aliasing header holds nothing of its own.
  size_t HeldBytes(size_t enough) const override {
    if (owner_) return sizeof(*this);
    std::lock_guard lock(mu_);
    if constexpr (std::is_same_v<E, bool>) {
      return sizeof(*this) + slice_.size() / 8;  // packed: no span over them
    } else {
      return sizeof(*this) + slice_.WithItems([enough](std::span<const E> items) {
        return ElementsBytes<E>(items, enough);
      });
    }
  }

 private:
  mutable std::mutex mu_;
  base::Slice<E> slice_;  // guarded by mu_
  const std::shared_ptr<HeaderPlace<E>> owner_;
};

template <typename E>
inline constexpr TypeNames kTypeNames<SliceObject<E>> = {Elem<E>::kLabel, ""};

// The sequence converter of element type E (ptrFromHandle_Slice_<element>):
// the header in place, null for a handle that is not live, a WrongKind
// refusal for any other object.
template <typename E>
base::Result<std::shared_ptr<SliceObject<E>>> SequenceFromHandle(int64_t handle,
                                                                 std::string_view arg = "handle") {
  return FromHandle<SliceObject<E>>(handle, arg);
}

// A sequence argument taken by value: a copy of the header, the empty
// sequence for a handle that is not live.
template <typename E>
base::Result<base::Slice<E>> SliceFromHandle(int64_t handle, std::string_view arg = "handle") {
  auto seq = SequenceFromHandle<E>(handle, arg);
  if (!seq.ok()) return seq.error();
  if (!*seq) return base::Slice<E>();
  return (*seq)->Header();
}

// The same where an absent sequence counts: none for a handle that is not
// live and for an aliasing handle of an absent place, a copy of the header
// otherwise (a present empty sequence included).
template <typename E>
base::Result<std::optional<base::Slice<E>>> FoundSliceFromHandle(int64_t handle,
                                                                 std::string_view arg = "handle") {
  auto seq = SequenceFromHandle<E>(handle, arg);
  if (!seq.ok()) return seq.error();
  if (!*seq) return std::optional<base::Slice<E>>();
  return (*seq)->Find();
}

}  // namespace mirvanta::ext

#endif  // MIRVANTA_EXT_SLICE_OBJECT_H_
