// How a call-layer parameter crosses from Python: its parse code, its C type
// in the doc string, and its conversion.
//
// Numbers, truth values and texts are converted as they are parsed, holding
// the interpreter lock. Handle arguments are parsed as int64_t and resolved
// through the handle table by the entry itself, after the lock is released
// and before the call, in argument order; a refusal names the argument by
// its keyword and says what it must hold. The kinds:
//
//   Receiver<T>     the receiver `_handle`, anything that offers T (an
//                   interface entry); not live: the entry's zero result
//   InPlace<T>      a record entry's receiver: a T held in place, refused
//                   when it is held by value (a Compose or Clone result)
//   Copied<T>       a receiver copied at the call (seen as it stood then)
//   Exact<T>        a receiver whose object is exactly a T
//   Live<T>         an object that must be there
//   Maybe<T>        an object that may be absent (null when not live)
//   Seq<E>          a copy of a sequence's header (its block stays shared:
//                   a later _set is seen, a later _append is not)
//   MaybeSeq<E>     the same, or none for an absent sequence: a handle that
//                   is not live, or an aliasing handle of a place that
//                   holds no sequence (a byte field never set)
//   Items<E>        a copy of a sequence's elements
//   Filled<E>       the same, every element present (lists of vectors,
//                   the checked option lists)
//
// A call layer that needs a rule of its own (an argument that is read only
// in some cases) takes Maybe<T> and decides itself.
#ifndef MIRVANTA_EXT_ARGUMENTS_H_
#define MIRVANTA_EXT_ARGUMENTS_H_

#include "python/mirvanta/ext/python.h"

#include <climits>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/base/slice.h"
#include "python/mirvanta/ext/convert.h"
#include "python/mirvanta/ext/handles.h"
#include "python/mirvanta/ext/slice_object.h"

namespace mirvanta::ext {

// The C int of the index and bounds of sequence entries ("int" in doc
// strings). int32_t (enum values, 32-bit numbers) is the same C type but
// documented apart, hence the wrapper.
struct Int {
  int value = 0;
};

// An argument name, usable as a template argument.
template <size_t N>
struct Name {
  char text[N] = {};
  constexpr Name(const char (&s)[N]) {  // NOLINT: implicit by design
    for (size_t i = 0; i < N; ++i) text[i] = s[i];
  }
};

// Any non-zero byte is true (a failed truth test, -1, included).
inline bool boolFromPy(signed char byte) { return byte != 0; }

// Handle arguments.

// What every handle argument holds until it is resolved.
struct HandleArg {
  int64_t handle = 0;
};

// A receiver: a handle argument whose absence gives the entry's zero result.
struct ReceiverArg : HandleArg {};

namespace args_detail {

// The element kind of a list of references, for the refusal of an element
// that holds none.
template <typename E>
std::string ElementWhat() {
  if constexpr (requires { typename E::element_type; }) {
    return WhatOf<typename E::element_type>();
  } else {
    return "a value";
  }
}

}  // namespace args_detail

// The object of a resolved argument. Inside an entry the call borrows from
// the handle table (HandleTable::Borrowing) for as long as it runs, so the
// object is used in place, with no share of its own; a share is taken only
// for what keeps the object past the call (Share, or the conversion to a
// shared_ptr). Resolved outside a call, or made by the converter (the core
// of a composite), it holds a share itself. Neither copied nor moved on its
// own: whatever outlives the call takes a share.
template <typename T>
class ObjectRef {
 public:
  ObjectRef() = default;
  ObjectRef(const ObjectRef&) = delete;
  ObjectRef& operator=(const ObjectRef&) = delete;

  T* get() const { return ptr_; }
  T* operator->() const { return ptr_; }
  T& operator*() const { return *ptr_; }
  explicit operator bool() const { return ptr_ != nullptr; }
  friend bool operator==(const ObjectRef& ref, std::nullptr_t) { return ref.ptr_ == nullptr; }

  // A share of the object (null when there is none). A borrowed object is
  // shared from the table, during the call that borrowed it.
  std::shared_ptr<T> Share() const {
    if (held_ || borrowed_ == nullptr) return held_;
    return ShareIn(Handles().ShareBorrowed(handle_, borrowed_), ptr_);
  }
  template <typename U>
    requires std::convertible_to<T*, U*>
  operator std::shared_ptr<U>() const {  // NOLINT: implicit by design
    return Share();
  }

  // Borrows `typed`, found in `object`, the object of `handle`.
  void Borrow(T* typed, const base::Object* object, int64_t handle) {
    held_.reset();
    ptr_ = typed;
    borrowed_ = object;
    handle_ = handle;
  }
  void Hold(std::shared_ptr<T> object) {
    held_ = std::move(object);
    ptr_ = held_.get();
    borrowed_ = nullptr;
  }
  void Reset() { Hold(nullptr); }
  // What the argument kinds do when they are handed on to the call.
  void TakeFrom(ObjectRef& other) {
    ptr_ = other.ptr_;
    borrowed_ = other.borrowed_;
    handle_ = other.handle_;
    held_ = std::move(other.held_);
  }

 private:
  T* ptr_ = nullptr;
  const base::Object* borrowed_ = nullptr;
  int64_t handle_ = 0;
  std::shared_ptr<T> held_;
};

// Finds the T of a live handle's entry, as `ref` keeps it: borrowed when the
// thread borrows (inside an entry), else held; `ref` is left empty for an
// entry that is not live, and a live entry that holds no T is refused as
// WrongKind. `must` refuses a handle that is not live as Missing. `check`
// may refuse the found entry first. kInCall says that the caller borrows
// from the table already (an entry resolving its arguments), which spares
// asking the thread.
template <bool kInCall, typename T, typename Check>
base::Error RefFromHandle(int64_t handle, std::string_view arg, ObjectRef<T>& ref, bool must,
                          Check check) {
  ref.Reset();
  HandleTable::Reading reading(Handles());
  const HandleTable::Entry* entry = Handles().Peek(handle);
  if (entry == nullptr) {
    if (must) return NamesNothing(arg, handle, WhatOf<T>());
    return base::Error();
  }
  base::Error refused = check(*entry);
  if (!refused.ok()) return refused;
  std::shared_ptr<T> made;
  T* typed = TypedOf<T>(*entry, made);
  if (typed == nullptr) return NamesOther(arg, handle, Described(*entry), WhatOf<T>());
  if (made) {
    ref.Hold(std::move(made));
  } else if (kInCall || HandleTable::Borrowing::Active()) {
    ref.Borrow(typed, entry->object.get(), handle);
  } else {
    ref.Hold(ShareIn(entry->object, typed));
  }
  return base::Error();
}

template <bool kInCall, typename T>
base::Error RefFromHandle(int64_t handle, std::string_view arg, ObjectRef<T>& ref, bool must) {
  return RefFromHandle<kInCall>(handle, arg, ref, must,
                                [](const HandleTable::Entry&) { return base::Error(); });
}

// What the kinds that resolve to one object share: the object (null until
// resolved, or for a handle that is not live where that is allowed).
template <typename T, typename Base = HandleArg>
struct ObjectArg : Base {
  ObjectRef<T> object;

  ObjectArg() = default;
  ObjectArg(ObjectArg&& other) : Base(other) { object.TakeFrom(other.object); }
  ObjectArg& operator=(ObjectArg&& other) {
    Base::operator=(other);
    object.TakeFrom(other.object);
    return *this;
  }

  T* operator->() const { return object.get(); }
  T& operator*() const { return *object; }
};

// The object of type T as the receiver of an interface entry.
template <typename T>
struct Receiver : ObjectArg<T, ReceiverArg> {
  template <bool kInCall = false>
  base::Error Resolve(std::string_view arg) {
    return RefFromHandle<kInCall>(this->handle, arg, this->object, false);
  }
};

// The receiver of a record entry: a T (or a record that carries one first)
// held in place. A value that an operation returned through an interface
// is not addressed in place; the interface entries serve it.
template <typename T>
struct InPlace : ObjectArg<T, ReceiverArg> {
  template <bool kInCall = false>
  base::Error Resolve(std::string_view arg) {
    return RefFromHandle<kInCall>(this->handle, arg, this->object, false,
                         [&](const HandleTable::Entry& entry) {
                           if (!entry.as.by_value) return base::Error();
                           return NamesOther(arg, this->handle, Described(entry) + " held by value",
                                             WhatOf<T>() +
                                                 " held in place (the interface entries serve values)");
                         });
  }
};

// The receiver of an interface entry, copied when the call starts: an
// object that another thread may change in place (a uniform set's member
// header) is seen as it stood then, for the whole call.
template <typename T>
struct Copied : ObjectArg<T, ReceiverArg> {
  base::Error Resolve(std::string_view arg) {
    ObjectRef<T> found;
    base::Error refused = RefFromHandle<false>(this->handle, arg, found, false);
    if (!refused.ok()) return refused;
    if (found) this->object.Hold(std::make_shared<T>(*found));
    return base::Error();
  }
};

// A receiver whose object must be exactly a T: neither a kind derived from
// it nor one that carries it.
template <typename T>
struct Exact : ObjectArg<T, ReceiverArg> {
  template <bool kInCall = false>
  base::Error Resolve(std::string_view arg) {
    return RefFromHandle<kInCall>(this->handle, arg, this->object, false,
                         [&](const HandleTable::Entry& entry) {
                           if (*entry.type == typeid(T)) return base::Error();
                           return NamesOther(arg, this->handle, Described(entry), WhatOf<T>());
                         });
  }
};

// An object the operation must have.
template <typename T>
struct Live : ObjectArg<T> {
  template <bool kInCall = false>
  base::Error Resolve(std::string_view arg) {
    return RefFromHandle<kInCall>(this->handle, arg, this->object, true);
  }
};

// An object that may be absent: null for a handle that is not live.
template <typename T>
struct Maybe : ObjectArg<T> {
  explicit operator bool() const { return this->object != nullptr; }

  template <bool kInCall = false>
  base::Error Resolve(std::string_view arg) {
    return RefFromHandle<kInCall>(this->handle, arg, this->object, false);
  }
};

// A sequence argument: a copy of its header, empty for a handle that is
// not live. The elements stay shared with the sequence.
template <typename E>
struct Seq : HandleArg {
  base::Slice<E> slice;

  base::Error Resolve(std::string_view arg) {
    auto header = SliceFromHandle<E>(handle, arg);
    if (!header.ok()) return header.error();
    slice = std::move(*header);
    return base::Error();
  }
};

// A sequence argument where an absent sequence is not an empty one (the
// selectors' bytes, the take-over setters): none for a handle that is not
// live and for an aliasing handle of a place that holds no sequence (a
// cell's field or a setting never given one), else a copy of the header as
// Seq takes it, a present empty sequence included. Resolving it here, once,
// keeps every such entry telling the two apart the same way.
template <typename E>
struct MaybeSeq : HandleArg {
  std::optional<base::Slice<E>> slice;

  explicit operator bool() const { return slice.has_value(); }

  base::Error Resolve(std::string_view arg) {
    auto found = FoundSliceFromHandle<E>(handle, arg);
    if (!found.ok()) return found.error();
    slice = std::move(*found);
    return base::Error();
  }
};

// A sequence argument copied out element by element: what Python changes
// in the sequence afterwards changes nothing that was built from it.
template <typename E>
struct Items : HandleArg {
  std::vector<E> items;

  base::Error Resolve(std::string_view arg) {
    auto header = SliceFromHandle<E>(handle, arg);
    if (!header.ok()) return header.error();
    items = header->ToVector();
    return base::Error();
  }
};

// A copied list of references whose every element must hold one: the
// operation would otherwise skip a null element silently.
template <typename E>
struct Filled : Items<E> {
  base::Error Resolve(std::string_view arg) {
    base::Error copied = Items<E>::Resolve(arg);
    if (!copied.ok()) return copied;
    return RefuseEmptyElement(this->items, arg);
  }

  // Refuses the first element of `items` that holds nothing.
  static base::Error RefuseEmptyElement(std::span<const E> items, std::string_view arg) {
    for (size_t i = 0; i < items.size(); ++i) {
      if (!items[i]) {
        std::string want = args_detail::ElementWhat<E>();
        return base::Error::Refuse(
            base::Misuse::Missing,
            base::Sprintf("%.*s: element %zu holds nothing; it must hold %s",
                          static_cast<int>(arg.size()), arg.data(), i, want.c_str()));
      }
    }
    return base::Error();
  }
};

// A list of references borrowed for the call: the sequence's elements in
// place, every one of them present, with no share taken of any. Use lends
// them to an operation while holding the lock of the block that holds them,
// so that none changes or goes away before it returns (a _set or _append on
// that block from another thread waits until then); an element that holds
// nothing is refused as Filled refuses it.
template <typename E>
struct Lent : Seq<E> {
  std::string_view name;  // the argument's keyword, a literal

  base::Error Resolve(std::string_view arg) {
    name = arg;
    return Seq<E>::Resolve(arg);
  }

  template <typename F>
  auto Use(F&& f) const -> decltype(f(std::span<const E>())) {
    return this->slice.WithItems([&](std::span<const E> items) -> decltype(f(items)) {
      base::Error hole = Filled<E>::RefuseEmptyElement(items, name);
      if (!hole.ok()) return hole;
      return f(items);
    });
  }
};

template <typename T>
concept HandleKind = std::derived_from<T, HandleArg> && requires(T t, std::string_view arg) {
  { t.Resolve(arg) } -> std::same_as<base::Error>;
};

template <typename T>
concept ReceiverKind = HandleKind<T> && std::derived_from<T, ReceiverArg>;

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

// Every handle kind is parsed as the handle; the entry resolves it later.
template <HandleKind K>
struct Arg<K> {
  using Raw = long long;
  using Value = K;
  static constexpr char kCode = 'L';
  static constexpr const char* kType = "int64_t";
  static bool Check(long long) { return true; }
  static bool Take(long long raw, K& out) {
    out.handle = raw;
    return true;
  }
};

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

}  // namespace entry_detail

}  // namespace mirvanta::ext

#endif  // MIRVANTA_EXT_ARGUMENTS_H_
