#include "internal/memory/index_records.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <vector>

namespace mirvanta::memory {
namespace {

// Slots in runs, in strides that share their low bits and at random, as
// ON bits of many vectors give them: every record comes back as written
// through every growth of the table, and slots never opened find nothing.
TEST(IndexRecordsTest, FindsEveryRecordThroughGrowth) {
  std::vector<uint32_t> slots;
  for (uint32_t s = 0; s < 3000; ++s) slots.push_back(s);
  for (uint32_t s = 1; s < 3000; ++s) slots.push_back(s << 20);
  std::mt19937 rng(7);
  for (int i = 0; i < 3000; ++i) slots.push_back(static_cast<uint32_t>(rng()));
  slots.push_back(0xFFFFFFFFu);

  IndexRecords records;
  std::map<uint32_t, std::vector<uint8_t>> want;
  for (int round = 0; round < 2; ++round) {
    for (uint32_t s : slots) {
      std::vector<uint8_t>& r = records.Open(s, 16);
      const auto b = static_cast<uint8_t>(s * 31 + round);
      r.push_back(b);
      want[s].push_back(b);
    }
  }
  EXPECT_EQ(records.size(), want.size());
  for (const auto& [s, bytes] : want) {
    auto got = records.Find(s);
    ASSERT_EQ(std::vector<uint8_t>(got.begin(), got.end()), bytes) << s;
  }
  for (uint32_t s : {3000u, 5000u, 0x7FFFFFFFu}) {
    if (!want.count(s)) {
      EXPECT_TRUE(records.Find(s).empty()) << s;
    }
  }
  EXPECT_TRUE(IndexRecords().Find(0).empty());
}

}  // namespace
}  // namespace mirvanta::memory
