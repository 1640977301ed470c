// Converters from handles to typed objects (the ptrFromHandle family).
//
// Every converter gives null for a handle that is not live (0, negative,
// never issued or dropped) and refuses, as WrongKind, a live handle whose
// object is not of the wanted kind. Objects are returned in place: the
// caller works on the object the handle names, never on a copy.
//
// Record and interface kinds both resolve by a dynamic cast: a record that
// embeds another as its first member derives from it, so the cast is the
// lookup through first members and yields the embedded record in place.
// A vector held as an interface value is the same object as the record, so
// record-kind converters accept it too; the record entries' receivers are
// the ones that tell the two forms apart (arguments.h).
#ifndef MIRVANTA_EXT_CONVERT_H_
#define MIRVANTA_EXT_CONVERT_H_

#include <atomic>
#include <cinttypes>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>

#include "internal/base/error.h"
#include "internal/base/object.h"
#include "internal/base/result.h"
#include "python/mirvanta/ext/handles.h"

namespace mirvanta::ext {

// The names of a type handed to Python: the label that names it in trace
// lines, and the type in the words of a refusal, with its article ("a Set",
// "an EAV"; left empty, it reads as "a <label>"). Types specialise kTypeNames
// next to their converters.
struct TypeNames {
  std::string_view label;
  std::string_view what;
  // Whether its drop is settled before the dropper goes on (Registration).
  bool settled = false;
};

template <typename T>
inline constexpr TypeNames kTypeNames = {"object", ""};

template <typename T>
inline constexpr std::string_view kTypeLabel = kTypeNames<T>.label;

template <typename T>
inline constexpr std::string_view kTypeWhat = kTypeNames<T>.what;

// How a T registers, and how a refusal names it.
template <typename T>
Registration RegistrationOf(bool by_value = false) {
  return Registration{kTypeLabel<T>, kTypeWhat<T>, by_value, kTypeNames<T>.settled};
}

// Casts of table objects to T, remembered by the object's own type (the
// entry's kind tag): objects of one type all cast alike, so only the first
// object of each type meets the dynamic cast, with its walk of the type
// tree and its comparisons of type names. A type that does not fit in the
// few places left is cast every time.
template <typename T, typename From = base::Object>
class KindCast {
 public:
  static T* Of(From* object, const std::type_info* type) {
    if (object == nullptr) return nullptr;
    for (const Known& known : known_) {
      const std::type_info* seen = known.type.load(std::memory_order_acquire);
      if (seen == nullptr) break;
      if (seen == type) {
        if (known.offset == kNone) return nullptr;
        return static_cast<T*>(static_cast<void*>(Bytes(object) + known.offset));
      }
    }
    T* typed = dynamic_cast<T*>(object);
    Remember(type, typed == nullptr ? kNone : Bytes(typed) - Bytes(object));
    return typed;
  }

 private:
  static constexpr std::ptrdiff_t kNone = PTRDIFF_MIN;

  struct Known {
    std::atomic<const std::type_info*> type{nullptr};
    std::ptrdiff_t offset = 0;  // written before `type` is published
  };

  template <typename P>
  static char* Bytes(P* p) {
    return static_cast<char*>(const_cast<void*>(static_cast<const void*>(p)));
  }

  static void Remember(const std::type_info* type, std::ptrdiff_t offset) {
    static std::mutex mu;
    std::lock_guard lock(mu);
    for (Known& known : known_) {
      const std::type_info* seen = known.type.load(std::memory_order_relaxed);
      if (seen == type) return;
      if (seen == nullptr) {
        known.offset = offset;
        known.type.store(type, std::memory_order_release);
        return;
      }
    }
  }

  static inline Known known_[8];
};

// Holding<T> says how a T is held in the table: InPlace finds a T in a
// table object, in place (null when it holds none); Made, where a type has
// it, makes a T of its own for an object that holds none in place (the core
// of a composite); Box makes the table object for a T. The default is the
// cast described above and the object itself; types that are not
// base::Objects themselves (messages) specialise it.
template <typename T>
struct Holding {
  static T* InPlace(base::Object* object, const std::type_info* type) {
    return KindCast<T>::Of(object, type);
  }
  // The table holds objects as base::Object; a value handed out as const
  // (an option, say) is still only read through the converters that want it
  // const.
  static std::shared_ptr<base::Object> Box(std::shared_ptr<T> value) {
    return std::dynamic_pointer_cast<base::Object>(
        std::const_pointer_cast<std::remove_const_t<T>>(std::move(value)));
  }
};

// A share of `typed`, found in place in the table object `object`. Where
// the table keeps a T in a box of its own (Holding<T>::Owner says what the
// box holds), the share owns what the box holds, not the box: a T kept from
// one handle and registered again is then boxed afresh, never as a box
// holding the old box, so no chain of boxes grows from handle to handle.
template <typename T>
std::shared_ptr<T> ShareIn(const std::shared_ptr<base::Object>& object, T* typed) {
  if constexpr (requires { Holding<T>::Owner(*object); }) {
    if (object) {
      if (std::shared_ptr<const void> owner = Holding<T>::Owner(*object)) {
        return std::shared_ptr<T>(std::move(owner), typed);
      }
    }
  }
  return std::shared_ptr<T>(object, typed);
}

// The T of a live table entry: in place, or made by Holding<T>::Made into
// `made`; null when the entry holds none.
template <typename T>
T* TypedOf(const HandleTable::Entry& entry, std::shared_ptr<T>& made) {
  if (T* typed = Holding<T>::InPlace(entry.object.get(), entry.type)) return typed;
  if constexpr (requires { Holding<T>::Made(*entry.object); }) {
    made = Holding<T>::Made(*entry.object);
    return made.get();
  }
  return nullptr;
}

// The T of a live table entry as a share of its own: the table's share
// aliased to the T in place, or the T the converter made.
template <typename T>
std::shared_ptr<T> SharedOf(const HandleTable::Entry& entry) {
  std::shared_ptr<T> made;
  T* typed = TypedOf<T>(entry, made);
  if (made || typed == nullptr) return made;
  return ShareIn(entry.object, typed);
}

// The refusals of handle arguments. Each names the argument (`arg`, the
// keyword of the entry) and what it must hold.

// Type T as a refusal names it.
template <typename T>
std::string WhatOf() {
  if constexpr (!kTypeWhat<T>.empty()) {
    return std::string(kTypeWhat<T>);
  } else {
    return "a " + std::string(kTypeLabel<T>);
  }
}

// A handle that names nothing where an object must be.
inline base::Error NamesNothing(std::string_view arg, int64_t handle, std::string_view want) {
  return base::Error::Refuse(
      base::Misuse::Missing,
      base::Sprintf("%.*s: handle %" PRId64 " names nothing; it must name %.*s",
                    static_cast<int>(arg.size()), arg.data(), handle,
                    static_cast<int>(want.size()), want.data()));
}

// What a found object was registered as, in a refusal's words.
inline std::string Described(std::string_view label, std::string_view what) {
  if (!what.empty()) return std::string(what);
  return "a " + std::string(label);
}
inline std::string Described(const HandleTable::Found& found) {
  return Described(found.label, found.what);
}
inline std::string Described(const HandleTable::Entry& entry) {
  return Described(entry.as.label, entry.as.what);
}

// A handle of another kind; `has` is what the handle was registered as.
inline base::Error NamesOther(std::string_view arg, int64_t handle, std::string_view has,
                              std::string_view want) {
  return base::Error::Refuse(
      base::Misuse::WrongKind,
      base::Sprintf("%.*s: handle %" PRId64 " names %.*s, not %.*s", static_cast<int>(arg.size()),
                    arg.data(), handle, static_cast<int>(has.size()), has.data(),
                    static_cast<int>(want.size()), want.data()));
}

// The object of type T behind `handle`, the argument `arg`: null when the
// handle is not live, a WrongKind refusal when it names something else.
template <typename T>
base::Result<std::shared_ptr<T>> FromHandle(int64_t handle, std::string_view arg = "handle") {
  HandleTable::Reading reading(Handles());
  const HandleTable::Entry* entry = Handles().Peek(handle);
  if (entry == nullptr) return std::shared_ptr<T>();
  std::shared_ptr<T> typed = SharedOf<T>(*entry);
  if (!typed) return NamesOther(arg, handle, Described(*entry), WhatOf<T>());
  return typed;
}

// As FromHandle, but an object that must be there: a handle that is not
// live is refused as Missing.
template <typename T>
base::Result<std::shared_ptr<T>> PresentFromHandle(int64_t handle,
                                                   std::string_view arg = "handle") {
  auto typed = FromHandle<T>(handle, arg);
  if (typed.ok() && !*typed) return NamesNothing(arg, handle, WhatOf<T>());
  return typed;
}

// The converter ptrFromHandle_<T> of one target type: FromHandle as a
// named constant, callable with the handle alone.
template <typename T>
struct Converter {
  base::Result<std::shared_ptr<T>> operator()(int64_t handle,
                                              std::string_view arg = "handle") const {
    return FromHandle<T>(handle, arg);
  }
};

}  // namespace mirvanta::ext

#endif  // MIRVANTA_EXT_CONVERT_H_
