// The session index under the load the set producer puts on it, in one run.
//
// Memory: sets of 3 or 4 seeded members (every member in one set only) are
// stored through the set producer into a store in memory whose index is the
// session index, per model, and the index's own heap is read: this binary
// counts every block allocated and freed while a thread is inside the
// index's Impress (the block's usable size plus glibc's 8-byte chunk
// header), which is all the index ever allocates before it is dropped. The
// table gives bytes per stored set, impressions per set and bytes per
// impression (the entry itself is 2 bytes) as each store grows; the fill
// column is the time since that store was made.
//
// Speed, with 1 and 8 writer threads:
//  - impress: each thread impresses model-1 vectors' 1024 bits straight into
//    one shared session index (impressions per second, all threads);
//  - set/session and set/discard: each thread stores fresh model-1 sets
//    through Set, into a store with the session index and into one whose
//    index accepts every impression and keeps nothing, so the difference is
//    the index's share of a write.
// A set's impressions take the writer locks of every shard they touch, so
// 8 writers of sets can at best match one writer on the index's own work;
// the table says what they got.
//
// MIRVANTA_INDEX_LOAD_SCALE divides the memory sizes (default 1).
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/reporting.h"

#include "internal/hv/composite_set.h"
#include "internal/hv/domain.h"
#include "internal/hv/ops.h"
#include "internal/memory/associative_index.h"
#include "internal/memory/badger/store.h"
#include "internal/memory/index_session.h"
#include "internal/memory/producer_set.h"

// Heap accounting of the blocks a thread allocates and frees while `counting`
// is set. Only the plain forms are replaced: the index allocates through
// std::allocator, which uses them (sized delete ends in the unsized one).
namespace {
thread_local bool counting = false;
std::atomic<int64_t> counted_bytes{0};
std::atomic<int64_t> counted_blocks{0};
constexpr int64_t kChunkHeader = sizeof(size_t);
}  // namespace

void* operator new(size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  if (counting) {
    counted_bytes += static_cast<int64_t>(malloc_usable_size(p)) + kChunkHeader;
    ++counted_blocks;
  }
  return p;
}

void operator delete(void* p) noexcept {
  if (p != nullptr && counting) {
    counted_bytes -= static_cast<int64_t>(malloc_usable_size(p)) + kChunkHeader;
    --counted_blocks;
  }
  std::free(p);
}

void operator delete(void* p, size_t) noexcept { operator delete(p); }

namespace mirvanta::memory {
namespace {

using HB = std::shared_ptr<hv::HyperBinary>;

const std::shared_ptr<base::Context>& Ctx() {
  static const auto ctx = base::Background();
  return ctx;
}

int MembersOf(int set) { return 3 + set % 2; }

// Member k of set i, as the prober benchmark draws them (splitmix64-mixed
// seeds, so member hints spread over all 16 bits).
uint64_t SeedOf(int64_t set, int k) {
  uint64_t z = (uint64_t(set) * 4 + k + 1) * 0x9e3779b97f4a7c15ULL;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

HB MemberOf(hv::Model model, int64_t set, int k) {
  return std::make_shared<hv::SparseSegmented>(
      hv::Domain(0).NewSparseSegmentedFromSeed(model, SeedOf(set, k)).value());
}

std::shared_ptr<const hv::Set> SetOf(hv::Model model, int64_t set) {
  std::vector<HB> members;
  for (int k = 0; k < MembersOf(static_cast<int>(set)); ++k)
    members.push_back(MemberOf(model, set, k));
  return hv::NewSet(hv::Domain(0), std::move(members)).value();
}

// The session index, with its Impress counted: every block allocated or
// freed inside it is the index's.
class CountedIndex final : public AssociativeIndex {
 public:
  explicit CountedIndex(std::shared_ptr<AssociativeIndex> inner) : inner_(std::move(inner)) {}

  base::Error Impress(const std::shared_ptr<base::Context>& ctx, uint32_t slot, uint64_t domain,
                      uint64_t target, std::string_view debug) override {
    ++impressions;
    counting = true;
    base::Error err = inner_->Impress(ctx, slot, domain, target, debug);
    counting = false;
    return err;
  }
  memory::IndexEntryPrototype IndexEntryPrototype() const override {
    return inner_->IndexEntryPrototype();
  }
  std::shared_ptr<const api::IndexOpt> IndexOpt() const override { return inner_->IndexOpt(); }
  base::Error Iterate(const std::shared_ptr<base::Context>& ctx, uint32_t slot,
                      const IndexEntryCallback& cb) const override {
    return inner_->Iterate(ctx, slot, cb);
  }

  std::atomic<int64_t> impressions{0};

 private:
  std::shared_ptr<AssociativeIndex> inner_;
};

// An index that takes every impression and keeps nothing.
class DiscardIndex final : public AssociativeIndex {
 public:
  explicit DiscardIndex(const api::IndexOpt& opt)
      : opt_(std::make_shared<const api::IndexOpt>(opt)) {}
  base::Error Impress(const std::shared_ptr<base::Context>&, uint32_t, uint64_t, uint64_t,
                      std::string_view) override {
    return base::Error();
  }
  memory::IndexEntryPrototype IndexEntryPrototype() const override {
    return *IndexEntryPrototype16();
  }
  std::shared_ptr<const api::IndexOpt> IndexOpt() const override { return opt_; }
  base::Error Iterate(const std::shared_ptr<base::Context>&, uint32_t,
                      const IndexEntryCallback&) const override {
    return base::Error();
  }

 private:
  std::shared_ptr<const api::IndexOpt> opt_;
};

std::shared_ptr<badger::Memory> NewStore(hv::Model model, const std::string& index) {
  api::MemoryOpt opt;
  opt.set_name("index-load-bench");
  opt.set_model(static_cast<api::Model>(model));
  opt.set_seed(1);
  opt.mutable_index_opt()->set_hint(index);
  return badger::Create(Ctx(), "", &opt).value();
}

// ---- memory per stored set -------------------------------------------------

struct MemoryRow {
  int model = 0;
  int sets = 0;
  double bytes = 0, blocks = 0, impressions = 0, seconds = 0;
};

std::vector<MemoryRow> MeasureMemory() {
  int scale = 1;
  if (const char* v = std::getenv("MIRVANTA_INDEX_LOAD_SCALE")) scale = std::max(1, std::atoi(v));
  // Sizes that fill in well under a minute each on a loaded machine. Model 2
  // stops at 10^3: at 3000 sets its index already holds about 1.5 GB (most of
  // its 2^24 slots have a record by then, and the slot table doubles past
  // 3/4 full), too much for a shared machine.
  const std::vector<std::pair<hv::Model, std::vector<int>>> plan = {
      {hv::Model::MODEL_64K_8BIT, {1000, 10000, 100000}},
      {hv::Model::MODEL_1M_10BIT, {1000, 10000, 20000}},
      {hv::Model::MODEL_16M_12BIT, {100, 1000}},
  };
  CountedIndex* counted = nullptr;
  (void)RegisterAssociativeIndex(
      "session", [&](const std::shared_ptr<base::Context>& ctx, const api::IndexOpt* opt)
                     -> base::Result<std::shared_ptr<AssociativeIndex>> {
        auto inner = NewSessionIndex(ctx, opt);
        if (!inner.ok()) return inner.error();
        auto index = std::make_shared<CountedIndex>(*inner);
        counted = index.get();
        return std::shared_ptr<AssociativeIndex>(index);
      });
  std::vector<MemoryRow> rows;
  for (const auto& [model, sizes] : plan) {
    counted_bytes = 0;
    counted_blocks = 0;
    auto store = NewStore(model, "session");
    int stored = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (int n : sizes) {
      n /= scale;
      for (; stored < n; ++stored) {
        auto chunk = store->Set(Ctx(), FromSet(SetOf(model, stored), "s", "", nullptr, {}), nullptr);
        if (!chunk.ok()) std::fprintf(stderr, "fill: %s\n", chunk.error().Text().c_str());
      }
      const double seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      rows.push_back({static_cast<int>(model), n, static_cast<double>(counted_bytes.load()),
                      static_cast<double>(counted_blocks.load()),
                      static_cast<double>(counted->impressions.load()), seconds});
    }
    (void)store->Close(Ctx());
  }
  // The speed runs use the index as it is.
  (void)RegisterAssociativeIndex("session", NewSessionIndex);
  return rows;
}

// ---- impression throughput -------------------------------------------------

constexpr int kBits = 1024;  // ON bits of a model-1 vector
constexpr int kVectorsPerThread = 64;

// The ON bits of a few model-1 vectors per writer, made before any clock runs.
struct Vector {
  uint64_t target = 0;
  std::vector<uint32_t> bits;
};
const std::vector<Vector>& VectorsOf(int thread) {
  static const auto* const all = [] {
    auto* v = new std::vector<std::vector<Vector>>(8);
    for (int t = 0; t < 8; ++t) {
      for (int i = 0; i < kVectorsPerThread; ++i) {
        const int64_t set = 1000000 + t * kVectorsPerThread + i;
        HB member = MemberOf(hv::Model::MODEL_1M_10BIT, set, 0);
        Vector vec{SeedOf(set, 0), {}};
        (void)hv::EachOnBit(Ctx(), *member, [&](const auto&, uint32_t idx) {
          vec.bits.push_back(idx);
          return base::Error();
        });
        (*v)[t].push_back(std::move(vec));
      }
    }
    return v;
  }();
  return (*all)[thread];
}

std::shared_ptr<AssociativeIndex>& SharedIndex() {
  static std::shared_ptr<AssociativeIndex> index = [] {
    api::IndexOpt opt;
    opt.set_hint("session");
    return NewSessionIndex(Ctx(), &opt).value();
  }();
  return index;
}

void BM_Impress(benchmark::State& state) {
  const auto& vectors = VectorsOf(state.thread_index());
  AssociativeIndex& index = *SharedIndex();
  size_t i = 0;
  for (auto _ : state) {
    const Vector& v = vectors[i++ % vectors.size()];
    for (uint32_t bit : v.bits) {
      base::Error err = index.Impress(Ctx(), bit, 0, v.target, "");
      benchmark::DoNotOptimize(err);
    }
  }
  state.SetItemsProcessed(state.iterations() * kBits);
}

// One store per index kind, shared by every run of that kind.
std::shared_ptr<badger::Memory>& StoreFor(bool session) {
  static std::shared_ptr<badger::Memory> stores[2] = {
      NewStore(hv::Model::MODEL_1M_10BIT, "discard"),
      NewStore(hv::Model::MODEL_1M_10BIT, "session")};
  return stores[session ? 1 : 0];
}

constexpr int kSetsPerRun = 64;
std::atomic<int64_t> next_set{10000000};

// Each iteration stores one fresh set; its members are drawn before the
// clock runs.
void BM_Set(benchmark::State& state, bool session) {
  auto& store = StoreFor(session);
  std::vector<std::shared_ptr<const hv::Set>> sets;
  const int64_t first = next_set.fetch_add(kSetsPerRun);
  for (int i = 0; i < kSetsPerRun; ++i)
    sets.push_back(SetOf(hv::Model::MODEL_1M_10BIT, first + i));
  size_t i = 0;
  for (auto _ : state) {
    auto chunk = store->Set(Ctx(), FromSet(sets[i++ % sets.size()], "s", "", nullptr, {}), nullptr);
    if (!chunk.ok()) {
      state.SkipWithError(chunk.error().Text().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void Register() {
  (void)RegisterAssociativeIndex(
      "discard", [](const std::shared_ptr<base::Context>&, const api::IndexOpt* opt)
                     -> base::Result<std::shared_ptr<AssociativeIndex>> {
        if (opt == nullptr) return base::Error::Refuse(base::Misuse::Missing, "no index options");
        return std::shared_ptr<AssociativeIndex>(std::make_shared<DiscardIndex>(*opt));
      });
  for (int threads : {1, 8}) {
    benchmark::RegisterBenchmark("impress", BM_Impress)
        ->Threads(threads)
        ->Iterations(64)
        ->Repetitions(5)
        ->UseRealTime()
        ->Unit(benchmark::kMicrosecond);
    for (bool session : {true, false}) {
      benchmark::RegisterBenchmark(session ? "set/session" : "set/discard", BM_Set, session)
          ->Threads(threads)
          ->Iterations(kSetsPerRun)
          ->Repetitions(5)
          ->UseRealTime()
          ->Unit(benchmark::kMicrosecond);
    }
  }
}

// The best repetition's rate (items per second, all threads) of each run:
// the machine is shared, and other work only ever slows a run down.
class Collector : public bench::Reporter {
 public:
  std::map<std::pair<std::string, int>, double> rate;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      auto it = run.counters.find("items_per_second");
      if (it == run.counters.end()) continue;
      double& best = rate[{run.run_name.function_name, static_cast<int>(run.threads)}];
      best = std::max(best, static_cast<double>(it->second));
    }
    bench::Reporter::ReportRuns(runs);
  }
};

void Summary(const std::vector<MemoryRow>& rows, const Collector& c) {
  std::printf("\nsession index heap per stored set (3-4 terminal members, stored by Set)\n");
  std::printf("  %-5s %7s %12s %14s %12s %10s %8s\n", "model", "sets", "bytes/set",
              "impressions/set", "bytes/impr", "index MB", "fill s");
  for (const MemoryRow& r : rows) {
    std::printf("  %-5d %7d %12.0f %14.0f %12.2f %10.1f %8.1f\n", r.model, r.sets,
                r.bytes / r.sets, r.impressions / r.sets, r.bytes / r.impressions,
                r.bytes / 1e6, r.seconds);
  }
  auto rate = [&](const std::string& name, int threads) {
    auto it = c.rate.find({name, threads});
    return it == c.rate.end() ? 0.0 : it->second;
  };
  std::printf("\nwriter throughput, model 1, best of 5 (all threads together)\n");
  std::printf("  %-12s %14s %14s %10s\n", "", "1 writer", "8 writers", "8 / 1");
  for (const char* name : {"impress", "set/session", "set/discard"}) {
    const double one = rate(name, 1), eight = rate(name, 8);
    std::printf("  %-12s %14.0f %14.0f %9.2fx  (%s per second)\n", name, one, eight,
                one > 0 ? eight / one : 0.0, name[0] == 'i' ? "impressions" : "sets");
  }
  const double s1 = rate("set/session", 1), d1 = rate("set/discard", 1);
  const double s8 = rate("set/session", 8), d8 = rate("set/discard", 8);
  if (s1 > 0 && d1 > 0 && s8 > 0 && d8 > 0) {
    std::printf("  index share of a Set: %.0f%% with 1 writer, %.0f%% with 8\n",
                100 * (1 - s1 / d1), 100 * (1 - s8 / d8));
  }
}

}  // namespace
}  // namespace mirvanta::memory

int main(int argc, char** argv) {
  if (!mirvanta::bench::Start(argc, argv, true)) return 1;
  const auto rows = mirvanta::memory::MeasureMemory();
  mirvanta::memory::Register();
  mirvanta::memory::Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  mirvanta::memory::Summary(rows, collector);
  benchmark::Shutdown();
  return 0;
}
