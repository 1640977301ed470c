// The element types of numbers, truth values, texts and errors.
//
// `byte` and `uint8` are one element type (uint8_t), as are `rune` and
// `int32` (int32_t). `int` and `int64` are two: `int` is held as long long
// and `int64` as int64_t (long), which are distinct C++ types of the same
// width; `uint` and `uint64` likewise.
#ifndef MIRVANTA_EXT_BUILTIN_SEQUENCES_H_
#define MIRVANTA_EXT_BUILTIN_SEQUENCES_H_

#include <cstdint>
#include <string>
#include <type_traits>

#include "internal/base/error.h"
#include "python/mirvanta/ext/sequence.h"

namespace mirvanta::ext {

using GoInt = long long;
using GoUint = unsigned long long;
static_assert(!std::is_same_v<GoInt, int64_t> && sizeof(GoInt) == sizeof(int64_t));
static_assert(!std::is_same_v<GoUint, uint64_t> && sizeof(GoUint) == sizeof(uint64_t));

template <>
struct Elem<bool> : PlainElem<bool> {
  static constexpr std::string_view kLabel = "Slice_bool";
};
template <>
struct Elem<uint8_t> : PlainElem<uint8_t> {
  static constexpr std::string_view kLabel = "Slice_uint8";
};
template <>
struct Elem<float> : PlainElem<float> {
  static constexpr std::string_view kLabel = "Slice_float32";
};
template <>
struct Elem<double> : PlainElem<double> {
  static constexpr std::string_view kLabel = "Slice_float64";
};
template <>
struct Elem<GoInt> : PlainElem<GoInt> {
  static constexpr std::string_view kLabel = "Slice_int";
};
template <>
struct Elem<int16_t> : PlainElem<int16_t> {
  static constexpr std::string_view kLabel = "Slice_int16";
};
template <>
struct Elem<int32_t> : PlainElem<int32_t> {
  static constexpr std::string_view kLabel = "Slice_int32";
};
template <>
struct Elem<int64_t> : PlainElem<int64_t> {
  static constexpr std::string_view kLabel = "Slice_int64";
};
template <>
struct Elem<int8_t> : PlainElem<int8_t> {
  static constexpr std::string_view kLabel = "Slice_int8";
};
template <>
struct Elem<GoUint> : PlainElem<GoUint> {
  static constexpr std::string_view kLabel = "Slice_uint";
};
template <>
struct Elem<uint16_t> : PlainElem<uint16_t> {
  static constexpr std::string_view kLabel = "Slice_uint16";
};
template <>
struct Elem<uint32_t> : PlainElem<uint32_t> {
  static constexpr std::string_view kLabel = "Slice_uint32";
};
template <>
struct Elem<uint64_t> : PlainElem<uint64_t> {
  static constexpr std::string_view kLabel = "Slice_uint64";
};

// Texts are copied in and out.
template <>
struct Elem<std::string> {
  static constexpr std::string_view kLabel = "Slice_string";
  static constexpr ElemKind kKind = ElemKind::kText;
  using Value = std::string;
  using Out = std::string;
  static base::Result<std::string> In(std::string value) { return value; }
  static Out ToOut(const std::string& element) { return element; }
};

// An element of an error sequence: an error or none. A value makes a new
// error whose message is the text (the empty text included); it reads back
// as that message, or as the empty text for none.
struct ErrorElement {
  base::Error error;
};

template <>
struct Elem<ErrorElement> {
  static constexpr std::string_view kLabel = "Slice_error";
  static constexpr ElemKind kKind = ElemKind::kError;
  using Value = std::string;
  using Out = std::string;
  static base::Result<ErrorElement> In(std::string value) {
    return ErrorElement{base::Error::Uncoded(std::move(value))};
  }
  static Out ToOut(const ErrorElement& element) { return errorToPy(element.error); }
};

// The sequence converters of these element types.
inline constexpr auto ptrFromHandle_Slice_bool = &SequenceFromHandle<bool>;
inline constexpr auto ptrFromHandle_Slice_byte = &SequenceFromHandle<uint8_t>;
inline constexpr auto ptrFromHandle_Slice_error = &SequenceFromHandle<ErrorElement>;
inline constexpr auto ptrFromHandle_Slice_float32 = &SequenceFromHandle<float>;
inline constexpr auto ptrFromHandle_Slice_float64 = &SequenceFromHandle<double>;
inline constexpr auto ptrFromHandle_Slice_int = &SequenceFromHandle<GoInt>;
inline constexpr auto ptrFromHandle_Slice_int16 = &SequenceFromHandle<int16_t>;
inline constexpr auto ptrFromHandle_Slice_int32 = &SequenceFromHandle<int32_t>;
inline constexpr auto ptrFromHandle_Slice_int64 = &SequenceFromHandle<int64_t>;
inline constexpr auto ptrFromHandle_Slice_int8 = &SequenceFromHandle<int8_t>;
inline constexpr auto ptrFromHandle_Slice_rune = &SequenceFromHandle<int32_t>;
inline constexpr auto ptrFromHandle_Slice_string = &SequenceFromHandle<std::string>;
inline constexpr auto ptrFromHandle_Slice_uint = &SequenceFromHandle<GoUint>;
inline constexpr auto ptrFromHandle_Slice_uint16 = &SequenceFromHandle<uint16_t>;
inline constexpr auto ptrFromHandle_Slice_uint32 = &SequenceFromHandle<uint32_t>;
inline constexpr auto ptrFromHandle_Slice_uint64 = &SequenceFromHandle<uint64_t>;
inline constexpr auto ptrFromHandle_Slice_uint8 = &SequenceFromHandle<uint8_t>;

}  // namespace mirvanta::ext

#endif  // MIRVANTA_EXT_BUILTIN_SEQUENCES_H_
