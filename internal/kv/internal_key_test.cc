/*
 * Checks the key encoding and comparator against a hand-written table and a randomly built
 * reference order, then the stored value format by a round trip. The comparator tests run on keys
 * built by InternalKey, so encoding and ordering are tested together. The random test also splits
 * each sorted key again with UserKeyOf and VersionOf, which shows that nothing is lost on the way.
 */
#include "internal/kv/internal_key.h"

#include <algorithm>
#include <random>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "internal/kv/stored_value.h"

namespace mirvanta::kv {
namespace {

// Reduces the result to -1, 0 or 1, because Compare passes on memcmp results, of which only the
// sign is defined.
int Cmp(std::string_view uk_a, uint64_t va, std::string_view uk_b, uint64_t vb) {
  std::string a = InternalKey(uk_a, va), b = InternalKey(uk_b, vb);
  int r = InternalKeyComparator()->Compare(a, b);
  return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

TEST(InternalKeyTest, OrdersByUserKeyThenNewestVersionFirst) {
  // Versions 0x0100 and 0x00ff end, once complemented, in the bytes fe ff and ff 00, so the larger
  // version compares lower and the result is -1. Little-endian bytes would give the opposite
  // order.
  struct Case {
    std::string a;
    uint64_t va;
    std::string b;
    uint64_t vb;
    int want;
  } cases[] = {
      {"a", 1, "b", 1, -1},
      {"a", 9, "a", 1, -1},  // newer first
      {"a", 1, "a", 9, 1},
      {"a", 5, "a", 5, 0},
      // A user key that is a prefix of another sorts before it with every
      // version; concatenation would put "ab"+version(1) after "ab\x00...".
      {"ab", 1, "abc", UINT64_MAX, -1},
      {"ab", UINT64_MAX, std::string("ab\0", 3), 1, -1},
      {std::string("ab\0", 3), 1, "ab", 2, 1},
      {"\xff", 1, "\xff\xff", 1, -1},
      {"a", 0x0100, "a", 0x00ff, -1},  // versions compare as numbers
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Cmp(c.a, c.va, c.b, c.vb), c.want) << c.a << "@" << c.va << " vs " << c.b << "@" << c.vb;
  }
}

TEST(InternalKeyTest, SortMatchesPairOrderForRandomKeys) {
  std::mt19937_64 rng(7);
  std::vector<std::pair<std::string, uint64_t>> pairs;
  // Keys of one to four bytes from four byte values make shared prefixes and repeated user keys
  // frequent, with 0x00 and 0xff as the extremes. About two thirds of the versions lie in 1 to 5,
  // so neighbours differ by little.
  for (int i = 0; i < 2000; ++i) {
    std::string k(rng() % 4 + 1, '\0');
    for (auto& ch : k) ch = static_cast<char>("ab\x00\xff"[rng() % 4]);
    uint64_t v = rng() % 3 == 0 ? rng() : rng() % 5 + 1;
    pairs.emplace_back(k, v);
  }
  std::vector<std::string> keys;
  for (auto& [k, v] : pairs) keys.push_back(InternalKey(k, v));
  std::sort(keys.begin(), keys.end(), [](const std::string& a, const std::string& b) {
    return InternalKeyComparator()->Compare(a, b) < 0;
  });
  // The reference order needs no encoding: user key ascending, then version descending. Repeated
  // pairs are harmless, since equal elements are interchangeable in both sorts.
  std::sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return a.second > b.second;
  });
  for (size_t i = 0; i < keys.size(); ++i) {
    ASSERT_EQ(UserKeyOf(keys[i]), pairs[i].first) << i;
    ASSERT_EQ(VersionOf(keys[i]), pairs[i].second) << i;
  }
}

TEST(StoredValueTest, RoundTripsEveryField) {
  // The flags appear alone and together, so one leaking into the other shows. The explicit length
  // 3 keeps the zero bytes in the value.
  StoredValue cases[] = {
      {false, false, 0, 0, ""},
      {true, false, 0, 0, ""},
      {false, true, 3, 0, "value"},
      {false, false, 255, 0x0102030405060708ull, std::string_view("\0x\0", 3)},
      {true, true, 1, UINT64_MAX, "v"},
  };
  for (const auto& c : cases) {
    std::string raw;
    AppendStoredValue(&raw, c);
    StoredValue got;
    ASSERT_TRUE(ParseStoredValue(raw, &got));
    EXPECT_EQ(got.deleted, c.deleted);
    EXPECT_EQ(got.discard_earlier_versions, c.discard_earlier_versions);
    EXPECT_EQ(got.meta, c.meta);
    EXPECT_EQ(got.expires_at, c.expires_at);
    EXPECT_EQ(got.value, c.value);
  }
  StoredValue out;
  // The message gives only the size, which differs for all four inputs and so identifies the one
  // wrongly accepted.
  for (std::string bad : {std::string(), std::string("\x00", 1), std::string("\x04\x00\x01", 3),
                          std::string("\x80\x00", 2)}) {
    EXPECT_FALSE(ParseStoredValue(bad, &out)) << bad.size();
  }
}

}  // namespace
}  // namespace mirvanta::kv
