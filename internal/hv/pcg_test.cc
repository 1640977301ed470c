/*
 * Checks the random streams against fixed draws and against WordStep, a second form of the same
 * step that uses 64-bit words only. The other tests build on that: saving and restoring, bounded
 * draws, copies, shared use by threads, and Fill are each judged by comparing draws or final
 * states with those of a plain stream. Comparing high and low matters because one 64-bit output
 * does not show the whole 128-bit state.
 */
#include "internal/hv/pcg.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace mirvanta::hv {
namespace {

// One step computed with 64-bit words only, as the stream's definition states
// it, independent of the 128-bit arithmetic of the implementation.
uint64_t MulHigh(uint64_t a, uint64_t b) {
  // Schoolbook multiplication on 32-bit halves. `cross` cannot overflow: its largest value is
  // (2^32 - 1)^2 + 2 x (2^32 - 1) = 2^64 - 1.
  uint64_t a_lo = a & 0xFFFFFFFF, a_hi = a >> 32, b_lo = b & 0xFFFFFFFF, b_hi = b >> 32;
  uint64_t lo_lo = a_lo * b_lo, hi_lo = a_hi * b_lo, lo_hi = a_lo * b_hi, hi_hi = a_hi * b_hi;
  uint64_t cross = (lo_lo >> 32) + (hi_lo & 0xFFFFFFFF) + lo_hi;
  return (hi_lo >> 32) + (cross >> 32) + hi_hi;
}

uint64_t WordStep(uint64_t& high, uint64_t& low) {
  const uint64_t mul_hi = 0x2360ED051FC65DA4ULL, mul_lo = 0x4385DF649FCCF645ULL;
  const uint64_t inc_hi = 0x5851F42D4C957F2DULL, inc_lo = 0x14057B7EF767814FULL;
  // This is the high word of state x multiplier modulo 2^128. The product high x mul_hi is left
  // out because it only affects bits from 128 upwards.
  uint64_t new_hi = MulHigh(low, mul_lo) + high * mul_lo + low * mul_hi;
  uint64_t new_lo = low * mul_lo;
  uint64_t sum_lo = new_lo + inc_lo;
  // An unsigned sum is smaller than one of its terms exactly when it wrapped, which is the carry
  // into the high word.
  uint64_t carry = sum_lo < new_lo ? 1 : 0;
  high = new_hi + inc_hi + carry;
  low = sum_lo;
  uint64_t x = high ^ low;
  unsigned r = static_cast<unsigned>(high >> 58);
  // A count of 0 is handled apart because shifting a 64-bit value left by 64 is undefined.
  return r == 0 ? x : (x >> r) | (x << (64 - r));
}

TEST(PcgTest, KnownDraws) {
  PcgStream zero = pcgFromSeed(0, 0);
  // From state 0, one step leaves just the increment. Its two words XOR to 0x4C548F53BBF2FE62, and
  // the top six bits of the high word, 22, give the right rotation that yields this value.
  EXPECT_EQ(zero.Next(), 0xCBF98931523D4EEFULL);
  EXPECT_EQ(zero.Next(), 0x4D98B91B8D356870ULL);
  auto one = NewRNG(0, 1);
  EXPECT_EQ(one->Next(), 0xEDBEAD14B0E6EF47ULL);
  EXPECT_EQ(one->Next(), 0xC81C079E90C62221ULL);
}

TEST(PcgTest, MatchesWordArithmetic) {
  const std::pair<uint64_t, uint64_t> seeds[] = {
      {0, 0}, {0, 1}, {~0ULL, ~0ULL}, {0x8000000000000000ULL, 0}, {0x0123456789ABCDEFULL, 42}};
  for (auto [high, low] : seeds) {
    PcgStream s = pcgFromSeed(high, low);
    uint64_t h = high, l = low;
    for (int i = 0; i < 1000; ++i) {
      ASSERT_EQ(s.Next(), WordStep(h, l)) << i;
      ASSERT_EQ(s.high, h);
      ASSERT_EQ(s.low, l);
    }
  }
}

TEST(PcgTest, SavedFormRestores) {
  auto rng = NewRNG(0x1122334455667788ULL, 0x99AABBCCDDEEFF00ULL);
  EXPECT_EQ(rng->State(), (std::array<uint8_t, 16>{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                                    0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE,
                                                    0xFF, 0x00}));
  // Steps away from the seed first, so that the state saved next is one the generator reached by
  // drawing.
  for (int i = 0; i < 17; ++i) rng->Next();
  std::array<uint8_t, 16> saved = rng->State();
  std::vector<uint8_t> longer(saved.begin(), saved.end());
  longer.push_back(0x5A);  // a 17th byte is ignored
  auto restored = pcgFromState(longer);
  ASSERT_TRUE(restored.ok());
  for (int i = 0; i < 100; ++i) ASSERT_EQ(restored->Next(), rng->Next());

  auto short_state = pcgFromState(std::span<const uint8_t>(saved.data(), 15));
  ASSERT_FALSE(short_state.ok());
  EXPECT_EQ(short_state.error().Text(), "unable to recover PCG?: FailedPrecondition");
  EXPECT_TRUE(short_state.error().RootIs(base::Code::FailedPrecondition));
}

TEST(PcgTest, BelowKeepsLowBitsOfPowersOfTwo) {
  auto a = NewRNG(0, 1);
  // The two results are the low bytes of the first two draws for seed (0, 1), which KnownDraws
  // lists as ending in EF47 and 2221.
  EXPECT_EQ(a->Below(256).value(), 0x47u);
  EXPECT_EQ(a->Below(256).value(), 0x21u);
  EXPECT_EQ(a->Below(1).value(), 0u);
  EXPECT_FALSE(a->Below(0).ok());
  // Other bounds stay inside the range.
  for (uint64_t n : {3ULL, 1000ULL, (1ULL << 63) + 1, ~0ULL}) {
    // The bound 2^63 + 1 exercises the rejection loop: its threshold is 2^64 mod n = 2^63 - 1, so
    // nearly half of the raw draws are thrown away.
    for (int i = 0; i < 200; ++i) ASSERT_LT(a->Below(n).value(), n);
  }
}

TEST(PcgTest, CopiesDrawIndependently) {
  auto a = NewRNG(5, 6);
  a->Next();
  auto b = a->Copy();
  EXPECT_EQ(a->Next(), b->Next());
  // Puts b one step ahead of a; if the two shared a stream, their states would still match.
  b->Next();
  EXPECT_NE(a->Stream().low, b->Stream().low);
}

TEST(PcgTest, SharedGeneratorNeverLosesADraw) {
  // Threads sharing one generator each get whole draws: together they consume
  // exactly the sequence a single thread would.
  auto shared = NewRNG(0, 3);
  const int kThreads = 4, kDraws = 5000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kDraws; ++i) shared->Next();
    });
  }
  // The threads use `shared` by reference, and its state is final only once they have been joined.
  for (auto& t : threads) t.join();
  PcgStream alone = pcgFromSeed(0, 3);
  for (int i = 0; i < kThreads * kDraws; ++i) alone.Next();
  // The state depends only on the number of steps, not on which thread took them. One lost update
  // among the 20000 would leave it behind `alone`.
  EXPECT_EQ(shared->Stream().high, alone.high);
  EXPECT_EQ(shared->Stream().low, alone.low);
}

}  // namespace
}  // namespace mirvanta::hv

namespace mirvanta::hv {
namespace {

TEST(PcgTest, FillEqualsRepeatedNext) {
  // The sizes surround Fill's blocks of four: below 4 only the tail loop runs, 4 and 8 end on a
  // block, and 255 takes 63 blocks and a tail of 3.
  for (size_t n : {0u, 1u, 3u, 4u, 5u, 7u, 8u, 9u, 64u, 255u, 1000u}) {
    PcgStream one = pcgFromSeed(0x0102030405060708ULL, n);
    PcgStream many = one;
    std::vector<uint64_t> filled(n + 1, 0xDEADBEEF);
    many.Fill(filled.data(), n);
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(filled[i], one.Next()) << n << " " << i;
    EXPECT_EQ(filled[n], 0xDEADBEEFu);  // nothing written past n
    // Equal outputs are not enough: Fill must also leave the stream where n calls of Next would,
    // including for n = 0, where it must not move.
    EXPECT_EQ(many.high, one.high);
    EXPECT_EQ(many.low, one.low);
  }
}

}  // namespace
}  // namespace mirvanta::hv
