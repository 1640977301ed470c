// The session index under threads that keep its shards' records held, in one
// run. Every case has deadlines, so that a build whose threads get stuck says
// how many had returned by then instead of hanging.
//
//  a. readers/512, readers/700: that many threads read one slot of shard 0
//     back to back for 6 s, each callback holding 1 ms, beside one writer
//     impressing into shard 0 in a loop. Readers returned within 10 s, the
//     longest read against one read alone, the writer's longest call.
//     writers/600: 600 threads make 200 single impressions each into shard
//     0: how many returned within 10 s, the longest call, and the time of
//     all against one thread making the 120,000 impressions alone.
//  b. batch/debug, batch/2-byte: one ImpressAll of 4 entries, one in each
//     of shards 0..3, under the debug layout and under the 2-byte one, while
//     2 threads per shard read it back to back with callbacks holding 0 to
//     400 us; the batch's time (deadline 30 s) against the same batch alone.
//  c. from-callback: 100,000 single impressions into one slot of index B,
//     made from inside an Iterate callback of index A, while another thread
//     holds reads of 1.5 s on the same shard of B; us per impression over
//     each tenth (flat: last tenth within a small factor of the first), the
//     total, and a third thread's longest read of that shard meanwhile,
//     against its longest read just before.
//  d. nested: two threads each iterate index A, and inside every callback
//     iterate index B, whose callback holds 300 us, so that B's shard is
//     read at all times; a writer impresses into that shard of B for 3 s.
//     The writer's calls and its longest call, against the longest nested
//     read.
//  e. writers/4: four threads impress into shard 0 for 3 s: calls per
//     writer (fewest against most) and the longest call, against the
//     longest call of one writer alone for 1 s.
//  f. held/batches: one thread impresses 20,000 batches of a model-1
//     vector's 1,024 bits while another holds a single read of the index
//     all the while, so that nothing the writer replaces may be freed
//     meanwhile: the writes' time against the same writes with no read
//     held (aim: within a small factor, however much waits to be freed).
//
// Each case runs 3 rounds (fresh indexes each), reported as min, median and
// max (where a stuck round shows); a round that leaves threads stuck ends
// its case. Threads still stuck at the end are left running: the report is
// printed and the process leaves with quick_exit rather than join them.
//
// Run: build/bench/memory_index_stress_bench; MIRVANTA_STRESS_CASES=ace
// runs only the cases named (default all).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <latch>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/reporting.h"

#include "internal/memory/associative_index.h"
#include "internal/memory/index_entry.h"
#include "internal/memory/index_session.h"

namespace mirvanta::memory {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
const std::shared_ptr<base::Context> kCtx = base::Background();

constexpr int kRounds = 3;
// How long each reader of case a reads: long enough for the writer to find
// the shard's records held past its staging bound many times over, well
// inside the 10 s deadline.
constexpr auto kReadFor = std::chrono::seconds(6);
constexpr uint32_t kSlots = 1 << 16;  // model 0's bits

int64_t NowNs() { return Clock::now().time_since_epoch() / 1ns; }
double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::shared_ptr<AssociativeIndex> NewIndex() {
  api::IndexOpt opt;
  opt.set_hint("session");
  return NewSessionIndex(kCtx, &opt).value();
}

// A slot of shard 0 other than the slots the readers of a case use (page 0's
// first four), so that their callbacks run as often as they did at the start.
uint32_t WriterSlot(std::mt19937_64& rng) {
  const auto slot = static_cast<uint32_t>(rng() % kSlots) & ~uint32_t{0xF00};
  return slot < 4 ? slot + 4 : slot;
}

base::Error Hold(std::chrono::microseconds d) {
  std::this_thread::sleep_for(d);
  return base::Error();
}

// The calls of one thread: how many ended, the longest of them, and the
// start of the one under way, so that a call that never returns counts for
// as long as it has lasted. Written by its thread, read by any.
class CallTimes {
 public:
  void Begin() { since_.store(NowNs(), std::memory_order_relaxed); }
  void End(const base::Error& e) {
    const int64_t took = NowNs() - since_.load(std::memory_order_relaxed);
    if (took > longest_.load(std::memory_order_relaxed)) {
      longest_.store(took, std::memory_order_relaxed);
    }
    since_.store(-1, std::memory_order_relaxed);
    calls_.fetch_add(1, std::memory_order_relaxed);
    if (!e.ok()) failed_.fetch_add(1, std::memory_order_relaxed);
  }
  double LongestMs() const {
    int64_t longest = longest_.load(std::memory_order_relaxed);
    const int64_t since = since_.load(std::memory_order_relaxed);
    if (since >= 0) longest = std::max(longest, NowNs() - since);
    return static_cast<double>(longest) / 1e6;
  }
  long Calls() const { return calls_.load(std::memory_order_relaxed); }
  long Failed() const { return failed_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> since_{-1};
  std::atomic<int64_t> longest_{0};
  std::atomic<long> calls_{0};
  std::atomic<long> failed_{0};
};

struct CallGroup {
  explicit CallGroup(size_t n) : n(n), times(new CallTimes[n]) {}
  size_t n;
  std::unique_ptr<CallTimes[]> times;
  CallTimes& operator[](size_t i) { return times[i]; }
  double LongestMs() const {
    double m = 0;
    for (size_t i = 0; i < n; ++i) m = std::max(m, times[i].LongestMs());
    return m;
  }
  long Failed() const {
    long f = 0;
    for (size_t i = 0; i < n; ++i) f += times[i].Failed();
    return f;
  }
};

// Threads left behind at a deadline, over the whole run.
int left_behind = 0;

// The threads of one kind in one round. Whatever they touch lives in state
// they hold by shared pointer, so that threads left behind at a deadline
// never reach freed memory.
class Crew {
 public:
  template <class F>
  void Add(F f) {
    threads_.emplace_back([returned = returned_, f = std::move(f)]() mutable {
      f();
      returned->fetch_add(1);
    });
  }
  int size() const { return static_cast<int>(threads_.size()); }
  int Returned() const { return returned_->load(); }
  // Waits until every thread has returned or `deadline` has passed, and
  // returns how many had returned. Joins them when all have; otherwise
  // leaves them all running and counts those stuck as left behind.
  int Wait(Clock::time_point deadline) {
    while (Returned() < size() && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
    const int n = Returned();
    for (std::thread& t : threads_) {
      if (n == size()) {
        t.join();
      } else {
        t.detach();
      }
    }
    left_behind += size() - n;
    threads_.clear();
    return n;
  }

 private:
  std::vector<std::thread> threads_;
  std::shared_ptr<std::atomic<int>> returned_ = std::make_shared<std::atomic<int>>(0);
};

// One row of a case's table: a figure per round.
struct Row {
  std::string name;
  const char* format;  // printf format of one value, e.g. "%.2f"
  std::vector<double> values;
};

std::string Cell(const char* format, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, format, v);
  return buf;
}

void PrintTable(const std::string& title, const std::vector<Row>& rows, int rounds,
                const std::string& note) {
  std::printf("\n%s\n", title.c_str());
  std::printf("  %-46s %12s %12s %12s   (%d round%s)\n", "figure", "min", "median", "max",
              rounds, rounds == 1 ? "" : "s");
  for (const Row& row : rows) {
    if (row.values.empty()) continue;
    std::vector<double> v = row.values;
    std::sort(v.begin(), v.end());
    std::printf("  %-46s %12s %12s %12s\n", row.name.c_str(),
                Cell(row.format, v.front()).c_str(), Cell(row.format, v[v.size() / 2]).c_str(),
                Cell(row.format, v.back()).c_str());
  }
  if (!note.empty()) std::printf("  %s\n", note.c_str());
  std::fflush(stdout);
}

std::string StuckNote(int stuck, int of, const char* who, const char* deadline) {
  return Cell("%.0f", stuck) + " of " + Cell("%.0f", of) + " " + who +
         " stuck: not returned by the " + deadline + " deadline; later rounds skipped";
}

// a. Readers of one shard beside a writer.
void Readers(int n_readers) {
  std::vector<Row> rows = {{"readers returned within 10 s", "%.0f", {}},
                           {"longest read (ms)", "%.1f", {}},
                           {"one read alone, fastest of 3 (ms)", "%.2f", {}},
                           {"longest read / one read alone", "%.1fx", {}},
                           {"longest writer call (ms)", "%.1f", {}},
                           {"writer calls", "%.0f", {}},
                           {"failed calls", "%.0f", {}}};
  std::string note;
  int rounds = 0;
  for (; rounds < kRounds && note.empty(); ++rounds) {
    struct State {
      std::shared_ptr<AssociativeIndex> index = NewIndex();
      std::atomic<bool> stop{false};
      std::latch go{1};
      CallGroup reads;
      CallGroup write{1};
      explicit State(int n) : reads(n) {}
    };
    auto st = std::make_shared<State>(n_readers);
    (void)st->index->Impress(kCtx, 0, 0, uint64_t{1} << 48, "");
    const IndexEntryCallback hold = [](const std::shared_ptr<base::Context>&, uint32_t,
                                       std::string_view) { return Hold(1ms); };
    // The fastest of three: the thread's first read also makes its seen-set.
    double alone = 1e9;
    for (int i = 0; i < 3; ++i) {
      const Clock::time_point start = Clock::now();
      (void)st->index->Iterate(kCtx, 0, hold);
      alone = std::min(alone, Ms(Clock::now() - start));
    }

    Crew readers, writer;
    for (int i = 0; i < n_readers; ++i) {
      readers.Add([st, i, hold] {
        st->go.wait();
        const Clock::time_point until = Clock::now() + kReadFor;
        while (Clock::now() < until && !st->stop.load()) {
          st->reads[i].Begin();
          const base::Error e = st->index->Iterate(kCtx, 0, hold);
          st->reads[i].End(e);
        }
      });
    }
    writer.Add([st] {
      std::mt19937_64 rng(7);
      st->go.wait();
      while (!st->stop.load()) {
        const uint32_t slot = WriterSlot(rng);
        st->write[0].Begin();
        const base::Error e = st->index->Impress(kCtx, slot, 0, rng(), "");
        st->write[0].End(e);
      }
    });
    const Clock::time_point deadline = Clock::now() + 10s;
    st->go.count_down();
    const int returned = readers.Wait(deadline);
    rows[0].values.push_back(returned);
    rows[1].values.push_back(st->reads.LongestMs());
    st->stop = true;
    const int writer_returned = writer.Wait(Clock::now() + 1s);
    rows[2].values.push_back(alone);
    rows[3].values.push_back(st->reads.LongestMs() / alone);
    rows[4].values.push_back(st->write.LongestMs());
    rows[5].values.push_back(st->write[0].Calls());
    rows[6].values.push_back(st->reads.Failed() + st->write.Failed());
    if (returned < n_readers || writer_returned < 1) {
      note = StuckNote(n_readers - returned, n_readers, "readers", "10 s");
      if (writer_returned < 1) note += "; the writer stuck too";
    }
  }
  PrintTable("a. readers/" + std::to_string(n_readers) +
                 ": readers of one shard (1 ms callbacks, 6 s each) beside one writer",
             rows, rounds, note);
}

// a. Many writers of one shard.
void ManyWriters() {
  constexpr int kWriters = 600;
  constexpr int kEach = 200;
  std::vector<Row> rows = {{"writers returned within 10 s", "%.0f", {}},
                           {"longest call (ms)", "%.2f", {}},
                           {"all writers, until the last returned (ms)", "%.1f", {}},
                           {"one thread making all alone (ms)", "%.1f", {}},
                           {"all writers / one thread alone", "%.2fx", {}},
                           {"failed calls", "%.0f", {}}};
  std::string note;
  int rounds = 0;
  for (; rounds < kRounds && note.empty(); ++rounds) {
    double alone;
    {
      auto index = NewIndex();
      std::mt19937_64 rng(8);
      const Clock::time_point start = Clock::now();
      for (int i = 0; i < kWriters * kEach; ++i) {
        (void)index->Impress(kCtx, WriterSlot(rng), 0, rng(), "");
      }
      alone = Ms(Clock::now() - start);
    }
    struct State {
      std::shared_ptr<AssociativeIndex> index = NewIndex();
      std::latch go{1};
      CallGroup writes{kWriters};
      std::atomic<int64_t> last_end{0};
    };
    auto st = std::make_shared<State>();
    Crew writers;
    for (int i = 0; i < kWriters; ++i) {
      writers.Add([st, i] {
        std::mt19937_64 rng(100 + i);
        st->go.wait();
        for (int k = 0; k < kEach; ++k) {
          const uint32_t slot = WriterSlot(rng);
          st->writes[i].Begin();
          const base::Error e = st->index->Impress(kCtx, slot, 0, rng(), "");
          st->writes[i].End(e);
        }
        const int64_t end = NowNs();
        int64_t seen = st->last_end.load();
        while (seen < end && !st->last_end.compare_exchange_weak(seen, end)) {
        }
      });
    }
    const int64_t start = NowNs();
    st->go.count_down();
    const int returned = writers.Wait(Clock::now() + 10s);
    rows[0].values.push_back(returned);
    rows[1].values.push_back(st->writes.LongestMs());
    rows[5].values.push_back(st->writes.Failed());
    rows[3].values.push_back(alone);
    if (returned == kWriters) {
      const double all = static_cast<double>(st->last_end.load() - start) / 1e6;
      rows[2].values.push_back(all);
      rows[4].values.push_back(all / alone);
    } else {
      note = StuckNote(kWriters - returned, kWriters, "writers", "10 s");
    }
  }
  PrintTable("a. writers/600: 600 writers of one shard, 200 single impressions each", rows, rounds,
             note);
}

// b. One batch over four shards beside their readers.
void Batch(bool debug) {
  std::vector<Row> rows = {{"batch beside the readers (ms)", "%.3f", {}},
                           {"batch alone (ms)", "%.3f", {}},
                           {"beside the readers / alone", "%.1fx", {}},
                           {"reads made meanwhile", "%.0f", {}},
                           {"failed calls", "%.0f", {}}};
  std::string note;
  const IndexEntryLayout bare = IndexEntryPrototype16()->Load();
  const IndexEntryLayout layout = debug ? IndexEntry16DebugLayout() : bare;
  std::vector<IndexImpression> batch;
  for (uint32_t k = 0; k < 4; ++k) batch.push_back({(k << 8) | 1, uint64_t{k + 2} << 48, "stress"});
  // The readers' entries are written under the layout they are read with: a
  // 2-byte entry read under the debug layout is refused, and a refused read
  // holds nothing.
  auto fill = [&](AssociativeIndex& index) {
    IndexEntryPrototype16()->Store(layout);
    for (uint32_t k = 0; k < 4; ++k) {
      (void)index.Impress(kCtx, k << 8, 0, uint64_t{k + 1} << 48, "read");
    }
    IndexEntryPrototype16()->Store(bare);
  };
  int rounds = 0;
  for (; rounds < kRounds && note.empty(); ++rounds) {
    double alone;
    {
      auto index = NewIndex();
      fill(*index);
      IndexEntryPrototype16()->Store(layout);
      const Clock::time_point start = Clock::now();
      (void)index->ImpressAll(kCtx, 0, batch);
      alone = Ms(Clock::now() - start);
      IndexEntryPrototype16()->Store(bare);
    }
    struct State {
      std::shared_ptr<AssociativeIndex> index = NewIndex();
      std::vector<IndexImpression> batch;
      std::atomic<bool> stop{false};
      CallGroup reads{8};
      CallGroup write{1};
    };
    auto st = std::make_shared<State>();
    st->batch = batch;
    fill(*st->index);
    IndexEntryPrototype16()->Store(layout);
    Crew readers, writer;
    for (int i = 0; i < 8; ++i) {
      readers.Add([st, i] {
        std::mt19937_64 rng(20 + i);
        const IndexEntryCallback hold = [&rng](const std::shared_ptr<base::Context>&, uint32_t,
                                               std::string_view) {
          return Hold(std::chrono::microseconds(rng() % 401));
        };
        const uint32_t slot = static_cast<uint32_t>(i / 2) << 8;
        while (!st->stop.load()) {
          st->reads[i].Begin();
          const base::Error e = st->index->Iterate(kCtx, slot, hold);
          st->reads[i].End(e);
        }
      });
    }
    std::this_thread::sleep_for(50ms);  // reads under way on every shard
    writer.Add([st] {
      st->write[0].Begin();
      const base::Error e = st->index->ImpressAll(kCtx, 0, st->batch);
      st->write[0].End(e);
    });
    const int returned = writer.Wait(Clock::now() + 30s);
    st->stop = true;
    const int readers_returned = readers.Wait(Clock::now() + 2s);
    IndexEntryPrototype16()->Store(bare);
    long reads = 0;
    for (int i = 0; i < 8; ++i) reads += st->reads[i].Calls();
    rows[0].values.push_back(st->write.LongestMs());
    rows[1].values.push_back(alone);
    rows[2].values.push_back(st->write.LongestMs() / alone);
    rows[3].values.push_back(reads);
    rows[4].values.push_back(st->reads.Failed() + st->write.Failed());
    if (returned < 1) {
      note = "the batch stuck: not returned by the 30 s deadline; later rounds skipped";
    }
    if (readers_returned < 8) {
      note += (note.empty() ? "" : "; ") +
              StuckNote(8 - readers_returned, 8, "readers", "2 s (after the batch)");
    }
  }
  PrintTable(std::string("b. batch/") + (debug ? "debug" : "2-byte") +
                 ": one ImpressAll over shards 0..3, 2 readers per shard (0-400 us callbacks)",
             rows, rounds, note);
}

// c. Impressions made from a callback beside a long read of their shard.
void FromCallback() {
  constexpr int kImpressions = 100000;
  constexpr int kTenth = kImpressions / 10;
  std::vector<Row> rows;
  for (int t = 0; t < 10; ++t) {
    rows.push_back({"tenth " + std::to_string(t + 1) + " (us per impression)", "%.3f", {}});
  }
  rows.push_back({"last tenth / first tenth", "%.2fx", {}});
  rows.push_back({"all 100,000 (ms)", "%.1f", {}});
  rows.push_back({"third thread's longest read meanwhile (ms)", "%.3f", {}});
  rows.push_back({"its longest read just before (ms)", "%.3f", {}});
  rows.push_back({"meanwhile / just before", "%.1fx", {}});
  rows.push_back({"failed calls", "%.0f", {}});
  std::string note;
  int rounds = 0;
  for (; rounds < kRounds && note.empty(); ++rounds) {
    struct State {
      std::shared_ptr<AssociativeIndex> a = NewIndex(), b = NewIndex();
      std::atomic<bool> stop{false}, holding{false}, impressing{false};
      std::atomic<int> done{0};
      std::atomic<int64_t> tenth_ns[10]{};
      CallGroup long_reads{1}, quiet{1}, busy{1}, writes{1};
    };
    auto st = std::make_shared<State>();
    (void)st->a->Impress(kCtx, 0, 0, uint64_t{1} << 48, "");
    (void)st->b->Impress(kCtx, 0, 0, uint64_t{1} << 48, "");
    (void)st->b->Impress(kCtx, 2, 0, uint64_t{2} << 48, "");
    Crew holder, reader, writer;
    holder.Add([st] {
      const IndexEntryCallback hold = [st](const std::shared_ptr<base::Context>&, uint32_t,
                                           std::string_view) {
        st->holding = true;
        return Hold(1500ms);
      };
      while (!st->stop.load()) {
        st->long_reads[0].Begin();
        const base::Error e = st->b->Iterate(kCtx, 0, hold);
        st->long_reads[0].End(e);
      }
    });
    const Clock::time_point hold_deadline = Clock::now() + 5s;
    while (!st->holding.load() && Clock::now() < hold_deadline) std::this_thread::sleep_for(1ms);
    reader.Add([st] {
      const IndexEntryCallback count = [](const std::shared_ptr<base::Context>&, uint32_t,
                                          std::string_view) { return base::Error(); };
      while (!st->stop.load()) {
        CallTimes& times = st->impressing.load() ? st->busy[0] : st->quiet[0];
        times.Begin();
        const base::Error e = st->b->Iterate(kCtx, 2, count);
        times.End(e);
      }
    });
    std::this_thread::sleep_for(300ms);
    st->impressing = true;
    writer.Add([st] {
      const IndexEntryCallback impress = [st](const std::shared_ptr<base::Context>&, uint32_t,
                                              std::string_view) {
        std::mt19937_64 rng(30);
        int64_t from = NowNs();
        for (int i = 0; i < kImpressions; ++i) {
          st->writes[0].Begin();
          const base::Error e = st->b->Impress(kCtx, 1, 0, rng(), "");
          st->writes[0].End(e);
          st->done.store(i + 1, std::memory_order_relaxed);
          if ((i + 1) % kTenth == 0) {
            const int64_t now = NowNs();
            st->tenth_ns[i / kTenth] = now - from;
            from = now;
          }
        }
        return base::Error();
      };
      (void)st->a->Iterate(kCtx, 0, impress);
    });
    const int returned = writer.Wait(Clock::now() + 60s);
    st->impressing = false;
    const double busy = st->busy.LongestMs(), quiet = st->quiet.LongestMs();
    st->stop = true;
    const int others = holder.Wait(Clock::now() + 4s) + reader.Wait(Clock::now() + 1s);
    double total = 0;
    for (int t = 0; t < 10; ++t) {
      const double ns = static_cast<double>(st->tenth_ns[t].load());
      if (ns == 0) continue;
      rows[t].values.push_back(ns / 1e3 / kTenth);
      total += ns;
    }
    if (returned == 1) {
      rows[10].values.push_back(static_cast<double>(st->tenth_ns[9]) /
                                static_cast<double>(st->tenth_ns[0]));
      rows[11].values.push_back(total / 1e6);
    }
    rows[12].values.push_back(busy);
    rows[13].values.push_back(quiet);
    rows[14].values.push_back(busy / quiet);
    rows[15].values.push_back(st->writes.Failed() + st->busy.Failed() + st->quiet.Failed() +
                              st->long_reads.Failed());
    if (!st->holding.load()) note = "the long read never began its callback; ";
    if (returned < 1) {
      note += "the impressing thread stuck after " + std::to_string(st->done.load()) +
              " impressions (60 s deadline; its longest call " +
              Cell("%.1f", st->writes.LongestMs()) + " ms); later rounds skipped";
    }
    if (others < 2) note += (note.empty() ? "" : "; ") + std::string("a reading thread stuck");
  }
  PrintTable(
      "c. from-callback: 100,000 impressions into B from A's callback, beside 1.5 s reads of B",
      rows, rounds, note);
}

// d. A writer beside nested readers that keep its shard read.
void Nested() {
  std::vector<Row> rows = {{"writer calls completed in 3 s", "%.0f", {}},
                           {"longest writer call in 3 s (ms)", "%.1f", {}},
                           {"longest nested read (ms)", "%.2f", {}},
                           {"longest writer call / longest nested read", "%.1fx", {}},
                           {"failed calls", "%.0f", {}}};
  std::string note;
  int rounds = 0;
  for (; rounds < kRounds && note.empty(); ++rounds) {
    struct State {
      std::shared_ptr<AssociativeIndex> a = NewIndex(), b = NewIndex();
      std::atomic<bool> stop_readers{false}, stop_writer{false};
      CallGroup reads{2}, write{1};
    };
    auto st = std::make_shared<State>();
    (void)st->a->Impress(kCtx, 0, 0, uint64_t{1} << 48, "");
    (void)st->b->Impress(kCtx, 0, 0, uint64_t{1} << 48, "");
    Crew readers, writer;
    for (int i = 0; i < 2; ++i) {
      readers.Add([st, i] {
        const IndexEntryCallback inner = [](const std::shared_ptr<base::Context>&, uint32_t,
                                            std::string_view) { return Hold(300us); };
        const IndexEntryCallback outer = [st, i, &inner](const std::shared_ptr<base::Context>&,
                                                         uint32_t, std::string_view) {
          st->reads[i].Begin();
          const base::Error e = st->b->Iterate(kCtx, 0, inner);
          st->reads[i].End(e);
          return base::Error();
        };
        while (!st->stop_readers.load()) (void)st->a->Iterate(kCtx, 0, outer);
      });
      std::this_thread::sleep_for(150us);  // the second read starts within the first
    }
    std::this_thread::sleep_for(20ms);
    writer.Add([st] {
      std::mt19937_64 rng(40);
      while (!st->stop_writer.load()) {
        const uint32_t slot = WriterSlot(rng);
        st->write[0].Begin();
        const base::Error e = st->b->Impress(kCtx, slot, 0, rng(), "");
        st->write[0].End(e);
      }
    });
    std::this_thread::sleep_for(3s);
    rows[0].values.push_back(st->write[0].Calls());
    rows[1].values.push_back(st->write.LongestMs());
    rows[2].values.push_back(st->reads.LongestMs());
    rows[3].values.push_back(st->write.LongestMs() / st->reads.LongestMs());
    st->stop_writer = true;
    st->stop_readers = true;
    const int returned = writer.Wait(Clock::now() + 10s);
    const int readers_returned = readers.Wait(Clock::now() + 10s);
    rows[4].values.push_back(st->reads.Failed() + st->write.Failed());
    if (returned < 1) note = "the writer stuck: not returned 10 s after the readers stopped";
    if (readers_returned < 2) {
      note += (note.empty() ? "" : "; ") +
              StuckNote(2 - readers_returned, 2, "readers", "10 s (after stopping)");
    }
    if (!note.empty()) note += "; later rounds skipped";
  }
  PrintTable("d. nested: a writer of B beside two overlapping reads of A that read B (300 us)",
             rows, rounds, note);
}

// e. Writers of one shard among themselves.
void FourWriters() {
  constexpr int kWriters = 4;
  std::vector<Row> rows = {{"fewest calls of a writer", "%.0f", {}},
                           {"most calls of a writer", "%.0f", {}},
                           {"fewest / most", "%.3f", {}},
                           {"longest call (ms)", "%.3f", {}},
                           {"one writer alone for 1 s: longest call (ms)", "%.3f", {}},
                           {"longest call / alone", "%.1fx", {}},
                           {"failed calls", "%.0f", {}}};
  std::string note;
  int rounds = 0;
  for (; rounds < kRounds && note.empty(); ++rounds) {
    struct State {
      std::shared_ptr<AssociativeIndex> index = NewIndex();
      std::atomic<bool> stop{false};
      std::latch go{1};
      CallGroup writes{kWriters};
    };
    auto work = [](const std::shared_ptr<State>& st, int i) {
      std::mt19937_64 rng(50 + i);
      st->go.wait();
      while (!st->stop.load()) {
        const uint32_t slot = WriterSlot(rng);
        st->writes[i].Begin();
        const base::Error e = st->index->Impress(kCtx, slot, 0, rng(), "");
        st->writes[i].End(e);
      }
    };
    double alone;
    {
      auto st = std::make_shared<State>();
      Crew one;
      one.Add([st, work] { work(st, 0); });
      st->go.count_down();
      std::this_thread::sleep_for(1s);
      st->stop = true;
      if (one.Wait(Clock::now() + 10s) < 1) {
        note = "one writer alone stuck";
        break;
      }
      alone = st->writes.LongestMs();
    }
    auto st = std::make_shared<State>();
    Crew writers;
    for (int i = 0; i < kWriters; ++i) writers.Add([st, i, work] { work(st, i); });
    st->go.count_down();
    std::this_thread::sleep_for(3s);
    long fewest = st->writes[0].Calls(), most = fewest;
    for (int i = 1; i < kWriters; ++i) {
      fewest = std::min(fewest, st->writes[i].Calls());
      most = std::max(most, st->writes[i].Calls());
    }
    const double longest = st->writes.LongestMs();
    st->stop = true;
    const int returned = writers.Wait(Clock::now() + 10s);
    rows[0].values.push_back(fewest);
    rows[1].values.push_back(most);
    rows[2].values.push_back(most == 0 ? 0 : static_cast<double>(fewest) / most);
    rows[3].values.push_back(longest);
    rows[4].values.push_back(alone);
    rows[5].values.push_back(longest / alone);
    rows[6].values.push_back(st->writes.Failed());
    if (returned < kWriters) {
      note = StuckNote(kWriters - returned, kWriters, "writers", "10 s (after stopping)");
    }
  }
  PrintTable("e. writers/4: four writers of one shard for 3 s", rows, rounds, note);
}

// f. Batches beside one read held all the while.
void HeldBatches() {
  constexpr int kVectors = 20000;
  std::vector<Row> rows = {{"writes alone (ms)", "%.1f", {}},
                           {"writes beside a held read (ms)", "%.1f", {}},
                           {"beside / alone", "%.2fx", {}}};
  auto write = [](AssociativeIndex& index) {
    std::mt19937_64 rng(9);
    std::vector<IndexImpression> batch;
    const auto t0 = Clock::now();
    for (int v = 0; v < kVectors; ++v) {
      batch.clear();
      for (uint32_t seg = 0; seg < 1024; ++seg) {
        batch.push_back({seg * 1024 + static_cast<uint32_t>(rng() % 1024),
                         static_cast<uint64_t>(v) << 48, ""});
      }
      (void)index.ImpressAll(kCtx, 0, batch);
    }
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  };
  for (int r = 0; r < kRounds; ++r) {
    const double alone = write(*NewIndex());
    auto index = NewIndex();
    (void)index->Impress(kCtx, 0, 0, uint64_t{1} << 48, "");
    std::atomic<bool> holding{false}, done{false};
    std::thread holder([&] {
      (void)index->Iterate(kCtx, 0, [&](const auto&, uint32_t, std::string_view) {
        holding = true;
        while (!done.load()) std::this_thread::sleep_for(1ms);
        return base::Error();
      });
      holding = true;
    });
    while (!holding.load()) std::this_thread::sleep_for(1ms);
    const double beside = write(*index);
    done = true;
    holder.join();
    rows[0].values.push_back(alone);
    rows[1].values.push_back(beside);
    rows[2].values.push_back(beside / alone);
  }
  PrintTable("f. held/batches: 20,000 batches of 1,024 entries beside one held read", rows,
             kRounds, "");
}

}  // namespace
}  // namespace mirvanta::memory

int main(int argc, char** argv) {
  if (!mirvanta::bench::Start(argc, argv, false)) return 1;
  using namespace mirvanta::memory;
  const char* picked = std::getenv("MIRVANTA_STRESS_CASES");
  const std::string cases = picked != nullptr && *picked != '\0' ? picked : "abcdef";
  std::printf("Code under test: built %s (%s).\n", mirvanta::bench::kBuildType,
              mirvanta::bench::kBuildFlags);
  std::printf("Session index stress, cases %s; %u hardware threads.\n", cases.c_str(),
              std::thread::hardware_concurrency());
  std::fflush(stdout);
  if (cases.find('a') != std::string::npos) {
    Readers(512);
    Readers(700);
    ManyWriters();
  }
  if (cases.find('b') != std::string::npos) {
    Batch(true);
    Batch(false);
  }
  if (cases.find('c') != std::string::npos) FromCallback();
  if (cases.find('d') != std::string::npos) Nested();
  if (cases.find('e') != std::string::npos) FourWriters();
  if (cases.find('f') != std::string::npos) HeldBatches();
  if (left_behind > 0) {
    std::printf("\n%d threads still stuck at the end; leaving without joining them.\n",
                left_behind);
    std::fflush(stdout);
    std::quick_exit(0);
  }
  std::printf("\nno thread left stuck.\n");
  return 0;
}
