/*
 * Creates a generator from the pair (high, low) and draws from it, returning an error when the
 * source has no generator.
 */
#include "internal/hv/sparse_operation.h"

namespace mirvanta::hv {

SparseOperation::SparseOperation(hv::Model model, uint64_t high, uint64_t low)
    : high_(high), low_(low), rng_(NewRNG(high, low)), model_(model) {}

base::Result<uint64_t> SparseOperation::RandomUint64() const {
  if (!rng_) return base::Error::Refuse(base::Misuse::Missing, "SparseOperation without a stream?");
  return rng_->Next();
}

}  // namespace mirvanta::hv
