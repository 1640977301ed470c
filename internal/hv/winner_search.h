// Which operand wins a segment when a learner bundles: each operand owns the
// dials up to its anchor, and a 16-bit dial drawn per segment picks the first
// operand whose anchor reaches it. The learner and the composites (which
// reproduce a fresh learner's picks segment by segment) share these.
//
// What a caller may rely on: LiteralSearch, RisingSearch and BucketSearch
// give the same answer as the binary search of PickLiteral for every dial;
// the two faster ones only for non-decreasing anchors, which
// WithWinnerSearch checks before choosing them.
#ifndef MIRVANTA_HV_WINNER_SEARCH_H_
#define MIRVANTA_HV_WINNER_SEARCH_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace mirvanta::hv {

// The anchor of an accumulated weight: accumulated / effective_load x 65535,
// divided first, truncated toward zero and held within 0..65535. The clamp
// is done in double: converting NaN or an out-of-range double to an integer
// is undefined, so only values already inside the range are converted.
inline uint16_t AnchorOf(double accumulated, double effective_load) {
  const double a = accumulated / effective_load * 65535.0;
  if (!(a > 0.0)) return 0;  // NaN, zero and negative shares
  if (a >= 65535.0) return 65535;
  return static_cast<uint16_t>(a);
}

// The winner of a dial: the smallest i in [0, n) with anchors[i] >= dial, or
// n when no anchor reaches it, found by exactly this binary search. Anchors
// need not rise (negative weights make them fall), and then the search's own
// path decides; every caller reproduces it bit for bit.
inline uint32_t PickLiteral(const uint16_t* anchors, uint32_t n, uint32_t dial) {
  uint32_t lo = 0;
  uint32_t hi = n;
  while (lo < hi) {
    const uint32_t mid = (lo + hi) / 2;
    if (anchors[mid] >= dial) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  return lo;
}

// The same answer for rising anchors, without data-dependent branches: the
// loop runs ceil(log2 n) times whatever the dial, so random dials cost no
// mispredictions. On a non-decreasing array both searches find the unique
// first index whose anchor reaches the dial. anchors[0] is read even for
// n = 0, and then answers whether the dial lies beyond it.
inline uint32_t PickRising(const uint16_t* anchors, uint32_t n, uint32_t dial) {
  uint32_t pos = 0;
  uint32_t len = n;
  while (len > 1) {
    const uint32_t half = len / 2;
    // A mask, not a conditional: compilers turn the conditional into a branch.
    pos += half & (0u - static_cast<uint32_t>(anchors[pos + half - 1] < dial));
    len -= half;
  }
  return pos + static_cast<uint32_t>(anchors[pos] < dial);
}

struct LiteralSearch {  // any anchors
  const uint16_t* anchors;
  uint32_t n;
  uint32_t Pick(uint32_t dial) const { return PickLiteral(anchors, n, dial); }
};

struct RisingSearch {  // rising anchors, few operands
  const uint16_t* anchors;
  uint32_t n;
  uint32_t Pick(uint32_t dial) const { return PickRising(anchors, n, dial); }
};

// Rising anchors, many operands: the winners of the dials 256b and 256(b+1)
// bound the winner of every dial in between, so a table of 257 winners,
// made once per pass, leaves a search over the few anchors of one bucket.
// anchors[n] must be readable (a sentinel that no dial exceeds).
struct BucketSearch {
  const uint16_t* anchors;
  uint32_t n;
  std::array<uint32_t, 257> first;
  BucketSearch(const uint16_t* a, uint32_t count) : anchors(a), n(count) {
    for (uint32_t b = 0; b <= 256; ++b) first[b] = PickRising(a, n, b * 256);
  }
  uint32_t Pick(uint32_t dial) const {
    const uint32_t b = dial >> 8;
    const uint32_t pos = first[b];
    // With no anchor in the bucket, anchors[pos] is the first one above it
    // (or the sentinel), so the search below returns pos itself.
    return pos + PickRising(anchors + pos, first[b + 1] - pos, dial);
  }
};

// The anchors of n operands, followed by the sentinel 65535 that
// BucketSearch reads; `rising` tells whether they never fall.
struct Anchors {
  explicit Anchors(uint32_t count) : values(std::size_t{count} + 1), n(count) { values[n] = 65535; }
  void Set(uint32_t i, uint16_t anchor) {
    values[i] = anchor;
    if (i > 0 && anchor < values[i - 1]) rising = false;
  }
  std::vector<uint16_t> values;
  uint32_t n;
  bool rising = true;
};

// Calls run(search) with the fastest search that gives PickLiteral's
// answers for these anchors over `cardinality` segments.
template <typename F>
auto WithWinnerSearch(const Anchors& anchors, uint32_t cardinality, F&& run) {
  const uint16_t* a = anchors.values.data();
  if (!anchors.rising) return run(LiteralSearch{a, anchors.n});
  // The bucket table costs a few thousand compares: worth it only where it
  // is shared by many segments.
  if (anchors.n <= 2 || cardinality < 1024) return run(RisingSearch{a, anchors.n});
  return run(BucketSearch(a, anchors.n));
}

}  // namespace mirvanta::hv

#endif  // MIRVANTA_HV_WINNER_SEARCH_H_
