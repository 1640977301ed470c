// What the entries of the domain factory, the composites, sets, learners and
// operations share: the conversion of their handle arguments and the
// registration of their results.
//
// Vector arguments accept any hypervector (held by reference or by value); a
// handle that is not live is an absent vector, which an operation that needs
// one refuses as Missing. Sequence arguments are copied out of the sequence's
// header once, so a sequence changed afterwards by Python changes nothing
// that was built from it.
#ifndef MIRVANTA_EXT_SURFACE_ARGS_H_
#define MIRVANTA_EXT_SURFACE_ARGS_H_

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/result.h"
#include "python/mirvanta/ext/builtin_sequences.h"
#include "internal/hv/proto_load.h"
#include "python/mirvanta/ext/hv_sequences.h"

namespace mirvanta::ext {

using VectorRef = std::shared_ptr<hv::HyperBinary>;
using VectorList = std::vector<VectorRef>;

// A vector argument: null for a handle that is not live.
inline base::Result<VectorRef> VectorArg(int64_t handle) {
  return FromHandle<hv::HyperBinary>(handle);
}

// A vector argument that the operation must have.
inline base::Result<VectorRef> RequiredVector(int64_t handle, const char* what) {
  auto vector = FromHandle<hv::HyperBinary>(handle);
  if (vector.ok() && !*vector) {
    return base::Error::Refuse(base::Misuse::Missing,
                               std::string("no vector given as ") + what);
  }
  return vector;
}

// A sequence of vectors, every element present.
inline base::Result<VectorList> VectorsArg(int64_t handle, const char* what) {
  auto slice = SliceFromHandle<HyperBinaryRef>(handle);
  if (!slice.ok()) return slice.error();
  VectorList vectors = slice->ToVector();
  for (size_t i = 0; i < vectors.size(); ++i) {
    if (!vectors[i]) {
      return base::Error::Refuse(
          base::Misuse::Missing,
          base::Sprintf("element %zu of %s holds no vector", i, what));
    }
  }
  return vectors;
}

inline base::Result<std::vector<double>> DoublesArg(int64_t handle) {
  auto slice = SliceFromHandle<double>(handle);
  if (!slice.ok()) return slice.error();
  return slice->ToVector();
}

// Slice_byte and Slice_uint8 name one element type.
inline base::Result<std::vector<uint8_t>> BytesArg(int64_t handle) {
  auto slice = SliceFromHandle<uint8_t>(handle);
  if (!slice.ok()) return slice.error();
  return slice->ToVector();
}

// A record the operation works on (a receiver-like argument): it must be live.
template <typename T>
base::Result<std::shared_ptr<T>> RequiredRecord(int64_t handle) {
  return PresentFromHandle<T>(handle);
}

// A new plain vector under a new handle.
inline NewObject NewVectorObject(hv::SparseSegmented vector) {
  return MakeNewObject(std::make_shared<hv::SparseSegmented>(std::move(vector)));
}

inline base::Result<NewObject> NewVectorObject(base::Result<hv::SparseSegmented> vector) {
  if (!vector.ok()) return vector.error();
  return NewVectorObject(std::move(*vector));
}

// A new handle for an object result, or the failure.
template <typename T>
base::Result<NewObject> NewObjectOf(base::Result<std::shared_ptr<T>> object) {
  if (!object.ok()) return object.error();
  return MakeNewObject(std::move(*object));
}

// A value result copied into a fresh object of its type.
template <typename T>
NewObject NewCopy(const T& value) {
  return MakeNewObject(std::make_shared<T>(value));
}

inline hv::Model ModelArg(int32_t model) { return static_cast<hv::Model>(model); }

// The load options of a ProtoLoad entry, in sequence order; an element that
// holds no option is refused.
inline base::Result<hv::ProtoLoaderOptions> OptionsArg(int64_t handle) {
  auto slice = SliceFromHandle<ProtoLoaderOptionRef>(handle);
  if (!slice.ok()) return slice.error();
  hv::ProtoLoaderOptions options = slice->ToVector();
  for (size_t i = 0; i < options.size(); ++i) {
    if (!options[i]) {
      return base::Error::Refuse(base::Misuse::Missing,
                                 base::Sprintf("element %zu of opts holds no option", i));
    }
  }
  return options;
}

// The message form of a vector or set under a new handle.
template <typename T>
base::Result<NewObject> ProtoLoadOf(const T& value, int64_t opts) {
  auto options = OptionsArg(opts);
  if (!options.ok()) return options.error();
  return NewObjectOf(hv::ProtoLoad(value, *options));
}

}  // namespace mirvanta::ext

#endif  // MIRVANTA_EXT_SURFACE_ARGS_H_
