// The session index's writers beside its readers, in one run.
//
//  - wait/single and wait/batch: three threads count 600-slot probes back
//    to back over an index of 8,000,000 entries (some count always holds
//    the records), while one thread writes single impressions into one
//    shard, or batches of 1,000 over all, for two seconds. The figure is the writer's longest call
//    against the longest count (aim: within 10x): a writer waits for the
//    counts that began before it asked, not for the count load. The counts
//    stop after 20 s whatever happens, so a writer kept out for good shows
//    as a 20 s wait rather than a hang.
//  - staging/compact and staging/bytes: 8,000,000 entries in batches of
//    1,000 over every shard, into a fresh index, and into one where a
//    single debug entry (eight units) went into slot 0 first; the heap in
//    use (glibc's count) per entry after the writes, the first count's
//    time and the heap after it (aim: bytes within 1.1x of the first
//    figure). The names are those of earlier runs, kept for comparison.
//
// Run: build/bench/memory_index_writers_bench; a summary of the ratios
// follows the runs.
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/reporting.h"

#include "internal/memory/associative_index.h"
#include "internal/memory/index_entry.h"
#include "internal/memory/index_session.h"

namespace mirvanta::memory {
namespace {

using Clock = std::chrono::steady_clock;
const std::shared_ptr<base::Context> kCtx = base::Background();

constexpr size_t kEntries = 8000000;
constexpr uint32_t kSlots = 1 << 16;  // model 0's bits

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::shared_ptr<AssociativeIndex> NewIndex() {
  api::IndexOpt opt;
  opt.set_hint("session");
  return NewSessionIndex(kCtx, &opt).value();
}

// kEntries entries over model 0's slots, in batches of 1,000.
void Fill(AssociativeIndex& index, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<IndexImpression> batch(1000);
  for (size_t done = 0; done < kEntries; done += batch.size()) {
    for (IndexImpression& e : batch) e = {static_cast<uint32_t>(rng() % kSlots), rng(), ""};
    (void)index.ImpressAll(kCtx, 0, batch);
  }
}

std::vector<uint32_t> Probe(std::mt19937_64& rng) {
  std::vector<uint32_t> slots(600);
  for (uint32_t& s : slots) s = static_cast<uint32_t>(rng() % kSlots);
  return slots;
}

std::map<std::string, double> figures;

void Wait(benchmark::State& state, size_t batch_size) {
  for (auto _ : state) {
    auto index = NewIndex();
    Fill(*index, 1);
    std::atomic<bool> writer_done{false};
    const Clock::time_point give_up = Clock::now() + std::chrono::seconds(20);
    std::vector<double> longest_count(3);
    std::vector<long> counts(3);
    std::vector<std::thread> counters;
    for (int t = 0; t < 3; ++t) {
      counters.emplace_back([&, t] {
        std::mt19937_64 rng(10 + t);
        std::vector<uint32_t> tally(size_t{1} << 16);
        std::vector<uint16_t> touched;
        while (!writer_done.load() && Clock::now() < give_up) {
          const std::vector<uint32_t> probe = Probe(rng);
          const Clock::time_point start = Clock::now();
          (void)index->CountHints(kCtx, probe, tally, &touched);
          longest_count[t] = std::max(longest_count[t], Ms(Clock::now() - start));
          for (uint16_t h : touched) tally[h] = 0;
          touched.clear();
          ++counts[t];
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // counts under way
    std::mt19937_64 rng(2);
    std::vector<IndexImpression> batch(batch_size);
    double longest_write = 0;
    long writes = 0;
    const Clock::time_point end = Clock::now() + std::chrono::seconds(2);
    while (Clock::now() < end) {
      for (IndexImpression& e : batch) {
        // Single impressions go to one shard (pages 0, 16, 32, ...), the
        // one writer lock they all take.
        const auto slot = static_cast<uint32_t>(rng() % kSlots);
        e = {batch_size == 1 ? slot & ~uint32_t{0xF00} : slot, rng(), ""};
      }
      const Clock::time_point start = Clock::now();
      (void)index->ImpressAll(kCtx, 0, batch);
      longest_write = std::max(longest_write, Ms(Clock::now() - start));
      ++writes;
    }
    writer_done = true;
    for (std::thread& t : counters) t.join();
    const double count_ms = *std::max_element(longest_count.begin(), longest_count.end());
    state.counters["write_max_ms"] = longest_write;
    state.counters["count_max_ms"] = count_ms;
    state.counters["ratio"] = longest_write / count_ms;
    state.counters["writes"] = static_cast<double>(writes);
    state.counters["counts"] = static_cast<double>(counts[0] + counts[1] + counts[2]);
    const std::string name = batch_size == 1 ? "single" : "batch";
    figures["wait/" + name + "/write_ms"] = longest_write;
    figures["wait/" + name + "/count_ms"] = count_ms;
  }
}

size_t HeapInUse() { return mallinfo2().uordblks; }

void Staging(benchmark::State& state, bool one_shard_bytes) {
  for (auto _ : state) {
    const size_t before = HeapInUse();
    auto index = NewIndex();
    if (one_shard_bytes) {
      const IndexEntryLayout bare = IndexEntryPrototype16()->Load();
      IndexEntryPrototype16()->Store(IndexEntry16DebugLayout());
      (void)index->Impress(kCtx, 0, 0, 0, "to bytes");
      IndexEntryPrototype16()->Store(bare);
    }
    Fill(*index, 3);
    const double bytes = static_cast<double>(HeapInUse() - before) / kEntries;
    std::mt19937_64 rng(4);
    const std::vector<uint32_t> probe = Probe(rng);
    std::vector<uint32_t> tally(size_t{1} << 16);
    std::vector<uint16_t> touched;
    const Clock::time_point start = Clock::now();
    (void)index->CountHints(kCtx, probe, tally, &touched);
    const double first_count = Ms(Clock::now() - start);
    const double after = static_cast<double>(HeapInUse() - before) / kEntries;
    state.counters["bytes_per_entry"] = bytes;
    state.counters["first_count_ms"] = first_count;
    state.counters["bytes_after_count"] = after;
    const std::string name = one_shard_bytes ? "bytes" : "compact";
    figures["staging/" + name + "/bytes"] = bytes;
    figures["staging/" + name + "/after"] = after;
    figures["staging/" + name + "/count_ms"] = first_count;
  }
}

void Summary() {
  if (figures.empty()) return;
  std::printf("\nwriters beside readers\n");
  for (const char* name : {"single", "batch"}) {
    const std::string w = std::string("wait/") + name;
    if (!figures.count(w + "/write_ms")) continue;
    const double write = figures[w + "/write_ms"], count = figures[w + "/count_ms"];
    std::printf("  %-6s writer's longest call %9.2f ms, longest count %7.2f ms: %6.1fx (aim <= 10x: %s)\n",
                name, write, count, write / count, write <= 10 * count ? "met" : "missed");
  }
  if (figures.count("staging/compact/bytes") && figures.count("staging/bytes/bytes")) {
    const double c = figures["staging/compact/bytes"], b = figures["staging/bytes/bytes"];
    std::printf(
        "  heap per entry, 8,000,000 entries: all compact %.2f B (after a count %.2f B, first"
        " count %.1f ms), shard 0 in bytes %.2f B (after a count %.2f B, first count %.1f ms):"
        " %.2fx (aim <= 1.1x: %s)\n",
        c, figures["staging/compact/after"], figures["staging/compact/count_ms"], b,
        figures["staging/bytes/after"], figures["staging/bytes/count_ms"], b / c,
        b <= 1.1 * c ? "met" : "missed");
  }
}

void Register() {
  using benchmark::RegisterBenchmark;
  RegisterBenchmark("wait/single", Wait, 1)->Iterations(1)->Unit(benchmark::kMillisecond);
  RegisterBenchmark("wait/batch", Wait, 1000)->Iterations(1)->Unit(benchmark::kMillisecond);
  RegisterBenchmark("staging/compact", Staging, false)->Iterations(1)->Unit(benchmark::kMillisecond);
  RegisterBenchmark("staging/bytes", Staging, true)->Iterations(1)->Unit(benchmark::kMillisecond);
}

}  // namespace
}  // namespace mirvanta::memory

int main(int argc, char** argv) {
  if (!mirvanta::bench::Start(argc, argv, false)) return 1;
  mirvanta::memory::Register();
  mirvanta::bench::Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  mirvanta::memory::Summary();
  benchmark::Shutdown();
  return 0;
}
