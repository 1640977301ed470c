// `Periodic`: a vector whose every offset is a multiple of the segment size
// divided by its period, so that its period-th power is the identity. It is
// drawn from a seed (the genesis) or, for genesis 0, laid out as a regular
// sawtooth, and raised to an exponent. It remembers its genesis, period and
// exponent so that its message form can rebuild it bit for bit.
//
// What a caller may rely on: the value is immutable; every vector operation
// answers from the core, a plain unseeded vector of the constructor's domain
// (the identity, domain 0, when every offset is 0). `Equal` holds only
// between periodic vectors.
#ifndef MIRVANTA_HV_PERIODIC_H_
#define MIRVANTA_HV_PERIODIC_H_

#include <cstdint>
#include <memory>
#include <string>

#include "internal/base/result.h"
#include "internal/hv/domain.h"
#include "internal/hv/hyper_binary.h"
#include "internal/hv/on_core.h"
#include "internal/hv/sparse_segmented.h"

namespace mirvanta::hv {

class Periodic : public OnCore<HyperBinary> {
 public:
  Periodic() = default;

  // True only when `other` is a Periodic with the same genesis and period
  // whose core has this core's stable hash; a plain vector with the same
  // offsets is not equal.
  bool Equal(const HyperBinary& other) const override;
  // "P(m=%s, identity)", "P(m=%s, genesis=0x%016x[, exp=%d])" or
  // "P(m=%s, sawtooth[, exp=%d])", the exponent shown when it is not 1.
  std::string String() const override;

  uint64_t Genesis() const { return genesis_; }
  uint32_t Period() const { return period_; }
  // The periodic's own exponent (the core's is 0).
  int32_t Exponent() const { return exponent_; }

 private:
  friend base::Result<std::shared_ptr<Periodic>> NewPeriodicFull(const hv::Domain& d,
                                                                 hv::Model model,
                                                                 uint64_t genesis,
                                                                 uint32_t period,
                                                                 int64_t exponent);
  uint64_t genesis_ = 0;
  uint32_t period_ = 0;
  int32_t exponent_ = 0;
};

// A periodic vector of domain d. Period 0 fails with InvalidArgument
// "period==0?"; period 1 gives the identity core; a period that does not
// divide the segment size S fails with InvalidArgument "impossible periodic
// vector". Otherwise, with base = S / period, a genesis other than 0 draws
// one 64-bit value v per group of four segments from the stream (d,
// genesis) and gives segments g..g+3 the offsets base x x modulo S for x =
// the low 32 bits of v >> 16, v >> 32, v >> 48 and v; genesis 0 gives
// segment i the offset base x i modulo S. Every offset is then multiplied by
// the exponent modulo S. An unknown model is refused.
base::Result<std::shared_ptr<Periodic>> NewPeriodicFull(const hv::Domain& d, hv::Model model,
                                                        uint64_t genesis, uint32_t period,
                                                        int64_t exponent);
// NewPeriodicFull with exponent 1.
base::Result<std::shared_ptr<Periodic>> NewPeriodic(const hv::Domain& d, hv::Model model,
                                                    uint64_t genesis, uint32_t period);

}  // namespace mirvanta::hv

#endif  // MIRVANTA_HV_PERIODIC_H_
