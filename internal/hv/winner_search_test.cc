#include "internal/hv/winner_search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

namespace mirvanta::hv {
namespace {

// Every dial, against the binary search, for rising anchors with repeats,
// empty buckets and anchors at both ends of the dial range.
TEST(WinnerSearchTest, FastSearchesAgreeWithTheBinarySearchOnRisingAnchors) {
  std::mt19937 rng(7);
  for (uint32_t n : {1u, 2u, 3u, 7u, 300u}) {
    for (int trial = 0; trial < 4; ++trial) {
      Anchors anchors(n);
      std::vector<uint16_t> values(n);
      for (auto& v : values) v = static_cast<uint16_t>(rng() % (trial == 0 ? 4 : 65536));
      if (trial == 1) values.back() = 65535;
      if (trial == 2) values.front() = 0;
      std::sort(values.begin(), values.end());
      for (uint32_t i = 0; i < n; ++i) anchors.Set(i, values[i]);
      ASSERT_TRUE(anchors.rising);
      const RisingSearch rising{anchors.values.data(), n};
      const BucketSearch bucket(anchors.values.data(), n);
      for (uint32_t dial = 0; dial <= 65535; ++dial) {
        const uint32_t want = PickLiteral(anchors.values.data(), n, dial);
        ASSERT_EQ(rising.Pick(dial), want) << "n=" << n << " dial=" << dial;
        ASSERT_EQ(bucket.Pick(dial), want) << "n=" << n << " dial=" << dial;
        ASSERT_EQ(WithWinnerSearch(anchors, 65536, [&](const auto& s) { return s.Pick(dial); }),
                  want);
      }
    }
  }
}

TEST(WinnerSearchTest, FallingAnchorsKeepTheBinarySearchsOwnPath) {
  Anchors anchors(3);
  anchors.Set(0, 50000);
  anchors.Set(1, 10000);
  anchors.Set(2, 60000);
  EXPECT_FALSE(anchors.rising);
  // The binary search looks at the middle anchor first, finds it below the
  // dial and goes right, past anchor 0 that would reach the dial: a search
  // for the first reaching anchor would answer 0.
  auto pick = [&](uint32_t dial) {
    return WithWinnerSearch(anchors, 65536, [&](const auto& s) { return s.Pick(dial); });
  };
  EXPECT_EQ(pick(20000), PickLiteral(anchors.values.data(), 3, 20000));
  EXPECT_EQ(pick(20000), 2u);
  EXPECT_EQ((RisingSearch{anchors.values.data(), 3}.Pick(20000)), 0u);
  EXPECT_EQ(pick(55000), 2u);
  EXPECT_EQ(pick(65535), 3u) << "no anchor reaches the dial";
}

TEST(WinnerSearchTest, AnchorsAreClampedBeforeConversion) {
  EXPECT_EQ(AnchorOf(0.5, 1.0), 32767);
  EXPECT_EQ(AnchorOf(2.0, 1.0), 65535);
  EXPECT_EQ(AnchorOf(-1.0, 1.0), 0);
  EXPECT_EQ(AnchorOf(std::nan(""), 1.0), 0);
  EXPECT_EQ(AnchorOf(1.0 / 3.0, 1.0), 21845);
}

}  // namespace
}  // namespace mirvanta::hv
