/*
 * Builds the packed offsets of a periodic vector and wraps them in the core that answers its
 * vector operations. NewPeriodicFull checks the model and period, records the recipe in the new
 * object, runs the Layout for the model's width and passes the filled buffer to the domain. Equal
 * and String read that recipe together with the core, so the two must describe the same vector.
 */
#include "internal/hv/periodic.h"

#include "internal/hv/packing.h"
#include "internal/hv/pcg.h"

namespace mirvanta::hv {

using base::Code;
using base::Error;
using base::Result;

namespace {

using ull = unsigned long long;

// Fills `out` group by group. Every product is taken in wrapping 32-bit
// arithmetic: the segment size divides 2^32, so the low s bits are exact
// modulo it for any exponent.
template <unsigned B>
void Layout(uint8_t* out, uint32_t cardinality, uint32_t base, uint64_t domain, uint64_t genesis,
            uint32_t exponent) {
  using P = Packer<B>;
  PcgStream stream = pcgFromSeed(domain, genesis);
  for (uint32_t seg = 0; seg < cardinality; seg += 4) {
    uint32_t x[4];
    // Genesis 0 draws nothing from the stream: x is the segment index, so neighbours differ by
    // base times the exponent.
    if (genesis != 0) {
      // This lane order is part of the stored format; it differs from the
      // lane order of seeded vectors.
      const uint64_t v = stream.Next();
      x[0] = static_cast<uint32_t>(v >> 16);
      x[1] = static_cast<uint32_t>(v >> 32);
      x[2] = static_cast<uint32_t>(v >> 48);
      x[3] = static_cast<uint32_t>(v);
    } else {
      for (uint32_t k = 0; k < 4; ++k) x[k] = seg + k;
    }
    // With S = 256 and period 4, base is 64; x = 0xE6 and exponent 1 give 64 * 230 = 14720, which
    // is 128 modulo 256.
    P::WideStore(out + size_t{seg / 4} * P::kStride,
                 P::Compose(base * x[0] * exponent, base * x[1] * exponent,
                            base * x[2] * exponent, base * x[3] * exponent));
  }
}

}  // namespace

Result<std::shared_ptr<Periodic>> NewPeriodicFull(const hv::Domain& d, hv::Model model,
                                                  uint64_t genesis, uint32_t period,
                                                  int64_t exponent) {
  if (!IsKnownModel(model)) return UnknownModelError(model);
  if (period == 0) return Error::New(Code::InvalidArgument, "period==0?");
  auto p = std::make_shared<Periodic>();
  p->genesis_ = genesis;
  p->period_ = period;
  // The record and Layout both keep the low 32 bits of the exponent, so they agree even when it
  // does not fit; -1 becomes 0xFFFFFFFF in Layout and still multiplies as -1 modulo S.
  p->exponent_ = static_cast<int32_t>(exponent);
  if (period == 1) {
    p->core_ = SparseSegmented::Identity(model);
    return p;
  }
  const uint32_t size = SegmentSize(model);
  // A period above S is refused here too, since 256 % 512 is 256, so base is at least 1.
  if (size % period != 0) return Error::New(Code::InvalidArgument, "impossible periodic vector");
  const uint32_t base = size / period;
  PackedBuffer out = PackedBuffer::ForOverwrite(CardinalityTotalByte(model));
  WithPacker(model, [&](auto packer) {
    Layout<decltype(packer)::kBits>(out.data(), Cardinality(model), base, d.ID(), genesis,
                                    static_cast<uint32_t>(exponent));
  });
  Result<SparseSegmented> core = d.NewSparseSegmented(model, std::move(out).Freeze());
  if (!core.ok()) return core.error();
  p->core_ = std::move(*core);
  return p;
}

Result<std::shared_ptr<Periodic>> NewPeriodic(const hv::Domain& d, hv::Model model,
                                              uint64_t genesis, uint32_t period) {
  return NewPeriodicFull(d, model, genesis, period, 1);
}

// The exponent is not compared: for period 4, exponents 1 and 5 match because 64 * 5 = 320 is 64
// modulo 256.
bool Periodic::Equal(const HyperBinary& other) const {
  const auto* p = dynamic_cast<const Periodic*>(&other);
  return p != nullptr && p->genesis_ == genesis_ && p->period_ == period_ &&
         core_.StableHash() == p->core_.StableHash();
}

std::string Periodic::String() const {
  const std::string m = ModelText(Model());
  if (core_.IsIdentity()) return base::Sprintf("P(m=%s, identity)", m.c_str());
  if (genesis_ != 0) {
    if (exponent_ == 1) return base::Sprintf("P(m=%s, genesis=0x%016llx)", m.c_str(), ull{genesis_});
    return base::Sprintf("P(m=%s, genesis=0x%016llx, exp=%d)", m.c_str(), ull{genesis_},
                         exponent_);
  }
  if (exponent_ == 1) return base::Sprintf("P(m=%s, sawtooth)", m.c_str());
  return base::Sprintf("P(m=%s, sawtooth, exp=%d)", m.c_str(), exponent_);
}

}  // namespace mirvanta::hv
