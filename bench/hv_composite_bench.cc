// Speed of composing, in µs per composition, per model: Set.Compose with 3
// and 16 members and Sequence.Compose with 16 members, beside the long way
// of the same composition (markers and steps drawn afresh, every bound
// operand built whole, a fresh Learner bundling them, the marker bound in).
// Both give the same vector. The cost of drawing one marker, which the
// composites' cache saves, is shown too; a summary table with the ratios
// follows the Google Benchmark runs.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/reporting.h"
#include "internal/hv/composite_set.h"
#include "internal/hv/domain.h"
#include "internal/hv/learner.h"
#include "internal/hv/ops.h"
#include "internal/hv/sequence.h"
#include "internal/hv/set.h"

namespace mirvanta::hv {
namespace {

using HB = std::shared_ptr<HyperBinary>;
// Composition happens in this domain while the members are drawn in domain 0. Both ways must use
// this same value, since it goes into the learner, the step and the bind.
constexpr uint64_t kDomain = 0xC0FFEE;

// µs per composition by (kind, model, members), filled by the runs.
std::map<std::tuple<std::string, int, int>, double>& Figures() {
  // Built on first use and kept until exit, so the runs fill it and the summary reads it
  // afterwards.
  static std::map<std::tuple<std::string, int, int>, double> figures;
  return figures;
}

// Seeds depend only on the index (n = 3 gives 1000, 1001 and 1002), so a composite and its long
// way work on identical members.
std::vector<HB> Members(Model model, int n) {
  std::vector<HB> members;
  for (int i = 0; i < n; ++i) {
    members.push_back(std::make_shared<SparseSegmented>(
        Domain(0).NewSparseSegmentedFromSeed(model, 1000 + i).value()));
  }
  return members;
}

// Times the calls of once with its own clock, beside the library's timing, so that the summary can
// look the figure up by kind, model and member count. Whatever a caller builds before calling this
// stays out of the figure.
template <typename F>
void Measure(benchmark::State& state, const char* kind, F&& once) {
  const auto model = static_cast<Model>(state.range(0));
  const int n = static_cast<int>(state.range(1));
  // The seed moves on with each iteration (1, 2, 3 and so on), so no composition repeats an
  // earlier one within a run, and both ways go through the same seeds.
  uint64_t seed = 1;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) benchmark::DoNotOptimize(once(seed++));
  const double us =
      std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
  // The library may run a benchmark several times while it settles the iteration count. Each run
  // overwrites the entry, so the last one stays: 5000 µs over 1000 iterations is stored as 5.
  Figures()[{kind, static_cast<int>(model), n}] = us / static_cast<double>(state.iterations());
  state.SetLabel(std::string(ModelName(model)));
}

void BM_SetCompose(benchmark::State& state) {
  const auto model = static_cast<Model>(state.range(0));
  auto set = NewSet(Domain(kDomain), Members(model, static_cast<int>(state.range(1)))).value();
  // Hashing the result is part of the timed work here and in the long way, so it weighs on both
  // sides of the ratio.
  Measure(state, "set", [&](uint64_t seed) { return set->Compose(seed).value()->StableHash(); });
}

void BM_SetLongWay(benchmark::State& state) {
  const auto model = static_cast<Model>(state.range(0));
  const std::vector<HB> members = Members(model, static_cast<int>(state.range(1)));
  Measure(state, "set long way", [&](uint64_t seed) {
    // The marker comes from D0(), not from kDomain, and is drawn inside the timed call.
    const SparseSegmented marker = D0().NewSparseSegmentedPrewired(model, Prewired::SET_MARKER).value();
    // The learner takes the seed that Compose gets in the short way; with another seed the two
    // would no longer be comparable.
    auto learner = NewLearner(Domain(kDomain), model, seed).value();
    (void)learner->Bundle(NewUniformSet(members), LearnerCallback());
    const SparseSegmented learned = learner->Core();
    return bind(kDomain, {&marker, &learned}).value().StableHash();
  });
}

void BM_SequenceCompose(benchmark::State& state) {
  const auto model = static_cast<Model>(state.range(0));
  auto seq = NewSequence(Domain(kDomain), Members(model, static_cast<int>(state.range(1)))).value();
  Measure(state, "sequence", [&](uint64_t seed) { return seq->Compose(seed).value()->StableHash(); });
}

void BM_SequenceLongWay(benchmark::State& state) {
  const auto model = static_cast<Model>(state.range(0));
  const std::vector<HB> members = Members(model, static_cast<int>(state.range(1)));
  Measure(state, "sequence long way", [&](uint64_t seed) {
    const SparseSegmented marker =
        D0().NewSparseSegmentedPrewired(model, Prewired::SEQUENCE_MARKER).value();
    // Unlike the marker, the step is drawn in kDomain.
    const SparseSegmented step = Domain(kDomain).NewSparseSegmentedPrewired(model, Prewired::STEP).value();
    // The first member goes in unbound and member i is bound with the i-th power of the step:
    // three members give m0, m1 with step^1 and m2 with step^2.
    std::vector<HB> operands = {members[0]};
    for (size_t i = 1; i < members.size(); ++i) {
      const SparseSegmented power = Power(step, static_cast<int64_t>(i));
      operands.push_back(
          std::make_shared<SparseSegmented>(bind(kDomain, {members[i].get(), &power}).value()));
    }
    auto learner = NewLearner(Domain(kDomain), model, seed).value();
    (void)learner->Bundle(NewUniformSet(operands), LearnerCallback());
    const SparseSegmented learned = learner->Core();
    return bind(kDomain, {&marker, &learned}).value().StableHash();
  });
}

// What the cache of markers and steps saves per composition: one draw.
void BM_MarkerDraw(benchmark::State& state) {
  const auto model = static_cast<Model>(state.range(0));
  // The seed is ignored because a prewired vector is named by model and kind alone.
  Measure(state, "marker draw", [&](uint64_t) {
    return D0().NewSparseSegmentedPrewired(model, Prewired::SET_MARKER).value().StableHash();
  });
}

// The order of the arguments is what Measure and the benchmarks read back: range(0) is the model,
// range(1) the member count.
void PerModel(benchmark::internal::Benchmark* b, int members) {
  for (int m = 0; m < kModelCount; ++m) b->Args({m, members});
  b->Unit(benchmark::kMicrosecond);
}

// PrintSummary looks up these same member counts by value, so a count changed here has to change
// there too.
BENCHMARK(BM_SetCompose)->Apply([](auto* b) { PerModel(b, 3); PerModel(b, 16); });
BENCHMARK(BM_SetLongWay)->Apply([](auto* b) { PerModel(b, 3); PerModel(b, 16); });
BENCHMARK(BM_SequenceCompose)->Apply([](auto* b) { PerModel(b, 16); });
BENCHMARK(BM_SequenceLongWay)->Apply([](auto* b) { PerModel(b, 16); });
// The draw has no members; the 1 only fills the key under which the summary finds it.
BENCHMARK(BM_MarkerDraw)->Apply([](auto* b) { PerModel(b, 1); });

void PrintSummary() {
  const auto& f = Figures();
  std::printf("\nµs per composition (long way: operands built whole, Learner, bind, markers redrawn)\n");
  std::printf("%-18s %12s %12s %12s %12s %12s %12s %12s\n", "model", "set 3", "long way",
              "set 16", "long way", "sequence 16", "long way", "marker draw");
  for (int m = 0; m < kModelCount; ++m) {
    // A figure that was not measured, for instance because a filter left its benchmark out, prints
    // as 0.00.
    auto get = [&](const char* kind, int n) {
      auto it = f.find({kind, m, n});
      return it == f.end() ? 0.0 : it->second;
    };
    std::printf("%-18s %12.2f %12.2f %12.2f %12.2f %12.2f %12.2f %12.2f\n",
                std::string(ModelName(static_cast<Model>(m))).c_str(), get("set", 3),
                get("set long way", 3), get("set", 16), get("set long way", 16),
                get("sequence", 16), get("sequence long way", 16), get("marker draw", 1));
  }
  std::printf("%-18s", "ratio long/ours");
  for (int m = 0; m < kModelCount; ++m) {
    // Long way over composite, so above 1 the composite is faster: 12 µs against 4 µs gives 3.0. A
    // missing figure or a zero divisor gives 0.0.
    auto ratio = [&](const char* kind, const char* lw, int n) {
      auto a = f.find({kind, m, n}), b = f.find({lw, m, n});
      return a == f.end() || b == f.end() || a->second == 0 ? 0.0 : b->second / a->second;
    };
    std::printf(" m%d: %.1f/%.1f/%.1f", m, ratio("set", "set long way", 3),
                ratio("set", "set long way", 16), ratio("sequence", "sequence long way", 16));
  }
  std::printf("\n");
}

}  // namespace
}  // namespace mirvanta::hv

int main(int argc, char** argv) {
  if (!mirvanta::bench::Start(argc, argv, false)) return 1;
  mirvanta::bench::Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  // Has to come after the runs, which fill the figures it prints.
  mirvanta::hv::PrintSummary();
  return 0;
}
