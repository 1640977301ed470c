/*
 * Builds associations and composes them into a single vector. Construction checks the operands,
 * binds the root with the decorator's vector and fixes the signature, while the core stays the
 * identity until composition. ComposeWithCallback does not change the object: it gathers the two
 * member cores, a step and a marker, passes them to ComposeOperands and hands the outcome to
 * WithComposition. AssociationWeight stands apart from this path and only turns an overlap count
 * into a weight.
 */
#include "internal/hv/association.h"

#include <bit>
#include <vector>

#include "internal/hv/format.h"
#include "internal/hv/ops.h"
#include "internal/hv/xxhash.h"

namespace mirvanta::hv {

using base::Code;
using base::Error;
using base::Result;
using namespace composite_internal;

Result<std::shared_ptr<Association>> NewAssociation(const hv::Domain& d,
                                                    std::shared_ptr<HyperBinary> root,
                                                    std::string_view decorator,
                                                    std::shared_ptr<HyperBinary> target,
                                                    double weight) {
  if (root == nullptr) return MissingArgument("the root");
  if (target == nullptr) return MissingArgument("the target");
  const hv::Model model = root->Model();
  if (target->Model() != model) return Error::New(Code::InvalidArgument, "model mismatch?");
  Result<SparseSegmented> decoration = d.NewSparseSegmentedFromSeedWord(model, decorator);
  if (!decoration.ok()) return decoration.error();
  Result<SparseSegmented> decorated = bind(d.ID(), {root.get(), &*decoration});
  if (!decorated.ok()) return decorated.error();

  auto a = std::make_shared<Association>();
  a->core_ = SparseSegmented::Identity(model);
  a->domain_ = d;
  // Copies of the pointers, taken for the hash before root and target are moved from below.
  const std::shared_ptr<HyperBinary> members[] = {root, target};
  // The sum wraps modulo 2^64. The weight enters by its bits, so 0.0 and -0.0 give different
  // signatures although they compare equal.
  a->signature_ = std::bit_cast<uint64_t>(weight) +
                  HashFromPrewired(hv::Prewired::ASSOCIATION_MARKER) + MemberHash(members) +
                  Hash64FromString(decorator);
  a->root_ = std::move(root);
  a->decorator_ = std::string(decorator);
  a->target_ = std::move(target);
  a->weight_ = weight;
  a->decorated_root_ = std::move(*decorated);
  return a;
}

Result<std::shared_ptr<Association>> NewAssociationSimple(const hv::Domain& d,
                                                          std::shared_ptr<SparseSegmented> root,
                                                          std::string_view decorator,
                                                          std::shared_ptr<SparseSegmented> target) {
  return NewAssociation(d, std::move(root), decorator, std::move(target), 1.0);
}

// Index 0 makes a new copy on each call, so two calls give different pointers to equal vectors,
// whereas the target is shared.
Result<std::shared_ptr<HyperBinary>> Association::Member(int64_t idx) const {
  if (root_ == nullptr) return std::shared_ptr<HyperBinary>();  // the zero value has none
  switch (idx) {
    case 0: return std::shared_ptr<HyperBinary>(std::make_shared<SparseSegmented>(decorated_root_));
    case 1: return target_;
    default: return std::shared_ptr<HyperBinary>();
  }
}

Result<std::shared_ptr<Composite>> Association::ComposeWithCallback(
    uint64_t seed, const LearnerCallback& cb) const {
  if (root_ == nullptr || target_ == nullptr) {
    return MissingArgument("Association.Compose: the root and target");
  }
  const std::shared_ptr<HyperBinary> members[] = {
      std::make_shared<SparseSegmented>(decorated_root_), target_};
  Result<std::vector<SparseSegmented>> cores = MemberCores(members);
  if (!cores.ok()) return cores.error();
  const hv::Model model = root_->Model();
  // MemberCores has compared the members with each other; this compares them with the root's
  // model.
  if (cores->front().Model() != model) {
    return Error::New(Code::FailedPrecondition, "model mismatch?");
  }
  // A weight of 3 gives 0.75 and 0.25. A weight of -0.5 gives -1 and 2, which still add up to 1
  // and pass the check.
  const double cut = weight_ / (1 + weight_);
  const std::vector<double> weights = {cut, 1 - cut};
  if (Error err = CheckNormalized(weights); !err.ok()) return err;
  // The target's step belongs to the association's own domain; only the
  // marker follows D0.
  Result<SparseSegmented> step = PrewiredVector(domain_.ID(), model, hv::Prewired::STEP);
  if (!step.ok()) return step.error();
  Result<SparseSegmented> marker =
      PrewiredVector(D0().ID(), model, hv::Prewired::ASSOCIATION_MARKER);
  if (!marker.ok()) return marker.error();

  BundleOperands ops;
  ops.model = model;
  ops.weights = weights;
  // ops borrows the packed buffers of cores and step, so both must stay alive until
  // ComposeOperands returns.
  for (const SparseSegmented& c : *cores) ops.bases.push_back(c.Packed().data());
  // The step is added zero times to the decorated root and once to the target.
  ops.multiples = {0, 1};
  ops.step = step->Packed().data();
  // The callback sees the members' own offsets, before the step is added.
  ops.report_bases = true;
  Result<SparseSegmented> core = ComposeOperands(domain_.ID(), seed, *marker, ops, cb);
  if (!core.ok()) return core.error();

  return WithComposition(*this, std::move(*core), seed);
}

std::string Association::String() const {
  std::string fields = ", dec='" + decorator_ + "'";
  if (weight_ != 1.0) fields += ", weight=" + FormatFixed(weight_, 2);
  return Text(Composed() ? "A" : "A~", "sig", fields);
}

// With 256 segments an overlap of 129 gives 128 / 127, about 1.008, and an overlap of 1 gives 0.
// An overlap of 0 wraps the numerator to 4294967295.
double AssociationWeight(hv::Model model, uint32_t overlap) {
  const uint32_t a = overlap - 1;
  const uint32_t b = Cardinality(model) - overlap;
  return static_cast<double>(a) / static_cast<double>(b);
}

}  // namespace mirvanta::hv
