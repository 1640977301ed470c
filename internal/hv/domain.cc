/*
 * Builds sparse segmented vectors inside a 64-bit domain and holds the process-wide default domain
 * id. The seeded factories differ only in where their 64-bit seed comes from, what origin they
 * record and which exponent they pass; all of them end in `Seeded`, which draws the offsets and
 * hands them to `newSparseSegmented`. Caller-supplied offsets skip the drawing and go to
 * `newSparseSegmented` directly. A random vector takes one draw from a `SparseOperation` and then
 * follows the seeded path with it.
 */
#include "internal/hv/domain.h"

#include <atomic>

#include "internal/hv/random_offsets.h"
#include "internal/hv/sparse_operation.h"
#include "internal/hv/sparse_segmented.h"
#include "internal/hv/xxhash.h"

namespace mirvanta::hv {

using base::Code;
using base::Error;
using base::Result;

namespace {

// Read at every use by every thread; a whole 64-bit value, so an atomic
// load and store is all the ordering it needs.
std::atomic<uint64_t> d0_id{0};

Result<SparseSegmented> Seeded(hv::Model model, uint64_t domain, uint64_t seed,
                               hv::Prewired prewired, std::string_view seed_word,
                               int64_t exponent) {
  // Comes before the exponent test, so an unknown model is refused even when exponent 0 would need
  // no offsets.
  if (!IsKnownModel(model)) return UnknownModelError(model);
  // The seed, marker and word are dropped here, since the identity has no origin to record. The
  // test uses the full 64-bit exponent, before the cut: 2^32 + 3 goes on and is recorded as 3.
  if (exponent == 0) return SparseSegmented::Identity(model);
  // Offsets depend on the exponent only modulo 2^s, which its low 32 bits
  // fix; the recorded exponent is those 32 bits.
  const auto exponent32 = static_cast<int32_t>(exponent);
  // A fresh local stream for each call is what makes the same domain and seed repeat the same
  // offsets.
  PcgStream stream = pcgFromSeed(domain, seed);
  Result<PackedOffsets> offsets = randomOffsets(model, stream, exponent32);
  if (!offsets.ok()) return offsets.error();
  return newSparseSegmented(model, std::move(*offsets), domain, seed, prewired,
                            std::string(seed_word), exponent32);
}

}  // namespace

Domain D0() { return Domain(d0_id.load(std::memory_order_relaxed)); }

void SetD0(Domain domain) { d0_id.store(domain.ID(), std::memory_order_relaxed); }

Domain FromDomain(std::string_view name) {
  // Tested before hashing, so an empty name follows the current default instead of a fixed hash.
  if (name.empty()) return D0();
  return Domain(Hash64FromString(name));
}

Result<SparseSegmented> Domain::NewSparseSegmented(hv::Model model,
                                                   std::span<const uint8_t> offsets) const {
  // Checked before the copy so that a wrong length copies nothing.
  if (!offsets.empty() && offsets.size() != CardinalityTotalByte(model)) {
    return Error::New(Code::InvalidArgument, "offsets size mismatch?");
  }
  // Empty offsets get here for every model, as the length test lets them through.
  return NewSparseSegmented(model, PackedOffsets::CopyOf(offsets));
}

Result<SparseSegmented> Domain::NewSparseSegmented(hv::Model model, PackedOffsets offsets) const {
  // Seed 0, no marker, no word and exponent 0 record that there is no seeded origin; unlike in
  // `Seeded`, exponent 0 does not discard the offsets.
  return newSparseSegmented(model, std::move(offsets), id_, 0, Prewired::PREWIRED_UNKNOWN, "", 0);
}

SparseSegmented Domain::NewSparseSegmentedIdentity(hv::Model model) const {
  return SparseSegmented::Identity(model);
}

Result<SparseSegmented> Domain::NewSparseSegmentedFromSeed(hv::Model model, uint64_t seed) const {
  return Seeded(model, id_, seed, Prewired::PREWIRED_UNKNOWN, "", 1);
}

Result<SparseSegmented> Domain::NewSparseSegmentedPrewired(hv::Model model,
                                                           hv::Prewired prewired) const {
  return Seeded(model, id_, HashFromPrewired(prewired), prewired, "", 1);
}

Result<SparseSegmented> Domain::NewSparseSegmentedFromSeedWord(hv::Model model,
                                                               std::string_view seed_word) const {
  return Seeded(model, id_, Hash64FromString(seed_word), Prewired::PREWIRED_UNKNOWN, seed_word, 1);
}

Result<SparseSegmented> Domain::NewSparseSegmentedFromSeedFull(hv::Model model, uint64_t seed,
                                                               int64_t exponent) const {
  return Seeded(model, id_, seed, Prewired::PREWIRED_UNKNOWN, "", exponent);
}

Result<SparseSegmented> Domain::NewSparseSegmentedPrewiredFull(hv::Model model,
                                                               hv::Prewired prewired,
                                                               int64_t exponent) const {
  return Seeded(model, id_, HashFromPrewired(prewired), prewired, "", exponent);
}

Result<SparseSegmented> Domain::NewSparseSegmentedFromSeedWordFull(hv::Model model,
                                                                   std::string_view seed_word,
                                                                   int64_t exponent) const {
  return Seeded(model, id_, Hash64FromString(seed_word), Prewired::PREWIRED_UNKNOWN, seed_word,
                exponent);
}

Result<SparseSegmented> Domain::NewRandomSparseSegmented(const SparseOperation& so) const {
  // Checked before the draw, so a refused call leaves the stream of `so` where it was.
  if (!IsKnownModel(so.Model())) return UnknownModelError(so.Model());
  Result<uint64_t> r = so.RandomUint64();
  if (!r.ok()) return r.error();
  // The result belongs to this domain, whatever domain `so` was made in.
  return NewSparseSegmentedFromSeed(so.Model(), *r);
}

SparseOperation Domain::NewSparseOperation(hv::Model model, uint64_t seed) const {
  return SparseOperation(model, id_, seed);
}

}  // namespace mirvanta::hv
