/*
 * Draws the offsets of a seeded vector, four segments per 64-bit draw, and packs them.
 * randomOffsets settles refusals and the identity case before touching the stream, then picks the
 * packer for the model's segment width. Fill consumes the stream strictly in group order, so equal
 * stream states give equal bytes.
 */
#include "internal/hv/random_offsets.h"

namespace mirvanta::hv {

namespace {

template <unsigned B>
void Fill(PcgStream& stream, uint32_t exponent, uint8_t* out, uint32_t groups) {
  using P = Packer<B>;
  constexpr uint32_t kChunk = 256;
  uint64_t draws[kChunk];
  for (uint32_t g = 0; g < groups; ++g) {
    // Draws are fetched up to 256 at a time, and the last fetch is cut to the groups left: 64
    // groups take one fetch of 64.
    if (g % kChunk == 0) stream.Fill(draws, groups - g < kChunk ? groups - g : kChunk);
    uint64_t v = draws[g % kChunk];
    // Each cast keeps 32 bits, so a lane still carries its neighbour's bits above bit 15; only its
    // low B bits form the offset.
    uint32_t lanes[4] = {static_cast<uint32_t>(v), static_cast<uint32_t>(v >> 16),
                         static_cast<uint32_t>(v >> 32), static_cast<uint32_t>(v >> 48)};
    if (exponent != 1) {
      // Wrapping 32-bit products: 2^B divides 2^32, so the low B bits are
      // (exponent x lane) mod 2^B for negative exponents too.
      for (uint32_t& lane : lanes) lane *= exponent;
    }
    P::WideStore(out + size_t{g} * P::kStride, P::Compose(lanes[0], lanes[1], lanes[2], lanes[3]));
  }
}

}  // namespace

base::Result<PackedOffsets> randomOffsets(Model model, PcgStream& stream, int32_t exponent) {
  // Checked before the exponent, so an unknown model is refused even for exponent 0.
  if (!IsKnownModel(model)) return UnknownModelError(model);
  if (exponent == 0) return PackedOffsets();
  PackedBuffer buffer = PackedBuffer::ForOverwrite(CardinalityTotalByte(model));
  const uint32_t groups = Cardinality(model) / 4;
  WithPacker(model, [&](auto packer) {
    Fill<decltype(packer)::kBits>(stream, static_cast<uint32_t>(exponent), buffer.data(), groups);
  });
  return std::move(buffer).Freeze();
}

base::Result<PackedOffsets> randomOffsets(Model model, RandomGenerator& rng, int32_t exponent) {
  return rng.WithStream(
      [&](PcgStream& stream) { return randomOffsets(model, stream, exponent); });
}

}  // namespace mirvanta::hv
