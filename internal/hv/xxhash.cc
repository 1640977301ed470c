#include "internal/hv/xxhash.h"

#include <immintrin.h>
#include <xxhash.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "internal/base/coding.h"

namespace mirvanta::hv {

uint64_t Hash64FromString(std::string_view s) { return XXH64(s.data(), s.size(), 0); }

uint64_t Hash64FromBytes(std::span<const uint8_t> raw) {
  // An absent byte string hashes as the empty input; XXH64 accepts a null
  // pointer only with length 0.
  static const uint8_t kEmpty = 0;
  return XXH64(raw.empty() ? &kEmpty : raw.data(), raw.size(), 0);
}

namespace {

// The published constants and steps of XXH64.
constexpr uint64_t kPrime1 = 0x9E3779B185EBCA87ULL;
constexpr uint64_t kPrime2 = 0xC2B2AE3D27D4EB4FULL;
constexpr uint64_t kPrime3 = 0x165667B19E3779F9ULL;
constexpr uint64_t kPrime4 = 0x85EBCA77C2B2AE63ULL;
constexpr uint64_t kPrime5 = 0x27D4EB2F165667C5ULL;

inline uint64_t Rotl(uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }
inline uint64_t Read64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;  // little-endian, as the hash reads its input
}
inline uint32_t Read32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
// Keeps a lane in a general register: the compiler would otherwise move the
// four lanes of a stripe into one vector register, where each 64-bit
// product takes several slower steps on the lane's dependency chain.
inline uint64_t InRegister(uint64_t lane) {
  __asm__("" : "+r"(lane));
  return lane;
}
inline uint64_t Round(uint64_t acc, uint64_t input) {
  return InRegister(Rotl(acc + input * kPrime2, 31) * kPrime1);
}
inline uint64_t MergeRound(uint64_t acc, uint64_t lane) {
  return (acc ^ Round(0, lane)) * kPrime1 + kPrime4;
}

void StripesPortable(uint64_t lanes[4], const uint8_t* p, size_t stripes) {
  uint64_t v0 = lanes[0], v1 = lanes[1], v2 = lanes[2], v3 = lanes[3];
  for (size_t s = 0; s < stripes; ++s, p += 32) {
    v0 = Round(v0, Read64(p));
    v1 = Round(v1, Read64(p + 8));
    v2 = Round(v2, Read64(p + 16));
    v3 = Round(v3, Read64(p + 24));
  }
  lanes[0] = v0, lanes[1] = v1, lanes[2] = v2, lanes[3] = v3;
}

// The products input x kPrime2 of a stripe's four lanes come from the
// vector unit (64-bit products from three 32-bit ones), which leaves the
// scalar multiplier one product per lane and stripe instead of two.
__attribute__((target("avx2"))) inline __m256i ProductsAvx2(const uint8_t* p) {
  const __m256i prime_low = _mm256_set1_epi64x(static_cast<int64_t>(kPrime2 & 0xFFFFFFFFu));
  const __m256i prime_high = _mm256_set1_epi64x(static_cast<int64_t>(kPrime2 >> 32));
  const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  const __m256i cross = _mm256_add_epi64(_mm256_mul_epu32(_mm256_srli_epi64(x, 32), prime_low),
                                         _mm256_mul_epu32(x, prime_high));
  return _mm256_add_epi64(_mm256_mul_epu32(x, prime_low), _mm256_slli_epi64(cross, 32));
}

__attribute__((target("avx2"))) void StripesAvx2(uint64_t lanes[4], const uint8_t* p,
                                                  size_t stripes) {
  uint64_t v0 = lanes[0], v1 = lanes[1], v2 = lanes[2], v3 = lanes[3];
  alignas(32) uint64_t products[8];
  auto rounds = [&](const uint64_t* q) {
    // Each product is loaded apart from the addition, so that the load
    // waits for nothing on the lane's chain.
    v0 = InRegister(Rotl(v0 + InRegister(q[0]), 31) * kPrime1);
    v1 = InRegister(Rotl(v1 + InRegister(q[1]), 31) * kPrime1);
    v2 = InRegister(Rotl(v2 + InRegister(q[2]), 31) * kPrime1);
    v3 = InRegister(Rotl(v3 + InRegister(q[3]), 31) * kPrime1);
  };
  // Two stripes a turn. The products are read back through memory: four
  // loads are cheaper than moving each lane out of the vector register.
  const uint8_t* const pairs_end = p + (stripes & ~size_t{1}) * 32;
  for (; p != pairs_end; p += 64) {
    _mm256_store_si256(reinterpret_cast<__m256i*>(products), ProductsAvx2(p));
    _mm256_store_si256(reinterpret_cast<__m256i*>(products + 4), ProductsAvx2(p + 32));
    __asm__("" : "+m"(products));
    rounds(products);
    rounds(products + 4);
  }
  if (stripes & 1) {
    _mm256_store_si256(reinterpret_cast<__m256i*>(products), ProductsAvx2(p));
    __asm__("" : "+m"(products));
    rounds(products);
  }
  lanes[0] = v0, lanes[1] = v1, lanes[2] = v2, lanes[3] = v3;
}

using StripesFunc = void (*)(uint64_t[4], const uint8_t*, size_t);
StripesFunc BestStripes() {
  static const StripesFunc best =
      __builtin_cpu_supports("avx2") ? StripesFunc{&StripesAvx2} : StripesFunc{&StripesPortable};
  return best;
}

}  // namespace

Hash64Stream::Hash64Stream() : lanes_{kPrime1 + kPrime2, kPrime2, 0, 0 - kPrime1} {}

void Hash64Stream::Update(const uint8_t* bytes, size_t size) {
  // An empty piece may come with no storage at all (a null pointer).
  if (size == 0) return;
  total_ += size;
  if (pending_size_ > 0) {
    const size_t take = std::min(size, sizeof(pending_) - pending_size_);
    std::memcpy(pending_ + pending_size_, bytes, take);
    pending_size_ += take;
    bytes += take;
    size -= take;
    if (pending_size_ < sizeof(pending_)) return;
    StripesPortable(lanes_, pending_, 1);
    pending_size_ = 0;
  }
  if (size >= 32) {
    BestStripes()(lanes_, bytes, size / 32);
    bytes += size & ~size_t{31};
    size &= 31;
  }
  if (size > 0) {
    std::memcpy(pending_, bytes, size);
    pending_size_ = size;
  }
}

uint64_t Hash64Stream::Digest() const {
  uint64_t h;
  if (total_ >= 32) {
    h = Rotl(lanes_[0], 1) + Rotl(lanes_[1], 7) + Rotl(lanes_[2], 12) + Rotl(lanes_[3], 18);
    for (uint64_t lane : lanes_) h = MergeRound(h, lane);
  } else {
    h = kPrime5;  // seed 0
  }
  h += total_;
  const uint8_t* p = pending_;
  size_t n = pending_size_;
  for (; n >= 8; n -= 8, p += 8) h = Rotl(h ^ Round(0, Read64(p)), 27) * kPrime1 + kPrime4;
  if (n >= 4) {
    h = Rotl(h ^ (uint64_t{Read32(p)} * kPrime1), 23) * kPrime2 + kPrime3;
    p += 4;
    n -= 4;
  }
  for (; n > 0; --n, ++p) h = Rotl(h ^ (*p * kPrime5), 11) * kPrime1;
  h ^= h >> 33;
  h *= kPrime2;
  h ^= h >> 29;
  h *= kPrime3;
  h ^= h >> 32;
  return h;
}

uint64_t Hash64FromUint64s(std::span<const uint64_t> values) {
  std::vector<uint8_t> bytes(values.size() * 8);
  for (size_t i = 0; i < values.size(); ++i) base::PutFixed64BE(&bytes[i * 8], values[i]);
  return Hash64FromBytes(bytes);
}

uint64_t MirvantaStudioSeed() { return Hash64FromString(kMirvantaStudioWord); }

base::Error StudioSeedSelfTest() {
  if (MirvantaStudioSeed() == kMirvantaStudioHash) return {};
  return base::Error::Refuse(base::Misuse::InternalFault,
                             "MirvantaSeed initialization error, hash algorithm changed?");
}

uint64_t CurrTimeAsSeed() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
}

}  // namespace mirvanta::hv
