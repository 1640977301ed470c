/*
 * Holds the hash functions to a second XXH64 worked out here step by step, and to fixed values.
 * The second version is first tied to two constants; after that, random bytes go through both it
 * and the linked code, whole and in pieces, and the results must match. The generators have fixed
 * seeds, so a failing input comes back on the next run. The remaining tests reduce enum names and
 * number lists to the string and byte hashes.
 */
#include "internal/hv/xxhash.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "internal/hv/model.h"

namespace mirvanta::hv {
namespace {

// XXH64 written out from the published algorithm, seed 0: an oracle
// independent of the library the code links.
uint64_t Rotl(uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }
constexpr uint64_t P1 = 0x9E3779B185EBCA87ULL, P2 = 0xC2B2AE3D27D4EB4FULL,
                   P3 = 0x165667B19E3779F9ULL, P4 = 0x85EBCA77C2B2AE63ULL,
                   P5 = 0x27D4EB2F165667C5ULL;
// Builds the word from its last byte down, so it reads little-endian on any host and needs no
// alignment: 01 followed by seven zero bytes gives 1.
uint64_t Read64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
uint64_t Round(uint64_t acc, uint64_t lane) { return Rotl(acc + lane * P2, 31) * P1; }
uint64_t Merge(uint64_t acc, uint64_t v) { return (acc ^ Round(0, v)) * P1 + P4; }
uint64_t OracleXxh64(const std::vector<uint8_t>& data) {
  const uint8_t* p = data.data();
  size_t n = data.size();
  uint64_t h;
  // Whole stripes go through four lanes and the rest through the tail steps: 77 bytes make two
  // stripes, then one 8-byte word, one 4-byte word and a single byte.
  if (n >= 32) {
    // Unsigned arithmetic wraps modulo 2^64, which the algorithm relies on; 0 - P1 is that wrap,
    // not an error.
    uint64_t v1 = P1 + P2, v2 = P2, v3 = 0, v4 = 0 - P1;
    while (n >= 32) {
      v1 = Round(v1, Read64(p));
      v2 = Round(v2, Read64(p + 8));
      v3 = Round(v3, Read64(p + 16));
      v4 = Round(v4, Read64(p + 24));
      p += 32;
      n -= 32;
    }
    h = Rotl(v1, 1) + Rotl(v2, 7) + Rotl(v3, 12) + Rotl(v4, 18);
    h = Merge(Merge(Merge(Merge(h, v1), v2), v3), v4);
  } else {
    h = P5;
  }
  // The full length goes in, not n, which by now counts only the bytes left after the stripes.
  h += data.size();
  for (; n >= 8; n -= 8, p += 8) h = Rotl(h ^ Round(0, Read64(p)), 27) * P1 + P4;
  if (n >= 4) {
    // Each byte is widened before its shift; as an int, a p[3] of 0x80 or more would reach the
    // sign bit and spread ones into the upper half.
    uint64_t w = uint64_t{p[0]} | uint64_t{p[1]} << 8 | uint64_t{p[2]} << 16 | uint64_t{p[3]} << 24;
    h = Rotl(h ^ (w * P1), 23) * P2 + P3;
    p += 4;
    n -= 4;
  }
  for (; n > 0; --n, ++p) h = Rotl(h ^ (*p * P5), 11) * P1;
  h ^= h >> 33;
  h *= P2;
  h ^= h >> 29;
  h *= P3;
  h ^= h >> 32;
  return h;
}

TEST(XxhashTest, AgreesWithTheWrittenOutAlgorithm) {
  const std::string word = "MirvantaStudio";
  EXPECT_EQ(OracleXxh64(std::vector<uint8_t>(word.begin(), word.end())), kMirvantaStudioHash);
  EXPECT_EQ(OracleXxh64(std::vector<uint8_t>(131072, 0)), 0xE12ECC387A955073ULL);
  std::mt19937 gen(3);
  // Lengths 0 to 199 meet every tail of 0 to 31 bytes, both without a stripe and after one or
  // more.
  for (size_t n = 0; n < 200; ++n) {
    std::vector<uint8_t> data(n);
    for (auto& b : data) b = static_cast<uint8_t>(gen());
    ASSERT_EQ(Hash64FromBytes(data), OracleXxh64(data)) << n;
  }
}

// Bytes handed over in pieces hash as the whole, however they are cut:
// empty pieces, pieces shorter than a 32-byte stripe, pieces that end inside
// one, and whole stripes.
TEST(XxhashTest, StreamAgreesWithTheWholeHowEverCut) {
  std::mt19937 gen(7);
  for (size_t n : {0u, 1u, 31u, 32u, 33u, 100u, 1000u, 6144u}) {
    std::vector<uint8_t> data(n);
    for (auto& b : data) b = static_cast<uint8_t>(gen());
    for (size_t piece : {1u, 5u, 31u, 32u, 64u, 77u, 0u}) {
      Hash64Stream stream;
      for (size_t at = 0; at < n;) {
        // 0: pieces of random length, empty ones among them.
        const size_t len = std::min(n - at, piece == 0 ? gen() % 70 : piece);
        stream.Update(data.data() + at, len);
        at += len;
      }
      // An empty update with a null pointer must leave the digest as it was; for n = 0 it is the
      // only call made.
      stream.Update(nullptr, 0);
      ASSERT_EQ(stream.Digest(), OracleXxh64(data)) << n << " in pieces of " << piece;
    }
  }
}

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

// The numbers join into 16 bytes with no count or separator, so an empty list hashes like the
// empty text.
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
  // Equality is allowed because two readings may fall on the same clock tick.
  EXPECT_GE(CurrTimeAsSeed(), a);
}

}  // namespace
}  // namespace mirvanta::hv
