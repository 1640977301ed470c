// `SparseOperation`: a random source bound to one model. A store keeps one
// per memory and draws composition seeds and random vectors from it.
//
// What a caller may rely on: copies share one generator, so a draw through
// any copy advances the stream of all; `RNG()` is that generator itself. The
// generator guards its own state, so sharing a source between threads never
// corrupts it; the order in which threads draw is theirs to arrange. A
// default-constructed source has no generator and refuses to draw.
#ifndef MIRVANTA_HV_SPARSE_OPERATION_H_
#define MIRVANTA_HV_SPARSE_OPERATION_H_

#include <cstdint>
#include <memory>
#include <string>

#include "internal/base/result.h"
#include "internal/hv/domain.h"
#include "internal/hv/hyper_binary_model.h"
#include "internal/hv/model.h"
#include "internal/hv/pcg.h"

namespace mirvanta::hv {

class SparseOperation : public HyperBinaryModel {
 public:
  SparseOperation() = default;
  // The source of `model` over the stream (high, low): high is the domain
  // id, low the seed.
  SparseOperation(hv::Model model, uint64_t high, uint64_t low);
  SparseOperation(const SparseOperation&) = default;
  SparseOperation& operator=(const SparseOperation&) = default;

  uint32_t Cardinality() const override { return hv::Cardinality(model_); }
  hv::Model Model() const override { return model_; }
  uint32_t Width() const override { return hv::Width(model_); }
  double Sparsity() const { return hv::Sparsity(model_); }

  // The shared generator (null for a default-constructed source).
  const std::shared_ptr<RandomGenerator>& RNG() const { return rng_; }
  uint64_t SeedHigh() const { return high_; }
  uint64_t SeedLow() const { return low_; }
  hv::Domain Domain() const { return hv::Domain(high_); }
  // One draw of the generator; refused without one.
  base::Result<uint64_t> RandomUint64() const;
  // "SparseOperation(model=%s, seed=0x%016x-%016x)" with high and low when
  // high is not 0, else "SparseOperation(model=%s, seed=0x%016x)" with low
  // (built in text.cc).
  std::string String() const;

 private:
  uint64_t high_ = 0;
  uint64_t low_ = 0;
  std::shared_ptr<RandomGenerator> rng_;
  hv::Model model_ = hv::Model::MODEL_64K_8BIT;
};

}  // namespace mirvanta::hv

#endif  // MIRVANTA_HV_SPARSE_OPERATION_H_
