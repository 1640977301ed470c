#include "internal/hv/xxhash.h"

#include <gtest/gtest.h>

#include <vector>

namespace mirvanta::hv {
namespace {

TEST(XxhashTest, KnownValues) {
  EXPECT_EQ(Hash64FromString(""), 0xEF46DB3751D8E999ULL);
  EXPECT_EQ(Hash64FromBytes({}), 0xEF46DB3751D8E999ULL);
  EXPECT_EQ(Hash64FromString("a"), 0xD24EC4F1A98C6E5BULL);
  EXPECT_EQ(MirvantaStudioSeed(), 0x6CC38A4E8A9E35D5ULL);
  EXPECT_TRUE(StudioSeedSelfTest().ok());
  std::vector<uint8_t> zeros(256, 0);
  EXPECT_EQ(Hash64FromBytes(zeros), 0x34C0D99CF5A71A60ULL);
}

TEST(XxhashTest, EnumsHashTheirNames) {
  EXPECT_EQ(HashFromPrewired(Prewired::STEP), 0xC5824F3B5732065AULL);
  EXPECT_EQ(HashFromPrewired(Prewired::PREWIRED_UNKNOWN), Hash64FromString("PREWIRED_UNKNOWN"));
  EXPECT_EQ(HashFromPrewired(Prewired::SET_MARKER), Hash64FromString("SET_MARKER"));
  // A number without a name hashes as the empty text.
  EXPECT_EQ(HashFromPrewired(static_cast<Prewired>(6)), 0xEF46DB3751D8E999ULL);
  EXPECT_EQ(HashFromPrewired(static_cast<Prewired>(-1)), 0xEF46DB3751D8E999ULL);
  EXPECT_EQ(Hash64FromCategory(Category::TERMINAL), Hash64FromString("TERMINAL"));
  EXPECT_EQ(Hash64FromCategory(static_cast<Category>(99)), 0xEF46DB3751D8E999ULL);
}

TEST(XxhashTest, NumbersHashAsBigEndianBytes) {
  const uint8_t bytes[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,
                           0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF};
  const uint64_t numbers[] = {0x0102030405060708ULL, 0xFF};
  EXPECT_EQ(Hash64FromUint64s(numbers), Hash64FromBytes(bytes));
  EXPECT_EQ(Hash64FromUint64s({}), Hash64FromString(""));
}

TEST(XxhashTest, TimeSeedMoves) {
  uint64_t a = CurrTimeAsSeed();
  EXPECT_GT(a, 1600000000ULL * 1000000000ULL);  // after 2020 in nanoseconds
  EXPECT_GE(CurrTimeAsSeed(), a);
}

}  // namespace
}  // namespace mirvanta::hv
