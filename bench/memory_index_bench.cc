// The session index beside a literal index in one run. The literal index
// keeps its records in a standard hash map under the same kind of lock, and
// does what a plain reading of the index asks: every impression stores a
// fresh copy of the slot's record with the entry appended, every iteration
// allocates and clears a whole 8 KiB seen-set and reads each entry through
// the layout's LoadFrom. Both are loaded with 10^5 model-1 vectors (1024 ON
// bits each, about 98 hints per slot), the density a store reaches with that
// many chunks.
//
// Figures: Impress of one vector's 1024 bits into the loaded index; CountHints
// of a stored vector's bits (session only); Iterate of a random slot (one
// thread and four) and of one slot kept in the cache;
// bytes of heap per stored hint (the allocator's count before and after
// loading, over the hints stored). The summary gives session speed / literal
// speed and the memory figures.
//
// The fill benchmarks ("fill/<model>/<sets>") load a fresh session index
// the way a store's set writes do (3 seeded members per set, the producers'
// own index step) and count the heap it holds per impression: the
// allocator's bytes in use before and after (its own overhead included),
// and the bytes the index asked for, right after the writes and once a
// count has brought in the logs that stood still meanwhile
// (asked_bytes_per_impression_still), with the time of those first two
// counts, which take what the writes left for later (first_counts_ms).
// memory_python_bench.py reads them.
#include <benchmark/benchmark.h>

#include "bench/reporting.h"
#include <malloc.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "internal/base/context.h"
#include "internal/hv/domain.h"
#include "internal/hv/ops.h"
#include "internal/hv/composite_set.h"
#include "internal/hv/model.h"
#include "internal/hv/sparse_segmented.h"
#include "internal/memory/associative_index.h"
#include "internal/memory/badger/store.h"
#include "internal/memory/index_session.h"
#include "internal/memory/producer_steps.h"

namespace mirvanta::memory {
namespace {

constexpr int kVectors = 100000;
constexpr int kBits = 1024;  // ON bits of a model-1 vector
constexpr uint32_t kSpace = uint32_t{1} << 20;

const std::shared_ptr<base::Context>& Ctx() {
  static const auto ctx = base::Background();
  return ctx;
}

// The target of vector i (a seed, as the producers impress) and its ON bits.
uint64_t TargetOf(int i) {
  uint64_t z = static_cast<uint64_t>(i) * 0x9E3779B97F4A7C15ull + 0x1234567ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

std::array<uint32_t, kBits> OnBitsOf(uint64_t seed) {
  std::array<uint32_t, kBits> bits{};
  auto v = hv::Domain(0).NewSparseSegmentedFromSeed(hv::Model::MODEL_1M_10BIT, seed);
  size_t n = 0;
  if (v.ok()) {
    (void)hv::EachOnBit(Ctx(), *v, [&](const auto&, uint32_t idx) {
      if (n < bits.size()) bits[n++] = idx;
      return base::Error();
    });
  }
  return bits;
}

// The literal reading, on the same map, lock and layout setting.
class LiteralIndex {
 public:
  base::Error Impress(uint32_t slot, uint64_t target) {
    std::unique_lock lock(mu_);
    const IndexEntryLayout layout = IndexEntryPrototype16()->Load();
    auto [it, fresh] = records_.try_emplace(slot);
    if (fresh) it->second.reserve(static_cast<size_t>(layout.Stride) * 8);
    std::vector<uint8_t> next = it->second;  // AddTo returns a new record
    layout.New(target, "").AppendTo(&next);
    it->second = std::move(next);
    return base::Error();
  }

  base::Error Iterate(uint32_t slot, const IndexEntryCallback& cb) const {
    std::shared_lock lock(mu_);
    const IndexEntryLayout layout = IndexEntryPrototype16()->Load();
    std::vector<uint8_t> seen(size_t{1} << (layout.TargetTotalBitOffset - 3), 0);
    auto it = records_.find(slot);
    if (it == records_.end()) return base::Error();
    const std::span<const uint8_t> record(it->second);
    for (size_t pt = 0; pt < record.size(); pt += static_cast<size_t>(layout.Stride)) {
      auto e = layout.LoadFrom(record, static_cast<int64_t>(pt));
      if (!e.ok()) return e.error();
      const uint32_t h = e->Hint();
      if (seen[h >> 3] & (1u << (h & 7))) continue;
      seen[h >> 3] |= static_cast<uint8_t>(1u << (h & 7));
      if (base::Error err = cb(Ctx(), h, e->Debug()); !err.ok()) return err;
    }
    return base::Error();
  }

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<uint32_t, std::vector<uint8_t>> records_;  // guarded by mu_
};

size_t HeapInUse() { return mallinfo2().uordblks; }

struct Loaded {
  std::shared_ptr<AssociativeIndex> session;
  std::unique_ptr<LiteralIndex> literal;
  double session_bytes_per_hint = 0;
  double literal_bytes_per_hint = 0;
};

// Both indexes at 10^5 vectors, built once for every benchmark that needs
// them; the heap is counted around each load alone.
Loaded& Load() {
  static Loaded* const loaded = [] {
    auto* l = new Loaded();
    const double hints = static_cast<double>(kVectors) * kBits;
    api::IndexOpt opt;
    opt.set_hint("session");
    size_t before = HeapInUse();
    l->session = NewSessionIndex(Ctx(), &opt).value();
    for (int i = 0; i < kVectors; ++i) {
      const uint64_t target = TargetOf(i);
      for (uint32_t bit : OnBitsOf(target)) (void)l->session->Impress(Ctx(), bit, 0, target, "");
    }
    l->session_bytes_per_hint = static_cast<double>(HeapInUse() - before) / hints;
    before = HeapInUse();
    l->literal = std::make_unique<LiteralIndex>();
    for (int i = 0; i < kVectors; ++i) {
      const uint64_t target = TargetOf(i);
      for (uint32_t bit : OnBitsOf(target)) (void)l->literal->Impress(bit, target);
    }
    l->literal_bytes_per_hint = static_cast<double>(HeapInUse() - before) / hints;
    return l;
  }();
  return *loaded;
}

// Vectors impressed while timing: fresh targets, made before the clock runs.
const std::vector<std::pair<uint64_t, std::array<uint32_t, kBits>>>& Fresh() {
  static const auto* const fresh = [] {
    auto* f = new std::vector<std::pair<uint64_t, std::array<uint32_t, kBits>>>();
    for (int i = 0; i < 512; ++i)
      f->emplace_back(TargetOf(kVectors + i), OnBitsOf(TargetOf(kVectors + i)));
    return f;
  }();
  return *fresh;
}

void Impress(benchmark::State& state, bool session) {
  Loaded& l = Load();
  const auto& fresh = Fresh();
  size_t i = 0;
  for (auto _ : state) {
    const auto& [target, bits] = fresh[i++ % fresh.size()];
    for (uint32_t bit : bits) {
      base::Error err =
          session ? l.session->Impress(Ctx(), bit, 0, target, "") : l.literal->Impress(bit, target);
      benchmark::DoNotOptimize(err);
    }
  }
  state.SetItemsProcessed(state.iterations() * kBits);
}

void Iterate(benchmark::State& state, bool session) {
  Loaded& l = Load();
  std::mt19937 rng(static_cast<uint32_t>(state.thread_index()) + 1);
  uint64_t hints = 0;
  const IndexEntryCallback count = [&](const auto&, uint32_t h, std::string_view) {
    hints += h | 1;
    return base::Error();
  };
  for (auto _ : state) {
    const uint32_t slot = rng() % kSpace;
    base::Error err =
        session ? l.session->Iterate(Ctx(), slot, count) : l.literal->Iterate(slot, count);
    benchmark::DoNotOptimize(err);
  }
  benchmark::DoNotOptimize(hints);
}

// CountHints of one stored vector's 1024 bits (a probe as the store's
// pickers count it) over the loaded session index, the counts cleared
// after each.
void Count(benchmark::State& state) {
  Loaded& l = Load();
  std::vector<uint32_t> counts(size_t{1} << 16);  // one per hint
  std::vector<uint16_t> touched;
  std::mt19937 rng(7);
  std::vector<std::array<uint32_t, kBits>> probes;
  for (int i = 0; i < 64; ++i) {
    probes.push_back(OnBitsOf(TargetOf(static_cast<int>(rng() % kVectors))));
  }
  size_t i = 0;
  for (auto _ : state) {
    const auto& probe = probes[i++ % probes.size()];
    base::Error err = l.session->CountHints(Ctx(), probe, counts, &touched);
    benchmark::DoNotOptimize(err);
    for (const uint16_t h : touched) counts[h] = 0;
    touched.clear();
  }
}

// One slot of 98 distinct hints, iterated over and over: the cost of the
// walk itself once the record and the seen-set are in the cache.
void IterateHot(benchmark::State& state, bool session) {
  api::IndexOpt opt;
  opt.set_hint("session");
  auto index = NewSessionIndex(Ctx(), &opt).value();
  LiteralIndex literal;
  for (int i = 0; i < 98; ++i) {
    (void)index->Impress(Ctx(), 1, 0, TargetOf(i), "");
    (void)literal.Impress(1, TargetOf(i));
  }
  uint64_t hints = 0;
  const IndexEntryCallback count = [&](const auto&, uint32_t h, std::string_view) {
    hints += h | 1;
    return base::Error();
  };
  for (auto _ : state) {
    base::Error err = session ? index->Iterate(Ctx(), 1, count) : literal.Iterate(1, count);
    benchmark::DoNotOptimize(err);
  }
  benchmark::DoNotOptimize(hints);
}

void Memory(benchmark::State& state) {
  Loaded& l = Load();
  for (auto _ : state) benchmark::DoNotOptimize(l.session);
  state.counters["session_bytes_per_hint"] = l.session_bytes_per_hint;
  state.counters["literal_bytes_per_hint"] = l.literal_bytes_per_hint;
}

// The seed of member k of set s, as memory_python_bench.py draws them.
uint64_t MemberSeed(uint64_t s, uint64_t k) {
  uint64_t z = (s * 4 + k + 1) * 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

size_t HeapTotal() {
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

void Fill(benchmark::State& state, hv::Model model, int sets) {
  api::MemoryOpt mopt;
  mopt.set_name("fill");
  mopt.set_model(static_cast<api::Model>(model));
  mopt.set_seed(1);
  mopt.mutable_index_opt()->set_hint("session");
  auto store = badger::Create(Ctx(), "", &mopt);
  if (!store.ok()) return state.SkipWithError(store.error().Text().c_str());
  api::IndexOpt opt;
  opt.set_hint("session");
  double heap = 0, asked = 0, asked_still = 0, fold_ms = 0, impressions = 0;
  for (auto _ : state) {
    const size_t before = HeapTotal();
    auto index = NewSessionIndex(Ctx(), &opt).value();
    auto host = (*store)->Substrate();
    double count = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (int s = 0; s < sets; ++s) {
      std::vector<std::shared_ptr<hv::HyperBinary>> members;
      for (int k = 0; k < 3; ++k) {
        members.push_back(std::make_shared<hv::SparseSegmented>(
            hv::Domain(0).NewSparseSegmentedFromSeed(model, MemberSeed(s, k)).value()));
      }
      auto set = hv::NewSet(hv::Domain(0), members).value();
      base::Error err = producer_internal::ImpressMembersAndWhole(
          Ctx(), *index, *host, *set, [](int64_t) { return std::string("m"); }, "s");
      if (!err.ok()) return state.SkipWithError(err.Text().c_str());
      count += 2.0 * hv::Cardinality(model);
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    heap = static_cast<double>(HeapTotal() - before);
    asked = static_cast<double>(SessionIndexHeapBytes(*index));
    // Once the index has stood still for a while, a count brings its logs
    // into the records: what it then holds.
    std::vector<uint32_t> counts(1 << 16);
    std::vector<uint16_t> touched;
    const std::vector<uint32_t> probe = {0, 256, 512};
    double counting = 0;
    for (int look = 0; look < 2; ++look) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      const auto c0 = std::chrono::steady_clock::now();
      (void)index->CountHints(Ctx(), probe, counts, &touched);
      counting += std::chrono::duration<double>(std::chrono::steady_clock::now() - c0).count();
    }
    asked_still = static_cast<double>(SessionIndexHeapBytes(*index));
    fold_ms = counting * 1e3;
    impressions = count;
    state.SetIterationTime(seconds);
  }
  (void)(*store)->Close(Ctx());
  state.counters["impressions"] = impressions;
  state.counters["heap_bytes_per_impression"] = heap / impressions;
  state.counters["asked_bytes_per_impression"] = asked / impressions;
  state.counters["asked_bytes_per_impression_still"] = asked_still / impressions;
  state.counters["first_counts_ms"] = fold_ms;
}

void Register() {
  using benchmark::RegisterBenchmark;
  struct FillCase {
    int model, sets;
  };
  for (const FillCase c : {FillCase{0, 1000}, FillCase{0, 10000}, FillCase{0, 100000},
                           FillCase{1, 1000}, FillCase{1, 10000}, FillCase{2, 1000}}) {
    RegisterBenchmark(("fill/" + std::to_string(c.model) + "/" + std::to_string(c.sets)).c_str(),
                      Fill, static_cast<hv::Model>(c.model), c.sets)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  }
  constexpr int kRepetitions = 5;
  auto reps = [](benchmark::internal::Benchmark* b) {
    return b->Repetitions(kRepetitions)->ReportAggregatesOnly(false);
  };
  RegisterBenchmark("memory", Memory)->Iterations(1);
  reps(RegisterBenchmark("impress/session", Impress, true))
      ->Iterations(500)
      ->Unit(benchmark::kMicrosecond);
  reps(RegisterBenchmark("impress/literal", Impress, false))
      ->Iterations(500)
      ->Unit(benchmark::kMicrosecond);
  reps(RegisterBenchmark("count/session", Count))->Unit(benchmark::kMicrosecond);
  reps(RegisterBenchmark("iterate/session", Iterate, true));
  reps(RegisterBenchmark("iterate/literal", Iterate, false));
  reps(RegisterBenchmark("iterate_hot/session", IterateHot, true));
  reps(RegisterBenchmark("iterate_hot/literal", IterateHot, false));
  reps(RegisterBenchmark("iterate4/session", Iterate, true))->Threads(4);
  reps(RegisterBenchmark("iterate4/literal", Iterate, false))->Threads(4);
}

using Collector = bench::BestTimes;

void Summary(const Collector& c) {
  auto time = [&](const std::string& name) {
    auto it = c.wall.find(name);
    return it == c.wall.end() ? 0.0 : it->second;
  };
  // Only the fill benchmarks ran: nothing loaded the two indexes.
  if (time("impress/session") == 0 && time("iterate/session") == 0) return;
  std::printf("\nsession index speed / literal index speed (10^5 model-1 vectors loaded)\n");
  for (const char* what : {"impress", "iterate", "iterate_hot", "iterate4"}) {
    const double s = time(std::string(what) + "/session"), l = time(std::string(what) + "/literal");
    std::printf("  %-10s session %10.3f %s  literal %10.3f %s  ratio %6.2fx\n", what, s,
                what[1] == 'm' ? "us" : "ns", l, what[1] == 'm' ? "us" : "ns", s > 0 ? l / s : 0.0);
  }
  const Loaded& l = Load();
  std::printf(
      "  heap per stored hint: session %.2f bytes (%.2fx its 2-byte payload; aim <= 4x: %s),"
      " literal %.2f bytes\n",
      l.session_bytes_per_hint, l.session_bytes_per_hint / 2,
      l.session_bytes_per_hint <= 8 ? "met" : "missed", l.literal_bytes_per_hint);
}

}  // namespace
}  // namespace mirvanta::memory

int main(int argc, char** argv) {
  if (!mirvanta::bench::Start(argc, argv, true)) return 1;
  mirvanta::memory::Register();
  mirvanta::memory::Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  mirvanta::memory::Summary(collector);
  benchmark::Shutdown();
  return 0;
}
