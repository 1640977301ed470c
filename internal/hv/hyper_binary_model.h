// `HyperBinaryModel`: the geometry a thing belongs to. Every vector kind,
// `SparseOperation` and both set kinds answer it; its operations are const,
// take no lock and never fail.
#ifndef MIRVANTA_HV_HYPER_BINARY_MODEL_H_
#define MIRVANTA_HV_HYPER_BINARY_MODEL_H_

#include <cstdint>

#include "internal/base/object.h"
#include "internal/hv/model.h"

namespace mirvanta::hv {

class HyperBinaryModel : public base::Object {
 public:
  // The number of segments (and of ON bits) of the model.
  virtual uint32_t Cardinality() const = 0;
  virtual hv::Model Model() const = 0;
  // 2^(16+4m) in 32 bits: 0 for MODEL_4G_16BIT.
  virtual uint32_t Width() const = 0;
};

}  // namespace mirvanta::hv

#endif  // MIRVANTA_HV_HYPER_BINARY_MODEL_H_
