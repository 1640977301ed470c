/*
 * Builds vectors from packed offsets and reads them back by segment or by bit. Construction from
 * offsets ends in newSparseSegmentedWithHash, which reduces empty or identity offsets to the form
 * without bytes. The readers rely on that form: they answer for the identity before touching
 * offsets_. On and OnIdx go through Offset and so share its range check, while Offset and
 * EachSegmentOffset unpack groups of four segments with the packer chosen for the model.
 */
#include "internal/hv/sparse_segmented.h"

#include "internal/hv/xxhash.h"

namespace mirvanta::hv {

using base::Code;
using base::Error;
using base::Result;

Result<SparseSegmented> newSparseSegmented(hv::Model model, PackedOffsets offsets,
                                           uint64_t domain, uint64_t seed, hv::Prewired prewired,
                                           std::string seed_word, int32_t exponent) {
  // Offsets of any other size are refused (or taken as the identity) below
  // without their hash.
  const bool sized = offsets.size() == CardinalityTotalByte(model);
  // Computed in its own statement because the call below moves the offsets away.
  const uint64_t hash = sized ? Hash64FromBytes(offsets.bytes()) : 0;
  return newSparseSegmentedWithHash(model, std::move(offsets), hash, domain, seed, prewired,
                                    std::move(seed_word), exponent);
}

Result<SparseSegmented> newSparseSegmentedWithHash(hv::Model model, PackedOffsets offsets,
                                                   uint64_t hash, uint64_t domain, uint64_t seed,
                                                   hv::Prewired prewired, std::string seed_word,
                                                   int32_t exponent) {
  // This comes before the size check, so offsets that are present but zero bytes long also give
  // the identity.
  if (offsets.absent() || offsets.size() == 0) return SparseSegmented::Identity(model);
  if (offsets.size() != CardinalityTotalByte(model)) {
    return Error::New(Code::InvalidArgument, "offsets size mismatch?");
  }
  // The identity is recognised by hash alone, without scanning the bytes. A wrong hash from the
  // caller would miss it here and would also mislead Equal, which compares nothing else.
  if (hash == IdentityHash(model)) return SparseSegmented::Identity(model);
  SparseSegmented ss;
  ss.hash_ = hash;
  ss.offsets_ = std::move(offsets);
  ss.model_ = model;
  ss.domain_ = domain;
  ss.seed_ = seed;
  ss.prewired_ = prewired;
  if (!seed_word.empty()) ss.seed_word_ = std::make_shared<const std::string>(std::move(seed_word));
  ss.exponent_ = exponent;
  return ss;
}

SparseSegmented SparseSegmented::Identity(hv::Model model) {
  SparseSegmented ss;
  ss.hash_ = IdentityHash(model);
  ss.model_ = model;
  return ss;
}

std::shared_ptr<HyperBinary> SparseSegmented::Clone() const {
  if (IsIdentity()) return std::make_shared<SparseSegmented>(Identity(model_));
  auto copy = std::make_shared<SparseSegmented>(*this);
  // The copy made above still shares the packed bytes, and this gives it its own. The seed word
  // stays shared, which is harmless because it is const.
  copy->offsets_ = PackedOffsets::CopyOf(offsets_.bytes());
  return copy;
}

const std::string& SparseSegmented::SeedWord() const {
  // Static, so the returned reference stays valid when there is no word.
  static const std::string kNone;
  return seed_word_ ? *seed_word_ : kNone;
}

Result<bool> SparseSegmented::On(uint32_t idx) const {
  // The 32-bit Width() reads 0 for MODEL_4G_16BIT; the true width is compared
  // so that every index of that model is inside.
  if (uint64_t{idx} >= TrueWidth(model_)) {
    return Error::Newf(Code::FailedPrecondition,
                       "SparseSegmented.On: index (%u) out of range, expects (0, %u)", idx,
                       Width());
  }
  // With 256-bit segments, index 1287 is segment 5, offset 7, and the bit is ON exactly when
  // segment 5 stores 7.
  auto [seg, offset] = ToSegmentOffset(model_, idx);
  Result<uint32_t> stored = Offset(seg);
  if (!stored.ok()) return stored.error();
  return *stored == offset;
}

Result<uint32_t> SparseSegmented::Offset(uint32_t seg) const {
  // Must come before the read below, since the identity has no bytes. It also precedes the range
  // check, so no segment number is refused.
  if (IsIdentity()) return uint32_t{0};
  if (seg >= Cardinality()) {
    return Error::Refuse(base::Misuse::IndexOutOfRange,
                         base::Sprintf("SparseSegmented.Offset: segment (%u) out of range, "
                                       "expects (0, %u)",
                                       seg, Cardinality()));
  }
  return WithPacker(model_, [&](auto packer) {
    using P = decltype(packer);
    // Segment 6 is slot 2 of group 1, which starts kStride bytes in. The widening to size_t keeps
    // the byte position from being computed in 32 bits.
    return P::GetOne(offsets_.data() + size_t{seg / 4} * P::kStride, seg % 4);
  });
}

Result<uint32_t> SparseSegmented::OnIdx(uint32_t seg) const {
  Result<uint32_t> offset = Offset(seg);
  if (!offset.ok()) return offset.error();
  return DimFromSegmentOffset(model_, seg, *offset);
}

Error SparseSegmented::EachSegmentOffset(const std::shared_ptr<base::Context>& ctx,
                                         const SegmentOffsetFunc& each_op) const {
  const uint32_t n = Cardinality();
  if (IsIdentity()) {
    for (uint32_t seg = 0; seg < n; ++seg) {
      if (Error err = each_op(ctx, seg, 0); !err.ok()) return err;
    }
    return {};
  }
  return WithPacker(model_, [&](auto packer) -> Error {
    using P = decltype(packer);
    uint32_t group[4];
    // Whole groups are unpacked and reported, so this relies on the cardinality being a multiple
    // of 4; 256 segments take 64 rounds.
    for (uint32_t seg = 0; seg < n; seg += 4) {
      P::Get(offsets_.data() + size_t{seg / 4} * P::kStride, group);
      for (uint32_t k = 0; k < 4; ++k) {
        if (Error err = each_op(ctx, seg + k, group[k]); !err.ok()) return err;
      }
    }
    return {};
  });
}

uint64_t SeedHigh(const HyperBinary& hb) { return hb.Core().SeedHigh(); }
uint64_t SeedLow(const HyperBinary& hb) { return hb.Core().SeedLow(); }
bool IsIdentity(const HyperBinary& hb) { return hb.Core().IsIdentity(); }
bool Equal(const HyperBinary& x, const HyperBinary& y) { return x.Equal(y); }

}  // namespace mirvanta::hv
