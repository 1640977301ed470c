// OnCore<Base>: the vector operations of a kind that answers them all from a
// plain vector it holds, its core (knots, necklaces, periodic vectors and
// every composite). The core is the only state these operations read, so a
// kind copies, compares and measures exactly as its core does; Equal
// compares stable hashes, and a kind with its own rule overrides it.
#ifndef MIRVANTA_HV_ON_CORE_H_
#define MIRVANTA_HV_ON_CORE_H_

#include <cstdint>
#include <memory>
#include <utility>

#include "internal/hv/domain.h"
#include "internal/hv/hyper_binary.h"
#include "internal/hv/model.h"
#include "internal/hv/sparse_segmented.h"

namespace mirvanta::hv {

template <typename Base>
class OnCore : public Base {
 public:
  uint32_t Cardinality() const override { return core_.Cardinality(); }
  hv::Model Model() const override { return core_.Model(); }
  uint32_t Width() const override { return core_.Width(); }
  // A copy of the core alone, as a plain vector.
  std::shared_ptr<HyperBinary> Clone() const override { return core_.Clone(); }
  SparseSegmented Core() const override { return core_; }
  hv::Domain Domain() const override { return core_.Domain(); }
  bool Equal(const HyperBinary& other) const override {
    return core_.StableHash() == other.StableHash();
  }
  uint64_t StableHash() const override { return core_.StableHash(); }

 protected:
  OnCore() = default;
  explicit OnCore(SparseSegmented core) : core_(std::move(core)) {}

  SparseSegmented core_;
};

}  // namespace mirvanta::hv

#endif  // MIRVANTA_HV_ON_CORE_H_
