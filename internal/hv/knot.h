// `Knot`: the binding of a list of parts, which remembers its parts so that
// its message form can rebuild it by recipe. The core is the per-segment sum
// of the parts' offsets in the constructor's domain; every vector operation
// answers from it.
//
// The knot keeps its own list of the parts: a caller's container changed
// afterwards does not change the knot.
#ifndef MIRVANTA_HV_KNOT_H_
#define MIRVANTA_HV_KNOT_H_

#include <memory>
#include <string>
#include <vector>

#include "internal/base/result.h"
#include "internal/hv/domain.h"
#include "internal/hv/hyper_binary.h"
#include "internal/hv/on_core.h"
#include "internal/hv/sparse_segmented.h"

namespace mirvanta::hv {

class Knot : public OnCore<HyperBinary> {
 public:
  Knot() = default;

  // "kt{" + the parts' texts joined by ", " + "}".
  std::string String() const override;

  // The parts in the order given.
  const std::vector<std::shared_ptr<HyperBinary>>& Parts() const;

 private:
  friend base::Result<std::shared_ptr<Knot>> NewKnot(
      const hv::Domain& d, std::vector<std::shared_ptr<HyperBinary>> parts);
  std::shared_ptr<const std::vector<std::shared_ptr<HyperBinary>>> parts_;
};

// The knot of the parts in domain d, with bind's failures: no parts fail
// with InvalidArgument "no operands to bind?", parts of different models with
// FailedPrecondition "model mismatch (%s vs. %s)". A null part is refused.
base::Result<std::shared_ptr<Knot>> NewKnot(const hv::Domain& d,
                                            std::vector<std::shared_ptr<HyperBinary>> parts);

}  // namespace mirvanta::hv

#endif  // MIRVANTA_HV_KNOT_H_
