// Drawing the packed offsets of a seeded vector.
//
// One 64-bit draw per group of four segments, in group order; segment 4g + k
// takes its offset from bits 16k .. 16k + s - 1 of the g-th draw, multiplied
// by the exponent modulo 2^s. The number of draws is Cardinality / 4 whatever
// the exponent, so a stream used for offsets is left in a known place. These
// offsets are regenerated when a stored vector is loaded: the rule is part of
// the stored format.
#ifndef MIRVANTA_HV_RANDOM_OFFSETS_H_
#define MIRVANTA_HV_RANDOM_OFFSETS_H_

#include <cstdint>

#include "internal/base/result.h"
#include "internal/hv/model.h"
#include "internal/hv/packing.h"
#include "internal/hv/pcg.h"

namespace mirvanta::hv {

// The offsets drawn from `stream` with `exponent`; absent (the identity) for
// exponent 0, which draws nothing. An unknown model is refused and draws
// nothing.
base::Result<PackedOffsets> randomOffsets(Model model, PcgStream& stream, int32_t exponent);
// The same through a generator, holding its stream for the whole walk.
base::Result<PackedOffsets> randomOffsets(Model model, RandomGenerator& rng, int32_t exponent);

}  // namespace mirvanta::hv

#endif  // MIRVANTA_HV_RANDOM_OFFSETS_H_
