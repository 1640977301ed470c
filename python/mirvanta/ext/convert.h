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

#include <cinttypes>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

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
  return Registration{kTypeLabel<T>, kTypeWhat<T>, by_value};
}

// Holding<T> says how a T is held in the table: From finds a T in a table
// object (null when it is none), Box makes the table object for a T. The
// default is the dynamic cast described above and the object itself; types
// that are not base::Objects themselves (messages) specialise it.
template <typename T>
struct Holding {
  static std::shared_ptr<T> From(std::shared_ptr<base::Object> object) {
    // The found reference is handed on rather than copied: one count change
    // less on every lookup.
    T* typed = dynamic_cast<T*>(object.get());
    if (typed == nullptr) return nullptr;
    return std::shared_ptr<T>(std::move(object), typed);
  }
  // The table holds objects as base::Object; a value handed out as const
  // (an option, say) is still only read through the converters that want it
  // const.
  static std::shared_ptr<base::Object> Box(std::shared_ptr<T> value) {
    return std::dynamic_pointer_cast<base::Object>(
        std::const_pointer_cast<std::remove_const_t<T>>(std::move(value)));
  }
};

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
inline std::string Described(const HandleTable::Found& found) {
  if (!found.what.empty()) return std::string(found.what);
  return "a " + std::string(found.label);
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
  HandleTable::Found found = Handles().Lookup(handle);
  if (!found.object) return std::shared_ptr<T>();
  std::shared_ptr<T> typed = Holding<T>::From(found.object);
  if (!typed) return NamesOther(arg, handle, Described(found), WhatOf<T>());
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
