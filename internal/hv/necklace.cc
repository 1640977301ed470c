/*
 * Builds necklaces and reads them back as a coefficient or as text. The three public constructors
 * check their input, make a set of their own and hand it to NecklaceOver, which bundles it and
 * fills in the fields. Failures of the set or the bundle are returned before a necklace exists, so
 * callers never get a half-built one.
 */
#include "internal/hv/necklace.h"

#include "internal/hv/algebra.h"

namespace mirvanta::hv {

using base::Error;
using base::Misuse;
using base::Result;

namespace {
using ull = unsigned long long;

Error NoPearls() { return Error::Refuse(Misuse::Missing, "a necklace needs at least one pearl"); }
}  // namespace

// The necklace over a set that nobody else holds.
Result<std::shared_ptr<Necklace>> NecklaceOver(const hv::Domain& d, uint64_t seed,
                                               std::shared_ptr<const HyperBinarySet> owned) {
  // Checked before bundling, so an empty set gets the necklace's own refusal and not whatever the
  // learner would report.
  if (owned->Count() == 0) return NoPearls();
  Result<SparseSegmented> core = BundleWithSet(d, seed, *owned);
  if (!core.ok()) return core.error();
  auto necklace = std::make_shared<Necklace>();
  necklace->core_ = std::move(*core);
  // The set is moved only now because BundleWithSet above still reads it.
  necklace->pearls_ = std::move(owned);
  necklace->seed_ = seed;
  necklace->bundler_domain_ = d;
  return necklace;
}

Result<std::shared_ptr<Necklace>> NewNecklace(const hv::Domain& d, uint64_t seed,
                                              std::vector<std::shared_ptr<HyperBinary>> pearls) {
  if (pearls.empty()) return NoPearls();
  for (const auto& p : pearls) {
    if (p == nullptr) return Error::Refuse(Misuse::Missing, "a pearl of the necklace is missing");
  }
  return NecklaceOver(d, seed, std::make_shared<HyperBinaryUniformSet>(NewUniformSet(std::move(pearls))));
}

Result<std::shared_ptr<Necklace>> NewWeightedNecklace(
    const hv::Domain& d, uint64_t seed, std::vector<double> weights,
    std::vector<std::shared_ptr<HyperBinary>> pearls) {
  // An empty list passes this loop untouched; NewWeightedSet then reports it. Note that it takes
  // pearls before weights, the reverse of this signature.
  for (const auto& p : pearls) {
    if (p == nullptr) return Error::Refuse(Misuse::Missing, "a pearl of the necklace is missing");
  }
  Result<HyperBinaryWeightedSet> set = NewWeightedSet(std::move(pearls), std::move(weights));
  if (!set.ok()) return set.error();
  return NecklaceOver(d, seed, std::make_shared<HyperBinaryWeightedSet>(std::move(*set)));
}

Result<std::shared_ptr<Necklace>> NewNecklaceWithSet(
    const hv::Domain& d, uint64_t seed, const std::shared_ptr<const HyperBinarySet>& pearls) {
  if (pearls == nullptr) return NoPearls();
  // One snapshot serves both the copy and the bundle, so the two agree even
  // when the caller changes its sequences meanwhile.
  Result<std::vector<WeightedMember>> snapshot = pearls->Snapshot();
  if (!snapshot.ok()) return snapshot.error();
  if (snapshot->empty()) return NoPearls();
  std::vector<std::shared_ptr<HyperBinary>> members;
  std::vector<double> weights;
  // Copies the member pointers, not the pearls: the necklace has its own sequence but shares the
  // pearl objects with the caller's set.
  for (const WeightedMember& m : *snapshot) {
    members.push_back(m.member);
    weights.push_back(m.weight);
  }
  // Keeps the kind of the source set. A uniform set is rebuilt from its members alone, so its
  // weights skip the sum check that NewWeightedSet applies.
  if (dynamic_cast<const HyperBinaryUniformSet*>(pearls.get()) != nullptr) {
    return NecklaceOver(d, seed,
                        std::make_shared<HyperBinaryUniformSet>(NewUniformSet(std::move(members))));
  }
  Result<HyperBinaryWeightedSet> set = NewWeightedSet(std::move(members), std::move(weights));
  if (!set.ok()) return set.error();
  return NecklaceOver(d, seed, std::make_shared<HyperBinaryWeightedSet>(std::move(*set)));
}

Result<double> Necklace::Coefficient(const HyperBinary& probe) const {
  // Only a default-constructed necklace has no set, and dereferencing it below would be undefined.
  if (pearls_ == nullptr) return NoPearls();
  return frameCoefficient(*pearls_, probe);
}

std::string Necklace::String() const {
  // The seed is padded to 16 hex digits, so seed 1 prints as 0x0000000000000001. The cast matches
  // the type %llx expects.
  std::string out = base::Sprintf("ne{seed=0x%016llx, pearls:(", ull{seed_});
  if (pearls_ != nullptr) {
    Result<std::vector<WeightedMember>> members = pearls_->Snapshot();
    // A failed snapshot leaves the list empty, since this method has no way to return an error.
    if (members.ok()) {
      for (size_t i = 0; i < members->size(); ++i) {
        if (i > 0) out += ", ";
        out += (*members)[i].member->String();
      }
    }
  }
  out += ")}";
  return out;
}

}  // namespace mirvanta::hv
