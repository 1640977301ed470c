// `Association`: a root, decorated by a word, linked to a target with a
// weight. The decorated root is the root bound with the seed-word vector of
// the decorator in the association's domain; composing bundles it and the
// target bound with the `STEP` vector of the association's own domain (not
// of `D0`), with the weights w/(1+w) and 1 - w/(1+w), and binds the bundle
// with the `ASSOCIATION_MARKER` vector drawn in `D0`.
//
// `AssociationWeight` turns an observed overlap back into that weight scale.
#ifndef MIRVANTA_HV_ASSOCIATION_H_
#define MIRVANTA_HV_ASSOCIATION_H_

#include <memory>
#include <string>
#include <string_view>

#include "internal/base/result.h"
#include "internal/hv/composite.h"

namespace mirvanta::hv {

class Association : public CompositeBase {
 public:
  // The zero value: no root and no target (composing it is refused).
  Association() = default;

  // Fails with FailedPrecondition "non-normalized weights" when the two
  // bundle weights do not add up to exactly 1.0 (weight -1, ±infinity, NaN).
  base::Result<std::shared_ptr<Composite>> ComposeWithCallback(
      uint64_t seed, const LearnerCallback& cb) const override;
  // 0 the decorated root (not the bare root), 1 the target; a null vector
  // for any other index.
  base::Result<std::shared_ptr<HyperBinary>> Member(int64_t idx) const override;
  int64_t MemberCount() const override { return 2; }
  // "A(m=%s, sig=0x%016x, dec='%s', seed=0x%016x)" composed and
  // "A~(m=%s, sig=0x%016x, dec='%s')" not, each with ", weight=%0.2f" after
  // the decorator unless the weight is exactly 1.0.
  std::string String() const override;

  const std::shared_ptr<HyperBinary>& Root() const { return root_; }
  const std::string& Decorator() const { return decorator_; }
  const std::shared_ptr<HyperBinary>& Target() const { return target_; }
  double Weight() const { return weight_; }
  // The root bound with the decorator's seed-word vector, fixed at construction.
  const SparseSegmented& DecoratedRoot() const { return decorated_root_; }

 private:
  friend base::Result<std::shared_ptr<Association>> NewAssociation(
      const hv::Domain& d, std::shared_ptr<HyperBinary> root, std::string_view decorator,
      std::shared_ptr<HyperBinary> target, double weight);

  std::shared_ptr<HyperBinary> root_;
  std::string decorator_;
  std::shared_ptr<HyperBinary> target_;
  double weight_ = 0;
  SparseSegmented decorated_root_;
};

// An uncomposed association of domain d; the model is the root's and a
// target of another model fails with InvalidArgument "model mismatch?". Any
// weight is accepted here. Signature: the weight's IEEE-754 bits +
// HashFromPrewired(ASSOCIATION_MARKER) + XXH64 of the root and target hashes
// + XXH64 of the decorator. A null root or target is refused.
base::Result<std::shared_ptr<Association>> NewAssociation(const hv::Domain& d,
                                                          std::shared_ptr<HyperBinary> root,
                                                          std::string_view decorator,
                                                          std::shared_ptr<HyperBinary> target,
                                                          double weight);
// NewAssociation with weight 1.0, over plain vectors.
base::Result<std::shared_ptr<Association>> NewAssociationSimple(
    const hv::Domain& d, std::shared_ptr<SparseSegmented> root, std::string_view decorator,
    std::shared_ptr<SparseSegmented> target);

// The association weight of an overlap count: (overlap - 1) / (N - overlap)
// with N the model's segment count, both differences taken in wrapping
// 32-bit arithmetic and then divided as doubles. Overlap N gives +infinity.
double AssociationWeight(hv::Model model, uint32_t overlap);

}  // namespace mirvanta::hv

#endif  // MIRVANTA_HV_ASSOCIATION_H_
