// `Necklace`: the seeded bundle of a set of pearls, learned in one pass, that
// remembers its pearls and seed so that its message form can rebuild it by
// recipe. No marker is bound: the core is the learned bundle itself, the
// core of a fresh learner of the constructor's domain and the seed, so it
// belongs to domain 0 whatever domain built it (that domain enters only the
// learner's random stream).
//
// What a caller may rely on: the value is immutable. The necklace owns its
// set of pearls: it is built over a copy of the members (and weights) the
// constructor was given, so a caller's sequence changed afterwards changes
// neither the pearls nor the core.
#ifndef MIRVANTA_HV_NECKLACE_H_
#define MIRVANTA_HV_NECKLACE_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/result.h"
#include "internal/hv/domain.h"
#include "internal/hv/hyper_binary.h"
#include "internal/hv/on_core.h"
#include "internal/hv/set.h"
#include "internal/hv/sparse_segmented.h"

namespace mirvanta::hv {

class Necklace : public OnCore<HyperBinary> {
 public:
  // The zero value: no pearls.
  Necklace() = default;

  // "ne{seed=0x%016x, pearls:(" + the pearls' texts joined by ", " + ")}".
  std::string String() const override;

  // The seed the bundle was learned with.
  uint64_t BundlerSeed() const { return seed_; }
  // The domain whose stream the bundle was learned from: the constructor's,
  // which Domain() (the core's, 0) does not tell. Rebuilding the necklace
  // needs it.
  hv::Domain BundlerDomain() const { return bundler_domain_; }
  // The pearls (null in the zero value).
  const std::shared_ptr<const HyperBinarySet>& Pearls() const { return pearls_; }
  // The frame coefficient of the pearls with the probe: how strongly the
  // probe is present in them. A probe of another model is refused with
  // FailedPrecondition "sparsity offset mismatch (%d vs %d)"; the zero value
  // is refused.
  base::Result<double> Coefficient(const HyperBinary& probe) const;

 private:
  friend base::Result<std::shared_ptr<Necklace>> NewNecklaceWithSet(
      const hv::Domain& d, uint64_t seed, const std::shared_ptr<const HyperBinarySet>& pearls);
  friend base::Result<std::shared_ptr<Necklace>> NecklaceOver(
      const hv::Domain& d, uint64_t seed, std::shared_ptr<const HyperBinarySet> owned);
  std::shared_ptr<const HyperBinarySet> pearls_;
  uint64_t seed_ = 0;
  hv::Domain bundler_domain_;
};

// The necklace of the pearls as a uniform set (each weight 1/n). No pearls,
// or a null pearl, are refused; the learner's failures pass unchanged.
base::Result<std::shared_ptr<Necklace>> NewNecklace(const hv::Domain& d, uint64_t seed,
                                                    std::vector<std::shared_ptr<HyperBinary>> pearls);
// The necklace of the pearls with these weights; the weighted set's failures
// come back unchanged: "no members?", "members and weights mismatch: %d and
// %d", "model mismatch?" and "non-normalized weights", all FailedPrecondition.
base::Result<std::shared_ptr<Necklace>> NewWeightedNecklace(
    const hv::Domain& d, uint64_t seed, std::vector<double> weights,
    std::vector<std::shared_ptr<HyperBinary>> pearls);
// The necklace over a copy of the set's members (and weights) as they stand
// now. A null or empty set is refused; a weighted set whose weights no
// longer add up to 1.0 fails as NewWeightedSet does.
base::Result<std::shared_ptr<Necklace>> NewNecklaceWithSet(
    const hv::Domain& d, uint64_t seed, const std::shared_ptr<const HyperBinarySet>& pearls);

}  // namespace mirvanta::hv

#endif  // MIRVANTA_HV_NECKLACE_H_
