// The session index's writers beside its readers: no writer waits for one
// shard while it holds another, none made from a callback waits for the
// records another reader holds, a writer gets in between back-to-back
// counts, and the shards' logs stay bounded on every path. The map index is the
// oracle of what the index holds afterwards; a watchdog ends the process
// when nothing progresses, rather than any timed assertion.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "internal/memory/index_session.h"
#include "internal/memory/index_testing.h"

namespace mirvanta::memory {
namespace {

const std::shared_ptr<base::Context> kCtx = base::Background();

// Slot i of shard k (pages are dealt to the 16 shards in turn).
uint32_t SlotOf(uint32_t shard, uint32_t i) { return (i / 256) * 4096 + shard * 256 + i % 256; }

void ExpectSameSlots(const AssociativeIndex& session, const MapIndex& oracle) {
  for (uint32_t slot : oracle.Slots()) {
    ASSERT_EQ(Reports(session, slot), Reports(oracle, slot)) << slot;
  }
}

struct Counted {
  std::vector<uint32_t> counts = std::vector<uint32_t>(size_t{1} << 16);
  std::vector<uint16_t> touched;
};

Counted Count(const AssociativeIndex& index, const std::vector<uint32_t>& slots) {
  Counted c;
  base::Error err = index.CountHints(kCtx, slots, c.counts, &c.touched);
  EXPECT_TRUE(err.ok()) << err.Text();
  return c;
}

// Two readers iterate a slot of shard 1 of one index and, from each
// callback, slots of shard 0 of the other, crosswise; two writers impress
// 2-entry batches over shards 0 and 1 of each. A writer that held shard 0
// while it waited for shard 1 would wait for a reader that waits for it.
void ExpectCrossNestingWithBatchWriters(bool debug_layout) {
  PrototypeGuard guard;
  auto a = MakeSession();
  auto b = MakeSession();
  MapIndex oracle_a(a->IndexOpt());
  MapIndex oracle_b(b->IndexOpt());
  if (!debug_layout) {
    // One debug entry in a slot of its own turns shards 0 and 1 of both
    // into bytes; the bare batches that follow go to bytes shards.
    IndexEntryPrototype16()->Store(IndexEntry16DebugLayout());
    for (AssociativeIndex* index : {a.get(), b.get(), static_cast<AssociativeIndex*>(&oracle_a),
                                    static_cast<AssociativeIndex*>(&oracle_b)}) {
      const IndexImpression two[] = {{SlotOf(0, 200), uint64_t{1} << 48, "bytes"},
                                     {SlotOf(1, 200), uint64_t{1} << 48, "bytes"}};
      ASSERT_TRUE(index->ImpressAll(kCtx, 0, two).ok());
    }
    IndexEntryPrototype16()->Store(IndexEntry16Layout());
  } else {
    IndexEntryPrototype16()->Store(IndexEntry16DebugLayout());
  }
  std::atomic<long> progress{0};
  std::atomic<long> reads{0};
  std::atomic<int> writers_left{2};
  std::atomic<int> readers_left{2};
  std::atomic<int> bad{0};
  Watchdog watchdog(progress, "batch writers beside cross-nested iterations");
  auto writer = [&](AssociativeIndex& index, MapIndex& oracle, int seed) {
    std::mt19937 rng(seed);
    // Batches of the debug layout take the write locks, and cost more.
    for (int round = 0; round < (debug_layout ? 400 : 4000); ++round) {
      // Paced by the readers, so that both sides run all along.
      while (reads.load() < round / 4 && readers_left.load() > 0) std::this_thread::yield();
      const IndexImpression two[] = {{SlotOf(0, rng() % 8), uint64_t{rng() % 50} << 48, "w0"},
                                     {SlotOf(1, rng() % 8), uint64_t{rng() % 50} << 48, "w1"}};
      if (!index.ImpressAll(kCtx, 0, two).ok()) ++bad;
      (void)oracle.ImpressAll(kCtx, 0, two);
      ++progress;
    }
    --writers_left;
  };
  auto reader = [&](const AssociativeIndex& outer, const AssociativeIndex& inner, int seed) {
    std::mt19937 rng(seed);
    while (writers_left.load() > 0) {
      base::Error err =
          outer.Iterate(kCtx, SlotOf(1, rng() % 8), [&](const auto&, uint32_t, std::string_view) {
            for (int i = 0; i < 4; ++i) {
              base::Error inner_err = inner.Iterate(
                  kCtx, SlotOf(0, rng() % 8),
                  [](const auto&, uint32_t, std::string_view) { return base::Error(); });
              if (!inner_err.ok()) return inner_err;
            }
            return base::Error();
          });
      if (!err.ok()) ++bad;
      ++progress;
      ++reads;
    }
    --readers_left;
  };
  std::thread w_a([&] { writer(*a, oracle_a, 1); });
  std::thread w_b([&] { writer(*b, oracle_b, 2); });
  std::thread r_1([&] { reader(*a, *b, 3); });
  std::thread r_2([&] { reader(*b, *a, 4); });
  w_a.join();
  w_b.join();
  r_1.join();
  r_2.join();
  EXPECT_EQ(bad.load(), 0);
  ExpectSameSlots(*a, oracle_a);
  ExpectSameSlots(*b, oracle_b);
}

TEST(SessionIndexWritersTest, BatchWritersNeverDeadlockWithCrossNestedIterationsUnderTheDebugLayout) {
  ExpectCrossNestingWithBatchWriters(true);
}

TEST(SessionIndexWritersTest, BatchWritersNeverDeadlockWithCrossNestedIterationsOverBytesShards) {
  ExpectCrossNestingWithBatchWriters(false);
}

// Two threads, each in a callback of its iteration of one index, impress
// into the shard of the other that the other is iterating, 300,000 times:
// neither waits for the other's read, and reads afterwards find them all.
// What the writers replaced while the reads were held waits for them to
// end; the next write into the shard frees it, and the index then keeps
// no more than a few retired blocks beside its records.
TEST(SessionIndexWritersTest, ImpressionsFromCallbacksCrosswisePastTheBoundNeverWait) {
  auto a = MakeSession();
  auto b = MakeSession();
  MapIndex oracle_a(a->IndexOpt());
  MapIndex oracle_b(b->IndexOpt());
  ASSERT_TRUE(a->Impress(kCtx, SlotOf(0, 0), 0, uint64_t{1} << 48, "").ok());
  ASSERT_TRUE(b->Impress(kCtx, SlotOf(0, 0), 0, uint64_t{1} << 48, "").ok());
  ASSERT_TRUE(oracle_a.Impress(kCtx, SlotOf(0, 0), 0, uint64_t{1} << 48, "").ok());
  ASSERT_TRUE(oracle_b.Impress(kCtx, SlotOf(0, 0), 0, uint64_t{1} << 48, "").ok());
  // Many times what one shard's log takes before it is brought in.
  constexpr int kEntries = 300000;
  std::atomic<long> progress{0};
  std::atomic<int> bad{0};
  Watchdog watchdog(progress, "impressions from callbacks, crosswise");
  std::barrier both_reading(2);
  auto run = [&](const AssociativeIndex& outer, AssociativeIndex& into) {
    base::Error err = outer.Iterate(kCtx, SlotOf(0, 0), [&](const auto&, uint32_t, std::string_view) {
      both_reading.arrive_and_wait();
      for (int i = 0; i < kEntries; ++i) {
        if (!into.Impress(kCtx, SlotOf(0, 1 + i % 64), 0, uint64_t(i % 999) << 48, "").ok()) ++bad;
        ++progress;
      }
      both_reading.arrive_and_wait();  // still reading while the other impresses
      return base::Error();
    });
    if (!err.ok()) ++bad;
  };
  std::thread one([&] { run(*a, *b); });
  std::thread two([&] { run(*b, *a); });
  one.join();
  two.join();
  EXPECT_EQ(bad.load(), 0);
  for (int i = 0; i < kEntries; ++i) {
    ASSERT_TRUE(oracle_a.Impress(kCtx, SlotOf(0, 1 + i % 64), 0, uint64_t(i % 999) << 48, "").ok());
    ASSERT_TRUE(oracle_b.Impress(kCtx, SlotOf(0, 1 + i % 64), 0, uint64_t(i % 999) << 48, "").ok());
  }
  ExpectSameSlots(*a, oracle_a);
  ExpectSameSlots(*b, oracle_b);

  // The same entries written calmly, as a measure of the records' heap.
  auto calm = MakeSession();
  ASSERT_TRUE(calm->Impress(kCtx, SlotOf(0, 0), 0, uint64_t{1} << 48, "").ok());
  for (int i = 0; i < kEntries; ++i) {
    ASSERT_TRUE(calm->Impress(kCtx, SlotOf(0, 1 + i % 64), 0, uint64_t(i % 999) << 48, "").ok());
  }
  for (AssociativeIndex* index : {a.get(), b.get(), calm.get()}) {
    ASSERT_TRUE(index->Impress(kCtx, SlotOf(0, 0), 0, uint64_t{1} << 48, "").ok());
  }
  EXPECT_LE(SessionIndexHeapBytes(*a), SessionIndexHeapBytes(*calm) + 32768 * 6);
  EXPECT_LE(SessionIndexHeapBytes(*b), SessionIndexHeapBytes(*calm) + 32768 * 6);
}

// Two threads, each in a callback of its iteration of one index, impress
// batches over shards 0 and 1 of the other, whose shard 0 the other is
// iterating all along: first under the debug layout, then (once both are
// done) 2-byte batches, which come after the debug entries that wait. No
// batch waits for the other thread's read; a read of the index impressed,
// right after a batch, finds it; reads and counts afterwards agree with
// the oracle under both layouts.
TEST(SessionIndexWritersTest, BatchesOfEveryLayoutFromCallbacksCrosswiseNeverWait) {
  PrototypeGuard guard;
  IndexEntryPrototype16()->Store(IndexEntry16DebugLayout());
  auto a = MakeSession();
  auto b = MakeSession();
  MapIndex oracle_a(a->IndexOpt());
  MapIndex oracle_b(b->IndexOpt());
  for (AssociativeIndex* index : {a.get(), b.get(), static_cast<AssociativeIndex*>(&oracle_a),
                                  static_cast<AssociativeIndex*>(&oracle_b)}) {
    ASSERT_TRUE(index->Impress(kCtx, SlotOf(0, 0), 0, uint64_t{1} << 48, "held").ok());
  }
  constexpr int kBatches = 1500;
  auto batch_of = [](int i, bool debug) {
    return std::vector<IndexImpression>{
        {SlotOf(0, 1 + i % 32), uint64_t(i % 999) << 48, debug ? "s0" : ""},
        {SlotOf(1, i % 32), uint64_t(i % 777) << 48, debug ? "s1" : ""}};
  };
  std::atomic<long> progress{0};
  std::atomic<int> bad{0};
  std::atomic<int> unseen{0};
  Watchdog watchdog(progress, "batches from callbacks, crosswise");
  int phase = 0;
  std::barrier both_reading(2, [&phase]() noexcept {
    // Between the phases, while both threads still read.
    if (++phase == 2) IndexEntryPrototype16()->Store(IndexEntry16Layout());
  });
  auto run = [&](const AssociativeIndex& outer, AssociativeIndex& into) {
    base::Error err = outer.Iterate(kCtx, SlotOf(0, 0), [&](const auto&, uint32_t, std::string_view) {
      both_reading.arrive_and_wait();
      for (bool debug : {true, false}) {
        for (int i = 0; i < kBatches; ++i) {
          const std::vector<IndexImpression> batch = batch_of(i, debug);
          if (!into.ImpressAll(kCtx, 0, batch).ok()) ++bad;
          ++progress;
          if (i % 8 != 0) continue;
          bool found = false;
          for (const auto& [hint, label] : Reports(into, batch[0].slot).first) {
            found = found || hint == batch[0].target >> 48;
          }
          if (!found) ++unseen;
        }
        both_reading.arrive_and_wait();  // the layout changes here
      }
      return base::Error();
    });
    if (!err.ok()) ++bad;
  };
  std::thread one([&] { run(*a, *b); });
  std::thread two([&] { run(*b, *a); });
  one.join();
  two.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(unseen.load(), 0);
  ASSERT_TRUE(IndexEntryPrototype16()->Load().BareEntries());
  for (bool debug : {true, false}) {
    IndexEntryPrototype16()->Store(debug ? IndexEntry16DebugLayout() : IndexEntry16Layout());
    for (int i = 0; i < kBatches; ++i) {
      ASSERT_TRUE(oracle_a.ImpressAll(kCtx, 0, batch_of(i, debug)).ok());
      ASSERT_TRUE(oracle_b.ImpressAll(kCtx, 0, batch_of(i, debug)).ok());
    }
  }
  std::vector<uint32_t> probe;
  for (uint32_t i = 0; i < 40; ++i) probe.push_back(SlotOf(i % 2, i / 2));
  for (bool debug : {false, true}) {
    IndexEntryPrototype16()->Store(debug ? IndexEntry16DebugLayout() : IndexEntry16Layout());
    SCOPED_TRACE(debug ? "read under the debug layout" : "read under the 2-byte layout");
    ExpectSameSlots(*a, oracle_a);
    ExpectSameSlots(*b, oracle_b);
    if (debug) continue;
    Counted got = Count(*a, probe);
    Counted want = Count(oracle_a, probe);
    EXPECT_EQ(got.touched, want.touched);
    EXPECT_EQ(got.counts, want.counts);
  }
}

// Three threads count long probes back to back, so that some count always
// reads every shard; a writer fills one shard's log again and again, and
// brings it in each time beside the counts, which it does not wait for.
TEST(SessionIndexWritersTest, AWriterGetsInBesideBackToBackCounts) {
  auto index = MakeSession();
  MapIndex oracle(index->IndexOpt());
  std::vector<uint32_t> probe;
  std::vector<IndexImpression> batch;
  for (uint32_t s = 0; s < 16 * 512; ++s) {
    const uint32_t slot = SlotOf(s % 16, s / 16);
    probe.push_back(slot);
    batch.push_back({slot, uint64_t{s % 777} << 48, ""});
  }
  ASSERT_TRUE(index->ImpressAll(kCtx, 0, batch).ok());
  ASSERT_TRUE(oracle.ImpressAll(kCtx, 0, batch).ok());
  std::atomic<long> progress{0};
  std::atomic<bool> stop{false};
  Watchdog watchdog(progress, "a writer beside back-to-back counts");
  std::vector<std::thread> counters;
  for (int t = 0; t < 3; ++t) {
    counters.emplace_back([&] {
      while (!stop.load()) (void)Count(*index, probe);
    });
  }
  // Into shard 3 only, 1,000 entries a batch, to past twice the bound.
  batch.clear();
  for (uint32_t i = 0; i < 1000; ++i) batch.push_back({SlotOf(3, i % 300), uint64_t{i} << 48, ""});
  for (int round = 0; round < 600; ++round) {
    ASSERT_TRUE(index->ImpressAll(kCtx, 0, batch).ok());
    ++progress;
  }
  stop = true;
  for (std::thread& t : counters) t.join();
  for (int round = 0; round < 600; ++round) ASSERT_TRUE(oracle.ImpressAll(kCtx, 0, batch).ok());
  Counted got = Count(*index, probe);
  Counted want = Count(oracle, probe);
  EXPECT_EQ(got.touched, want.touched);
  EXPECT_EQ(got.counts, want.counts);
  ExpectSameSlots(*index, oracle);
}

// Once a shard holds entries of another layout, batches of bare hints over
// every shard still go through the logs, which stay within their room, as
// they do when every entry is a bare hint, and reads agree with the
// oracle.
TEST(SessionIndexWritersTest, BareBatchesStayWithinTheBoundAfterAShardLeftTheCompactForm) {
  PrototypeGuard guard;
  auto mixed = MakeSession();
  auto compact = MakeSession();
  MapIndex oracle(mixed->IndexOpt());
  IndexEntryPrototype16()->Store(IndexEntry16DebugLayout());
  ASSERT_TRUE(mixed->Impress(kCtx, SlotOf(0, 255), 0, uint64_t{1} << 48, "to bytes").ok());
  ASSERT_TRUE(oracle.Impress(kCtx, SlotOf(0, 255), 0, uint64_t{1} << 48, "to bytes").ok());
  IndexEntryPrototype16()->Store(IndexEntry16Layout());
  std::mt19937 rng(5);
  std::vector<IndexImpression> batch;
  for (int round = 0; round < 400; ++round) {
    batch.clear();
    for (int i = 0; i < 1000; ++i) {
      batch.push_back({SlotOf(rng() % 16, rng() % 2048), uint64_t{rng() % 4000} << 48, ""});
    }
    ASSERT_TRUE(mixed->ImpressAll(kCtx, 0, batch).ok());
    ASSERT_TRUE(compact->ImpressAll(kCtx, 0, batch).ok());
    ASSERT_TRUE(oracle.ImpressAll(kCtx, 0, batch).ok());
  }
  // The mixed index's heap leaves out shard 0's bytes; the rest are alike.
  EXPECT_LE(SessionIndexHeapBytes(*mixed), SessionIndexHeapBytes(*compact) * 11 / 10);
  std::vector<uint32_t> probe;
  for (uint32_t s = 0; s < 600; ++s) probe.push_back(SlotOf(s % 16, (s * 37) % 2048));
  Counted got = Count(*mixed, probe);
  Counted want = Count(oracle, probe);
  EXPECT_EQ(got.touched, want.touched);
  EXPECT_EQ(got.counts, want.counts);
  ExpectSameSlots(*mixed, oracle);
}

}  // namespace
}  // namespace mirvanta::memory
