// What an entry's call layer returns, and how Python receives it.
//
// What the function returns decides what Python sees:
//   plain value T           the value (the operation cannot fail)
//   NewObject               a new handle for the object, -1 for none
//   base::Result<T>         the value, or an exception for the failure
//   base::Error             "" on success (an error-only entry)
//   base::Result<Void>      None on success
//   void                    None
//   Deferred                None; takes a last argument inBackground and runs
//                           the returned operation now or as a background task
//
// Failures become exceptions by their kind: ordinary failures RuntimeError
// with the failure's text unchanged, refusals of misuse TypeError (wrong
// kind), IndexError (index out of range), ValueError (missing object, bad
// value) or RuntimeError (internal fault).
#ifndef MIRVANTA_EXT_RESULTS_H_
#define MIRVANTA_EXT_RESULTS_H_

#include "python/mirvanta/ext/python.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "internal/base/error.h"
#include "internal/base/object.h"
#include "internal/base/result.h"
#include "python/mirvanta/ext/convert.h"
#include "python/mirvanta/ext/handles.h"

namespace mirvanta::ext {

// No result: Python's None.
struct Void {};

// An object result, registered under a new handle by the entry.
struct NewObject {
  std::shared_ptr<base::Object> object;
  Registration as;
};

// An object result declared as T: the object itself, under T's label, held
// by reference (addressed in place by every handle that names it).
template <typename T>
NewObject MakeNewObject(std::shared_ptr<T> object) {
  return NewObject{Holding<T>::Box(std::move(object)), RegistrationOf<T>()};
}

// Whether an object that an operation returned through the interface T
// (Clone, Compose, an unload) is held by value. Such values are not
// addressed in place by the record entries; a kind that is always used in
// place (a learner) says so next to its converters.
template <typename T>
struct ValueForm {
  static bool ByValue(const T&) { return true; }
};

// An object result that an operation returned through the interface T,
// registered as it was returned.
template <typename T>
NewObject NewValue(std::shared_ptr<T> object) {
  bool by_value = object && ValueForm<T>::ByValue(*object);
  return NewObject{Holding<T>::Box(std::move(object)), RegistrationOf<T>(by_value)};
}

template <typename T>
base::Result<NewObject> NewValue(base::Result<std::shared_ptr<T>> object) {
  if (!object.ok()) return object.error();
  return NewValue(std::move(*object));
}

// A value result copied into a fresh object, declared as As (T itself, or
// the interface through which the operation returned it).
template <typename As = void, typename T>
NewObject NewCopy(T value) {
  using Declared = std::conditional_t<std::is_void_v<As>, T, As>;
  std::shared_ptr<Declared> copy = std::make_shared<T>(std::move(value));
  return MakeNewObject(std::move(copy));
}

// The same for a value that may be a failure.
template <typename As = void, typename T>
base::Result<NewObject> NewCopy(base::Result<T> value) {
  if (!value.ok()) return value.error();
  return NewCopy<As>(std::move(*value));
}

// An object result that may be a failure.
template <typename T>
base::Result<NewObject> MakeNewObject(base::Result<std::shared_ptr<T>> object) {
  if (!object.ok()) return object.error();
  return MakeNewObject(std::move(*object));
}

// The operation of an entry without a result, prepared by the call layer
// with every argument already resolved. A call layer that finds misuse while
// preparing it sets `refused` instead: the entry then raises it and starts
// nothing.
struct Deferred {
  std::function<void()> run;
  base::Error refused = base::Error();
};

// The failure's text, or "" for success.
inline std::string errorToPy(const base::Error& error) {
  return error.ok() ? std::string() : error.Text();
}

// Sets the Python exception that stands for `error`.
inline void RaiseError(const base::Error& error) {
  PyObject* type = PyExc_RuntimeError;
  switch (error.misuse()) {
    case base::Misuse::WrongKind:
      type = PyExc_TypeError;
      break;
    case base::Misuse::IndexOutOfRange:
      type = PyExc_IndexError;
      break;
    case base::Misuse::Missing:
    case base::Misuse::BadValue:
      type = PyExc_ValueError;
      break;
    case base::Misuse::None:
    case base::Misuse::InternalFault:
      break;
  }
  // A lower layer's text may hold bytes that are not UTF-8; they are
  // replaced rather than losing the exception's kind and message.
  std::string text = errorToPy(error);
  PyObject* message =
      PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
  if (message == nullptr) return;  // the interpreter's own exception stands
  PyErr_SetObject(type, message);
  Py_DECREF(message);
}

namespace entry_detail {

// The success of an error-only entry: the empty text.
struct EmptyText {};

template <typename T>
struct IsResult : std::false_type {};
template <typename T>
struct IsResult<base::Result<T>> : std::true_type {};

// What a call gives once its failure, if any, is taken apart.
template <typename R>
struct ValueOf {
  using Type = R;
};
template <>
struct ValueOf<void> {
  using Type = Void;
};
template <>
struct ValueOf<Deferred> {
  using Type = Void;
};
template <>
struct ValueOf<base::Error> {
  using Type = EmptyText;
};
template <typename T>
struct ValueOf<base::Result<T>> {
  using Type = T;
};

// The outcome of a call: a failure, the zero result (the receiver was not
// live), or a value.
template <typename V>
struct Outcome {
  base::Error error;
  bool zero = false;
  V value{};
};

// Builds the Python result for a value (with the interpreter lock held).
inline PyObject* Build(Void) { Py_RETURN_NONE; }
inline PyObject* Build(EmptyText) { return PyUnicode_FromStringAndSize("", 0); }
inline PyObject* Build(const std::string& text) { return PyUnicode_FromString(text.c_str()); }
inline PyObject* Build(bool value) { return PyBool_FromLong(value ? 1 : 0); }
inline PyObject* Build(double value) { return PyFloat_FromDouble(value); }
inline PyObject* Build(float value) { return PyFloat_FromDouble(static_cast<double>(value)); }
inline PyObject* Build(uint32_t value) { return PyLong_FromUnsignedLong(value); }
inline PyObject* Build(NewObject object) {
  long long handle = Handles().Register(object.as, std::move(object.object));
  return PyLong_FromLongLong(handle);
}
template <typename T>
PyObject* Build(T value)
  requires std::is_integral_v<T>
{
  if constexpr (std::is_signed_v<T> && sizeof(T) == 8) {
    return PyLong_FromLongLong(static_cast<long long>(value));
  } else if constexpr (sizeof(T) == 8) {
    return PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(value));
  } else {
    static_assert(sizeof(T) < 4 || std::is_signed_v<T>, "unsigned 32-bit results have their own");
    return PyLong_FromLong(static_cast<long>(static_cast<int>(value)));
  }
}

// The zero result of its kind: 0, false, "", -1 for a handle, None.
template <typename V>
PyObject* BuildZero() {
  if constexpr (std::is_same_v<V, NewObject>) {
    return PyLong_FromLongLong(-1LL);
  } else {
    return Build(V{});
  }
}

}  // namespace entry_detail

}  // namespace mirvanta::ext

#endif  // MIRVANTA_EXT_RESULTS_H_
