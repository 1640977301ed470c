// Finding a stored set from one of its members, against the number N of
// stored sets (3 or 4 seeded members each, every member in one set only),
// for models 0 and 1, in one run:
//  - SetsWithMember of a member through the near-neighbour prober, whole,
//    and split into its counting pass (the associative index only), its
//    gathering scans (item memory under the qualifying hints) and its
//    emission (ordering, rebuilding codes, reporting);
//  - beside it the way a user would do it without an index: scan every
//    stored item, rebuild its semantic vector, compose it, and measure its
//    overlap with the same probe (the member bound with the set marker).
// Each answer is judged by whether the right set is among the top-weighted
// ones (sets whose signatures share a 16-bit hint share one weight, so at
// large N the right one is not always the strict first). The store lives in
// memory and grows from one size to the next; its index is the session
// index with the default noise multiplier. A table follows the runs.
//
// The largest N is 10^5; MIRVANTA_PROBER_BENCH_MAX_SETS lowers it.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/reporting.h"

#include "internal/hv/composite.h"
#include "internal/hv/composite_set.h"
#include "internal/hv/domain.h"
#include "internal/hv/ops.h"
#include "internal/hv/proto_registry.h"
#include "internal/memory/badger/store.h"
#include "internal/memory/consumers.h"
#include "internal/memory/keys.h"
#include "internal/memory/picker.h"
#include "internal/memory/prober_run.h"
#include "internal/memory/producer_set.h"
#include "internal/memory/relational.h"
#include "internal/memory/selectors.h"

namespace mirvanta::memory {
namespace {

using HB = std::shared_ptr<hv::HyperBinary>;

const int kSizes[] = {100, 1000, 10000, 100000};

int MaxSets() {
  const char* v = std::getenv("MIRVANTA_PROBER_BENCH_MAX_SETS");
  return v != nullptr ? std::atoi(v) : 100000;
}

int MembersOf(int set) { return 3 + set % 2; }

// Member k of set i: a seeded vector of domain 0 used by no other set. Its
// seed is mixed (splitmix64), so that member hints spread over all 16 bits
// as the hints of words and hashes do.
HB MemberOf(hv::Model model, int set, int k) {
  uint64_t z = (uint64_t(set) * 4 + k + 1) * 0x9e3779b97f4a7c15ULL;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  z ^= z >> 31;
  return std::make_shared<hv::SparseSegmented>(
      hv::Domain(0).NewSparseSegmentedFromSeed(model, z).value());
}

std::string NoteOf(int set) { return "s" + std::to_string(set); }

// The store of one model, grown to the size a benchmark asks for.
struct Grown {
  hv::Model model = hv::Model::MODEL_64K_8BIT;
  std::shared_ptr<badger::Memory> store;
  int sets = 0;
};

Grown grown;

Grown& StoreOf(hv::Model model, int n) {
  if (!grown.store || grown.model != model) {
    if (grown.store) (void)grown.store->Close(base::Background());
    api::MemoryOpt opt;
    opt.set_name("prober-bench");
    opt.set_model(static_cast<api::Model>(model));
    opt.set_seed(1);
    grown = Grown{model, badger::Create(base::Background(), "", &opt).value(), 0};
  }
  // One writer: impressions take the writer locks of the shards they
  // touch, so more writers only wait for each other.
  for (int i = grown.sets; i < n; ++i) {
    std::vector<HB> members;
    for (int k = 0; k < MembersOf(i); ++k) members.push_back(MemberOf(model, i, k));
    auto set = hv::NewSet(hv::Domain(0), std::move(members)).value();
    auto chunk =
        grown.store->Set(base::Background(), FromSet(set, NoteOf(i), "", nullptr, {}), nullptr);
    if (!chunk.ok()) std::fprintf(stderr, "fill: %s\n", chunk.error().Text().c_str());
  }
  grown.sets = std::max(grown.sets, n);
  return grown;
}

// The probe SetsWithMember makes of member 0 of set i.
HB ProbeOf(hv::Model model, int set) {
  auto marker = hv::Domain(0).NewSparseSegmentedPrewired(model, hv::Prewired::SET_MARKER).value();
  HB member = MemberOf(model, set, 0);
  return std::make_shared<hv::SparseSegmented>(hv::bind(0, {&marker, member.get()}).value());
}

// The set asked for at iteration `it` of a store of n sets.
int TargetOf(int64_t it, int n) { return static_cast<int>((it * 7919) % n); }

// Whether `note` is among the results of the largest weight.
struct Judge {
  uint32_t top = 0;
  bool hit = false;
  bool done = false;
  void See(uint32_t weight, const std::string& got, const std::string& want) {
    if (done) return;
    if (top == 0) top = weight;
    if (weight < top) {
      done = true;
      return;
    }
    if (got == want) hit = true;
  }
};

struct Split {
  double count = 0, gather = 0, emit = 0, candidates = 0, hits = 0;
  int64_t runs = 0;
};
std::map<std::pair<int, int>, Split>& Splits() {
  static std::map<std::pair<int, int>, Split> s;
  return s;
}
std::map<std::pair<int, int>, double>& ScanHits() {
  static std::map<std::pair<int, int>, double> s;
  return s;
}

double Since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
}

void BM_SetsWithMember(benchmark::State& state) {
  const auto model = static_cast<hv::Model>(state.range(0));
  const int n = static_cast<int>(state.range(1));
  Grown& g = StoreOf(model, n);
  int64_t it = 0;
  double hits = 0;
  for (auto _ : state) {
    const int target = TargetOf(it++, n);
    auto view = g.store->NewView(nullptr).value();
    Judge judge;
    base::Error err = SetsWithMember(CodeAsPicker(MemberOf(model, target, 0)))
                          ->Pick(base::Background(), *view,
                                 [&](const auto&, const auto&, const auto& chunk) {
                                   judge.See(chunk->weight(), chunk->note(), NoteOf(target));
                                   return base::Error();
                                 });
    view->Discard();
    if (!err.ok()) state.SkipWithError(err.Text().c_str());
    hits += judge.hit ? 1 : 0;
  }
  state.counters["found"] = hits / static_cast<double>(it);
}

// The same probe through the three phases, each timed on its own.
void BM_ProberPhases(benchmark::State& state) {
  const auto model = static_cast<hv::Model>(state.range(0));
  const int n = static_cast<int>(state.range(1));
  Grown& g = StoreOf(model, n);
  Split split;
  for (auto _ : state) {
    const int target = TargetOf(split.runs++, n);
    HB probe = ProbeOf(model, target);
    auto view = g.store->NewView(nullptr).value();
    auto run = ProbeRun::Open(*view).value();
    auto t0 = std::chrono::steady_clock::now();
    base::Error err = run.Count(base::Background(), *probe);
    split.count += Since(t0);
    t0 = std::chrono::steady_clock::now();
    if (err.ok()) err = run.Gather(base::Background(), *view);
    split.gather += Since(t0);
    split.candidates += static_cast<double>(run.Candidates());
    Judge judge;
    t0 = std::chrono::steady_clock::now();
    if (err.ok()) {
      err = run.Emit(base::Background(), [&](const auto&, const auto&, const auto& chunk) {
        judge.See(chunk->weight(), chunk->note(), NoteOf(target));
        return base::Error();
      });
    }
    split.emit += Since(t0);
    view->Discard();
    if (!err.ok()) state.SkipWithError(err.Text().c_str());
    split.hits += judge.hit ? 1 : 0;
  }
  const double runs = static_cast<double>(split.runs);
  state.counters["count_us"] = split.count / runs;
  state.counters["gather_us"] = split.gather / runs;
  state.counters["emit_us"] = split.emit / runs;
  state.counters["candidates"] = split.candidates / runs;
  state.counters["found"] = split.hits / runs;
  Splits()[{state.range(0), n}] = split;
}

// Without an index: every stored item read, its semantic set rebuilt and
// composed, and its overlap with the probe measured; the best overlaps win.
void BM_ScanAll(benchmark::State& state) {
  const auto model = static_cast<hv::Model>(state.range(0));
  const int n = static_cast<int>(state.range(1));
  Grown& g = StoreOf(model, n);
  int64_t it = 0;
  double hits = 0;
  for (auto _ : state) {
    const int target = TargetOf(it++, n);
    HB probe = ProbeOf(model, target);
    auto view = g.store->NewView(nullptr).value();
    uint32_t best = 0;
    std::vector<std::string> best_notes;
    CellConsumerFunc consumer([&](const std::shared_ptr<base::Context>& ctx, const Cell& c) {
      api::Chunk chunk;
      if (!chunk.ParseFromString(c.value.ToString())) {
        return base::Error::New(base::Code::Internal, "not a chunk");
      }
      auto semantic = hv::UnloadHyperBinary(ctx, &chunk.semantic());
      if (!semantic.ok()) return semantic.error();
      auto composite = std::dynamic_pointer_cast<hv::Composite>(*semantic);
      if (!composite) return base::Error::New(base::Code::Internal, "not a composite");
      auto composed = composite->Compose(1);
      if (!composed.ok()) return composed.error();
      auto overlap = hv::Overlap(*probe, **composed);
      if (!overlap.ok()) return overlap.error();
      if (*overlap > best) {
        best = *overlap;
        best_notes.clear();
      }
      if (*overlap == best) best_notes.push_back(chunk.note());
      return base::Error();
    });
    base::Error err =
        view->Scan(base::Background(), PrefixSelector(KindScanPrefix(KeyKind::kItemMemory).value()),
                   nullptr, consumer);
    view->Discard();
    if (!err.ok()) state.SkipWithError(err.Text().c_str());
    hits += std::find(best_notes.begin(), best_notes.end(), NoteOf(target)) != best_notes.end();
  }
  state.counters["found"] = hits / static_cast<double>(it);
  ScanHits()[{state.range(0), n}] = hits / static_cast<double>(it);
}

void Register() {
  const int max_sets = MaxSets();
  for (int m : {0, 1}) {
    for (int n : kSizes) {
      if (n > max_sets) continue;
      const int64_t probes = n >= 100000 ? 50 : 200;
      const int64_t scans = n >= 100000 ? 1 : n >= 10000 ? 2 : n >= 1000 ? 5 : 20;
      benchmark::RegisterBenchmark("BM_SetsWithMember", BM_SetsWithMember)
          ->Args({m, n})->Iterations(probes)->Unit(benchmark::kMicrosecond);
      benchmark::RegisterBenchmark("BM_ProberPhases", BM_ProberPhases)
          ->Args({m, n})->Iterations(probes)->Unit(benchmark::kMicrosecond);
      benchmark::RegisterBenchmark("BM_ScanAll", BM_ScanAll)
          ->Args({m, n})->Iterations(scans)->Unit(benchmark::kMillisecond);
    }
  }
}

// Collects the mean real time per run for the table.
class Summary : public bench::Reporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    bench::Reporter::ReportRuns(runs);
    for (const Run& r : runs) {
      // Real time in microseconds, whatever unit the run printed in.
      double us = r.GetAdjustedRealTime() * (r.time_unit == benchmark::kMillisecond ? 1000 : 1);
      times_[r.run_name.function_name + "/" + r.run_name.args] = us;
    }
  }
  void Finalize() override {
    bench::Reporter::Finalize();
    std::printf(
        "\nmodel | N | SetsWithMember us | count us (per 1k sets) | gather us | emit us | "
        "candidates | found | scan ms | found | scan/prober\n");
    for (const auto& [key, split] : Splits()) {
      const std::string args = std::to_string(key.first) + "/" + std::to_string(key.second);
      const double pick = times_["BM_SetsWithMember/" + args];
      const double scan = times_["BM_ScanAll/" + args];
      const double runs = static_cast<double>(split.runs);
      std::printf("%d | %d | %.1f | %.1f (%.2f) | %.1f | %.1f | %.1f | %.2f | %.1f | %.2f | %.0fx\n",
                  key.first, key.second, pick, split.count / runs,
                  split.count / runs / (key.second / 1000.0), split.gather / runs,
                  split.emit / runs, split.candidates / runs, split.hits / runs, scan / 1000,
                  ScanHits()[key], pick > 0 ? scan / pick : 0);
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace
}  // namespace mirvanta::memory

int main(int argc, char** argv) {
  // Not interleaved: the store grows from one size to the next in order.
  if (!mirvanta::bench::Start(argc, argv, false)) return 1;
  mirvanta::memory::Register();
  mirvanta::memory::Summary summary;
  benchmark::RunSpecifiedBenchmarks(&summary);
  if (mirvanta::memory::grown.store) (void)mirvanta::memory::grown.store->Close(mirvanta::base::Background());
  benchmark::Shutdown();
  return 0;
}
