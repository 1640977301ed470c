// The elementary operations of the algebra over vectors of any kind: bind
// and release, powers and inverses, the agreement counts (overlap, Hamming
// distance, inner product, the Jaccard measures), and the walks over ON bits.
// Offsets combine segment by segment modulo the segment size S: binding is a
// per-segment sum, a power a per-segment product.
//
// What a caller may rely on:
//  - Operations read immutable vectors and build new ones; any number of
//    threads may run them at once. Results whose offsets are all 0 are the
//    identity (domain 0, no seed).
//  - Package forms take any `HyperBinary` and work on its core.
//  - Operands of different models are refused with the texts given here;
//    nothing is computed. Absent operands (null pointers) are refused.
//  - bind, release and Overlap run over the packed bytes a group of four
//    segments per machine word (with AVX2, four groups or 32 bytes per
//    instruction) and allocate nothing beyond the result.
#ifndef MIRVANTA_HV_OPS_H_
#define MIRVANTA_HV_OPS_H_

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/hv/hyper_binary.h"
#include "internal/hv/sparse_segmented.h"

namespace mirvanta::hv {

// The per-segment sum of the operands' offsets modulo S, in `domain`, without
// seed, marker, word or exponent. Order does not matter; identity operands
// add nothing. Fails with InvalidArgument "no operands to bind?" and with
// FailedPrecondition "model mismatch (%s vs. %s)" (operand 0's model name,
// then the first differing one's).
base::Result<SparseSegmented> bind(uint64_t domain, std::span<const HyperBinary* const> operands);
base::Result<SparseSegmented> bind(uint64_t domain,
                                   std::initializer_list<const HyperBinary*> operands);
base::Result<SparseSegmented> bind(uint64_t domain, std::span<const SparseSegmented> operands);

// bind of composite and Inverse(role) in one pass, without building the
// inverse: the same result and the same failures.
base::Result<SparseSegmented> release(uint64_t domain, const HyperBinary& composite,
                                      const HyperBinary& role);

// Every offset of `on` times the exponent modulo S; absent stays absent.
// Exponent 1 returns `on` itself (the bytes are immutable). The model is known
// and `on` has its size (as every vector's offsets have).
PackedOffsets powerInternal(Model model, int32_t exponent, const PackedOffsets& on);

// The core's Power(k) and Inverse().
SparseSegmented Power(const HyperBinary& hb, int64_t k);
SparseSegmented Inverse(const HyperBinary& hb);
// Inverse(x) is Equal to y.
bool IsInverseOf(const HyperBinary& x, const HyperBinary& y);

// The cores of the members in order, all of one model. An empty list or an
// absent member is refused; a member of another model fails with
// FailedPrecondition "model mismatch?".
base::Result<std::vector<SparseSegmented>> reduce(std::span<const HyperBinary* const> hbs);

// On the cores: segments that agree; Cardinality x 2 minus twice that; the
// same number as Overlap.
base::Result<uint32_t> Overlap(const HyperBinary& x, const HyperBinary& y);
base::Result<uint32_t> Hamming(const HyperBinary& x, const HyperBinary& y);
base::Result<uint32_t> InnerProd(const HyperBinary& x, const HyperBinary& y);
// Hamming / Overlap as doubles (+infinity when no segment agrees), and 1 minus that.
base::Result<double> JaccardDistance(const HyperBinary& x, const HyperBinary& y);
base::Result<double> JaccardIndex(const HyperBinary& x, const HyperBinary& y);

// Called with the index of each segment's ON bit in the whole vector.
using OnBitFunc =
    std::function<base::Error(const std::shared_ptr<base::Context>& ctx, uint32_t on_idx)>;

// each_op for the ON bit of every segment of hb's core, in segment order; the
// first error it returns ends the walk and is returned.
base::Error EachOnBit(const std::shared_ptr<base::Context>& ctx, const HyperBinary& hb,
                      const OnBitFunc& each_op);

// The offsets of all segments in order (all 0 for the identity).
std::vector<uint32_t> Offsets(const SparseSegmented& ss);

}  // namespace mirvanta::hv

#endif  // MIRVANTA_HV_OPS_H_
