// The entry template: one line per Python entry derives everything else.
//
// An entry is declared with its call-layer function (plain typed C++ taking
// handles, numbers and texts), its lock handling and its argument names:
//
//   Entry<&hv_Power, Lock::kRelease, "hb", "k">::Make("hv_Power")
//
// From the function's type the template derives the parse codes, the
// keyword list, the doc string, the flags (METH_NOARGS exactly when there are
// no arguments), the range test of 8- and 16-bit arguments, the zero result
// of a receiver that is not live, the registration of object results and the
// conversion of failures into Python exceptions.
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
// A first parameter of type Receiver<T> makes a method entry: its argument is
// the handle `_handle`, resolved after the interpreter lock is released; a
// handle that is not live gives the zero result of the entry (0, false, "",
// -1, None) without an exception.
//
// Failures become exceptions by their kind: ordinary failures RuntimeError
// with the failure's text unchanged, refusals of misuse TypeError (wrong
// kind), IndexError (index out of range), ValueError (missing object, bad
// value) or RuntimeError (internal fault).
//
// Lock::kKeep entries run holding the interpreter lock; Lock::kRelease
// entries convert their arguments while holding it, then release it for the
// operation and take it back on every way out.
#ifndef MIRVANTA_EXT_ENTRY_H_
#define MIRVANTA_EXT_ENTRY_H_

#include "python/mirvanta/ext/python.h"

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>

#include "internal/base/error.h"
#include "internal/base/object.h"
#include "internal/base/result.h"
#include "python/mirvanta/ext/convert.h"
#include "python/mirvanta/ext/handles.h"
#include "python/mirvanta/ext/module_init.h"

namespace mirvanta::ext {

// The C int of the index and bounds of sequence entries ("int" in doc
// strings). int32_t (enum values, 32-bit numbers) is the same C type but
// documented apart, hence the wrapper.
struct Int {
  int value = 0;
};

// No result: Python's None.
struct Void {};

// An object result, registered under a new handle by the entry. `label`
// must be a literal.
struct NewObject {
  std::shared_ptr<base::Object> object;
  std::string_view label;
};

template <typename T>
NewObject MakeNewObject(std::shared_ptr<T> object) {
  return NewObject{Holding<T>::Box(std::move(object)), kTypeLabel<T>};
}

// The receiver of a method entry, resolved by the entry (see above).
template <typename T>
struct Receiver {
  int64_t handle = 0;
  std::shared_ptr<T> object;

  T* operator->() const { return object.get(); }
  T& operator*() const { return *object; }
};

// The operation of an entry without a result, prepared by the call layer
// with every argument already resolved. A call layer that finds misuse while
// preparing it sets `refused` instead: the entry then raises it and starts
// nothing.
struct Deferred {
  std::function<void()> run;
  base::Error refused = base::Error();
};

enum class Lock { kKeep, kRelease };

// An argument name, usable as a template argument.
template <size_t N>
struct Name {
  char text[N] = {};
  constexpr Name(const char (&s)[N]) {  // NOLINT: implicit by design
    for (size_t i = 0; i < N; ++i) text[i] = s[i];
  }
};

// One record of the method table.
struct Record {
  std::string name;
  PyCFunction function = nullptr;
  int flags = 0;
  std::string doc;
};

// The failure's text, or "" for success.
inline std::string errorToPy(const base::Error& error) {
  return error.ok() ? std::string() : error.Text();
}

// Any non-zero byte is true (a failed truth test, -1, included).
inline bool boolFromPy(signed char byte) { return byte != 0; }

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

// The last argument of an entry without a result.
struct InBackground {
  bool value = false;
};

// Arg<T>: how a call-layer parameter of type T crosses from Python: the
// storage the parser fills (Raw), its parse code, its C type in the doc
// string, and the conversion to T (Take; false with an exception set).
template <typename T>
struct Arg;

template <typename Raw_, char Code, typename T>
struct Direct {
  using Raw = Raw_;
  using Value = T;
  static constexpr char kCode = Code;
  static bool Check(const Raw&) { return true; }
  static bool Take(const Raw& raw, Value& out) {
    out = static_cast<T>(raw);
    return true;
  }
};

// 8- and 16-bit numbers arrive as C ints and are tested against the type's
// range before anything is called: a value the type cannot hold is refused,
// never wrapped into another value.
template <typename T>
struct Ranged {
  using Raw = int;
  using Value = T;
  static constexpr char kCode = 'i';
  static bool Check(int raw) {
    if (raw > static_cast<int>(std::numeric_limits<T>::max()) ||
        raw < static_cast<int>(std::numeric_limits<T>::min())) {
      PyErr_SetString(PyExc_ValueError, "Out of range");
      return false;
    }
    return true;
  }
  static bool Take(int raw, Value& out) {
    out = static_cast<T>(raw);
    return true;
  }
};

template <>
struct Arg<int64_t> : Direct<long long, 'L', int64_t> {
  static constexpr const char* kType = "int64_t";
};
template <>
struct Arg<long long> : Direct<long long, 'L', long long> {
  static constexpr const char* kType = "int64_t";
};
template <>
struct Arg<uint64_t> : Direct<unsigned long long, 'K', uint64_t> {
  static constexpr const char* kType = "uint64_t";
};
template <>
struct Arg<unsigned long long> : Direct<unsigned long long, 'K', unsigned long long> {
  static constexpr const char* kType = "uint64_t";
};
template <>
struct Arg<int32_t> : Direct<int, 'i', int32_t> {
  static constexpr const char* kType = "int32_t";
};
template <>
struct Arg<uint32_t> : Direct<unsigned int, 'I', uint32_t> {
  static constexpr const char* kType = "uint32_t";
};
template <>
struct Arg<double> : Direct<double, 'd', double> {
  static constexpr const char* kType = "double";
};
template <>
struct Arg<float> : Direct<float, 'f', float> {
  static constexpr const char* kType = "float";
};
template <>
struct Arg<int8_t> : Ranged<int8_t> {
  static constexpr const char* kType = "int8_t";
};
template <>
struct Arg<int16_t> : Ranged<int16_t> {
  static constexpr const char* kType = "int16_t";
};
template <>
struct Arg<uint8_t> : Ranged<uint8_t> {
  static constexpr const char* kType = "uint8_t";
};
template <>
struct Arg<uint16_t> : Ranged<uint16_t> {
  static constexpr const char* kType = "uint16_t";
};

template <>
struct Arg<Int> {
  using Raw = int;
  using Value = Int;
  static constexpr char kCode = 'i';
  static constexpr const char* kType = "int";
  static bool Check(int) { return true; }
  static bool Take(int raw, Int& out) {
    out.value = raw;
    return true;
  }
};

// Texts are copied out of the interpreter's buffer before use.
template <>
struct Arg<std::string> {
  using Raw = const char*;
  using Value = std::string;
  static constexpr char kCode = 's';
  static constexpr const char* kType = "char *";
  static bool Check(const char*) { return true; }
  static bool Take(const char* raw, std::string& out) {
    out.assign(raw);
    return true;
  }
};

// A truth value is the object's truth test. A test that fails ends the call
// before anything is called, with the interpreter's exception.
inline bool TruthOf(PyObject* object, bool& out) {
  int truth = PyObject_IsTrue(object);
  if (truth < 0) return false;
  out = boolFromPy(static_cast<signed char>(truth));
  return true;
}

template <>
struct Arg<bool> {
  using Raw = PyObject*;
  using Value = bool;
  static constexpr char kCode = 'O';
  static constexpr const char* kType = "bool";
  static bool Check(PyObject*) { return true; }
  static bool Take(PyObject* raw, bool& out) { return TruthOf(raw, out); }
};

template <>
struct Arg<InBackground> {
  using Raw = PyObject*;
  using Value = InBackground;
  static constexpr char kCode = 'O';
  static constexpr const char* kType = "bool";
  static bool Check(PyObject*) { return true; }
  static bool Take(PyObject* raw, InBackground& out) { return TruthOf(raw, out.value); }
};

template <typename T>
struct Arg<Receiver<T>> {
  using Raw = long long;
  using Value = Receiver<T>;
  static constexpr char kCode = 'L';
  static constexpr const char* kType = "int64_t";
  static bool Check(long long) { return true; }
  static bool Take(long long raw, Receiver<T>& out) {
    out.handle = raw;
    return true;
  }
};

template <typename T>
struct IsReceiver : std::false_type {};
template <typename T>
struct IsReceiver<Receiver<T>> : std::true_type {};

template <typename F>
struct Signature;
template <typename R, typename... A>
struct Signature<R (*)(A...)> {
  using Result = R;
  using Params = std::tuple<std::decay_t<A>...>;
};
template <typename R, typename... A>
struct Signature<R (*)(A...) noexcept> : Signature<R (*)(A...)> {};

template <typename T>
struct IsResult : std::false_type {};
template <typename T>
struct IsResult<base::Result<T>> : std::true_type {};

// The success of an error-only entry: the empty text.
struct EmptyText {};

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
inline PyObject* Build(EmptyText) { return Py_BuildValue("s", ""); }
inline PyObject* Build(const std::string& text) { return Py_BuildValue("s", text.c_str()); }
inline PyObject* Build(bool value) { return PyBool_FromLong(value ? 1 : 0); }
inline PyObject* Build(double value) { return Py_BuildValue("d", value); }
inline PyObject* Build(float value) { return Py_BuildValue("f", static_cast<double>(value)); }
inline PyObject* Build(uint32_t value) { return PyLong_FromUnsignedLong(value); }
inline PyObject* Build(NewObject object) {
  long long handle = Handles().Register(object.label, std::move(object.object));
  return Py_BuildValue("L", handle);
}
template <typename T>
PyObject* Build(T value)
  requires std::is_integral_v<T>
{
  if constexpr (std::is_signed_v<T> && sizeof(T) == 8) {
    return Py_BuildValue("L", static_cast<long long>(value));
  } else if constexpr (sizeof(T) == 8) {
    return Py_BuildValue("K", static_cast<unsigned long long>(value));
  } else {
    static_assert(sizeof(T) < 4 || std::is_signed_v<T>, "unsigned 32-bit results have their own");
    return Py_BuildValue("i", static_cast<int>(value));
  }
}

// The zero result of its kind: 0, false, "", -1 for a handle, None.
template <typename V>
PyObject* BuildZero() {
  if constexpr (std::is_same_v<V, NewObject>) {
    return Py_BuildValue("L", -1LL);
  } else {
    return Build(V{});
  }
}

// The quick reading of one positional argument of parse code `Code`: only
// for the object types whose conversion by the interpreter's parser is
// exactly this one (ints for integer codes, floats for float codes, str for
// texts). Anything else, or a value the parser would refuse, gives false with
// no exception set, and the caller hands the whole call to the parser, which
// then gives its own result and its own exception.
template <char Code, typename Raw>
bool QuickTake(PyObject* item, Raw& out) {
  if constexpr (Code == 'L') {
    if (!PyLong_CheckExact(item)) return false;
    long long v = PyLong_AsLongLong(item);
    if (v == -1 && PyErr_Occurred()) {
      PyErr_Clear();
      return false;
    }
    out = v;
  } else if constexpr (Code == 'K') {
    if (!PyLong_CheckExact(item)) return false;
    out = PyLong_AsUnsignedLongLongMask(item);
  } else if constexpr (Code == 'I') {
    if (!PyLong_CheckExact(item)) return false;
    out = static_cast<unsigned int>(PyLong_AsUnsignedLongMask(item));
  } else if constexpr (Code == 'i') {
    if (!PyLong_CheckExact(item)) return false;
    long v = PyLong_AsLong(item);
    if (v == -1 && PyErr_Occurred()) {
      PyErr_Clear();
      return false;
    }
    if (v > INT_MAX || v < INT_MIN) return false;
    out = static_cast<int>(v);
  } else if constexpr (Code == 'd') {
    if (!PyFloat_CheckExact(item)) return false;
    out = PyFloat_AS_DOUBLE(item);
  } else if constexpr (Code == 'f') {
    if (!PyFloat_CheckExact(item)) return false;
    out = static_cast<float>(PyFloat_AS_DOUBLE(item));
  } else if constexpr (Code == 'O') {
    out = item;  // borrowed from the argument tuple, as the parser gives it
  } else if constexpr (Code == 's') {
    if (!PyUnicode_CheckExact(item)) return false;
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(item, &size);
    if (text == nullptr) {
      PyErr_Clear();
      return false;
    }
    if (std::strlen(text) != static_cast<size_t>(size)) return false;  // embedded NUL
    out = text;
  } else {
    static_assert(Code == 'L', "every parse code has its quick reading");
  }
  return true;
}

// Releases the interpreter lock for its lifetime.
class WithoutInterpreterLock {
 public:
  WithoutInterpreterLock() : state_(PyEval_SaveThread()) {}
  ~WithoutInterpreterLock() { PyEval_RestoreThread(state_); }
  WithoutInterpreterLock(const WithoutInterpreterLock&) = delete;
  WithoutInterpreterLock& operator=(const WithoutInterpreterLock&) = delete;

 private:
  PyThreadState* state_;
};

// Waits for the module's initialisation; while it still runs, other Python
// threads go on.
inline base::Error AwaitInitialisation() {
  InitGate& gate = ModuleInitialisation();
  if (gate.Finished()) return gate.Wait();
  WithoutInterpreterLock unlocked;
  return gate.Wait();
}

inline base::Error Fault(const char* what) {
  return base::Error::Refuse(base::Misuse::InternalFault, std::string("internal fault: ") + what);
}

// Runs a deferred operation on a task of its own. The task reports nothing
// and nothing it does may end the process.
inline void StartBackground(std::function<void()> run) {
  auto guarded = [run = std::move(run)] {
    try {
      run();
    } catch (...) {
    }
  };
  try {
    std::thread(guarded).detach();
  } catch (...) {
    guarded();  // no thread to be had: do the work here
  }
}

}  // namespace entry_detail

template <auto Fn, Lock L, Name... Names>
class Entry {
  using Sig = entry_detail::Signature<decltype(Fn)>;
  using R = typename Sig::Result;
  using V = typename entry_detail::ValueOf<R>::Type;
  static constexpr bool kDeferred = std::is_same_v<R, Deferred>;
  using FnParams = typename Sig::Params;
  using Params =
      std::conditional_t<kDeferred,
                         decltype(std::tuple_cat(std::declval<FnParams>(),
                                                 std::tuple<entry_detail::InBackground>())),
                         FnParams>;
  static constexpr size_t kArity = std::tuple_size_v<Params>;
  static constexpr size_t kFnArity = std::tuple_size_v<FnParams>;

  static_assert(sizeof...(Names) == kArity, "one name per argument, inBackground included");
  static_assert(!kDeferred || L == Lock::kRelease, "entries without a result release the lock");

  template <size_t I>
  using P = std::tuple_element_t<I, Params>;

 public:
  static Record Make(std::string name) {
    Record record;
    record.name = name;
    record.doc = name + "(";
    const char* names[] = {Names.text..., nullptr};
    std::string lines;
    AppendDoc(record.doc, lines, names, std::make_index_sequence<kArity>());
    record.doc += ")\n\n" + lines;
    if constexpr (kArity == 0) {
      record.flags = METH_NOARGS;
      record.function = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&NoArgs));
    } else {
      record.flags = METH_VARARGS | METH_KEYWORDS;
      record.function = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&WithArgs));
    }
    return record;
  }

 private:
  template <size_t... I>
  static void AppendDoc(std::string& signature, std::string& lines, const char* const* names,
                        std::index_sequence<I...>) {
    const char* types[] = {entry_detail::Arg<P<I>>::kType..., nullptr};
    for (size_t i = 0; i < kArity; ++i) {
      if (i > 0) {
        signature += ", ";
        lines += "\n";
      }
      signature += names[i];
      lines += std::string("type: ") + names[i] + ": " + types[i];
    }
  }

  static PyObject* NoArgs(PyObject*, PyObject*) {
    std::tuple<> values;
    return Run(values);
  }

  static PyObject* WithArgs(PyObject*, PyObject* args, PyObject* kwargs) {
    return Parse(args, kwargs, std::make_index_sequence<kArity>());
  }

  template <size_t... I>
  static PyObject* Parse(PyObject* args, PyObject* kwargs, std::index_sequence<I...>) {
    static constexpr char kFormat[] = {entry_detail::Arg<P<I>>::kCode..., '\0'};
    static char* keywords[] = {const_cast<char*>(Names.text)..., nullptr};
    std::tuple<typename entry_detail::Arg<P<I>>::Raw...> raw{};
    // Positional calls with plainly typed values, the common case, are read
    // directly; every other call goes through the parser.
    bool quick = kwargs == nullptr && PyTuple_GET_SIZE(args) == static_cast<Py_ssize_t>(kArity) &&
                 (entry_detail::QuickTake<entry_detail::Arg<P<I>>::kCode>(
                      PyTuple_GET_ITEM(args, I), std::get<I>(raw)) &&
                  ...);
    if (!quick &&
        !PyArg_ParseTupleAndKeywords(args, kwargs, kFormat, keywords, &std::get<I>(raw)...)) {
      return nullptr;
    }
    // Every range test, in argument order, before any conversion or call.
    if (!(entry_detail::Arg<P<I>>::Check(std::get<I>(raw)) && ...)) return nullptr;
    std::tuple<typename entry_detail::Arg<P<I>>::Value...> values{};
    if (!(entry_detail::Arg<P<I>>::Take(std::get<I>(raw), std::get<I>(values)) && ...)) {
      return nullptr;
    }
    return Run(values);
  }

  template <typename Values>
  static PyObject* Run(Values& values) {
    base::Error ready = entry_detail::AwaitInitialisation();
    if (!ready.ok()) {
      RaiseError(ready);
      return nullptr;
    }
    entry_detail::Outcome<V> outcome;
    if constexpr (L == Lock::kKeep) {
      Guarded(values, outcome);
    } else {
      entry_detail::WithoutInterpreterLock unlocked;
      Guarded(values, outcome);
    }
    return Finish(outcome);
  }

  // Runs the call and catches whatever it throws: no exception leaves the
  // call layer, whichever lock state it runs in.
  template <typename Values>
  static void Guarded(Values& values, entry_detail::Outcome<V>& outcome) {
    try {
      Call(values, outcome, std::make_index_sequence<kFnArity>());
    } catch (const std::exception& e) {
      outcome.error = entry_detail::Fault(e.what());
    } catch (...) {
      outcome.error = entry_detail::Fault("unknown exception");
    }
  }

  template <typename Values, size_t... I>
  static void Call(Values& values, entry_detail::Outcome<V>& outcome, std::index_sequence<I...>) {
    if constexpr (kFnArity > 0) {
      using First = std::tuple_element_t<0, FnParams>;
      if constexpr (entry_detail::IsReceiver<First>::value) {
        First& receiver = std::get<0>(values);
        using T = std::remove_reference_t<decltype(*receiver.object)>;
        auto resolved = FromHandle<T>(receiver.handle);
        if (!resolved.ok()) {
          outcome.error = resolved.error();
          return;
        }
        if (!*resolved) {
          outcome.zero = true;
          return;
        }
        receiver.object = std::move(*resolved);
      }
    }
    if constexpr (std::is_void_v<R>) {
      Fn(std::move(std::get<I>(values))...);
    } else if constexpr (kDeferred) {
      Deferred deferred = Fn(std::move(std::get<I>(values))...);
      if (!deferred.refused.ok()) {
        outcome.error = deferred.refused;
        return;
      }
      if (!deferred.run) return;
      if (std::get<kFnArity>(values).value) {
        entry_detail::StartBackground(std::move(deferred.run));
      } else {
        deferred.run();
      }
    } else if constexpr (std::is_same_v<R, base::Error>) {
      outcome.error = Fn(std::move(std::get<I>(values))...);
    } else if constexpr (entry_detail::IsResult<R>::value) {
      R result = Fn(std::move(std::get<I>(values))...);
      if (result.ok()) {
        outcome.value = std::move(result).value();
      } else {
        outcome.error = result.error();
      }
    } else {
      outcome.value = Fn(std::move(std::get<I>(values))...);
    }
  }

  static PyObject* Finish(entry_detail::Outcome<V>& outcome) {
    if (!outcome.error.ok()) {
      RaiseError(outcome.error);
      return nullptr;
    }
    if (outcome.zero) return entry_detail::BuildZero<V>();
    return entry_detail::Build(std::move(outcome.value));
  }
};

}  // namespace mirvanta::ext

#endif  // MIRVANTA_EXT_ENTRY_H_
