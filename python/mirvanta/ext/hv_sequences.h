// The element types of the hypervector surface: vectors, their messages,
// load and unload options, replacements and substitutions.
//
// Vectors, messages and options are elements that refer to an object (a
// sequence never holds a copy); replacements and substitutions are records
// held by value in the sequence's block.
#ifndef MIRVANTA_EXT_HV_SEQUENCES_H_
#define MIRVANTA_EXT_HV_SEQUENCES_H_

#include <memory>

#include "mirvanta/api/hv.pb.h"
#include "python/mirvanta/ext/hv_converters.h"
#include "python/mirvanta/ext/message_converters.h"
#include "python/mirvanta/ext/sequence.h"

namespace mirvanta::ext {

using HyperBinaryProtoRef = std::shared_ptr<api::HyperBinaryProto>;
using HyperBinaryRef = std::shared_ptr<hv::HyperBinary>;
// As the algebra takes them (hv::ProtoLoaderOptions, hv::ProtoUnloaderOptions).
using ProtoLoaderOptionRef = std::shared_ptr<const hv::ProtoLoaderOption>;
using ProtoUnloaderOptionRef = std::shared_ptr<const hv::ProtoUnloaderOption>;

template <>
struct Elem<HyperBinaryProtoRef> : ObjectElem<api::HyperBinaryProto> {
  static constexpr std::string_view kLabel = "Slice_Ptr_api_HyperBinaryProto";
};
template <>
struct Elem<HyperBinaryRef> : ObjectElem<hv::HyperBinary> {
  static constexpr std::string_view kLabel = "Slice_hv_HyperBinary";
};

template <>
struct Elem<ProtoLoaderOptionRef> : ObjectElem<const hv::ProtoLoaderOption> {
  static constexpr std::string_view kLabel = "Slice_hv_ProtoLoaderOption";
};
template <>
struct Elem<ProtoUnloaderOptionRef> : ObjectElem<const hv::ProtoUnloaderOption> {
  static constexpr std::string_view kLabel = "Slice_hv_ProtoUnloaderOption";
};

// Records held by value: an element read hands out the element in its place,
// so the field setters of Replacement and Substitution change the sequence.
template <>
struct Elem<hv::Replacement> : RecordElem<hv::Replacement> {
  static constexpr std::string_view kLabel = "Slice_hv_Replacement";
};
template <>
struct Elem<hv::Substitution> : RecordElem<hv::Substitution> {
  static constexpr std::string_view kLabel = "Slice_hv_Substitution";
};

// The lists that the entries take: vectors and options, every element
// present.
using Vectors = Filled<HyperBinaryRef>;
using LentVectors = Lent<HyperBinaryRef>;
using LoadOptions = Filled<ProtoLoaderOptionRef>;
using UnloadOptions = Filled<ProtoUnloaderOptionRef>;

inline constexpr Converter<SliceObject<HyperBinaryProtoRef>> ptrFromHandle_Slice_Ptr_api_HyperBinaryProto;
inline constexpr Converter<SliceObject<HyperBinaryRef>> ptrFromHandle_Slice_hv_HyperBinary;
inline constexpr Converter<SliceObject<ProtoLoaderOptionRef>> ptrFromHandle_Slice_hv_ProtoLoaderOption;
inline constexpr Converter<SliceObject<ProtoUnloaderOptionRef>> ptrFromHandle_Slice_hv_ProtoUnloaderOption;
inline constexpr Converter<SliceObject<hv::Replacement>> ptrFromHandle_Slice_hv_Replacement;
inline constexpr Converter<SliceObject<hv::Substitution>> ptrFromHandle_Slice_hv_Substitution;

}  // namespace mirvanta::ext

#endif  // MIRVANTA_EXT_HV_SEQUENCES_H_
