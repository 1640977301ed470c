// `Set`: the composite of unordered members. Composing it bundles the
// members themselves, each weighted 1/n, and binds the bundle with the
// `SET_MARKER` vector drawn in `D0`: in every segment the composed offset is
// SET_MARKER(j) + member_p(j), p the member the learner picked.
//
// Member order still matters: the signature hashes the member hashes in
// order, and the learner's picks follow the cumulative weights in order.
#ifndef MIRVANTA_HV_COMPOSITE_SET_H_
#define MIRVANTA_HV_COMPOSITE_SET_H_

#include <memory>
#include <string>
#include <vector>

#include "internal/base/result.h"
#include "internal/hv/composite.h"

namespace mirvanta::hv {

class Set : public CompositeBase {
 public:
  // The zero value: no members, nothing to compose (composing it is refused).
  Set() = default;

  base::Result<std::shared_ptr<Composite>> ComposeWithCallback(
      uint64_t seed, const LearnerCallback& cb) const override;
  // The member as the constructor received it; refused outside [0, count).
  base::Result<std::shared_ptr<HyperBinary>> Member(int64_t idx) const override;
  int64_t MemberCount() const override;
  // "s(m=%s, sig=0x%016x, seed=0x%016x)" composed, "s~(m=%s, signature=0x%016x)" not.
  std::string String() const override;

  // The members in the order given.
  const std::vector<std::shared_ptr<HyperBinary>>& Members() const;

 private:
  friend base::Result<std::shared_ptr<Set>> NewSet(
      const hv::Domain& d, std::vector<std::shared_ptr<HyperBinary>> members);
  Set(SparseSegmented core, hv::Domain domain, uint64_t signature, MemberList members)
      : CompositeBase(std::move(core), domain, signature), members_(std::move(members)) {}

  MemberList members_;
};

// An uncomposed set of domain d: core the identity of the members' model,
// seed 0, signature HashFromPrewired(SET_MARKER) + XXH64 of the member hashes.
// Fails with InvalidArgument "no members?" and "mismatch model?" (members of
// more than one model); a null member is refused.
base::Result<std::shared_ptr<Set>> NewSet(const hv::Domain& d,
                                          std::vector<std::shared_ptr<HyperBinary>> members);

}  // namespace mirvanta::hv

#endif  // MIRVANTA_HV_COMPOSITE_SET_H_
