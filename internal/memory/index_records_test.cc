#include "internal/memory/index_records.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <map>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "internal/memory/index_reclaim.h"

namespace mirvanta::memory {
namespace {

using Want = std::map<uint32_t, std::vector<uint16_t>>;

std::vector<uint16_t> Units(const HintRecords& records, uint32_t slot) {
  std::vector<uint16_t> got;
  records.ForEach(slot, [&](uint16_t u) { got.push_back(u); });
  return got;
}

void ExpectRecords(const HintRecords& records, const Want& want, const char* when) {
  for (const auto& [slot, units] : want) {
    ASSERT_EQ(Units(records, slot), units) << slot << " " << when;
    ASSERT_EQ(records.Count(slot), units.size()) << slot << " " << when;
    std::vector<uint16_t> gathered;
    std::span<const uint16_t> view;
    if (records.View(slot, &view, &gathered)) gathered.assign(view.begin(), view.end());
    ASSERT_EQ(gathered, units) << slot << " " << when;
  }
}

// Pages fill from sparse to dense at every size around the turn, one unit
// at a time, with each slot's units coming back in order; the last page
// of a vector 2^24 bits wide and the pages past it (the two largest
// models') are found too.
TEST(HintRecordsTest, KeepsEachSlotsUnitsInOrderThroughEveryForm) {
  HintRecords records;
  Want want;
  std::mt19937 rng(3);
  const uint32_t bases[] = {0, 256, 0xFFFF00u, 1u << 24, 0xFFFFFF00u};
  for (uint32_t n = 0; n < 3 * HintRecords::kDensePage; ++n) {
    for (uint32_t base : bases) {
      // Page `base` takes most of its units in two slots, the rest spread.
      const uint32_t slot = base + (rng() % 4 == 0 ? rng() % 256 : rng() % 2);
      const auto unit = static_cast<uint16_t>(rng());
      records.AppendAll({&slot, 1}, {&unit, 1}, 1);
      want[slot].push_back(unit);
    }
    if (n == HintRecords::kDensePage - 1 || n == HintRecords::kDensePage ||
        n == 3 * HintRecords::kDensePage - 1) {
      ExpectRecords(records, want, "after single units");
    }
  }
  EXPECT_EQ(records.size(), std::size(bases) * 3 * size_t{HintRecords::kDensePage});
  EXPECT_EQ(records.Count(512), 0u);
  EXPECT_EQ(records.Count(0x7FFFFFFFu), 0u);
}

// Batches of every size, of both widths (bare hints, and the eight units
// of a 16-byte entry) through AppendAll and of bare hints in slot order
// through AppendSorted, in turn, with slots repeated inside a batch, over
// sparse, turning and dense pages and pages far apart: each slot's units
// come back in the order of the batches and of the entries within them,
// and every unit is counted.
TEST(HintRecordsTest, BatchesKeepEachSlotsOrder) {
  HintRecords records;
  Want want;
  std::mt19937 rng(9);
  const uint32_t bases[] = {0, 256, 512 * 256, 1u << 24, 0xFFFFFF00u};
  constexpr uint32_t kSorted = 0;  // a width of 1, the batch in slot order
  for (const size_t size : {1, 5, 63, 64, 65, 300, 1500, 4000, 9000, 9000, 64, 1}) {
    for (const uint32_t width : {1u, 8u, kSorted}) {
      std::vector<std::pair<uint32_t, std::vector<uint16_t>>> batch;
      for (size_t i = 0; i < size; ++i) {
        const uint32_t base = bases[rng() % 5];
        const auto low = static_cast<uint32_t>(rng() % 3 == 0 ? rng() % 256 : rng() % 4);
        batch.push_back({base + low, {}});
        for (uint32_t j = 0; j < std::max(width, 1u); ++j) {
          batch.back().second.push_back(static_cast<uint16_t>(rng()));
        }
      }
      if (width == kSorted) {
        std::stable_sort(batch.begin(), batch.end(),
                         [](const auto& x, const auto& y) { return x.first < y.first; });
      }
      std::vector<uint32_t> slots;
      std::vector<uint16_t> units;
      for (const auto& [slot, entry] : batch) {
        slots.push_back(slot);
        units.insert(units.end(), entry.begin(), entry.end());
        want[slot].insert(want[slot].end(), entry.begin(), entry.end());
      }
      if (width == kSorted) {
        size_t done = 0;
        records.AppendSorted(slots, units, &done);
        EXPECT_EQ(done, slots.size());
      } else {
        records.AppendAll(slots, units, width);
      }
      ExpectRecords(records, want, width == kSorted ? "after a sorted batch" : "after a batch");
    }
  }
  size_t all = 0;
  for (const auto& [slot, expected] : want) all += expected.size();
  EXPECT_EQ(records.size(), all);
}

// A slot of more units than its word can count keeps its length in its
// block, through appends one by one and in batches, and reads back whole.
TEST(HintRecordsTest, ASlotPastTheWordsCountReadsWhole) {
  HintRecords records;
  Want want;
  const uint32_t slot = 5;
  std::vector<uint32_t> slots;
  std::vector<uint16_t> units;
  for (uint32_t i = 0; i < 70000; ++i) {
    const auto u = static_cast<uint16_t>(i * 7);
    want[slot].push_back(u);
    // Runs of 500 in batches of 100, then of 500 one by one in slot order.
    if (i % 1000 >= 500) {
      size_t done = 0;
      records.AppendSorted({&slot, 1}, {&u, 1}, &done);
      ASSERT_EQ(done, 1u);
    } else {
      slots.push_back(slot);
      units.push_back(u);
      if (slots.size() == 100) {
        records.AppendAll(slots, units, 1);
        slots.clear();
        units.clear();
      }
    }
    // (Batches are whole at the end of each run of 500 in place.)
    if (i == 64999 || i == 65499 || i == 65999) ExpectRecords(records, want, "about the word's bound");
  }
  ExpectRecords(records, want, "past the word's bound");
}

// Readers beside one writer see, at every read, a prefix of what the
// writer wrote, made of whole batches, while pages turn dense and blocks
// grow; what the writer replaced waits while a read is held and is freed
// once none is.
TEST(HintRecordsTest, ReadersSeeWholeBatchesAndHoldBackOnlyWhatTheyMayRead) {
  HintRecords records;
  constexpr uint32_t kBatch = 5;  // units of one slot per batch
  constexpr uint32_t kBatches = 1500;
  const uint32_t slots_of_batch[] = {3, 3, 3, 3, 3, 700, 700, 700, 700, 700};
  std::atomic<uint32_t> written{0};
  std::atomic<bool> failed{false};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (written.load(std::memory_order_acquire) < kBatches) {
        const uint32_t before = written.load(std::memory_order_acquire);
        for (const uint32_t slot : {3u, 700u}) {
          ReadSection read;
          std::vector<uint16_t> got = Units(records, slot);
          // Unit i of the slot is i, and batches come whole.
          bool ok = got.size() % kBatch == 0 && got.size() >= before * kBatch;
          for (size_t i = 0; ok && i < got.size(); ++i) ok = got[i] == static_cast<uint16_t>(i);
          if (!ok) failed = true;
        }
      }
    });
  }
  for (uint32_t b = 0; b < kBatches; ++b) {
    std::vector<uint16_t> units;
    for (uint32_t j = 0; j < 2 * kBatch; ++j) units.push_back(static_cast<uint16_t>(b * kBatch + j % kBatch));
    records.AppendAll(slots_of_batch, units, 1);
    records.Reclaim(0);
    records.Reclaim(ShardOf(700));
    written.store(b + 1, std::memory_order_release);
  }
  for (std::thread& t : readers) t.join();
  EXPECT_FALSE(failed.load());

  // A read held on another thread keeps what is retired after it began.
  std::atomic<int> stage{0};
  std::thread holder([&] {
    ReadSection read;
    stage = 1;
    while (stage.load() != 2) std::this_thread::yield();
  });
  while (stage.load() != 1) std::this_thread::yield();
  for (uint32_t b = 0; b < 2000; ++b) {
    const uint32_t slot = 256 * 16 * b;  // shard 0, a page of its own each
    const uint16_t unit = 1;
    records.AppendAll({&slot, 1}, {&unit, 1}, 1);
    for (int k = 0; k < 40; ++k) records.AppendAll({&slot, 1}, {&unit, 1}, 1);
    records.Reclaim(0);
  }
  const size_t held = records.RetiredBytes();
  EXPECT_GT(held, size_t{256} << 10);
  stage = 2;
  holder.join();
  // The writer asks the readers again once a millisecond has passed, even
  // when it retires nothing more.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  const uint32_t slot = 0;
  const uint16_t unit = 1;
  for (int k = 0; k < 200; ++k) {
    records.AppendAll({&slot, 1}, {&unit, 1}, 1);
    records.Reclaim(0);
  }
  EXPECT_LT(records.RetiredBytes(), held / 4);
}

}  // namespace
}  // namespace mirvanta::memory
