#include "internal/hv/pcg.h"

#include <bit>

#include "internal/base/coding.h"

namespace mirvanta::hv {

namespace {

using u128 = unsigned __int128;

constexpr u128 Make128(uint64_t high, uint64_t low) { return (u128{high} << 64) | low; }

// The default multiplier and increment of the published PCG family.
constexpr u128 kMul = Make128(0x2360ED051FC65DA4ULL, 0x4385DF649FCCF645ULL);
constexpr u128 kInc = Make128(0x5851F42D4C957F2DULL, 0x14057B7EF767814FULL);

// Four steps at once: state x MUL^4 + INC x (MUL^3 + MUL^2 + MUL + 1).
constexpr u128 kMul2 = kMul * kMul;
constexpr u128 kMul4 = kMul2 * kMul2;
constexpr u128 kInc4 = kInc * (kMul2 * kMul + kMul2 + kMul + 1);

inline u128 Step(u128 state) { return state * kMul + kInc; }

inline uint64_t Output(u128 state) {
  const auto high = static_cast<uint64_t>(state >> 64);
  return std::rotr(high ^ static_cast<uint64_t>(state), static_cast<int>(high >> 58));
}

}  // namespace

uint64_t PcgStream::Next() {
  u128 state = Make128(high, low) * kMul + kInc;  // modulo 2^128 by unsigned wrap-around
  high = static_cast<uint64_t>(state >> 64);
  low = static_cast<uint64_t>(state);
  // std::rotr is defined for every count, 0 included.
  return std::rotr(high ^ low, static_cast<int>(high >> 58));
}

void PcgStream::Fill(uint64_t* out, size_t n) {
  u128 s0 = Make128(high, low);
  size_t i = 0;
  if (n >= 4) {
    // Chain j holds the state after j + 1 further steps; each then advances
    // by four steps, so the four multiplications are independent.
    s0 = Step(s0);
    u128 s1 = Step(s0), s2 = Step(s1), s3 = Step(s2);
    for (;; i += 4) {
      out[i] = Output(s0);
      out[i + 1] = Output(s1);
      out[i + 2] = Output(s2);
      out[i + 3] = Output(s3);
      if (i + 8 > n) break;
      s0 = s0 * kMul4 + kInc4;
      s1 = s1 * kMul4 + kInc4;
      s2 = s2 * kMul4 + kInc4;
      s3 = s3 * kMul4 + kInc4;
    }
    i += 4;
    s0 = s3;  // the state after the last output so far
  }
  for (; i < n; ++i) {
    s0 = Step(s0);
    out[i] = Output(s0);
  }
  high = static_cast<uint64_t>(s0 >> 64);
  low = static_cast<uint64_t>(s0);
}

std::array<uint8_t, 16> PcgStream::State() const {
  std::array<uint8_t, 16> out;
  base::PutFixed64BE(out.data(), high);
  base::PutFixed64BE(out.data() + 8, low);
  return out;
}

PcgStream pcgFromSeed(uint64_t high, uint64_t low) {
  std::array<uint8_t, 16> state = PcgStream{high, low}.State();
  return pcgFromState(state).value();  // 16 bytes always restore
}

base::Result<PcgStream> pcgFromState(std::span<const uint8_t> state) {
  if (state.size() < 16) {
    return base::Error::New(base::Code::FailedPrecondition, "unable to recover PCG?");
  }
  return PcgStream{base::GetFixed64BE(state.data()), base::GetFixed64BE(state.data() + 8)};
}

base::Result<uint64_t> DrawBelow(PcgStream& stream, uint64_t n) {
  if (n == 0) {
    return base::Error::Refuse(base::Misuse::BadValue, "random draw below 0?");
  }
  if ((n & (n - 1)) == 0) return stream.Next() & (n - 1);
  // Multiply-and-reject: the high word of draw x n is uniform in [0, n) once
  // draws whose low word falls below 2^64 mod n are rejected.
  u128 product = u128{stream.Next()} * n;
  uint64_t low = static_cast<uint64_t>(product);
  if (low < n) {
    uint64_t threshold = (0 - n) % n;
    while (low < threshold) {
      product = u128{stream.Next()} * n;
      low = static_cast<uint64_t>(product);
    }
  }
  return static_cast<uint64_t>(product >> 64);
}

uint64_t RandomGenerator::Next() {
  std::lock_guard<std::mutex> lock(mu_);
  return stream_.Next();
}

base::Result<uint64_t> RandomGenerator::Below(uint64_t n) {
  std::lock_guard<std::mutex> lock(mu_);
  return DrawBelow(stream_, n);
}

std::array<uint8_t, 16> RandomGenerator::State() const { return Stream().State(); }

PcgStream RandomGenerator::Stream() const {
  std::lock_guard<std::mutex> lock(mu_);
  return stream_;
}

std::shared_ptr<RandomGenerator> RandomGenerator::Copy() const {
  return std::make_shared<RandomGenerator>(Stream());
}

std::shared_ptr<RandomGenerator> NewRNG(uint64_t high, uint64_t low) {
  return std::make_shared<RandomGenerator>(pcgFromSeed(high, low));
}

}  // namespace mirvanta::hv
