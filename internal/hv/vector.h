// `Vector`: a list of numbers in [-1, 1] encoded as one hypervector.
// Coordinate i is carried by the axis step^i (step^-i for a negative
// coordinate) weighted by its magnitude over n, the rest of the weight going
// to the remainder axis step^n; the weighted bundle of the axes is bound with
// the origin vector, the seed-word vector of the origin text drawn in `D0`.
// In every segment the composed offset is origin(j) + e x step(j), e = ±i for
// the picked coordinate i and n for the remainder.
//
// Composing works segment by segment: no axis is ever built whole, so a long
// list of coordinates costs a few bytes per coordinate, not a vector each.
#ifndef MIRVANTA_HV_VECTOR_H_
#define MIRVANTA_HV_VECTOR_H_

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/result.h"
#include "internal/hv/composite.h"

namespace mirvanta::hv {

class Vector : public CompositeBase {
 public:
  // The zero value: no step (composing it is refused).
  Vector() = default;

  // A copy of the vector (not its core alone); a composed one gets its own
  // copy of the core's offsets.
  std::shared_ptr<HyperBinary> Clone() const override;
  // Fails with OutOfRange "out-of-bound value (%f) found" at the first
  // coordinate outside [-1, 1] (NaN included) and with FailedPrecondition
  // "non-normalized weights" for an empty list.
  base::Result<std::shared_ptr<Composite>> ComposeWithCallback(
      uint64_t seed, const LearnerCallback& cb) const override;
  // The origin-bound axis of coordinate idx: bind of [Origin(), step^±idx] in
  // the vector's domain; a null vector outside the coordinates or for a
  // coordinate outside [-1, 1].
  base::Result<std::shared_ptr<HyperBinary>> Member(int64_t idx) const override;
  // The number of coordinates.
  int64_t MemberCount() const override;
  // "V(m=%s, sig=0x%016x, origin='%s', coords=%v[, CS], seed=0x%016x)"
  // composed, "VU(m=%s, sig=0x%016x[, CS])" not.
  std::string String() const override;

  // The seed-word vector of the origin text, drawn in D0 as it stands now.
  base::Result<SparseSegmented> Origin() const;
  const std::string& OriginWord() const { return origin_; }
  const std::vector<double>& Coords() const;
  // The step and whether it was given (a given step always counts as custom).
  std::pair<std::shared_ptr<HyperBinary>, bool> Step() const { return {step_, custom_step_}; }

 private:
  friend base::Result<std::shared_ptr<Vector>> NewVector(const hv::Domain& d, hv::Model model,
                                                         std::string_view origin,
                                                         std::vector<double> coords,
                                                         std::shared_ptr<HyperBinary> step);

  std::string origin_;
  std::shared_ptr<const std::vector<double>> coords_;
  std::shared_ptr<HyperBinary> step_;
  bool custom_step_ = false;
};

// An uncomposed numeric vector of `model` in domain d. Coordinates are not
// examined here. A given step of another model fails with InvalidArgument
// "model mismatch"; a given step is custom even when it is d's STEP vector;
// a null step means d's STEP vector of the model. Signature: XXH64 of the
// origin + XXH64 of the coordinates' IEEE-754 bits (8 big-endian bytes each)
// + the step's stable hash. An unknown model is refused.
base::Result<std::shared_ptr<Vector>> NewVector(const hv::Domain& d, hv::Model model,
                                                std::string_view origin,
                                                std::vector<double> coords,
                                                std::shared_ptr<HyperBinary> step);

}  // namespace mirvanta::hv

#endif  // MIRVANTA_HV_VECTOR_H_
