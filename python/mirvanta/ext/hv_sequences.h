// The element types of the hypervector surface: vectors, their messages,
// load and unload options, replacements and substitutions.
//
// Vectors, messages and options are elements that refer to an object (a
// sequence never holds a copy); replacements and substitutions are records
// held by value in the sequence's block.
#ifndef MIRVANTA_EXT_HV_SEQUENCES_H_
#define MIRVANTA_EXT_HV_SEQUENCES_H_

#include <memory>

// The vector core's headers compile only when entered through domain.h,
// as converters.h does.
#include "python/mirvanta/ext/converters.h"
#include "mirvanta/api/hv.pb.h"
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

inline constexpr auto ptrFromHandle_Slice_Ptr_api_HyperBinaryProto =
    &SequenceFromHandle<HyperBinaryProtoRef>;
inline constexpr auto ptrFromHandle_Slice_hv_HyperBinary = &SequenceFromHandle<HyperBinaryRef>;
inline constexpr auto ptrFromHandle_Slice_hv_ProtoLoaderOption =
    &SequenceFromHandle<ProtoLoaderOptionRef>;
inline constexpr auto ptrFromHandle_Slice_hv_ProtoUnloaderOption =
    &SequenceFromHandle<ProtoUnloaderOptionRef>;
inline constexpr auto ptrFromHandle_Slice_hv_Replacement = &SequenceFromHandle<hv::Replacement>;
inline constexpr auto ptrFromHandle_Slice_hv_Substitution = &SequenceFromHandle<hv::Substitution>;

}  // namespace mirvanta::ext

#endif  // MIRVANTA_EXT_HV_SEQUENCES_H_
