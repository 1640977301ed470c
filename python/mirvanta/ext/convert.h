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
// record-kind converters accept it too.
#ifndef MIRVANTA_EXT_CONVERT_H_
#define MIRVANTA_EXT_CONVERT_H_

#include <cinttypes>
#include <memory>
#include <string_view>
#include <type_traits>

#include "internal/base/error.h"
#include "internal/base/object.h"
#include "internal/base/result.h"
#include "python/mirvanta/ext/handles.h"

namespace mirvanta::ext {

// The label that names type T in trace lines and refusals. Types handed to
// Python specialise it next to their converters.
template <typename T>
inline constexpr std::string_view kTypeLabel = "object";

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

inline base::Error WrongKind(int64_t handle, std::string_view has, std::string_view want) {
  return base::Error::Refuse(
      base::Misuse::WrongKind,
      base::Sprintf("handle %" PRId64 " names a %.*s, not a %.*s", handle,
                    static_cast<int>(has.size()), has.data(), static_cast<int>(want.size()),
                    want.data()));
}

inline base::Error NothingBehind(int64_t handle, std::string_view want) {
  return base::Error::Refuse(base::Misuse::Missing,
                             base::Sprintf("no %.*s behind handle %" PRId64,
                                           static_cast<int>(want.size()), want.data(), handle));
}

// The object of type T behind `handle`: null when the handle is not live,
// a WrongKind refusal when it names something else.
template <typename T>
base::Result<std::shared_ptr<T>> FromHandle(int64_t handle) {
  HandleTable::Found found = Handles().Lookup(handle);
  if (!found.object) return std::shared_ptr<T>();
  std::shared_ptr<T> typed = Holding<T>::From(std::move(found.object));
  if (!typed) return WrongKind(handle, found.label, kTypeLabel<T>);
  return typed;
}

// As FromHandle, but an object that must be there: a handle that is not
// live is refused as Missing.
template <typename T>
base::Result<std::shared_ptr<T>> PresentFromHandle(int64_t handle) {
  auto typed = FromHandle<T>(handle);
  if (typed.ok() && !*typed) return NothingBehind(handle, kTypeLabel<T>);
  return typed;
}

}  // namespace mirvanta::ext

#endif  // MIRVANTA_EXT_CONVERT_H_
