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
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <type_traits>
#include <typeinfo>

#include <google/protobuf/arena.h>
#include <google/protobuf/message_lite.h>

#include "internal/base/object.h"
#include "python/mirvanta/ext/handles.h"

namespace mirvanta::ext {

// An object that weighs itself (sequences, message boxes). It may stop
// counting once it has found `enough` bytes.
class Weighed {
 public:
  virtual size_t HeldBytes(size_t enough) const = 0;

 protected:
  ~Weighed() = default;
};

// The weight of any table object: its own when it weighs itself, the
// packed offsets of a vector, a few hundred bytes for anything else. What
// goes past kEnoughBytes is not counted: that is as much as the table asks
// about (HandleTable::kGiveBackBytes).
inline constexpr size_t kEnoughBytes = HandleTable::kGiveBackBytes;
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

// The arenas that a run of messages was read into, each counted once: a
// small table of those seen, which stops telling them apart once it is
// three quarters full (the messages are then known to weigh a lot).
class SeenArenas {
 public:
  // Whether `arena` is met for the first time (or the table is full).
  bool First(const google::protobuf::Arena* arena) {
    if (used_ >= kSlots / 4 * 3) return true;
    auto at = (reinterpret_cast<std::uintptr_t>(arena) >> 6) * 0x9E3779B97F4A7C15ull;
    for (size_t i = at >> 55;; i = (i + 1) % kSlots) {
      if (slots_[i] == arena) return false;
      if (slots_[i] == nullptr) {
        slots_[i] = arena;
        ++used_;
        return true;
      }
    }
  }

 private:
  static constexpr size_t kSlots = 512;
  const google::protobuf::Arena* slots_[kSlots] = {};
  size_t used_ = 0;
};

// What a message that a sequence refers to weighs: a chunk read from a
// store sits in an arena of its own, counted once however many of its
// messages the sequence holds (its long texts, kept on the heap beside the
// arena, are not counted); any other message counts its last encoded size,
// which is read without touching the message itself.
inline size_t MessageBytes(const google::protobuf::MessageLite& message, SeenArenas& seen) {
  const google::protobuf::Arena* arena = message.GetArena();
  if (arena == nullptr) return static_cast<size_t>(message.GetCachedSize()) + 256;
  if (!seen.First(arena)) return 0;
  return static_cast<size_t>(arena->SpaceAllocated());
}

}  // namespace held_bytes_detail

// The weight of a sequence's elements, by what they are, counted until it
// reaches `enough`.
template <typename E>
size_t ElementsBytes(std::span<const E> items, size_t enough) {
  using P = typename held_bytes_detail::Pointee<E>::Type;
  size_t bytes = items.size() * sizeof(E);
  if constexpr (std::is_same_v<E, std::string>) {
    for (const std::string& text : items) {
      bytes += text.capacity();
      if (bytes >= enough) break;
    }
  } else if constexpr (requires(const E& e) { e.bytes.size(); }) {
    for (const E& e : items) {
      bytes += e.bytes.size();
      if (bytes >= enough) break;
    }
  } else if constexpr (std::is_base_of_v<google::protobuf::MessageLite, P>) {
    held_bytes_detail::SeenArenas seen;
    for (const E& e : items) {
      if (e != nullptr) bytes += held_bytes_detail::MessageBytes(*e, seen);
      if (bytes >= enough) break;
    }
  } else if constexpr (requires(const E& e) { e->Cardinality(); }) {
    // A vector: one packed offset of at most two bytes per segment.
    for (const E& e : items) {
      if (e != nullptr) bytes += size_t{2} * e->Cardinality();
      if (bytes >= enough) break;
    }
  }
  return bytes;
}

}  // namespace mirvanta::ext

#endif  // MIRVANTA_EXT_HELD_BYTES_H_
