// The reflection calls that read and write one scalar kind of field, one
// table per kind, so that code walking fields by reflection names each kind
// once instead of spelling out its four calls.
#ifndef MIRVANTA_API_SCALAR_CALLS_H_
#define MIRVANTA_API_SCALAR_CALLS_H_

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>

#include <google/protobuf/message.h>

namespace mirvanta::api {

template <typename T>
struct ScalarCalls {
  using Message = google::protobuf::Message;
  using Field = const google::protobuf::FieldDescriptor*;
  using Reflection = google::protobuf::Reflection;

  T (Reflection::*get)(const Message&, Field) const;
  T (Reflection::*get_repeated)(const Message&, Field, int) const;
  void (Reflection::*set)(Message*, Field, T) const;
  void (Reflection::*add)(Message*, Field, T) const;

  // Sets a singular field to `value`, or appends it to a repeated one.
  void Put(Message* m, Field f, std::type_identity_t<T> value) const {
    const Reflection* r = m->GetReflection();
    if (f->is_repeated()) {
      (r->*add)(m, f, std::move(value));
    } else {
      (r->*set)(m, f, std::move(value));
    }
  }

  // Copies the value of a singular field, or element i of a repeated one,
  // from `from` into `to` (which must not be `from`): set, or appended.
  void Copy(const Message& from, Field f, int i, Message* to) const {
    const Reflection* r = from.GetReflection();
    Put(to, f, f->is_repeated() ? (r->*get_repeated)(from, f, i) : (r->*get)(from, f));
  }
};

namespace scalar_calls_internal {
using R = google::protobuf::Reflection;
}  // namespace scalar_calls_internal

inline constexpr ScalarCalls<int32_t> kInt32Calls{
    &scalar_calls_internal::R::GetInt32, &scalar_calls_internal::R::GetRepeatedInt32,
    &scalar_calls_internal::R::SetInt32, &scalar_calls_internal::R::AddInt32};
inline constexpr ScalarCalls<int64_t> kInt64Calls{
    &scalar_calls_internal::R::GetInt64, &scalar_calls_internal::R::GetRepeatedInt64,
    &scalar_calls_internal::R::SetInt64, &scalar_calls_internal::R::AddInt64};
inline constexpr ScalarCalls<uint32_t> kUInt32Calls{
    &scalar_calls_internal::R::GetUInt32, &scalar_calls_internal::R::GetRepeatedUInt32,
    &scalar_calls_internal::R::SetUInt32, &scalar_calls_internal::R::AddUInt32};
inline constexpr ScalarCalls<uint64_t> kUInt64Calls{
    &scalar_calls_internal::R::GetUInt64, &scalar_calls_internal::R::GetRepeatedUInt64,
    &scalar_calls_internal::R::SetUInt64, &scalar_calls_internal::R::AddUInt64};
inline constexpr ScalarCalls<double> kDoubleCalls{
    &scalar_calls_internal::R::GetDouble, &scalar_calls_internal::R::GetRepeatedDouble,
    &scalar_calls_internal::R::SetDouble, &scalar_calls_internal::R::AddDouble};
inline constexpr ScalarCalls<float> kFloatCalls{
    &scalar_calls_internal::R::GetFloat, &scalar_calls_internal::R::GetRepeatedFloat,
    &scalar_calls_internal::R::SetFloat, &scalar_calls_internal::R::AddFloat};
inline constexpr ScalarCalls<bool> kBoolCalls{
    &scalar_calls_internal::R::GetBool, &scalar_calls_internal::R::GetRepeatedBool,
    &scalar_calls_internal::R::SetBool, &scalar_calls_internal::R::AddBool};
inline constexpr ScalarCalls<std::string> kStringCalls{
    &scalar_calls_internal::R::GetString, &scalar_calls_internal::R::GetRepeatedString,
    &scalar_calls_internal::R::SetString, &scalar_calls_internal::R::AddString};
// Enums by number, so that numbers without a name pass unchanged.
inline constexpr ScalarCalls<int> kEnumValueCalls{
    &scalar_calls_internal::R::GetEnumValue, &scalar_calls_internal::R::GetRepeatedEnumValue,
    &scalar_calls_internal::R::SetEnumValue, &scalar_calls_internal::R::AddEnumValue};

}  // namespace mirvanta::api

#endif  // MIRVANTA_API_SCALAR_CALLS_H_
