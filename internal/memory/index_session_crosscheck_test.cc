// The session index against the plain map index on random workloads shaped
// like the producers' (one ON bit per segment for a whole, the segments a
// member won for the members), at the geometry of models 0 to 2: the same
// hints in the same order from every slot, the same counts in the same
// order (probes of any length, counts added to earlier ones), through
// single impressions and batches, sparse and dense pages, and a change of
// entry layout in the middle.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "internal/hv/model.h"
#include "internal/memory/index_session.h"
#include "internal/memory/index_testing.h"

namespace mirvanta::memory {
namespace {

const std::shared_ptr<base::Context> kCtx = base::Background();

struct Reported {
  uint32_t hint;
  std::string debug;
  bool operator==(const Reported&) const = default;
};

// What Iterate of `slot` reports, and the code it ends with.
std::pair<std::vector<Reported>, std::optional<base::Code>> Walk(const AssociativeIndex& index, uint32_t slot,
                                                  int fail_at = -1) {
  std::vector<Reported> out;
  base::Error err =
      index.Iterate(kCtx, slot, [&](const auto&, uint32_t hint, std::string_view debug) {
        if (static_cast<int>(out.size()) == fail_at) return base::Error::Status(base::Code::Aborted);
        out.push_back({hint, std::string(debug)});
        return base::Error();
      });
  return {out, err.RootCode()};
}

struct Counted {
  std::vector<uint32_t> counts;
  std::vector<uint16_t> touched;
  std::optional<base::Code> code;
};

Counted Count(const AssociativeIndex& index, const std::vector<uint32_t>& slots) {
  Counted c{std::vector<uint32_t>(size_t{1} << 16), {}, std::nullopt};
  c.code = index.CountHints(kCtx, slots, c.counts, &c.touched).RootCode();
  return c;
}

// A further count into the counts and hints of an earlier one.
void CountMore(const AssociativeIndex& index, const std::vector<uint32_t>& slots, Counted* c) {
  c->code = index.CountHints(kCtx, slots, c->counts, &c->touched).RootCode();
}

// Writes the same random workload into both indexes: `sets` chunks, each a
// whole (one slot per segment) and three members sharing the segments, in
// batches or one impression at a time. Hints come from a small pool, so
// slots hold the same hint more than once, and a few segments are favoured,
// so that some pages turn dense however wide the model.
void Load(AssociativeIndex& session, AssociativeIndex& oracle, hv::Model model, int sets,
          std::mt19937_64& rng) {
  const uint32_t segments = hv::Cardinality(model);
  const uint32_t size = hv::SegmentSize(model);
  std::vector<IndexImpression> batch;
  for (int s = 0; s < sets; ++s) {
    const uint64_t whole = rng() % 96 << 48 | rng() % 1000;
    uint64_t members[3];
    for (uint64_t& m : members) m = (rng() % 4 == 0 ? rng() : rng() % 96 << 48);
    batch.clear();
    for (uint32_t seg = 0; seg < segments; ++seg) {
      // Favoured segments put their bits in the first 8 offsets.
      const uint32_t offset = seg < 4 ? rng() % 8 : rng() % size;
      batch.push_back({seg * size + offset, members[rng() % 3], "member"});
      batch.push_back({seg * size + offset, whole, "whole"});
      if (rng() % 2) batch.push_back({seg * size + static_cast<uint32_t>(rng() % size), whole, ""});
      // Enough more in the favoured segments that their pages turn dense.
      for (int extra = 4096 / sets + 1; seg < 4 && extra > 0; --extra) {
        batch.push_back({seg * size + static_cast<uint32_t>(rng() % 8), members[rng() % 3], ""});
      }
    }
    if (s % 3 == 0) {
      for (const IndexImpression& e : batch) {
        ASSERT_TRUE(session.Impress(kCtx, e.slot, 0, e.target, e.debug).ok());
        ASSERT_TRUE(oracle.Impress(kCtx, e.slot, 0, e.target, e.debug).ok());
      }
    } else {
      ASSERT_TRUE(session.ImpressAll(kCtx, 0, batch).ok());
      ASSERT_TRUE(oracle.ImpressAll(kCtx, 0, batch).ok());
    }
  }
}

void ExpectSame(const AssociativeIndex& session, const MapIndex& oracle, hv::Model model,
                std::mt19937_64& rng) {
  std::vector<uint32_t> slots = oracle.Slots();
  ASSERT_FALSE(slots.empty());
  // Slots next to used ones, and the ends of the slot space, hold nothing.
  const uint32_t width = hv::Width(model);
  for (uint32_t extra : {0u, 1u, 255u, 256u, width - 1, width, 0xFFFFFFFFu}) slots.push_back(extra);
  for (uint32_t slot : slots) {
    auto [got, got_code] = Walk(session, slot);
    auto [want, want_code] = Walk(oracle, slot);
    ASSERT_EQ(got_code, want_code) << slot;
    ASSERT_EQ(got, want) << slot;
  }
  // A callback failing midway ends both iterations alike.
  for (int i = 0; i < 50; ++i) {
    const uint32_t slot = slots[rng() % slots.size()];
    const int fail_at = static_cast<int>(rng() % 4);
    EXPECT_EQ(Walk(session, slot, fail_at), Walk(oracle, slot, fail_at)) << slot;
  }
  // Counting over probes: one slot per segment, repeated slots, unused ones.
  const uint32_t segments = hv::Cardinality(model);
  const uint32_t size = hv::SegmentSize(model);
  for (int probe = 0; probe < 20; ++probe) {
    std::vector<uint32_t> bits;
    for (uint32_t seg = 0; seg < segments; ++seg) {
      bits.push_back(seg * size + static_cast<uint32_t>(seg < 4 ? rng() % 8 : rng() % size));
    }
    bits.push_back(bits[0]);
    bits.push_back(0xFFFFFFFFu);
    Counted got = Count(session, bits);
    Counted want = Count(oracle, bits);
    ASSERT_EQ(got.code, want.code);
    ASSERT_EQ(got.touched, want.touched);
    ASSERT_EQ(got.counts, want.counts);
    // A second probe counted on top: hints already counted are not
    // reported again, new ones follow in the order of their first count.
    if (probe % 4 == 0) {
      std::vector<uint32_t> more(bits.rbegin(), bits.rbegin() + bits.size() / 2);
      more.push_back(slots[rng() % slots.size()]);
      CountMore(session, more, &got);
      CountMore(oracle, more, &want);
      ASSERT_EQ(got.code, want.code);
      ASSERT_EQ(got.touched, want.touched);
      ASSERT_EQ(got.counts, want.counts);
    }
  }
  // A probe of more slots than 16 bits number, each slot many times over.
  std::vector<uint32_t> many;
  while (many.size() <= 0xFFFF) many.push_back(slots[rng() % slots.size()]);
  Counted got = Count(session, many);
  Counted want = Count(oracle, many);
  ASSERT_EQ(got.code, want.code);
  ASSERT_EQ(got.touched, want.touched);
  ASSERT_EQ(got.counts, want.counts);
}

TEST(SessionIndexCrossCheckTest, AgreesWithTheMapIndexAtModels0To2) {
  struct Case {
    hv::Model model;
    int sets;
  };
  // Enough sets at model 0 that every page turns dense; the wider models
  // keep most pages sparse and only the favoured ones dense.
  const Case cases[] = {
      {hv::Model::MODEL_64K_8BIT, 1200},
      {hv::Model::MODEL_1M_10BIT, 150},
      {hv::Model::MODEL_16M_12BIT, 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.model));
    std::mt19937_64 rng(static_cast<uint64_t>(c.model) + 11);
    auto session = MakeSession();
    MapIndex oracle(session->IndexOpt());
    Load(*session, oracle, c.model, c.sets, rng);
    ExpectSame(*session, oracle, c.model, rng);
  }
}

// The compact records stand for the 2-byte layout's bytes: read under the
// debug layout they are refused or misread exactly as those bytes would
// be, an impression under it turns them into bytes, and after the layout
// comes back both indexes still agree, old and new entries alike.
TEST(SessionIndexCrossCheckTest, AgreesThroughAChangeOfLayout) {
  PrototypeGuard guard;
  std::mt19937_64 rng(5);
  auto session = MakeSession();
  MapIndex oracle(session->IndexOpt());
  // Slot 7 holds 8 entries (16 bytes, one debug entry's worth), slot 9 three.
  for (uint32_t h = 0; h < 8; ++h) {
    ASSERT_TRUE(session->Impress(kCtx, 7, 0, uint64_t{h % 3} << 48, "").ok());
    ASSERT_TRUE(oracle.Impress(kCtx, 7, 0, uint64_t{h % 3} << 48, "").ok());
  }
  Load(*session, oracle, hv::Model::MODEL_64K_8BIT, 40, rng);

  IndexEntryPrototype16()->Store(IndexEntry16DebugLayout());
  for (uint32_t slot : {7u, 9u, 100u}) {
    EXPECT_EQ(Walk(*session, slot), Walk(oracle, slot)) << slot;
  }
  const std::vector<uint32_t> probe = {7, 9, 7};
  Counted got = Count(*session, probe);
  Counted want = Count(oracle, probe);
  EXPECT_EQ(got.code, want.code);
  EXPECT_EQ(got.touched, want.touched);
  // An empty slot takes a debug entry in both; a misaligned one refuses it.
  for (uint32_t slot : {70000u, 9u}) {
    EXPECT_EQ(session->Impress(kCtx, slot, 0, uint64_t{5} << 48, "label").RootCode(),
              oracle.Impress(kCtx, slot, 0, uint64_t{5} << 48, "label").RootCode());
  }
  EXPECT_EQ(Walk(*session, 70000), Walk(oracle, 70000));

  IndexEntryPrototype16()->Store(IndexEntry16Layout());
  Load(*session, oracle, hv::Model::MODEL_64K_8BIT, 10, rng);
  ExpectSame(*session, oracle, hv::Model::MODEL_64K_8BIT, rng);
}

// Writers impress batches while readers iterate and count: a batch puts
// two hints into each of its slots (pages of every shard), and no
// iteration of a slot sees one of a batch's two hints without the other.
void ExpectWholeBatches(const IndexEntryLayout& layout) {
  PrototypeGuard guard;
  IndexEntryPrototype16()->Store(layout);
  auto index = MakeSession();
  constexpr int kWriters = 4;
  constexpr int kBatches = 60;
  std::vector<uint32_t> slots;
  for (uint32_t page = 0; page < 40; ++page) slots.push_back(page * 256 + page % 7);
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      std::vector<IndexImpression> batch;
      for (int b = 0; b < kBatches; ++b) {
        const uint64_t first = uint64_t(2 * (w * kBatches + b)) << 48;
        batch.clear();
        for (uint32_t slot : slots) batch.push_back({slot, first, "a"});
        for (uint32_t slot : slots) batch.push_back({slot, first + (uint64_t{1} << 48), "b"});
        if (!index->ImpressAll(kCtx, 0, batch).ok()) ++bad;
      }
    });
  }
  for (int r = 0; r < 3; ++r) {
    threads.emplace_back([&, r] {
      std::mt19937 rng(r);
      int round = 0;
      do {
        const uint32_t slot = slots[rng() % slots.size()];
        std::vector<bool> seen(2 * kWriters * kBatches);
        base::Error err = index->Iterate(kCtx, slot, [&](const auto&, uint32_t h, std::string_view) {
          if (h >= seen.size()) ++bad;
          else seen[h] = true;
          return base::Error();
        });
        if (!err.ok()) ++bad;
        for (size_t h = 0; h < seen.size(); h += 2) {
          if (seen[h] != seen[h + 1]) ++bad;
        }
        if (round++ % 16 == 0) {
          Counted c = Count(*index, slots);
          for (size_t h = 0; h < seen.size(); h += 2) {
            if (c.counts[h] != c.counts[h + 1]) ++bad;
          }
        }
      } while (!done.load());
    });
  }
  for (int w = 0; w < kWriters; ++w) threads[w].join();
  done = true;
  for (size_t t = kWriters; t < threads.size(); ++t) threads[t].join();
  EXPECT_EQ(bad.load(), 0);
  for (uint32_t slot : slots) {
    EXPECT_EQ(Walk(*index, slot).first.size(), size_t{2} * kWriters * kBatches) << slot;
  }
}

TEST(SessionIndexCrossCheckTest, IterationsSeeAWholeBatchOfTheirSlotOrNone) {
  ExpectWholeBatches(IndexEntry16Layout());
}

TEST(SessionIndexCrossCheckTest, IterationsSeeAWholeBatchOfTheirSlotOrNoneUnderTheDebugLayout) {
  ExpectWholeBatches(IndexEntry16DebugLayout());
}

// Two threads iterate two indexes, each from a callback of its iteration of
// the other, crosswise, while a third impresses into both (filling the
// shards' logs past their room again and again): no thread waits for
// another's read, so every iteration ends, and both indexes end up
// holding what the writer wrote.
TEST(SessionIndexCrossCheckTest, NestedIterationsAcrossIndexesNeverDeadlockWithWriters) {
  auto a = MakeSession();
  auto b = MakeSession();
  MapIndex oracle_a(a->IndexOpt());
  MapIndex oracle_b(b->IndexOpt());
  // Slots of two pages of shard 0 and one of shard 1, so that the readers
  // meet in the same shards of both indexes.
  std::vector<uint32_t> slots;
  for (uint32_t i = 0; i < 8; ++i) {
    slots.push_back(i);
    slots.push_back(4096 + i);
  }
  slots.push_back(256);
  std::atomic<long> progress{0};
  std::atomic<bool> writer_done{false};
  std::atomic<int> bad{0};
  Watchdog watchdog(progress, "nested iterations of two indexes");
  std::thread writer([&] {
    std::mt19937_64 rng(1);
    std::vector<IndexImpression> batch;
    for (int round = 0; round < 300; ++round) {
      batch.clear();
      for (int i = 0; i < 400; ++i) {
        batch.push_back({slots[rng() % slots.size()], (rng() % 500) << 48, ""});
      }
      if (!a->ImpressAll(kCtx, 0, batch).ok() || !b->ImpressAll(kCtx, 0, batch).ok()) ++bad;
      (void)oracle_a.ImpressAll(kCtx, 0, batch);
      (void)oracle_b.ImpressAll(kCtx, 0, batch);
    }
    writer_done = true;
  });
  auto reader = [&](const AssociativeIndex& outer, const AssociativeIndex& inner, int seed) {
    std::mt19937 rng(seed);
    for (int round = 0; round < 100 || !writer_done.load(); ++round) {
      const uint32_t slot = slots[rng() % slots.size()];
      int calls = 0;
      base::Error err = outer.Iterate(kCtx, slot, [&](const auto&, uint32_t, std::string_view) {
        if (calls++ >= 3) return base::Error();
        ++progress;
        return inner.Iterate(kCtx, slots[rng() % slots.size()],
                             [&](const auto&, uint32_t, std::string_view) {
                               ++progress;
                               return base::Error();
                             });
      });
      if (!err.ok()) ++bad;
      ++progress;
    }
  };
  std::thread one([&] { reader(*a, *b, 1); });
  std::thread two([&] { reader(*b, *a, 2); });
  writer.join();
  one.join();
  two.join();
  EXPECT_EQ(bad.load(), 0);
  for (uint32_t slot : slots) {
    EXPECT_EQ(Walk(*a, slot), Walk(oracle_a, slot)) << slot;
    EXPECT_EQ(Walk(*b, slot), Walk(oracle_b, slot)) << slot;
  }
}

// While one iteration of a shard is in its callbacks, another thread logs
// an entry into another slot of the shard, then iterates that slot to its
// end and sees the entry: it does not wait for the first iteration. Counts
// likewise.
TEST(SessionIndexCrossCheckTest, IterationsOfAShardRunInParallelWhileEntriesAreLogged) {
  auto index = MakeSession();
  ASSERT_TRUE(index->Impress(kCtx, 1, 0, uint64_t{7} << 48, "").ok());
  std::atomic<long> progress{0};
  Watchdog watchdog(progress, "an iteration waiting for another of the same shard");
  std::atomic<bool> second_done{false};
  std::vector<uint32_t> seen;
  Counted counted;
  base::Error err = index->Iterate(kCtx, 1, [&](const auto&, uint32_t, std::string_view) {
    std::thread second([&] {
      // Logged, not yet in the records, beside the first iteration.
      EXPECT_TRUE(index->Impress(kCtx, 2, 0, uint64_t{9} << 48, "").ok());
      base::Error inner = index->Iterate(kCtx, 2, [&](const auto&, uint32_t h, std::string_view) {
        ++progress;
        seen.push_back(h);
        return base::Error();
      });
      EXPECT_TRUE(inner.ok()) << inner.Text();
      counted = Count(*index, {1, 2, 2});
      second_done = true;
    });
    while (!second_done.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    second.join();
    return base::Error();
  });
  ASSERT_TRUE(err.ok()) << err.Text();
  EXPECT_TRUE(second_done.load());
  EXPECT_EQ(seen, std::vector<uint32_t>{9});
  EXPECT_EQ(counted.touched, (std::vector<uint16_t>{7, 9}));
  EXPECT_EQ(counted.counts[9], 2u);
}

// Entries logged and not yet brought in join the records, in order, when
// an impression under another layout comes; writes of bare hints after
// that come after it.
TEST(SessionIndexCrossCheckTest, LoggedEntriesComeAlongWhenTheLayoutChanges) {
  PrototypeGuard guard;
  std::mt19937_64 rng(8);
  auto session = MakeSession();
  MapIndex oracle(session->IndexOpt());
  Load(*session, oracle, hv::Model::MODEL_64K_8BIT, 30, rng);
  // Slot 7 takes 8 entries (16 bytes, one debug entry's worth).
  for (uint32_t h = 0; h < 8; ++h) {
    ASSERT_TRUE(session->Impress(kCtx, 7, 0, uint64_t{h % 3} << 48, "").ok());
    ASSERT_TRUE(oracle.Impress(kCtx, 7, 0, uint64_t{h % 3} << 48, "").ok());
  }
  IndexEntryPrototype16()->Store(IndexEntry16DebugLayout());
  EXPECT_EQ(session->Impress(kCtx, 7, 0, uint64_t{5} << 48, "label").RootCode(),
            oracle.Impress(kCtx, 7, 0, uint64_t{5} << 48, "label").RootCode());
  IndexEntryPrototype16()->Store(IndexEntry16Layout());
  Load(*session, oracle, hv::Model::MODEL_64K_8BIT, 5, rng);
  ExpectSame(*session, oracle, hv::Model::MODEL_64K_8BIT, rng);
}

// A thread reads what it has just written, batch after batch, while the
// shards' buffers fill and empty: each write is seen by the next read.
TEST(SessionIndexCrossCheckTest, ReadsSeeTheWritesBeforeThem) {
  std::mt19937_64 rng(12);
  auto session = MakeSession();
  MapIndex oracle(session->IndexOpt());
  for (int round = 0; round < 150; ++round) {
    Load(*session, oracle, hv::Model::MODEL_64K_8BIT, 1 + round % 7, rng);
    const uint32_t slot = static_cast<uint32_t>(rng() % 4) * 256 + static_cast<uint32_t>(rng() % 8);
    ASSERT_EQ(Walk(*session, slot), Walk(oracle, slot)) << round;
    if (round % 10 == 0) {
      std::vector<uint32_t> bits;
      for (uint32_t seg = 0; seg < 256; ++seg) bits.push_back(seg * 256 + static_cast<uint32_t>(rng() % 8));
      Counted got = Count(*session, bits);
      Counted want = Count(oracle, bits);
      ASSERT_EQ(got.touched, want.touched) << round;
      ASSERT_EQ(got.counts, want.counts) << round;
    }
  }
  ExpectSame(*session, oracle, hv::Model::MODEL_64K_8BIT, rng);
}


// Logs that stand still are brought into the records by a count, which
// then finds the same hints, and the index holds less.
TEST(SessionIndexCrossCheckTest, ACountBringsLogsThatStandStillIn) {
  std::mt19937_64 rng(14);
  auto session = MakeSession();
  MapIndex oracle(session->IndexOpt());
  Load(*session, oracle, hv::Model::MODEL_64K_8BIT, 40, rng);
  std::vector<uint32_t> bits;
  for (uint32_t seg = 0; seg < 256; ++seg) bits.push_back(seg * 256 + static_cast<uint32_t>(rng() % 8));
  const size_t logged = SessionIndexHeapBytes(*session);
  for (int look = 0; look < 3; ++look) {
    Counted got = Count(*session, bits);
    Counted want = Count(oracle, bits);
    ASSERT_EQ(got.touched, want.touched) << look;
    ASSERT_EQ(got.counts, want.counts) << look;
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
  }
  EXPECT_LT(SessionIndexHeapBytes(*session), logged);
  ExpectSame(*session, oracle, hv::Model::MODEL_64K_8BIT, rng);
  // Writes after it go on as before.
  Load(*session, oracle, hv::Model::MODEL_64K_8BIT, 5, rng);
  ExpectSame(*session, oracle, hv::Model::MODEL_64K_8BIT, rng);
}

// Counts beside a writer that pauses now and then, so that the counts
// bring its logs in while it may come back: every count sees every batch
// that returned before it began, whole in each slot, and in the end the
// index holds what the map index does.
TEST(SessionIndexCrossCheckTest, CountsBringPausedWritersLogsInAndMissNothing) {
  constexpr uint32_t kBatches = 200;
  std::vector<uint32_t> probe;
  for (uint32_t seg = 0; seg < 256; ++seg) probe.push_back(seg * 256 + seg % 8);
  std::mt19937_64 rng(15);
  std::vector<std::vector<IndexImpression>> batches(kBatches);
  for (uint32_t i = 0; i < kBatches; ++i) {
    for (const uint32_t slot : probe) batches[i].push_back({slot, uint64_t{i + 1} << 48, ""});
    // Entries elsewhere, under hints that the checks below pass over.
    for (int e = 0; e < 300; ++e) {
      batches[i].push_back({static_cast<uint32_t>(rng() % 65536), (1000 + rng() % 500) << 48, ""});
    }
  }
  auto session = MakeSession();
  std::atomic<uint32_t> returned{0};
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (uint32_t i = 0; i < kBatches; ++i) {
      EXPECT_TRUE(session->ImpressAll(kCtx, 0, batches[i]).ok());
      returned.store(i + 1, std::memory_order_release);
      if (i % 5 == 4) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    done = true;
  });
  std::vector<std::thread> counters;
  for (int t = 0; t < 2; ++t) {
    counters.emplace_back([&] {
      while (!done.load()) {
        const uint32_t before = returned.load(std::memory_order_acquire);
        Counted c = Count(*session, probe);
        for (uint32_t i = 1; i <= kBatches; ++i) {
          if (i <= before) {
            ASSERT_EQ(c.counts[i], probe.size()) << "batch " << i << " of " << before;
          } else if (c.counts[i] != 0) {
            // A batch under way is seen whole in the slots it reached.
            ASSERT_LE(c.counts[i], probe.size());
          }
        }
      }
    });
  }
  writer.join();
  for (std::thread& t : counters) t.join();
  MapIndex oracle(session->IndexOpt());
  for (const auto& batch : batches) ASSERT_TRUE(oracle.ImpressAll(kCtx, 0, batch).ok());
  ExpectSame(*session, oracle, hv::Model::MODEL_64K_8BIT, rng);
}

}  // namespace
}  // namespace mirvanta::memory
