// Vectors the algebra's tests build again and again: the models, seeded
// vectors and shared pointers to them. For tests only.
#ifndef MIRVANTA_HV_TEST_VECTORS_H_
#define MIRVANTA_HV_TEST_VECTORS_H_

#include <cstdint>
#include <memory>
#include <utility>

#include "internal/hv/domain.h"
#include "internal/hv/model.h"
#include "internal/hv/sparse_segmented.h"

namespace mirvanta::hv::test_vectors {

using Ptr = std::shared_ptr<HyperBinary>;
inline constexpr Model k8 = Model::MODEL_64K_8BIT;
inline constexpr Model k10 = Model::MODEL_1M_10BIT;
inline constexpr Model kModels[] = {Model::MODEL_64K_8BIT, Model::MODEL_1M_10BIT,
                                    Model::MODEL_16M_12BIT, Model::MODEL_256M_14BIT,
                                    Model::MODEL_4G_16BIT};

// The vector seeded with `seed` in the domain of id `domain`.
inline Ptr Seeded(Model model, uint64_t seed, uint64_t domain = 0) {
  return std::make_shared<SparseSegmented>(
      Domain(domain).NewSparseSegmentedFromSeed(model, seed).value());
}

inline Ptr P(SparseSegmented ss) { return std::make_shared<SparseSegmented>(std::move(ss)); }

}  // namespace mirvanta::hv::test_vectors

#endif  // MIRVANTA_HV_TEST_VECTORS_H_
