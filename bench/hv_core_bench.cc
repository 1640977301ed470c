// Speed of the vector core per model, in ns per segment, beside plain scalar
// versions (unpack each group, compute per segment, pack) of bind and
// overlap. After the Google Benchmark runs a summary table prints the figures
// per segment and the ratios: bind of two against the hash of its result,
// and the packed kernels against the scalar ones.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "bench/reporting.h"
#include "internal/hv/domain.h"
#include "internal/hv/kernels.h"
#include "internal/hv/ops.h"
#include "internal/hv/random_offsets.h"
#include "internal/hv/xxhash.h"

namespace mirvanta::hv {
namespace {

template <unsigned B>
void ScalarBind(const uint8_t* const* in, size_t n, uint8_t* out, uint32_t groups) {
  using P = Packer<B>;
  for (uint32_t g = 0; g < groups; ++g) {
    uint32_t acc[4] = {0, 0, 0, 0}, o[4];
    for (size_t i = 0; i < n; ++i) {
      P::Get(in[i] + size_t{g} * P::kStride, o);
      for (int k = 0; k < 4; ++k) acc[k] += o[k];
    }
    P::Set(out + size_t{g} * P::kStride, acc[0], acc[1], acc[2], acc[3]);
  }
}

template <unsigned B>
uint32_t ScalarOverlap(const uint8_t* a, const uint8_t* b, uint32_t groups) {
  using P = Packer<B>;
  uint32_t equal = 0, x[4], y[4];
  for (uint32_t g = 0; g < groups; ++g) {
    P::Get(a + size_t{g} * P::kStride, x);
    P::Get(b + size_t{g} * P::kStride, y);
    for (int k = 0; k < 4; ++k) equal += x[k] == y[k];
  }
  return equal;
}

struct Fixture {
  Model model;
  std::vector<SparseSegmented> ops;
  std::vector<const HyperBinary*> ptrs;
  std::vector<const uint8_t*> bytes;
  explicit Fixture(Model m) : model(m) {
    for (uint64_t s = 1; s <= 8; ++s) ops.push_back(Domain(0).NewSparseSegmentedFromSeed(m, s).value());
    for (auto& o : ops) {
      ptrs.push_back(&o);
      bytes.push_back(o.Packed().data());
    }
  }
};

void Register(Model model) {
  const std::string m = "/m" + std::to_string(static_cast<int>(model));
  auto* fx = new Fixture(model);  // lives for the whole run
  auto add = [&](const std::string& name, auto fn) {
    benchmark::RegisterBenchmark((name + m).c_str(), fn)->Unit(benchmark::kNanosecond);
  };
  add("hash", [fx](benchmark::State& st) {
    for (auto _ : st) benchmark::DoNotOptimize(Hash64FromBytes(fx->ops[0].Packed().bytes()));
  });
  add("randomOffsets", [fx](benchmark::State& st) {
    PcgStream stream = pcgFromSeed(0, 1);
    for (auto _ : st) benchmark::DoNotOptimize(randomOffsets(fx->model, stream, 1));
  });
  add("NewSparseSegmentedFromSeed", [fx](benchmark::State& st) {
    uint64_t seed = 1;
    for (auto _ : st) benchmark::DoNotOptimize(Domain(0).NewSparseSegmentedFromSeed(fx->model, ++seed));
  });
  add("bind2", [fx](benchmark::State& st) {
    for (auto _ : st) benchmark::DoNotOptimize(bind(0, std::span(fx->ptrs.data(), 2)));
  });
  add("bind8", [fx](benchmark::State& st) {
    for (auto _ : st) benchmark::DoNotOptimize(bind(0, std::span(fx->ptrs.data(), 8)));
  });
  add("release", [fx](benchmark::State& st) {
    for (auto _ : st) benchmark::DoNotOptimize(release(0, fx->ops[0], fx->ops[1]));
  });
  add("power3", [fx](benchmark::State& st) {
    for (auto _ : st) benchmark::DoNotOptimize(fx->ops[0].Power(3));
  });
  add("overlap", [fx](benchmark::State& st) {
    for (auto _ : st) benchmark::DoNotOptimize(fx->ops[0].Overlap(fx->ops[1]));
  });
  add("perturb0.05", [fx](benchmark::State& st) {
    auto rng = NewRNG(0, 9);
    for (auto _ : st) benchmark::DoNotOptimize(fx->ops[0].Perturb(*rng, 0.05));
  });
  // The kernels alone (no allocation, no hash), packed and scalar.
  auto kernel_bind = [fx](kernels::Path path) {
    return [fx, path](benchmark::State& st) {
      PackedBuffer out = PackedBuffer::ForOverwrite(CardinalityTotalByte(fx->model));
      for (auto _ : st) {
        kernels::Bind(fx->model, fx->bytes.data(), 2, out.data(), path);
        benchmark::ClobberMemory();
      }
    };
  };
  add("kernel_bind2", kernel_bind(kernels::BestPath()));
  add("kernel_bind2_swar", kernel_bind(kernels::Path::kPortable));
  add("scalar_bind2", [fx](benchmark::State& st) {
    PackedBuffer out = PackedBuffer::ForOverwrite(CardinalityTotalByte(fx->model));
    for (auto _ : st) {
      WithPacker(fx->model, [&](auto p) {
        ScalarBind<decltype(p)::kBits>(fx->bytes.data(), 2, out.data(), fx->ops[0].Cardinality() / 4);
      });
      benchmark::ClobberMemory();
    }
  });
  add("kernel_overlap", [fx](benchmark::State& st) {
    for (auto _ : st) benchmark::DoNotOptimize(kernels::Overlap(fx->model, fx->bytes[0], fx->bytes[1]));
  });
  add("kernel_overlap_swar", [fx](benchmark::State& st) {
    for (auto _ : st) {
      benchmark::DoNotOptimize(
          kernels::Overlap(fx->model, fx->bytes[0], fx->bytes[1], kernels::Path::kPortable));
    }
  });
  add("scalar_overlap", [fx](benchmark::State& st) {
    for (auto _ : st) {
      benchmark::DoNotOptimize(WithPacker(fx->model, [&](auto p) {
        return ScalarOverlap<decltype(p)::kBits>(fx->bytes[0], fx->bytes[1],
                                                  fx->ops[0].Cardinality() / 4);
      }));
    }
  });
}

// Keeps the time per iteration of every run for the summary.
class Collector : public bench::Reporter {
 public:
  std::map<std::string, double> ns;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) ns[run.benchmark_name()] = run.GetAdjustedRealTime();
    Reporter::ReportRuns(runs);
  }
};

void Summary(const Collector& c) {
  const char* cols[] = {"hash", "randomOffsets", "NewSparseSegmentedFromSeed", "bind2", "bind8",
                        "release", "power3", "overlap", "perturb0.05", "kernel_bind2",
                        "kernel_bind2_swar", "scalar_bind2", "kernel_overlap",
                        "kernel_overlap_swar", "scalar_overlap"};
  std::printf("\nns per segment (path: %s)\n", kernels::BestPath() == kernels::Path::kAvx2 ? "AVX2" : "SWAR");
  for (int mi = 0; mi < kModelCount; ++mi) {
    const Model model = static_cast<Model>(mi);
    const double segs = Cardinality(model);
    auto at = [&](const std::string& name) {
      auto it = c.ns.find(name + "/m" + std::to_string(mi));
      return it == c.ns.end() ? 0.0 : it->second / segs;
    };
    std::printf("%s (%u segments)\n", ModelText(model).c_str(), Cardinality(model));
    for (const char* col : cols) std::printf("  %-28s %8.3f\n", col, at(col));
    std::printf("  bind2 / hash                 %8.2fx   (aim <= 3)\n", at("bind2") / at("hash"));
    std::printf("  scalar_bind2 / kernel_bind2  %8.2fx   (aim >= 5)\n",
                at("scalar_bind2") / at("kernel_bind2"));
    std::printf("  scalar_overlap / overlap     %8.2fx   (aim >= 5)\n",
                at("scalar_overlap") / at("overlap"));
    std::printf("  overlap < 1 ns/segment       %s\n", at("overlap") < 1.0 ? "yes" : "no");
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
