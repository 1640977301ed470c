// Entry families: entries whose call layer is only a forward, declared with
// the thing they forward to.
//
//   Method<Receiver<hv::Composite>, &hv::Composite::Member, "idx">
//       ::Make("hv_Composite_Member")
//     a method entry that calls the receiver's method with its arguments;
//     a `const T&` parameter of the method is a Live<T> handle argument,
//     a number passes as it is. Results cross as Python takes them: numbers,
//     truth values and texts by value, enum values as int32_t, a record
//     returned by value copied into a new object, an object result under a
//     new handle, a Result<T> as its value or its failure.
//   ValueMethod<...>
//     the same for a method whose object result is a value returned through
//     an interface (Clone, Compose), registered as held by value.
//   FieldEntries<&hv::Replacement::Old>("hv_Replacement_Old")
//     the _Get and _Set entries of a record field: lock-keeping, on the
//     record in place (`handle` must name one); a field that refers to an
//     object hands out that very object and takes any live handle of its
//     kind, or none; a plain field crosses by value. A field of another
//     type says how it crosses in a FieldValue specialisation of its own.
//   CTorEntry<hv::Set>("hv_Set_CTor")
//     the constructor of a record: a new zero record, held in place.
//   VariableEntries<&Get, &Set>("hv_d0", "hv_set_d0")
//     the getter (no arguments) and setter (`val`) of a process-wide
//     variable, both lock-keeping.
#ifndef MIRVANTA_EXT_FAMILIES_H_
#define MIRVANTA_EXT_FAMILIES_H_

#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/result.h"
#include "python/mirvanta/ext/arguments.h"
#include "python/mirvanta/ext/entry.h"
#include "python/mirvanta/ext/results.h"

namespace mirvanta::ext {

// The value of a field of type V as Python gives and takes it: Arg is the
// setter's parameter (a plain type or a handle kind), Take turns it into
// the field's value, Give turns the field's value into the getter's result.
template <typename V>
struct FieldValue {
  using Arg = V;
  using Result = V;
  static V Take(V value) { return value; }
  static Result Give(const V& value) { return value; }
};

template <typename T>
struct FieldValue<std::shared_ptr<T>> {
  using Arg = Maybe<T>;
  using Result = NewObject;
  static std::shared_ptr<T> Take(Maybe<T> value) { return std::move(value.object); }
  static Result Give(const std::shared_ptr<T>& value) { return MakeNewObject(value); }
};

// The Python form of a method's result of type R; kValue registers object
// results as held by value. Types the families do not know yet specialise
// it (as FieldValue) next to their converters.
template <typename R, bool kValue>
struct MethodResult {
  static_assert(std::is_arithmetic_v<R>, "a result type the families know");
  using Type = R;
  static Type From(R value) { return value; }
};

template <bool kValue>
struct MethodResult<std::string, kValue> {
  using Type = std::string;
  static Type From(std::string value) { return value; }
};

template <typename E, bool kValue>
  requires std::is_enum_v<E>
struct MethodResult<E, kValue> {
  using Type = int32_t;
  static Type From(E value) { return static_cast<int32_t>(value); }
};

template <typename T, bool kValue>
struct MethodResult<std::shared_ptr<T>, kValue> {
  using Type = NewObject;
  static Type From(std::shared_ptr<T> object) {
    if constexpr (kValue) {
      return NewValue(std::move(object));
    } else {
      return MakeNewObject(std::move(object));
    }
  }
};

template <typename T, bool kValue>
  requires std::is_class_v<T>
struct MethodResult<T, kValue> {
  using Type = NewObject;
  static Type From(T value) { return NewCopy(std::move(value)); }
};

template <typename T, bool kValue>
struct MethodResult<base::Result<T>, kValue> {
  using Type = base::Result<typename MethodResult<T, kValue>::Type>;
  static Type From(base::Result<T> value) {
    if (!value.ok()) return value.error();
    return MethodResult<T, kValue>::From(std::move(*value));
  }
};

template <bool kValue>
struct MethodResult<base::Error, kValue> {
  using Type = base::Error;
  static Type From(base::Error error) { return error; }
};

// How a method's parameter of type P is taken from Python: Kind is the
// entry's parameter, Pass hands it to the method.
template <typename P>
struct MethodParam {
  static_assert(std::is_arithmetic_v<P>, "a parameter type the families know");
  using Kind = P;
  static P Pass(P value) { return value; }
};

template <typename T>
  requires std::is_class_v<T>
struct MethodParam<const T&> {
  using Kind = Live<T>;
  static const T& Pass(const Live<T>& arg) { return *arg; }
};

namespace family_detail {

template <typename Self, typename F, F M, bool kValue>
struct Forward;

template <typename Self, typename C, typename R, typename... A, R (C::*M)(A...) const, bool kValue>
struct Forward<Self, R (C::*)(A...) const, M, kValue> {
  using Result = typename MethodResult<std::decay_t<R>, kValue>::Type;
  static Result Call(Self self, typename MethodParam<A>::Kind... args) {
    return MethodResult<std::decay_t<R>, kValue>::From(((*self).*M)(MethodParam<A>::Pass(args)...));
  }
};

// A method that changes its receiver (a learner's observations).
template <typename Self, typename C, typename R, typename... A, R (C::*M)(A...), bool kValue>
struct Forward<Self, R (C::*)(A...), M, kValue> {
  using Result = typename MethodResult<std::decay_t<R>, kValue>::Type;
  static Result Call(Self self, typename MethodParam<A>::Kind... args) {
    return MethodResult<std::decay_t<R>, kValue>::From(((*self).*M)(MethodParam<A>::Pass(args)...));
  }
};

template <typename F, F M>
struct Field;

template <typename C, typename V, V C::*M>
struct Field<V C::*, M> {
  using Value = ext::FieldValue<V>;
  static typename Value::Result Get(Live<C> record) { return Value::Give((*record).*M); }
  static void Set(Live<C> record, typename Value::Arg val) {
    (*record).*M = Value::Take(std::move(val));
  }
};

}  // namespace family_detail

template <typename Self, auto M, Name... Names>
using Method = Entry<&family_detail::Forward<Self, decltype(M), M, false>::Call, Lock::kRelease,
                     "_handle", Names...>;

template <typename Self, auto M, Name... Names>
using ValueMethod = Entry<&family_detail::Forward<Self, decltype(M), M, true>::Call,
                          Lock::kRelease, "_handle", Names...>;

// The constructor record of the record type T.
template <typename T>
NewObject NewZero() {
  return MakeNewObject(std::make_shared<T>());
}

template <typename T>
Record CTorEntry(const std::string& name) {
  return Entry<&NewZero<T>, Lock::kKeep>::Make(name);
}

// The records <prefix>_Get and <prefix>_Set of the field M.
template <auto M>
std::vector<Record> FieldEntries(const std::string& prefix) {
  using F = family_detail::Field<decltype(M), M>;
  return {
      Entry<&F::Get, Lock::kKeep, "handle">::Make(prefix + "_Get"),
      Entry<&F::Set, Lock::kKeep, "handle", "val">::Make(prefix + "_Set"),
  };
}

// The getter and setter records of a process-wide variable: Get takes no
// argument, Set takes the value `val`.
template <auto Get, auto Set>
std::vector<Record> VariableEntries(const std::string& getter, const std::string& setter) {
  return {
      Entry<Get, Lock::kKeep>::Make(getter),
      Entry<Set, Lock::kKeep, "val">::Make(setter),
  };
}

}  // namespace mirvanta::ext

#endif  // MIRVANTA_EXT_FAMILIES_H_
