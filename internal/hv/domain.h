// `Domain`, the 64-bit namespace in which vectors are drawn, with the
// factories of every basic vector, and `D0`, the process-wide default domain.
//
// What a caller may rely on:
//  - A domain is its id alone; names are hashed away (`FromDomain`).
//  - Seeded factories are reproducible bit for bit: the offsets are those
//    drawn from the stream (domain id, seed). Stored vectors are regenerated
//    through them.
//  - Vectors built from caller bytes copy them once; the caller may reuse its
//    bytes at once.
//  - Factories fail only as stated: wrong-size offsets ("offsets size
//    mismatch?", InvalidArgument) and an unknown model in a factory that
//    draws offsets (a refusal).
//  - `D0` is one atomic 64-bit value, read at every use without a lock;
//    replacing it changes every later read and nothing already built.
#ifndef MIRVANTA_HV_DOMAIN_H_
#define MIRVANTA_HV_DOMAIN_H_

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/object.h"
#include "internal/base/result.h"
#include "internal/hv/model.h"
#include "internal/hv/packing.h"

namespace mirvanta::hv {

class SparseSegmented;
class SparseOperation;

class Domain : public base::Object {
 public:
  Domain() = default;
  explicit Domain(uint64_t id) : id_(id) {}
  Domain(const Domain&) = default;
  Domain& operator=(const Domain&) = default;

  uint64_t ID() const { return id_; }
  bool operator==(const Domain& other) const { return id_ == other.id_; }

  // A vector of this domain from packed offsets (a copy of `offsets` is
  // kept), without seed. No offsets, or offsets that are all zero, give the
  // identity; a length other than CardinalityTotalByte(model) fails
  // "offsets size mismatch?" (InvalidArgument).
  base::Result<SparseSegmented> NewSparseSegmented(hv::Model model,
                                                   std::span<const uint8_t> offsets) const;
  // The same over a buffer that nobody can change any more (kept, not copied).
  base::Result<SparseSegmented> NewSparseSegmented(hv::Model model, PackedOffsets offsets) const;

  // The identity of the model: no offsets, domain 0, hash IdentityHash(model).
  SparseSegmented NewSparseSegmentedIdentity(hv::Model model) const;

  // Offsets drawn from the stream (ID(), seed), exponent 1.
  base::Result<SparseSegmented> NewSparseSegmentedFromSeed(hv::Model model, uint64_t seed) const;
  // Seed HashFromPrewired(prewired); records the marker.
  base::Result<SparseSegmented> NewSparseSegmentedPrewired(hv::Model model,
                                                           hv::Prewired prewired) const;
  // Seed Hash64FromString(seed_word); records the word.
  base::Result<SparseSegmented> NewSparseSegmentedFromSeedWord(hv::Model model,
                                                               std::string_view seed_word) const;

  // The same raised to `exponent`: exponent 0 is the identity; otherwise every
  // drawn offset times the exponent modulo the segment size, the exponent
  // recorded cut to 32 bits. For a seed other than 0 this equals Power(e) of
  // the plain seeded vector in every field.
  base::Result<SparseSegmented> NewSparseSegmentedFromSeedFull(hv::Model model, uint64_t seed,
                                                               int64_t exponent) const;
  base::Result<SparseSegmented> NewSparseSegmentedPrewiredFull(hv::Model model,
                                                               hv::Prewired prewired,
                                                               int64_t exponent) const;
  base::Result<SparseSegmented> NewSparseSegmentedFromSeedWordFull(hv::Model model,
                                                                   std::string_view seed_word,
                                                                   int64_t exponent) const;

  // Draws one value r from `so`'s stream (advancing it) and returns
  // NewSparseSegmentedFromSeed(so's model, r) of this domain. A source
  // without a stream, or of an unknown model, is refused (no draw for the
  // latter).
  base::Result<SparseSegmented> NewRandomSparseSegmented(const SparseOperation& so) const;

  // A random source of `model` whose stream starts at (ID(), seed).
  SparseOperation NewSparseOperation(hv::Model model, uint64_t seed) const;

 private:
  uint64_t id_ = 0;
};

// A domain with that id (no hashing).
inline Domain NewDomain(uint64_t id) { return Domain(id); }

// The current default domain; id 0 at load.
Domain D0();
// Replaces the default domain for every later read.
void SetD0(Domain domain);

// Hash64FromString(name) for a non-empty name; the current D0 for "".
Domain FromDomain(std::string_view name);

}  // namespace mirvanta::hv

#endif  // MIRVANTA_HV_DOMAIN_H_
