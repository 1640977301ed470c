// Who waits for whom in the session index: readers never wait, a writer
// waits only for writers of its shards, never for a read however long it
// is held; and what a read sees meanwhile: each batch whole per slot, every
// impression that returned before it began, each hint once, in the order
// of first impression. A read is held by a callback that blocks until the
// test lets it go, which it does only once the writer it waits beside has
// returned or a generous deadline has passed (a failure); so a writer that
// waits for readers fails its test rather than hanging it. The map index
// is the oracle of what the index holds afterwards; a watchdog ends the
// process when nothing progresses at all.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/memory/index_session.h"
#include "internal/memory/index_testing.h"

namespace mirvanta::memory {
namespace {

const std::shared_ptr<base::Context> kCtx = base::Background();

// Long enough for any of these tests' work under the sanitizers; short of
// the watchdog's minute, so a writer that waits for a held read fails here.
constexpr auto kDeadline = std::chrono::seconds(30);

// Slot i of shard k (pages are dealt to the 16 shards in turn).
uint32_t SlotOf(uint32_t shard, uint32_t i) { return (i / 256) * 4096 + shard * 256 + i % 256; }

uint64_t TargetOfHint(uint32_t hint) { return uint64_t{hint} << 48; }

// True once `done` holds, false when the deadline passed first.
bool WaitFor(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + kDeadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Holds the callbacks that wait on it until Open.
class Gate {
 public:
  void Wait() const { open_.wait(false); }
  void Open() {
    open_ = true;
    open_.notify_all();
  }

 private:
  std::atomic<bool> open_{false};
};

// The slots of `slots` whose reports differ between the two indexes.
std::vector<uint32_t> Differing(const AssociativeIndex& session, const AssociativeIndex& oracle,
                                const std::vector<uint32_t>& slots) {
  std::vector<uint32_t> out;
  for (uint32_t slot : slots) {
    if (Reports(session, slot) != Reports(oracle, slot)) out.push_back(slot);
  }
  return out;
}

void ExpectSameSlots(const AssociativeIndex& session, const MapIndex& oracle) {
  EXPECT_EQ(Differing(session, oracle, oracle.Slots()), std::vector<uint32_t>{});
}

// The callback of a read that reports each hint at most once, counting
// the repeats into *repeats.
IndexEntryCallback NoRepeats(std::atomic<int>* repeats, std::function<void()> each = {}) {
  auto seen = std::make_shared<std::set<uint32_t>>();
  return [seen, repeats, each](const auto&, uint32_t hint, std::string_view) {
    if (!seen->insert(hint).second) ++*repeats;
    if (each) each();
    return base::Error();
  };
}

// 600 threads read slots of shard 0, some holding each read for a
// millisecond, while writers impress into those slots, one writer's slots
// apart from another's so that the oracle knows their order. Every read
// returns, reports no hint twice, and the index ends as the oracle.
TEST(SessionIndexWaitsTest, SixHundredReadersOfOneShardBesideWritersAllReturn) {
  auto index = MakeSession();
  MapIndex oracle(index->IndexOpt());
  constexpr int kWriters = 8;
  constexpr int kReaders = 600;
  std::atomic<long> progress{0};
  std::atomic<int> readers_left{kReaders};
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::atomic<int> repeats{0};
  Watchdog watchdog(progress, "600 readers of one shard beside writers");
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (uint32_t call = 0;
           !stop.load() && (call < 200 || (call < 2000 && readers_left.load() > 0)); ++call) {
        const uint32_t own = SlotOf(0, w * 8 + call % 8);
        if (call % 2 == 0) {
          if (!index->Impress(kCtx, own, 0, TargetOfHint(call % 64), "").ok()) ++bad;
          (void)oracle.Impress(kCtx, own, 0, TargetOfHint(call % 64), "");
        } else {
          const IndexImpression batch[] = {
              {own, TargetOfHint(call % 64), ""},
              {SlotOf(0, w * 8 + (call + 3) % 8), TargetOfHint(call % 97), ""},
              {SlotOf(5, w), TargetOfHint(call % 97), ""}};
          if (!index->ImpressAll(kCtx, 0, batch).ok()) ++bad;
          (void)oracle.ImpressAll(kCtx, 0, batch);
        }
        ++progress;
      }
    });
  }
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&, r] {
      for (int i = 0; i < 3; ++i) {
        bool held = false;
        const bool hold = (r + i) % 4 == 0;
        base::Error err =
            index->Iterate(kCtx, SlotOf(0, (r * 7 + i) % (kWriters * 8)), NoRepeats(&repeats, [&] {
                             if (hold && !held) {
                               held = true;
                               std::this_thread::sleep_for(std::chrono::milliseconds(1));
                             }
                           }));
        if (!err.ok()) ++bad;
        ++progress;
      }
      --readers_left;
    });
  }
  EXPECT_TRUE(WaitFor([&] { return readers_left.load() == 0; }))
      << readers_left.load() << " readers still reading at the deadline";
  stop = true;
  for (std::thread& t : readers) t.join();
  for (std::thread& t : writers) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(repeats.load(), 0);
  ExpectSameSlots(*index, oracle);
}

// 600 threads impress into shard 0 at once, each into a slot of its own
// and a shared one, by single impressions and batches. Every writer
// returns; each own slot ends as the oracle, and the shared slot holds
// every writer's hint once.
TEST(SessionIndexWaitsTest, SixHundredWritersOfOneShardAllReturn) {
  auto index = MakeSession();
  MapIndex oracle(index->IndexOpt());
  constexpr int kWriters = 600;
  const uint32_t shared = SlotOf(0, kWriters);
  std::atomic<long> progress{0};
  std::atomic<int> writers_left{kWriters};
  std::atomic<int> bad{0};
  Watchdog watchdog(progress, "600 writers of one shard");
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      const uint32_t own = SlotOf(0, w);
      for (uint32_t call = 0; call < 10; ++call) {
        if (call % 2 == 0) {
          if (!index->Impress(kCtx, own, 0, TargetOfHint(call * 7 % 5), "").ok()) ++bad;
          (void)oracle.Impress(kCtx, own, 0, TargetOfHint(call * 7 % 5), "");
        } else {
          const IndexImpression batch[] = {{own, TargetOfHint(100 + call), ""},
                                           {shared, TargetOfHint(1 + w), ""}};
          if (!index->ImpressAll(kCtx, 0, batch).ok()) ++bad;
          (void)oracle.Impress(kCtx, own, 0, TargetOfHint(100 + call), "");
        }
        ++progress;
      }
      --writers_left;
    });
  }
  EXPECT_TRUE(WaitFor([&] { return writers_left.load() == 0; }))
      << writers_left.load() << " writers still impressing at the deadline";
  for (std::thread& t : writers) t.join();
  EXPECT_EQ(bad.load(), 0);
  ExpectSameSlots(*index, oracle);
  std::vector<uint32_t> hints;
  for (const auto& [hint, label] : Reports(*index, shared).first) hints.push_back(hint);
  std::sort(hints.begin(), hints.end());
  std::vector<uint32_t> want;
  for (uint32_t w = 0; w < kWriters; ++w) want.push_back(1 + w);
  EXPECT_EQ(hints, want);
}

// A batch over shards 0 to 3 while two reads of each of those shards are
// held (one of the batch's slot, one of another slot), under each layout
// and into shards that earlier debug entries turned into bytes: the batch
// returns while the reads are held, and a read begun after it sees it
// whole. The reads are let go only after the batch returned.
struct HeldBatchCase {
  const char* name;
  bool debug_layout;
  bool bytes_shards;  // debug entries first, then a 2-byte batch
};

void PrintTo(const HeldBatchCase& c, std::ostream* os) { *os << c.name; }

class SessionIndexHeldReadsTest : public ::testing::TestWithParam<HeldBatchCase> {};

TEST_P(SessionIndexHeldReadsTest, AFourShardBatchReturnsWhileReadsOfItsShardsAreHeld) {
  const HeldBatchCase& c = GetParam();
  PrototypeGuard guard;
  auto index = MakeSession();
  MapIndex oracle(index->IndexOpt());
  if (c.debug_layout || c.bytes_shards) IndexEntryPrototype16()->Store(IndexEntry16DebugLayout());
  for (AssociativeIndex* into : {index.get(), static_cast<AssociativeIndex*>(&oracle)}) {
    for (uint32_t shard = 0; shard < 4; ++shard) {
      for (uint32_t i = 0; i < 2; ++i) {
        ASSERT_TRUE(into->Impress(kCtx, SlotOf(shard, i), 0, TargetOfHint(1), "before").ok());
      }
    }
  }
  if (!c.debug_layout) IndexEntryPrototype16()->Store(IndexEntry16Layout());
  const char* label = c.debug_layout ? "batch" : "";
  std::vector<IndexImpression> batch;
  std::vector<uint32_t> slots;
  for (uint32_t shard = 0; shard < 4; ++shard) {
    slots.push_back(SlotOf(shard, 0));
    batch.push_back({SlotOf(shard, 0), TargetOfHint(10 + shard), label});
    batch.push_back({SlotOf(shard, 0), TargetOfHint(1), label});
    batch.push_back({SlotOf(shard, 0), TargetOfHint(20 + shard), label});
  }
  ASSERT_TRUE(oracle.ImpressAll(kCtx, 0, batch).ok());

  std::atomic<long> progress{0};
  std::atomic<int> held{0};
  std::atomic<int> bad{0};
  Gate gate;
  Watchdog watchdog(progress, "a batch beside held reads");
  std::vector<std::thread> readers;
  for (uint32_t r = 0; r < 8; ++r) {
    readers.emplace_back([&, r] {
      bool first = true;
      base::Error err =
          index->Iterate(kCtx, SlotOf(r % 4, r / 4), [&](const auto&, uint32_t, std::string_view) {
            if (first) {
              first = false;
              ++held;
              gate.Wait();
            }
            return base::Error();
          });
      if (!err.ok()) ++bad;
      ++progress;
    });
  }
  EXPECT_TRUE(WaitFor([&] { return held.load() == 8; })) << held.load() << " reads held";

  std::atomic<bool> done{false};
  std::vector<uint32_t> unlike;
  std::thread writer([&] {
    if (!index->ImpressAll(kCtx, 0, batch).ok()) ++bad;
    ++progress;
    unlike = Differing(*index, oracle, slots);  // read while the others hold theirs
    done = true;
  });
  const bool in_time = WaitFor([&] { return done.load(); });
  EXPECT_TRUE(in_time) << "the batch (or a read after it) waited for the held reads";
  gate.Open();
  writer.join();
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(unlike, std::vector<uint32_t>{});
  ExpectSameSlots(*index, oracle);
}

INSTANTIATE_TEST_SUITE_P(Layouts, SessionIndexHeldReadsTest,
                         ::testing::Values(HeldBatchCase{"TwoByte", false, false},
                                           HeldBatchCase{"Debug", true, false},
                                           HeldBatchCase{"TwoByteIntoBytesShards", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// One thread holds a read of shard 0 of index B; another, inside a callback
// of its iteration of index A, makes 100,000 single impressions into that
// shard of B. They all return while the read is held, a read of B begun
// after them sees them, and B ends as the oracle.
TEST(SessionIndexWaitsTest, ImpressionsFromACallbackReturnBesideALongRead) {
  auto a = MakeSession();
  auto b = MakeSession();
  MapIndex oracle(b->IndexOpt());
  ASSERT_TRUE(a->Impress(kCtx, SlotOf(7, 0), 0, TargetOfHint(1), "").ok());
  ASSERT_TRUE(b->Impress(kCtx, SlotOf(0, 0), 0, TargetOfHint(1), "").ok());
  ASSERT_TRUE(oracle.Impress(kCtx, SlotOf(0, 0), 0, TargetOfHint(1), "").ok());
  constexpr int kImpressions = 100000;
  std::atomic<long> progress{0};
  std::atomic<int> held{0};
  std::atomic<int> bad{0};
  Gate gate;
  Watchdog watchdog(progress, "impressions from a callback beside a long read");
  std::thread reader([&] {
    base::Error err = b->Iterate(kCtx, SlotOf(0, 0), [&](const auto&, uint32_t, std::string_view) {
      ++held;
      gate.Wait();
      return base::Error();
    });
    if (!err.ok()) ++bad;
  });
  EXPECT_TRUE(WaitFor([&] { return held.load() == 1; })) << "the read never began";

  std::atomic<bool> done{false};
  std::vector<uint32_t> probe;
  for (uint32_t i = 0; i < 200; i += 17) probe.push_back(SlotOf(0, 1 + i));
  std::vector<uint32_t> unlike;
  std::thread writer([&] {
    base::Error err = a->Iterate(kCtx, SlotOf(7, 0), [&](const auto&, uint32_t, std::string_view) {
      for (int i = 0; i < kImpressions; ++i) {
        const uint32_t slot = SlotOf(0, 1 + i % 200);
        if (!b->Impress(kCtx, slot, 0, TargetOfHint(i % 5000), "").ok()) ++bad;
        (void)oracle.Impress(kCtx, slot, 0, TargetOfHint(i % 5000), "");
        ++progress;
      }
      return base::Error();
    });
    if (!err.ok()) ++bad;
    unlike = Differing(*b, oracle, probe);  // the read of shard 0 still held
    done = true;
  });
  const bool in_time = WaitFor([&] { return done.load(); });
  EXPECT_TRUE(in_time) << progress.load() << " of " << kImpressions
                       << " impressions returned while the read was held";
  gate.Open();
  writer.join();
  reader.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(unlike, std::vector<uint32_t>{});
  ExpectSameSlots(*b, oracle);
}

// Two threads iterate index A and, from each callback, index B, each of
// B's callbacks holding for about 300 us; a reader leaves its read of B
// only once the other has begun one (or after a while), so that some read
// of B is held all along. A writer makes 200 calls into the shards of B
// they read, single impressions and batches, and they all return while
// the reads go on.
class SessionIndexNestedReadersTest : public ::testing::TestWithParam<bool> {};

TEST_P(SessionIndexNestedReadersTest, AWriterCompletesBesideOverlappingNestedReads) {
  const bool debug_layout = GetParam();
  PrototypeGuard guard;
  if (debug_layout) IndexEntryPrototype16()->Store(IndexEntry16DebugLayout());
  auto a = MakeSession();
  auto b = MakeSession();
  MapIndex oracle(b->IndexOpt());
  for (uint32_t i = 0; i < 2; ++i) {
    ASSERT_TRUE(a->Impress(kCtx, SlotOf(9, i), 0, TargetOfHint(1), "a").ok());
  }
  for (uint32_t i = 0; i < 4; ++i) {
    for (uint32_t h : {1u, 2u}) {
      ASSERT_TRUE(b->Impress(kCtx, SlotOf(0, i), 0, TargetOfHint(h), "b").ok());
      ASSERT_TRUE(oracle.Impress(kCtx, SlotOf(0, i), 0, TargetOfHint(h), "b").ok());
    }
  }
  constexpr int kCalls = 200;
  std::atomic<long> progress{0};
  std::atomic<int> in_b{0};
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::atomic<int> repeats{0};
  Watchdog watchdog(progress, "a writer beside nested readers");
  // The reads of B that have begun and not yet handed over.
  std::atomic<int> holding{0};
  auto hand_over = [&] {
    ++holding;
    std::this_thread::sleep_for(std::chrono::microseconds(300));
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
    int n = holding.load();
    while (n < 2 || !holding.compare_exchange_weak(n, n - 1)) {
      if (stop.load() || std::chrono::steady_clock::now() > end) {
        --holding;
        return;
      }
      std::this_thread::yield();
      n = holding.load();
    }
  };
  std::vector<std::thread> readers;
  for (uint32_t t = 0; t < 2; ++t) {
    readers.emplace_back([&, t] {
      for (uint32_t round = 0; !stop.load(); ++round) {
        base::Error err =
            a->Iterate(kCtx, SlotOf(9, t), [&](const auto&, uint32_t, std::string_view) {
              for (uint32_t i = 0; i < 2; ++i) {
                bool first = true;
                base::Error inner =
                    b->Iterate(kCtx, SlotOf(0, (round + i + t) % 4), NoRepeats(&repeats, [&] {
                                 ++in_b;
                                 if (first) {
                                   first = false;
                                   hand_over();
                                 } else {
                                   std::this_thread::sleep_for(std::chrono::microseconds(300));
                                 }
                               }));
                if (!inner.ok()) return inner;
              }
              return base::Error();
            });
        if (!err.ok()) ++bad;
        ++progress;
      }
    });
  }
  // Both readers are well under way before the writer starts.
  EXPECT_TRUE(WaitFor([&] { return in_b.load() >= 8; })) << "the readers never began";
  const char* label = debug_layout ? "w" : "";
  std::atomic<int> calls{0};
  std::thread writer([&] {
    for (uint32_t call = 0; call < kCalls; ++call) {
      if (call % 2 == 0) {
        const uint32_t slot = SlotOf(0, call % 4);
        if (!b->Impress(kCtx, slot, 0, TargetOfHint(3 + call), label).ok()) ++bad;
        (void)oracle.Impress(kCtx, slot, 0, TargetOfHint(3 + call), label);
      } else {
        const IndexImpression batch[] = {{SlotOf(0, call % 4), TargetOfHint(3 + call), label},
                                         {SlotOf(1, call % 4), TargetOfHint(3 + call), label}};
        if (!b->ImpressAll(kCtx, 0, batch).ok()) ++bad;
        (void)oracle.ImpressAll(kCtx, 0, batch);
      }
      ++calls;
      ++progress;
    }
  });
  const bool in_time = WaitFor([&] { return calls.load() == kCalls; });
  EXPECT_TRUE(in_time) << calls.load() << " of " << kCalls
                       << " calls returned beside the nested reads";
  stop = true;
  writer.join();
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(repeats.load(), 0);
  ExpectSameSlots(*b, oracle);
}

INSTANTIATE_TEST_SUITE_P(Layouts, SessionIndexNestedReadersTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Debug" : "TwoByte"; });

// Two writers impress batches over shards 0 to 3: each batch puts 4 hints
// of its own into slot S (shard 1), 2 into slot T (shard 2), and one into
// a slot of its writer's own in each of shards 0 and 3. Readers iterate
// and count S and T all along. A hint names its writer, batch and place
// in the batch, so a reader checks what one read reports: each hint once;
// of each batch all its hints of the slot or none, in the batch's order;
// each writer's batches a prefix of those it made, in order; and at least
// the batches that had returned when the read began.
constexpr uint32_t kBatches = 1000;
constexpr uint32_t kBatchWriters = 2;

struct GroupSlot {
  uint32_t slot;
  uint32_t group;  // hints of one batch in the slot
};
const GroupSlot kS{SlotOf(1, 5), 4};
const GroupSlot kT{SlotOf(2, 9), 2};

uint32_t HintOf(const GroupSlot& g, uint32_t writer, uint32_t batch, uint32_t i) {
  return 1 + (writer * kBatches + batch) * g.group + i;
}

std::string LabelOf(uint32_t writer, uint32_t batch) {
  return "w" + std::to_string(writer) + "b" + std::to_string(batch);
}

// "" when `hints` (with `labels`, unless empty) is what one read of the
// slot may report once `published` batches of each writer had returned;
// what is wrong otherwise.
std::string CheckRead(const GroupSlot& g, const std::vector<uint32_t>& hints,
                      const std::vector<std::string>& labels,
                      const std::array<uint32_t, kBatchWriters>& published) {
  std::array<uint32_t, kBatchWriters> begun{};   // batches seen of each writer
  std::array<uint32_t, kBatchWriters> last_i{};  // place of the last hint of the latest
  for (size_t p = 0; p < hints.size(); ++p) {
    const std::string at = " at " + std::to_string(p) + " (hint " + std::to_string(hints[p]) + ")";
    if (hints[p] == 0) return "a hint no batch made" + at;
    const uint32_t n = hints[p] - 1;
    const uint32_t i = n % g.group;
    const uint32_t w = n / g.group / kBatches;
    const uint32_t j = n / g.group % kBatches;
    if (w >= kBatchWriters) return "a hint no batch made" + at;
    if (i == 0) {
      if (begun[w] > 0 && last_i[w] != g.group - 1) return "a batch seen incomplete" + at;
      if (j != begun[w]) return "a batch out of order or after a gap" + at;
      ++begun[w];
      last_i[w] = 0;
    } else if (begun[w] != j + 1 || last_i[w] != i - 1) {
      return "a hint out of its batch's order or repeated" + at;
    } else {
      last_i[w] = i;
    }
    if (!labels.empty() && labels[p] != LabelOf(w, j)) return "label " + labels[p] + at;
  }
  for (uint32_t w = 0; w < kBatchWriters; ++w) {
    if (begun[w] > 0 && last_i[w] != g.group - 1) return "the last batch seen incomplete";
    if (begun[w] < published[w]) {
      return "writer " + std::to_string(w) + ": " + std::to_string(begun[w]) + " batches seen, " +
             std::to_string(published[w]) + " had returned";
    }
  }
  return "";
}

// The hints (and labels) one Iterate of the slot reports, or one count of
// it lists as touched, each count checked to be 1.
std::string ReadAndCheck(const AssociativeIndex& index, const GroupSlot& g, bool count,
                         bool labelled,
                         const std::array<std::atomic<uint32_t>, kBatchWriters>& published,
                         std::vector<uint32_t>* counts) {
  std::array<uint32_t, kBatchWriters> before{};
  for (uint32_t w = 0; w < kBatchWriters; ++w) before[w] = published[w].load();
  std::vector<uint32_t> hints;
  std::vector<std::string> labels;
  if (count) {
    std::vector<uint16_t> touched;
    const uint32_t slots[] = {g.slot};
    base::Error err = index.CountHints(kCtx, slots, *counts, &touched);
    if (!err.ok()) return "count: " + err.Text();
    for (uint16_t h : touched) {
      if ((*counts)[h] != 1) return "count of hint " + std::to_string(h) + " not 1";
      (*counts)[h] = 0;
      hints.push_back(h);
    }
  } else {
    base::Error err = index.Iterate(kCtx, g.slot, [&](const auto&, uint32_t h, std::string_view d) {
      hints.push_back(h);
      if (labelled) labels.emplace_back(d);
      return base::Error();
    });
    if (!err.ok()) return "iterate: " + err.Text();
  }
  std::string why = CheckRead(g, hints, labels, before);
  return why.empty() ? "" : (count ? "count: " : "iterate: ") + why;
}

class SessionIndexWholeBatchesTest : public ::testing::TestWithParam<bool> {};

TEST_P(SessionIndexWholeBatchesTest, ReadsSeeEachBatchWholeAndEveryBatchThatReturnedBefore) {
  const bool debug_layout = GetParam();
  PrototypeGuard guard;
  if (debug_layout) IndexEntryPrototype16()->Store(IndexEntry16DebugLayout());
  auto index = MakeSession();
  MapIndex oracle(index->IndexOpt());
  std::array<std::atomic<uint32_t>, kBatchWriters> published{};
  std::atomic<long> progress{0};
  std::atomic<uint32_t> writers_left{kBatchWriters};
  std::atomic<long> reads{0};
  std::atomic<int> bad{0};
  std::mutex mu;
  std::string first_fault;  // guarded by mu
  Watchdog watchdog(progress, "whole batches beside readers");
  std::vector<std::thread> threads;
  for (uint32_t w = 0; w < kBatchWriters; ++w) {
    threads.emplace_back([&, w] {
      for (uint32_t j = 0; j < kBatches; ++j) {
        // Paced by the readers, so that both sides run all along.
        while (reads.load() < j / 2) std::this_thread::yield();
        const std::string label = debug_layout ? LabelOf(w, j) : "";
        std::vector<IndexImpression> batch;
        batch.push_back({SlotOf(0, 16 * w + j % 16), TargetOfHint(1 + j), label});
        for (const GroupSlot* g : {&kS, &kT}) {
          for (uint32_t i = 0; i < g->group; ++i) {
            batch.push_back({g->slot, TargetOfHint(HintOf(*g, w, j, i)), label});
          }
        }
        batch.push_back({SlotOf(3, 16 * w + j % 16), TargetOfHint(1 + j), label});
        if (!index->ImpressAll(kCtx, 0, batch).ok()) ++bad;
        (void)oracle.ImpressAll(kCtx, 0, batch);
        published[w].store(j + 1);
        ++progress;
      }
      --writers_left;
    });
  }
  for (uint32_t r = 0; r < 3; ++r) {
    threads.emplace_back([&, r] {
      std::vector<uint32_t> counts(size_t{1} << 16);
      const bool count = r == 2;
      for (uint32_t round = 0; writers_left.load() > 0; ++round) {
        const GroupSlot& g = (round + r) % 2 == 0 ? kS : kT;
        std::string why = ReadAndCheck(*index, g, count, debug_layout, published, &counts);
        if (!why.empty()) {
          std::lock_guard lock(mu);
          if (bad++ == 0) first_fault = why;
        }
        ++reads;
        ++progress;
      }
    });
  }
  EXPECT_TRUE(WaitFor([&] { return writers_left.load() == 0; }))
      << published[0].load() << " and " << published[1].load() << " batches returned";
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0) << first_fault;
  std::vector<uint32_t> counts(size_t{1} << 16);
  for (const GroupSlot* g : {&kS, &kT}) {
    for (bool count : {false, true}) {
      EXPECT_EQ(ReadAndCheck(*index, *g, count, debug_layout, published, &counts), "");
    }
  }
  // The writers' own slots, which the oracle knows the order of.
  std::vector<uint32_t> own;
  for (uint32_t slot : oracle.Slots()) {
    if (slot != kS.slot && slot != kT.slot) own.push_back(slot);
  }
  EXPECT_EQ(own.size(), size_t{2 * 16 * kBatchWriters});
  EXPECT_EQ(Differing(*index, oracle, own), std::vector<uint32_t>{});
}

INSTANTIATE_TEST_SUITE_P(Layouts, SessionIndexWholeBatchesTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Debug" : "TwoByte"; });

}  // namespace
}  // namespace mirvanta::memory
