// The hot loops of the algebra, on packed offsets directly.
//
// Each kernel works a group of four segments at a time without unpacking
// single segments: the fields of a group are added, subtracted or compared
// as one machine word (SWAR), and with AVX2, when the processor has it, four
// groups per instruction. Both forms give identical bytes; the choice is made
// once per process.
//
// Preconditions, checked by the callers (ops.cc): the model is known; every
// input points at CardinalityTotalByte(model) bytes preceded by at least
// kPackedFrontSlack and followed by at least kPackedSlack readable bytes
// (every PackedBuffer and ZeroOffsets() has them);
// `out` is a fresh buffer of that size with its slack, distinct from every
// input. Kernels may write into the slack of `out`.
#ifndef MIRVANTA_HV_KERNELS_H_
#define MIRVANTA_HV_KERNELS_H_

#include <cstddef>
#include <cstdint>

#include "internal/hv/model.h"

namespace mirvanta::hv::kernels {

// Zero bytes enough for the largest model plus slack: the offsets of the
// identity, for kernels whose operand has none.
const uint8_t* ZeroOffsets();

enum class Path { kPortable, kAvx2 };
// The path this processor runs; kAvx2 only when it has AVX2.
Path BestPath();

// out = the per-segment sum of the n >= 1 inputs modulo the segment size.
void Bind(Model model, const uint8_t* const* inputs, size_t n, uint8_t* out,
          Path path = BestPath());
// out = a - b per segment modulo the segment size.
void Release(Model model, const uint8_t* a, const uint8_t* b, uint8_t* out,
             Path path = BestPath());

// The groups of four segments hashed at a time by the forms below: a block
// small enough that it is still in the first-level cache when it is hashed.
inline constexpr uint32_t kHashBlockGroups = 256;

// Bind and Release, returning the XXH64 (seed 0) of the CardinalityTotalByte
// bytes written to `out`: the same value as Hash64FromBytes over them
// afterwards, made while writing them, one block of `block_groups` groups at
// a time (0: the whole vector as one block).
uint64_t BindAndHash(Model model, const uint8_t* const* inputs, size_t n, uint8_t* out,
                     Path path = BestPath(), uint32_t block_groups = kHashBlockGroups);
uint64_t ReleaseAndHash(Model model, const uint8_t* a, const uint8_t* b, uint8_t* out,
                        Path path = BestPath(), uint32_t block_groups = kHashBlockGroups);

// The number of segments whose offsets agree.
uint32_t Overlap(Model model, const uint8_t* a, const uint8_t* b, Path path = BestPath());
// out = every offset times k modulo the segment size (k wraps in 32 bits).
void Power(Model model, const uint8_t* in, uint32_t k, uint8_t* out);

}  // namespace mirvanta::hv::kernels

#endif  // MIRVANTA_HV_KERNELS_H_
