// The interfaces every vector kind shares.
//
// `HyperBinaryModel` is the geometry a thing belongs to: every vector kind,
// `SparseOperation` and both set kinds answer it. `HyperBinary` is the
// interface of every vector kind; `SparseSegmented` implements it directly
// and every other kind holds a `SparseSegmented` as its core and answers
// from it unless that kind says otherwise.
//
// What a caller may rely on: every operation here is const and safe to call
// from any number of threads on immutable kinds; none fails. `Core` returns
// the core by value, which shares the core's packed offsets (no copy).
// `Equal` compares stable hashes only. The message form (`ProtoLoad`) joins
// this interface with the message forms of vectors.
#ifndef MIRVANTA_HV_HYPER_BINARY_H_
#define MIRVANTA_HV_HYPER_BINARY_H_

#include <cstdint>
#include <memory>
#include <string>

#include "internal/hv/hyper_binary_model.h"
#include "internal/hv/model.h"

namespace mirvanta::hv {

class Domain;
class SparseSegmented;

class HyperBinary : public HyperBinaryModel {
 public:
  // A copy with packed offsets of its own (kinds say what else they copy).
  virtual std::shared_ptr<HyperBinary> Clone() const = 0;
  // The underlying vector.
  virtual SparseSegmented Core() const = 0;
  virtual hv::Domain Domain() const = 0;
  // True when the stable hashes of the two cores agree; nothing else counts.
  virtual bool Equal(const HyperBinary& other) const = 0;
  // The core's stable hash.
  virtual uint64_t StableHash() const = 0;
  // The one-line text form; never fails.
  virtual std::string String() const = 0;
};

}  // namespace mirvanta::hv

#endif  // MIRVANTA_HV_HYPER_BINARY_H_
