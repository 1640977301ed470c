// `SparseSegmented`: the concrete hypervector. A bit vector of one `Model`
// whose segments each hold exactly one ON bit, kept as packed offsets, with
// the record of how it was made (domain, seed, prewired marker, seed word,
// exponent) and its stable hash.
//
// What a caller may rely on:
//  - The value never changes once built. Copies share the packed offsets
//    (a reference count, no byte copy); `Clone` copies them.
//  - The identity (every offset 0) is always held without offsets, with hash
//    IdentityHash(model) and every other field zero, whatever was asked for.
//    `IsIdentity` is true exactly when there are no offsets.
//  - A vector with offsets has exactly CardinalityTotalByte(model) bytes and
//    its stable hash is their XXH64.
//  - The default value (no offsets, hash 0, model 0) answers like an
//    identity of MODEL_64K_8BIT except that its stable hash is 0.
//  - Only `newSparseSegmented` builds vectors from offsets; every factory and
//    operation goes through it, so the rules above hold for all of them.
//  - Reads outside the vector (`On` past the width, `Offset` past the last
//    segment) are refused with an error, never performed.
//  - Vectors are safe to use from any number of threads.
#ifndef MIRVANTA_HV_SPARSE_SEGMENTED_H_
#define MIRVANTA_HV_SPARSE_SEGMENTED_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/hv/domain.h"
#include "internal/hv/hyper_binary.h"
#include "internal/hv/model.h"
#include "internal/hv/packing.h"
#include "internal/hv/pcg.h"

namespace mirvanta::hv {

// Called once per segment by the offset walks; an error stops the walk.
using SegmentOffsetFunc = std::function<base::Error(const std::shared_ptr<base::Context>& ctx,
                                                    uint32_t seg, uint32_t offset)>;

class SparseSegmented : public HyperBinary {
 public:
  SparseSegmented() = default;
  SparseSegmented(const SparseSegmented&) = default;
  SparseSegmented& operator=(const SparseSegmented&) = default;
  SparseSegmented(SparseSegmented&&) = default;
  SparseSegmented& operator=(SparseSegmented&&) = default;

  // The identity of a model (hash 0 and no offsets for an unknown model).
  static SparseSegmented Identity(hv::Model model);

  // HyperBinaryModel and HyperBinary.
  uint32_t Cardinality() const override { return hv::Cardinality(model_); }
  hv::Model Model() const override { return model_; }
  uint32_t Width() const override { return hv::Width(model_); }
  std::shared_ptr<HyperBinary> Clone() const override;
  SparseSegmented Core() const override { return *this; }
  hv::Domain Domain() const override { return hv::Domain(domain_); }
  bool Equal(const HyperBinary& other) const override { return hash_ == other.StableHash(); }
  uint64_t StableHash() const override { return hash_; }
  // The text form (built in text.cc). `%s` of a `Model` or `Prewired` prints
  // the value's name, or its decimal number when it has none; `%016x` prints
  // 16 lowercase hexadecimal digits. A vector prints, decided in this order:
  //   identity                        "ss(m=%s, IDENTITY)"
  //   domain != 0, seeded, prewired   "ss(m=%s, domain=0x%016x, hash=0x%016x, %s, exp=%d)"
  //   domain != 0, seeded, seed word  "ss(m=%s, domain=0x%016x, hash=0x%016x, '%s', exp=%d)"
  //   domain != 0, seeded             "ss(m=%s, domain=0x%016x, hash=0x%016x, seed=0x%016x,
  //                                    exp=%d)"
  //   domain != 0, unseeded           "ss(m=%s, domain=0x%016x, hash=0x%016x)"
  //   domain = 0, unseeded            "ss(m=%s, hash=0x%016x)"
  //   domain = 0, seeded, prewired    "ss(m=%s, hash=0x%016x, %s, exp=%d)"
  //   domain = 0, seeded, seed word   "ss(m=%s, hash=0x%016x, '%s', exp=%d)"
  //   domain = 0, seeded              "ss(m=%s, hash=0x%016x, seed=0x%016x, exp=%d)"
  // The text reaches Python unchanged; it never fails.
  std::string String() const override;

  // The record.
  uint64_t SeedHigh() const { return domain_; }
  uint64_t SeedLow() const { return seed_; }
  hv::Prewired Prewired() const { return prewired_; }
  const std::string& SeedWord() const;
  int32_t Exponent() const { return exponent_; }
  bool IsIdentity() const { return offsets_.absent(); }
  bool IsSeeded() const { return seed_ != 0; }
  // The packed offsets; absent for the identity.
  const PackedOffsets& Packed() const { return offsets_; }

  // Whether bit idx of the whole vector is ON. Refused with FailedPrecondition
  // "SparseSegmented.On: index (%d) out of range, expects (0, %d)" (idx and
  // Width()) when idx is not below the width; the width is compared in 64
  // bits, so every index of a MODEL_4G_16BIT vector is inside.
  base::Result<bool> On(uint32_t idx) const;
  // The offset of one segment: 0 for every segment of the identity;
  // otherwise refused when seg is not below Cardinality().
  base::Result<uint32_t> Offset(uint32_t seg) const;
  // The index of a segment's ON bit in the whole vector; refused like Offset.
  base::Result<uint32_t> OnIdx(uint32_t seg) const;
  // Calls each_op(ctx, seg, offset) for every segment in order (0 for every
  // segment of the identity); the first error it returns ends the walk and
  // is returned.
  base::Error EachSegmentOffset(const std::shared_ptr<base::Context>& ctx,
                                const SegmentOffsetFunc& each_op) const;

  // The algebra (see ops.h).
  //
  // Every offset times k modulo the segment size; the identity for k = 0 or
  // for the identity. A seeded vector keeps domain, seed, marker and word
  // with exponent x k (wrapping 32-bit); an unseeded one keeps its domain.
  SparseSegmented Power(int64_t k) const;
  // Power(-1).
  SparseSegmented Inverse() const;
  // Segments whose offsets agree; refused with FailedPrecondition
  // "Overlap: model mismatch (%d vs. %d)" for another model.
  base::Result<uint32_t> Overlap(const SparseSegmented& incoming) const;
  // 2 x (Cardinality - Overlap); refused with "Hamming: model mismatch (%d vs. %d)".
  base::Result<uint32_t> Hamming(const SparseSegmented& incoming) const;
  // A copy with floor(Cardinality x noise) random segments redrawn from
  // `rng` (segment, then offset), in this vector's domain without seed.
  // Refused with FailedPrecondition "invalid noise?" unless 0 <= noise < 1.
  base::Result<SparseSegmented> Perturb(RandomGenerator& rng, double noise) const;

 private:
  friend base::Result<SparseSegmented> newSparseSegmentedWithHash(hv::Model, PackedOffsets,
                                                                  uint64_t, uint64_t, uint64_t,
                                                                  hv::Prewired, std::string,
                                                                  int32_t);
  uint64_t hash_ = 0;
  PackedOffsets offsets_;
  hv::Model model_ = hv::Model::MODEL_64K_8BIT;
  uint64_t domain_ = 0;
  uint64_t seed_ = 0;
  hv::Prewired prewired_ = hv::Prewired::PREWIRED_UNKNOWN;
  // Shared, so that copies (every Core() is one) never copy the text; null
  // for no word.
  std::shared_ptr<const std::string> seed_word_;
  int32_t exponent_ = 0;
};

// The one constructor from offsets: no offsets give the identity; a length
// other than CardinalityTotalByte(model) fails "offsets size mismatch?"
// (InvalidArgument); offsets whose XXH64 is the model's identity hash give
// the identity (every other field dropped); otherwise the vector keeps
// `offsets` itself and the given record.
base::Result<SparseSegmented> newSparseSegmented(hv::Model model, PackedOffsets offsets,
                                                 uint64_t domain, uint64_t seed,
                                                 hv::Prewired prewired, std::string seed_word,
                                                 int32_t exponent);
// The same for offsets whose XXH64 the caller made while writing them: `hash`
// must be Hash64FromBytes(offsets.bytes()) (the bind kernels hash their
// result block by block as they write it, which saves a second pass).
base::Result<SparseSegmented> newSparseSegmentedWithHash(hv::Model model, PackedOffsets offsets,
                                                         uint64_t hash, uint64_t domain,
                                                         uint64_t seed, hv::Prewired prewired,
                                                         std::string seed_word,
                                                         int32_t exponent);

// The package forms over any vector kind; each reads the core.
uint64_t SeedHigh(const HyperBinary& hb);
uint64_t SeedLow(const HyperBinary& hb);
bool IsIdentity(const HyperBinary& hb);
bool Equal(const HyperBinary& x, const HyperBinary& y);

}  // namespace mirvanta::hv

#endif  // MIRVANTA_HV_SPARSE_SEGMENTED_H_
