// Speed of bundling, in ns per segment, per model and member count:
//  - bundle/n: BundleWithSet over a uniform set of n members (a fresh
//    learner, one bundling step, the core built and hashed);
//  - step/n: one bundling step of a learner past its cap with the load of
//    the cap, so the members take the segments in the shares of a fresh
//    bundle (random winners), without allocating a learner or a result;
//  - observe100: 100 single observations of load 1 on a learner past the
//    cap, reported per observation;
//  - read/n: reading every byte of the n members once, the memory floor a
//    step over n members approaches for large n.
// A summary table in ns and cycles per segment follows the runs.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bench/reporting.h"
#include "internal/hv/algebra.h"
#include "internal/hv/learner.h"
#include "internal/hv/set.h"

namespace mirvanta::hv {
namespace {

constexpr int kCounts[] = {2, 3, 16, 256};

std::vector<std::shared_ptr<HyperBinary>> Members(Model model, int n) {
  std::vector<std::shared_ptr<HyperBinary>> out;
  for (int i = 0; i < n; ++i) {
    out.push_back(std::make_shared<SparseSegmented>(
        Domain(0).NewSparseSegmentedFromSeed(model, 1000 + i).value()));
  }
  return out;
}

// A learner whose load is past the cap, so every step draws and picks.
std::shared_ptr<Learner> PastTheCap(Model model) {
  auto learner = NewLearner(Domain(0), model, 7).value();
  auto seedv = Members(model, 1);
  (void)learner->OnObservation(*seedv[0]);
  (void)learner->OnObservationWithWeight(*seedv[0], 2.0 * Cardinality(model));
  return learner;
}

void Register(Model model) {
  const std::string m = "/m" + std::to_string(static_cast<int>(model));
  auto reg = [&](const std::string& name, auto fn) {
    benchmark::RegisterBenchmark((name + m).c_str(), fn)->Unit(benchmark::kNanosecond);
  };
  for (int n : kCounts) {
    const std::string sn = std::to_string(n);
    reg("bundle/" + sn, [model, n](benchmark::State& st) {
      HyperBinaryUniformSet set = NewUniformSet(Members(model, n));
      uint64_t seed = 0;
      for (auto _ : st) benchmark::DoNotOptimize(BundleWithSet(Domain(0), ++seed, set));
    });
    reg("step/" + sn, [model, n](benchmark::State& st) {
      HyperBinaryUniformSet set = NewUniformSet(Members(model, n));
      auto learner = PastTheCap(model);
      const double cap = Cardinality(model) / 4;
      for (auto _ : st) benchmark::DoNotOptimize(learner->bundleInternalNoCallback(set, cap));
    });
    reg("read/" + sn, [model, n](benchmark::State& st) {
      auto members = Members(model, n);
      const uint32_t bytes = CardinalityTotalByte(model);
      for (auto _ : st) {
        uint64_t acc = 0;
        for (const auto& mem : members) {
          const uint8_t* p = static_cast<const SparseSegmented&>(*mem).Packed().data();
          for (uint32_t i = 0; i + 8 <= bytes; i += 8) {
            uint64_t w;
            std::memcpy(&w, p + i, 8);
            acc ^= w;
          }
        }
        benchmark::DoNotOptimize(acc);
      }
    });
  }
  reg("observe100", [model](benchmark::State& st) {
    auto obs = Members(model, 100);
    auto learner = PastTheCap(model);
    for (auto _ : st) {
      for (const auto& o : obs) benchmark::DoNotOptimize(learner->OnObservation(*o));
    }
  });
}

class Collector : public bench::Reporter {
 public:
  std::map<std::string, double> ns;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) ns[run.benchmark_name()] = run.GetAdjustedRealTime();
    Reporter::ReportRuns(runs);
  }
};

void Summary(const Collector& c) {
  const double ghz = benchmark::CPUInfo::Get().cycles_per_second / 1e9;
  std::printf("\nns per segment (cycles per segment at %.2f GHz)\n", ghz);
  for (int mi = 0; mi < kModelCount; ++mi) {
    const Model model = static_cast<Model>(mi);
    const double segs = Cardinality(model);
    auto at = [&](const std::string& name, double per = 1.0) {
      auto it = c.ns.find(name + "/m" + std::to_string(mi));
      return it == c.ns.end() ? 0.0 : it->second / segs / per;
    };
    std::printf("%s (%u segments, %u bytes)\n", ModelText(model).c_str(), Cardinality(model),
                CardinalityTotalByte(model));
    std::printf("  %-8s %18s %18s %18s\n", "n", "bundle", "step", "read n members");
    for (int n : kCounts) {
      const std::string sn = std::to_string(n);
      const double b = at("bundle/" + sn), s = at("step/" + sn), r = at("read/" + sn);
      std::printf("  %-8d %8.3f (%6.1f) %8.3f (%6.1f) %8.3f (%6.1f)\n", n, b, b * ghz, s,
                  s * ghz, r, r * ghz);
    }
    const double o = at("observe100", 100.0);
    std::printf("  observation past the cap  %8.3f (%6.1f)\n", o, o * ghz);
  }
}

}  // namespace
}  // namespace mirvanta::hv

int main(int argc, char** argv) {
  if (!mirvanta::bench::Start(argc, argv, false)) return 1;
  for (int m = 0; m < mirvanta::hv::kModelCount; ++m) {
    mirvanta::hv::Register(static_cast<mirvanta::hv::Model>(m));
  }
  mirvanta::hv::Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  mirvanta::hv::Summary(collector);
  benchmark::Shutdown();
  return 0;
}
