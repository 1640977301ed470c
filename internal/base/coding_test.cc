/*
 * Checks the big-endian integer helpers against written-out bytes: encoding and decoding agree,
 * encoded strings sort like their numbers, and short input is refused.
 */
#include "internal/base/coding.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace mirvanta::base {
namespace {

TEST(CodingTest, WritesMostSignificantByteFirstAndReadsItBack) {
  struct Case {
    uint64_t v;
    std::string bytes;
  };
  // The explicit length 8 matters: built from a bare literal, the string for 1 would end at its
  // first zero byte.
  const Case cases[] = {
      {0, std::string(8, '\0')},
      {1, std::string("\0\0\0\0\0\0\0\x01", 8)},
      {0x0102030405060708ULL, "\x01\x02\x03\x04\x05\x06\x07\x08"},
      {~uint64_t{0}, std::string(8, '\xff')},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeFixed64BE(c.v), c.bytes);
    uint64_t back = 0;
    ASSERT_TRUE(DecodeFixed64BE(c.bytes, &back));
    EXPECT_EQ(back, c.v);
    std::string appended = "x";
    AppendFixed64BE(&appended, c.v);
    EXPECT_EQ(appended, "x" + c.bytes);
  }
  unsigned char b4[4];
  PutFixed32BE(b4, 0xA1B2C3D4u);
  EXPECT_EQ(b4[0], 0xA1);
  EXPECT_EQ(GetFixed32BE(b4), 0xA1B2C3D4u);
  unsigned char b2[2];
  PutFixed16BE(b2, 0xBEEF);
  EXPECT_EQ(b2[0], 0xBE);
  EXPECT_EQ(GetFixed16BE(b2), 0xBEEF);
}

TEST(CodingTest, ByteOrderIsNumberOrder) {
  // From 255 to 256 the last two bytes go from 00 ff to 01 00, which still sorts upward; low byte
  // first would compare ff 00 with 00 01.
  const uint64_t values[] = {0, 1, 255, 256, 1ULL << 40, ~uint64_t{0} - 1, ~uint64_t{0}};
  for (size_t i = 1; i < std::size(values); ++i) {
    EXPECT_LT(EncodeFixed64BE(values[i - 1]), EncodeFixed64BE(values[i]));
  }
}

TEST(CodingTest, DecodeRefusesShortInput) {
  // Starting from 7 shows that a refused decode leaves the output untouched.
  uint64_t v = 7;
  EXPECT_FALSE(DecodeFixed64BE(std::string(7, '\x01'), &v));
  EXPECT_EQ(v, 7u);
}

}  // namespace
}  // namespace mirvanta::base
