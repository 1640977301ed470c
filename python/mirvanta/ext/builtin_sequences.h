// The element types of numbers, truth values, texts and errors.
//
// `byte` and `uint8` are one element type (uint8_t), as are `rune` and
// `int32` (int32_t). `int` and `int64` are two: `int` is held as NativeInt
// (long long) and `int64` as int64_t (long), which are distinct C++ types of
// the same width; `uint` (NativeUint) and `uint64` likewise.
#ifndef MIRVANTA_EXT_BUILTIN_SEQUENCES_H_
#define MIRVANTA_EXT_BUILTIN_SEQUENCES_H_

#include <cstdint>
#include <string>
#include <type_traits>

#include "internal/base/error.h"
#include "python/mirvanta/ext/sequence.h"

namespace mirvanta::ext {

// The element types of the `int` and `uint` sequences.
using NativeInt = long long;
using NativeUint = unsigned long long;
static_assert(!std::is_same_v<NativeInt, int64_t> && sizeof(NativeInt) == sizeof(int64_t));
static_assert(!std::is_same_v<NativeUint, uint64_t> && sizeof(NativeUint) == sizeof(uint64_t));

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
struct Elem<NativeInt> : PlainElem<NativeInt> {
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
struct Elem<NativeUint> : PlainElem<NativeUint> {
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
inline constexpr Converter<SliceObject<bool>> ptrFromHandle_Slice_bool;
inline constexpr Converter<SliceObject<uint8_t>> ptrFromHandle_Slice_byte;
inline constexpr Converter<SliceObject<ErrorElement>> ptrFromHandle_Slice_error;
inline constexpr Converter<SliceObject<float>> ptrFromHandle_Slice_float32;
inline constexpr Converter<SliceObject<double>> ptrFromHandle_Slice_float64;
inline constexpr Converter<SliceObject<NativeInt>> ptrFromHandle_Slice_int;
inline constexpr Converter<SliceObject<int16_t>> ptrFromHandle_Slice_int16;
inline constexpr Converter<SliceObject<int32_t>> ptrFromHandle_Slice_int32;
inline constexpr Converter<SliceObject<int64_t>> ptrFromHandle_Slice_int64;
inline constexpr Converter<SliceObject<int8_t>> ptrFromHandle_Slice_int8;
inline constexpr Converter<SliceObject<int32_t>> ptrFromHandle_Slice_rune;
inline constexpr Converter<SliceObject<std::string>> ptrFromHandle_Slice_string;
inline constexpr Converter<SliceObject<NativeUint>> ptrFromHandle_Slice_uint;
inline constexpr Converter<SliceObject<uint16_t>> ptrFromHandle_Slice_uint16;
inline constexpr Converter<SliceObject<uint32_t>> ptrFromHandle_Slice_uint32;
inline constexpr Converter<SliceObject<uint64_t>> ptrFromHandle_Slice_uint64;
inline constexpr Converter<SliceObject<uint8_t>> ptrFromHandle_Slice_uint8;

}  // namespace mirvanta::ext

#endif  // MIRVANTA_EXT_BUILTIN_SEQUENCES_H_
