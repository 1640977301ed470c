// What freeing an object of the handle table gives back, roughly: the
// table frees a drop that weighs much at once, with the interpreter lock
// let go of, and lets a light one wait (HandleTable::Freeing).
//
// Figures are estimates from what an object can tell cheaply and without
// locks that other threads hold: the blocks that chunks were read into,
// the packed offsets of vectors, the bytes of texts. They never read an
// object that another thread may be changing.
#ifndef MIRVANTA_EXT_HELD_BYTES_H_
#define MIRVANTA_EXT_HELD_BYTES_H_

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <type_traits>
#include <typeinfo>

#include <google/protobuf/arena.h>
#include <google/protobuf/message_lite.h>

#include "internal/base/object.h"

namespace mirvanta::ext {

// An object that weighs itself (sequences, message boxes).
class Weighed {
 public:
  virtual size_t HeldBytes() const = 0;

 protected:
  ~Weighed() = default;
};

// The weight of any table object: its own when it weighs itself, the
// packed offsets of a vector, a few hundred bytes for anything else.
size_t HeldBytes(const base::Object& object, const std::type_info& type);

namespace held_bytes_detail {

template <typename T>
struct Pointee {
  using Type = void;
};
template <typename T>
struct Pointee<std::shared_ptr<T>> {
  using Type = T;
};

// What a message that a sequence refers to weighs: messages read from a
// store sit many to an arena, counted once per run of elements in the same
// arena; any other message counts its last encoded size, which is read
// without touching the message itself.
inline size_t MessageBytes(const google::protobuf::MessageLite& message,
                           const google::protobuf::Arena*& last) {
  const google::protobuf::Arena* arena = message.GetArena();
  if (arena == nullptr) return static_cast<size_t>(message.GetCachedSize()) + 256;
  if (arena == last) return 0;
  last = arena;
  return static_cast<size_t>(arena->SpaceAllocated());
}

}  // namespace held_bytes_detail

// The weight of a sequence's elements, by what they are.
template <typename E>
size_t ElementsBytes(std::span<const E> items) {
  using P = typename held_bytes_detail::Pointee<E>::Type;
  size_t bytes = items.size() * sizeof(E);
  if constexpr (std::is_same_v<E, std::string>) {
    for (const std::string& text : items) bytes += text.capacity();
  } else if constexpr (requires(const E& e) { e.bytes.size(); }) {
    for (const E& e : items) bytes += e.bytes.size();
  } else if constexpr (std::is_base_of_v<google::protobuf::MessageLite, P>) {
    const google::protobuf::Arena* last = nullptr;
    for (const E& e : items) {
      if (e != nullptr) bytes += held_bytes_detail::MessageBytes(*e, last);
    }
  } else if constexpr (requires(const E& e) { e->Cardinality(); }) {
    // A vector: one packed offset of at most two bytes per segment.
    for (const E& e : items) {
      if (e != nullptr) bytes += size_t{2} * e->Cardinality();
    }
  }
  return bytes;
}

}  // namespace mirvanta::ext

#endif  // MIRVANTA_EXT_HELD_BYTES_H_
