#include "internal/hv/kernels.h"

#include <immintrin.h>

#include <algorithm>
#include <cstring>

#include "internal/hv/packing.h"
#include "internal/hv/xxhash.h"

namespace mirvanta::hv::kernels {

namespace {

// Fields of one group in a 64-bit word: field k (from the low end) holds bits
// [kB, kB + B). kHigh marks each field's top bit, kLow the bits below it.
template <unsigned B>
constexpr uint64_t HighBits() {
  uint64_t h = 0;
  for (unsigned k = 0; k < 4; ++k) h |= uint64_t{1} << (k * B + B - 1);
  return h;
}
template <unsigned B>
constexpr uint64_t FieldBits() {
  return B == 16 ? ~uint64_t{0} : (uint64_t{1} << (4 * B)) - 1;
}
template <unsigned B>
constexpr uint64_t LowBits() {
  return FieldBits<B>() & ~HighBits<B>();
}

// Per-field sum modulo 2^B: the top bits are added without carry by XOR, so
// no carry crosses into the next field.
template <unsigned B>
inline uint64_t SwarAdd(uint64_t x, uint64_t y) {
  return ((x & LowBits<B>()) + (y & LowBits<B>())) ^ ((x ^ y) & HighBits<B>());
}
// Per-field difference modulo 2^B: setting the top bits of x first keeps any
// borrow inside its field; the XOR then restores the true top bit.
template <unsigned B>
inline uint64_t SwarSub(uint64_t x, uint64_t y) {
  return ((x | HighBits<B>()) - (y & LowBits<B>())) ^ ((x ^ ~y) & HighBits<B>());
}
// One bit (the field's top bit) per field that is not zero.
template <unsigned B>
inline uint64_t SwarNonZero(uint64_t d) {
  return (((d & LowBits<B>()) + LowBits<B>()) | d) & HighBits<B>();
}

bool HasAvx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}

Path Resolve(Path path) { return path == Path::kAvx2 && HasAvx2() ? Path::kAvx2 : Path::kPortable; }

// ---- portable: one group per machine word ----

// Kernels work the groups [begin, end) and leave the groups before `begin`
// untouched; bytes past `end` may be written, with what a later call for
// those groups writes again (or into the slack).

template <unsigned B>
void BindPortable(const uint8_t* const* in, size_t n, uint8_t* out, uint32_t begin,
                  uint32_t end) {
  using P = Packer<B>;
  for (uint32_t g = begin; g < end; ++g) {
    const size_t p = size_t{g} * P::kStride;
    uint64_t acc = P::WideLoad(in[0] + p);
    for (size_t i = 1; i < n; ++i) acc = SwarAdd<B>(acc, P::WideLoad(in[i] + p));
    P::WideStore(out + p, acc);
  }
}

template <unsigned B>
void ReleasePortable(const uint8_t* a, const uint8_t* b, uint8_t* out, uint32_t begin,
                     uint32_t end) {
  using P = Packer<B>;
  for (uint32_t g = begin; g < end; ++g) {
    const size_t p = size_t{g} * P::kStride;
    P::WideStore(out + p, SwarSub<B>(P::WideLoad(a + p), P::WideLoad(b + p)) & FieldBits<B>());
  }
}

template <unsigned B>
uint32_t OverlapPortable(const uint8_t* a, const uint8_t* b, uint32_t groups) {
  using P = Packer<B>;
  uint32_t differing = 0;
  for (uint32_t g = 0; g < groups; ++g) {
    const size_t p = size_t{g} * P::kStride;
    differing += static_cast<uint32_t>(
        __builtin_popcountll(SwarNonZero<B>(P::WideLoad(a + p) ^ P::WideLoad(b + p))));
  }
  return groups * 4 - differing;
}

alignas(64) const uint8_t kZeros[kPackedFrontSlack + 131072 + kPackedSlack] = {};

// The operands of a bind, the first two held apart so that the common bind
// of two runs without an inner loop; a single operand is summed with the
// identity's zeros.
struct Operands {
  Operands(const uint8_t* const* inputs, size_t count)
      : a(inputs[0]), b(count > 1 ? inputs[1] : kZeros + kPackedFrontSlack), all(inputs), n(count) {}
  const uint8_t* a;
  const uint8_t* b;
  const uint8_t* const* all;
  size_t n;
};

// ---- AVX2 ----
//
// Depths 8 and 16 work on bytes and (byte-swapped) 16-bit words directly.
// Depths 10, 12 and 14 move four groups into the four 64-bit lanes of a
// register (two groups from each 16-byte half, byte order reversed so that
// each lane holds its group as a number) and apply the SWAR forms per lane.

// Four groups start at byte p. One 32-byte load from p + 2S - 16 holds groups
// 0 and 1 at the end of its low half and groups 2 and 3 at the start of its
// high half (the front slack covers the bytes before the first group); the
// gather shuffle moves each group, byte order reversed, into its own 64-bit
// lane. The scatter shuffle undoes that into the two halves, each holding
// its two groups' 2S bytes first, for two 16-byte stores at p and p + 2S.
template <unsigned S>
struct LaneShuffles {
  alignas(32) int8_t gather[32];
  alignas(32) int8_t scatter[32];
  constexpr LaneShuffles() : gather{}, scatter{} {
    for (int half = 0; half < 2; ++half) {
      const int start = half == 0 ? 16 - 2 * static_cast<int>(S) : 0;
      for (int j = 0; j < 16; ++j) {
        const int q = j / 8, r = j % 8;
        gather[half * 16 + j] =
            static_cast<int8_t>(r < static_cast<int>(S) ? start + q * S + (S - 1 - r) : -128);
        scatter[half * 16 + j] = static_cast<int8_t>(
            j < static_cast<int>(2 * S) ? (j / S) * 8 + (S - 1 - (j % S)) : -128);
      }
    }
  }
};
template <unsigned S>
constexpr LaneShuffles<S> kLaneShuffles{};

alignas(32) constexpr int8_t kSwap16[32] = {1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14,
                                            1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14};

__attribute__((target("avx2"))) inline __m256i Load256(const uint8_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

__attribute__((target("avx2"))) inline void Store256(uint8_t* p, __m256i v) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
}

template <unsigned B>
struct Avx2 {
  static constexpr uint32_t S = B / 2;

  __attribute__((target("avx2"))) static __m256i LoadFour(const uint8_t* p) {
    return Load256(p + 2 * S - 16);
  }
  __attribute__((target("avx2"))) static __m256i Gather(const uint8_t* p, __m256i mask) {
    return _mm256_shuffle_epi8(LoadFour(p), mask);
  }
  __attribute__((target("avx2"))) static void Scatter(uint8_t* p, __m256i v, __m256i mask) {
    __m256i r = _mm256_shuffle_epi8(v, mask);
    // The second store starts inside the first one's tail and ends 16 - 2S
    // bytes past these four groups: into the next groups, written later, or
    // into the slack.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm256_castsi256_si128(r));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 2 * S), _mm256_extracti128_si256(r, 1));
  }
  __attribute__((target("avx2"))) static __m256i Add(__m256i x, __m256i y) {
    const __m256i low = _mm256_set1_epi64x(static_cast<int64_t>(LowBits<B>()));
    const __m256i high = _mm256_set1_epi64x(static_cast<int64_t>(HighBits<B>()));
    return _mm256_xor_si256(
        _mm256_add_epi64(_mm256_and_si256(x, low), _mm256_and_si256(y, low)),
        _mm256_and_si256(_mm256_xor_si256(x, y), high));
  }
  __attribute__((target("avx2"))) static __m256i Sub(__m256i x, __m256i y) {
    const __m256i low = _mm256_set1_epi64x(static_cast<int64_t>(LowBits<B>()));
    const __m256i high = _mm256_set1_epi64x(static_cast<int64_t>(HighBits<B>()));
    __m256i diff = _mm256_sub_epi64(_mm256_or_si256(x, high), _mm256_and_si256(y, low));
    // (x ^ ~y) & high == andnot(x ^ y, high)
    return _mm256_xor_si256(diff, _mm256_andnot_si256(_mm256_xor_si256(x, y), high));
  }

  // The sum of four groups at byte p of every operand.
  __attribute__((target("avx2"))) static __m256i SumAt(const Operands& in, size_t p,
                                                       __m256i gather) {
    __m256i acc = Add(Gather(in.a + p, gather), Gather(in.b + p, gather));
    for (size_t i = 2; i < in.n; ++i) acc = Add(acc, Gather(in.all[i] + p, gather));
    return acc;
  }
  __attribute__((target("avx2"))) static void Bind(const uint8_t* const* inputs, size_t n,
                                                   uint8_t* out, uint32_t begin, uint32_t end) {
    const Operands in(inputs, n);
    const __m256i gather = Load256(reinterpret_cast<const uint8_t*>(kLaneShuffles<S>.gather));
    const __m256i scatter = Load256(reinterpret_cast<const uint8_t*>(kLaneShuffles<S>.scatter));
    // Eight groups a turn; both sums are made before the stores, which go
    // out in increasing order.
    uint32_t g = begin;
    for (; g + 4 < end; g += 8) {
      const size_t p = size_t{g} * S;
      const __m256i first = SumAt(in, p, gather), second = SumAt(in, p + 4 * S, gather);
      Scatter(out + p, first, scatter);
      Scatter(out + p + 4 * S, second, scatter);
    }
    if (g < end) Scatter(out + size_t{g} * S, SumAt(in, size_t{g} * S, gather), scatter);
  }
  __attribute__((target("avx2"))) static void Release(const uint8_t* a, const uint8_t* b,
                                                      uint8_t* out, uint32_t begin,
                                                      uint32_t end) {
    const __m256i gather = Load256(reinterpret_cast<const uint8_t*>(kLaneShuffles<S>.gather));
    const __m256i scatter = Load256(reinterpret_cast<const uint8_t*>(kLaneShuffles<S>.scatter));
    for (uint32_t g = begin; g < end; g += 4) {
      const size_t p = size_t{g} * S;
      // Bits above the four fields of a lane stay 0 and are never stored.
      Scatter(out + p, Sub(Gather(a + p, gather), Gather(b + p, gather)), scatter);
    }
  }
  __attribute__((target("avx2"))) static uint32_t Overlap(const uint8_t* a, const uint8_t* b,
                                                         uint32_t groups) {
    const __m256i gather = Load256(reinterpret_cast<const uint8_t*>(kLaneShuffles<S>.gather));
    const __m256i low = _mm256_set1_epi64x(static_cast<int64_t>(LowBits<B>()));
    const __m256i high = _mm256_set1_epi64x(static_cast<int64_t>(HighBits<B>()));
    // One counter per field position: each pass adds at most 1 to it, and a
    // model of depth B has 2^B / 16 passes, so no counter reaches 2^B.
    __m256i counts = _mm256_setzero_si256();
    for (uint32_t g = 0; g < groups; g += 4) {
      const size_t p = size_t{g} * S;
      __m256i d = _mm256_shuffle_epi8(_mm256_xor_si256(LoadFour(a + p), LoadFour(b + p)), gather);
      __m256i nz = _mm256_and_si256(
          _mm256_or_si256(_mm256_add_epi64(_mm256_and_si256(d, low), low), d), high);
      counts = _mm256_add_epi64(counts, _mm256_srli_epi64(nz, B - 1));
    }
    alignas(32) uint64_t lanes[4];
    Store256(reinterpret_cast<uint8_t*>(lanes), counts);
    uint32_t differing = 0;
    for (uint64_t lane : lanes) {
      for (unsigned k = 0; k < 4; ++k) {
        differing += static_cast<uint32_t>((lane >> (k * B)) & ((uint64_t{1} << B) - 1));
      }
    }
    return groups * 4 - differing;
  }
};

template <>
struct Avx2<8> {
  __attribute__((target("avx2"))) static __m256i SumAt(const Operands& in, size_t p) {
    __m256i acc = _mm256_add_epi8(Load256(in.a + p), Load256(in.b + p));
    for (size_t i = 2; i < in.n; ++i) acc = _mm256_add_epi8(acc, Load256(in.all[i] + p));
    return acc;
  }
  __attribute__((target("avx2"))) static void Bind(const uint8_t* const* inputs, size_t n,
                                                   uint8_t* out, uint32_t begin, uint32_t end) {
    const Operands in(inputs, n);
    size_t p = size_t{begin} * 4;
    for (; p + 32 < size_t{end} * 4; p += 64) {
      Store256(out + p, SumAt(in, p));
      Store256(out + p + 32, SumAt(in, p + 32));
    }
    if (p < size_t{end} * 4) Store256(out + p, SumAt(in, p));
  }
  __attribute__((target("avx2"))) static void Release(const uint8_t* a, const uint8_t* b,
                                                      uint8_t* out, uint32_t begin,
                                                      uint32_t end) {
    for (size_t p = size_t{begin} * 4; p < size_t{end} * 4; p += 32) {
      Store256(out + p, _mm256_sub_epi8(Load256(a + p), Load256(b + p)));
    }
  }
  __attribute__((target("avx2"))) static uint32_t Overlap(const uint8_t* a, const uint8_t* b,
                                                         uint32_t groups) {
    uint32_t equal = 0;
    for (size_t p = 0; p < size_t{groups} * 4; p += 32) {
      auto mask = static_cast<uint32_t>(
          _mm256_movemask_epi8(_mm256_cmpeq_epi8(Load256(a + p), Load256(b + p))));
      equal += static_cast<uint32_t>(__builtin_popcount(mask));
    }
    return equal;
  }
};

template <>
struct Avx2<16> {
  // Offsets are big-endian 16-bit words; the additions run on swapped bytes.
  __attribute__((target("avx2"))) static __m256i LoadWords(const uint8_t* p) {
    return _mm256_shuffle_epi8(Load256(p), Load256(reinterpret_cast<const uint8_t*>(kSwap16)));
  }
  __attribute__((target("avx2"))) static void StoreWords(uint8_t* p, __m256i v) {
    Store256(p, _mm256_shuffle_epi8(v, Load256(reinterpret_cast<const uint8_t*>(kSwap16))));
  }
  __attribute__((target("avx2"))) static __m256i SumAt(const Operands& in, size_t p,
                                                       __m256i swap) {
    __m256i acc = _mm256_add_epi16(_mm256_shuffle_epi8(Load256(in.a + p), swap),
                                   _mm256_shuffle_epi8(Load256(in.b + p), swap));
    for (size_t i = 2; i < in.n; ++i) {
      acc = _mm256_add_epi16(acc, _mm256_shuffle_epi8(Load256(in.all[i] + p), swap));
    }
    return _mm256_shuffle_epi8(acc, swap);
  }
  __attribute__((target("avx2"))) static void Bind(const uint8_t* const* inputs, size_t n,
                                                   uint8_t* out, uint32_t begin, uint32_t end) {
    const Operands in(inputs, n);
    const __m256i swap = Load256(reinterpret_cast<const uint8_t*>(kSwap16));
    size_t p = size_t{begin} * 8;
    for (; p + 32 < size_t{end} * 8; p += 64) {
      Store256(out + p, SumAt(in, p, swap));
      Store256(out + p + 32, SumAt(in, p + 32, swap));
    }
    if (p < size_t{end} * 8) Store256(out + p, SumAt(in, p, swap));
  }
  __attribute__((target("avx2"))) static void Release(const uint8_t* a, const uint8_t* b,
                                                      uint8_t* out, uint32_t begin,
                                                      uint32_t end) {
    for (size_t p = size_t{begin} * 8; p < size_t{end} * 8; p += 32) {
      StoreWords(out + p, _mm256_sub_epi16(LoadWords(a + p), LoadWords(b + p)));
    }
  }
  __attribute__((target("avx2"))) static uint32_t Overlap(const uint8_t* a, const uint8_t* b,
                                                         uint32_t groups) {
    uint32_t equal_bytes = 0;
    for (size_t p = 0; p < size_t{groups} * 8; p += 32) {
      auto mask = static_cast<uint32_t>(
          _mm256_movemask_epi8(_mm256_cmpeq_epi16(Load256(a + p), Load256(b + p))));
      equal_bytes += static_cast<uint32_t>(__builtin_popcount(mask));
    }
    return equal_bytes / 2;
  }
};

uint32_t Groups(Model model) { return Cardinality(model) / 4; }

// Asks for the bytes [begin, end) of an operand ahead of their use, a cache
// line at a time.
void Prefetch(const uint8_t* bytes, size_t begin, size_t end) {
  for (size_t at = begin; at < end; at += 64) _mm_prefetch(reinterpret_cast<const char*>(bytes + at), _MM_HINT_T0);
}

// Runs work(begin, end) over the model's groups a block at a time, in
// increasing order, and hashes each block's bytes as soon as it is written:
// the kernels never write before `begin`, so a block's bytes are final once
// its call returns. The operands of the block after next are asked for
// first (prefetch(begin, end) in bytes), so that fetching them from memory
// overlaps with this block's hash. A vector of one block is hashed in one
// call, which spares the streaming state's set-up and finish.
template <typename Work, typename Ahead>
uint64_t ByBlocks(Model model, uint8_t* out, uint32_t block_groups, bool hashed, Work work,
                  Ahead prefetch) {
  const uint32_t groups = Groups(model), stride = SparsityOffset(model) / 2;
  const uint32_t block = block_groups == 0 ? groups : block_groups;
  const size_t size = size_t{groups} * stride;
  if (!hashed || block >= groups) {
    work(0, groups);
    return hashed ? Hash64FromBytes({out, size}) : 0;
  }
  Hash64Stream hash;
  for (uint32_t begin = 0; begin < groups; begin += block) {
    const uint32_t end = groups - begin < block ? groups : begin + block;
    const size_t ahead = (size_t{end} + block) * stride;
    if (ahead < size) prefetch(ahead, std::min(size, ahead + size_t{block} * stride));
    work(begin, end);
    hash.Update(out + size_t{begin} * stride, size_t{end - begin} * stride);
  }
  return hash.Digest();
}

// The two kernels of one operation at depth B, as ByBlocks runs them.
template <unsigned B>
struct BindKernels {
  static void Simd(const uint8_t* const* in, size_t n, uint8_t* out, uint32_t begin,
                   uint32_t end) {
    Avx2<B>::Bind(in, n, out, begin, end);
  }
  static void Portable(const uint8_t* const* in, size_t n, uint8_t* out, uint32_t begin,
                       uint32_t end) {
    BindPortable<B>(in, n, out, begin, end);
  }
};
// in[0] - in[1].
template <unsigned B>
struct ReleaseKernels {
  static void Simd(const uint8_t* const* in, size_t, uint8_t* out, uint32_t begin,
                   uint32_t end) {
    Avx2<B>::Release(in[0], in[1], out, begin, end);
  }
  static void Portable(const uint8_t* const* in, size_t, uint8_t* out, uint32_t begin,
                       uint32_t end) {
    ReleasePortable<B>(in[0], in[1], out, begin, end);
  }
};

template <template <unsigned> class Kernels>
uint64_t RunBlocks(Model model, const uint8_t* const* inputs, size_t n, uint8_t* out, Path path,
                   uint32_t block_groups, bool hashed) {
  const bool simd = Resolve(path) == Path::kAvx2;
  return WithPacker(model, [&](auto packer) {
    using K = Kernels<decltype(packer)::kBits>;
    return ByBlocks(
        model, out, block_groups, hashed,
        [&](uint32_t begin, uint32_t end) {
          if (simd) {
            K::Simd(inputs, n, out, begin, end);
          } else {
            K::Portable(inputs, n, out, begin, end);
          }
        },
        [&](size_t begin, size_t end) {
          for (size_t i = 0; i < n; ++i) Prefetch(inputs[i], begin, end);
        });
  });
}

}  // namespace

const uint8_t* ZeroOffsets() { return kZeros + kPackedFrontSlack; }

Path BestPath() { return HasAvx2() ? Path::kAvx2 : Path::kPortable; }

void Bind(Model model, const uint8_t* const* inputs, size_t n, uint8_t* out, Path path) {
  RunBlocks<BindKernels>(model, inputs, n, out, path, 0, false);
}

void Release(Model model, const uint8_t* a, const uint8_t* b, uint8_t* out, Path path) {
  const uint8_t* const operands[] = {a, b};
  RunBlocks<ReleaseKernels>(model, operands, 2, out, path, 0, false);
}

uint64_t BindAndHash(Model model, const uint8_t* const* inputs, size_t n, uint8_t* out,
                     Path path, uint32_t block_groups) {
  return RunBlocks<BindKernels>(model, inputs, n, out, path, block_groups, true);
}

uint64_t ReleaseAndHash(Model model, const uint8_t* a, const uint8_t* b, uint8_t* out,
                        Path path, uint32_t block_groups) {
  const uint8_t* const operands[] = {a, b};
  return RunBlocks<ReleaseKernels>(model, operands, 2, out, path, block_groups, true);
}

uint32_t Overlap(Model model, const uint8_t* a, const uint8_t* b, Path path) {
  const bool simd = Resolve(path) == Path::kAvx2;
  return WithPacker(model, [&](auto packer) -> uint32_t {
    constexpr unsigned B = decltype(packer)::kBits;
    return simd ? Avx2<B>::Overlap(a, b, Groups(model)) : OverlapPortable<B>(a, b, Groups(model));
  });
}

void Power(Model model, const uint8_t* in, uint32_t k, uint8_t* out) {
  WithPacker(model, [&](auto packer) {
    using P = decltype(packer);
    const uint32_t groups = Groups(model);
    for (uint32_t g = 0; g < groups; ++g) {
      const size_t p = size_t{g} * P::kStride;
      const uint64_t v = P::WideLoad(in + p);
      // Wrapping 32-bit products keep (k x offset) mod 2^B exact for any k.
      P::WideStore(out + p, P::Compose(P::Field(v, 0) * k, P::Field(v, 1) * k,
                                       P::Field(v, 2) * k, P::Field(v, 3) * k));
    }
  });
}

}  // namespace mirvanta::hv::kernels
