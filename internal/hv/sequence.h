// `Sequence`: the composite of members at positions. Member 0 enters the
// bundle unbound and member i (i >= 1) bound with the i-th power of the
// step; the bundle is bound with the `SEQUENCE_MARKER` vector drawn in `D0`.
// In every segment the composed offset is
// SEQUENCE_MARKER(j) + member_p(j) + p x step(j), p the picked position.
//
// The default step is the `STEP` vector of the sequence's own domain (not of
// `D0`), so two sequences of the same members in different domains differ
// in their signatures. Composing works segment by segment: no bound member
// is ever built whole, so a long sequence costs no memory per member.
#ifndef MIRVANTA_HV_SEQUENCE_H_
#define MIRVANTA_HV_SEQUENCE_H_

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/result.h"
#include "internal/hv/composite.h"

namespace mirvanta::hv {

class Sequence : public CompositeBase {
 public:
  // The zero value: no members, no step (composing it is refused).
  Sequence() = default;

  base::Result<std::shared_ptr<Composite>> ComposeWithCallback(
      uint64_t seed, const LearnerCallback& cb) const override;
  // Member idx as the constructor received it (never bound); refused outside
  // [0, count).
  base::Result<std::shared_ptr<HyperBinary>> Member(int64_t idx) const override;
  int64_t MemberCount() const override;
  // "S(m=%s, sig=0x%016x, seed=0x%016x)" composed, "S~(m=%s, sig=0x%016x)"
  // not, each with ", CS" before the closing parenthesis for a custom step.
  std::string String() const override;

  const std::vector<std::shared_ptr<HyperBinary>>& Members() const;
  // The step and whether it is custom (not this domain's STEP vector).
  std::pair<std::shared_ptr<HyperBinary>, bool> Step() const { return {step_, custom_step_}; }

 private:
  friend base::Result<std::shared_ptr<Sequence>> NewSequenceWithStep(
      const hv::Domain& d, std::shared_ptr<HyperBinary> step,
      std::vector<std::shared_ptr<HyperBinary>> members);

  MemberList members_;
  std::shared_ptr<HyperBinary> step_;
  bool custom_step_ = false;
};

// An uncomposed sequence of domain d. Fails with InvalidArgument "no
// members?" and "mismatch model?" (members of more than one model), then
// "model mismatch" for a step of another model; a null member is refused. A
// null step means d's STEP vector of the members' model. The step is custom
// unless its stable hash is that of d's STEP vector. Signature:
// HashFromPrewired(SEQUENCE_MARKER) + XXH64 of the member hashes + the
// step's stable hash.
base::Result<std::shared_ptr<Sequence>> NewSequenceWithStep(
    const hv::Domain& d, std::shared_ptr<HyperBinary> step,
    std::vector<std::shared_ptr<HyperBinary>> members);
// NewSequenceWithStep without a step.
base::Result<std::shared_ptr<Sequence>> NewSequence(
    const hv::Domain& d, std::vector<std::shared_ptr<HyperBinary>> members);

}  // namespace mirvanta::hv

#endif  // MIRVANTA_HV_SEQUENCE_H_
