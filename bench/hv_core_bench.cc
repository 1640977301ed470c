// Speed of the vector core per model, in ns per segment, beside plain scalar
// versions (unpack each group, compute per segment, pack) of bind and
// overlap. After the Google Benchmark runs a summary table prints the figures
// per segment and the ratios: bind of two against the hash of its result,
// and the packed kernels against the scalar ones. A second table gives bind
// in ns per operation: hot (the same two operands each time) and cold (pairs
// walked through more memory than the last-level cache), its hash made while
// writing against a second pass, and the kernel against the loop a user
// would write over unpacked offsets.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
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

// The loop over unpacked offsets (a byte per segment at model 0, a 16-bit
// word above), as the compiler vectorises it for the processor the kernels
// run on; numpy's (a + b) & mask does the same work.
template <typename T>
__attribute__((target("avx2"), optimize("O3"))) void PlainBind(const T* __restrict a,
                                                                const T* __restrict b,
                                                                T* __restrict out, size_t n,
                                                                T mask) {
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<T>((a[i] + b[i]) & mask);
}

void PlainBindFor(Model model, const void* a, const void* b, void* out) {
  const size_t n = Cardinality(model);
  if (model == Model::MODEL_64K_8BIT) {
    PlainBind(static_cast<const uint8_t*>(a), static_cast<const uint8_t*>(b),
              static_cast<uint8_t*>(out), n, static_cast<uint8_t>(SegmentMask(model)));
  } else {
    PlainBind(static_cast<const uint16_t*>(a), static_cast<const uint16_t*>(b),
              static_cast<uint16_t*>(out), n, static_cast<uint16_t>(SegmentMask(model)));
  }
}

// Vectors of one model filling more than the last-level cache (twice its
// size, at least 64 MiB), made from random bytes. Walking its pairs in order
// finds each pair in memory, as a program with many vectors does. One pool
// is kept at a time, so the benchmarks of a model that use it run together.
struct ColdPool {
  Model model;
  std::vector<SparseSegmented> vectors;
  std::vector<const uint8_t*> bytes;
};

const ColdPool& Cold(Model model) {
  static std::unique_ptr<ColdPool> pool;
  if (pool != nullptr && pool->model == model) return *pool;
  pool.reset();
  long llc = sysconf(_SC_LEVEL3_CACHE_SIZE);
  const size_t target = std::max<size_t>(size_t{2} * static_cast<size_t>(std::max(llc, 0L)),
                                         size_t{64} << 20);
  const size_t size = CardinalityTotalByte(model);
  auto made = std::make_unique<ColdPool>();
  made->model = model;
  const size_t count = (target / size + 1) & ~size_t{1};
  made->vectors.reserve(count);
  uint64_t x = 0x9E3779B97F4A7C15ULL * (static_cast<uint64_t>(model) + 1);
  for (size_t i = 0; i < count; ++i) {
    PackedBuffer buffer = PackedBuffer::ForOverwrite(size);
    for (size_t at = 0; at < size; at += 8) {
      x += 0x9E3779B97F4A7C15ULL;  // splitmix64
      uint64_t z = x;
      z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
      z ^= z >> 31;
      std::memcpy(buffer.data() + at, &z, std::min<size_t>(8, size - at));
    }
    made->vectors.push_back(
        newSparseSegmented(model, std::move(buffer).Freeze(), 0, 0, Prewired::PREWIRED_UNKNOWN,
                           "", 0)
            .value());
    made->bytes.push_back(made->vectors.back().Packed().data());
  }
  pool = std::move(made);
  return *pool;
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
  add("bind2_cold", [fx](benchmark::State& st) {
    const ColdPool& cold = Cold(fx->model);
    size_t i = 0;
    for (auto _ : st) {
      const HyperBinary* pair[] = {&cold.vectors[i], &cold.vectors[i + 1]};
      benchmark::DoNotOptimize(bind(0, pair));
      i = i + 2 == cold.vectors.size() ? 0 : i + 2;
    }
  });
  // Bind of two and the hash of its result, on the kernels (no allocation):
  // hashed while writing, and hashed in a second pass.
  auto kernel_bind_hash = [fx](bool fused, bool cold) {
    return [fx, fused, cold](benchmark::State& st) {
      const std::vector<const uint8_t*>& bytes = cold ? Cold(fx->model).bytes : fx->bytes;
      const size_t pairs = cold ? bytes.size() : 2;
      PackedBuffer out = PackedBuffer::ForOverwrite(CardinalityTotalByte(fx->model));
      size_t i = 0;
      for (auto _ : st) {
        if (fused) {
          benchmark::DoNotOptimize(kernels::BindAndHash(fx->model, &bytes[i], 2, out.data()));
        } else {
          kernels::Bind(fx->model, &bytes[i], 2, out.data());
          benchmark::DoNotOptimize(Hash64FromBytes(out.bytes()));
        }
        i = i + 2 == pairs ? 0 : i + 2;
      }
    };
  };
  add("kernel_bind2_hash_twopass", kernel_bind_hash(false, false));
  add("kernel_bind2_hash_fused", kernel_bind_hash(true, false));
  add("kernel_bind2_hash_twopass_cold", kernel_bind_hash(false, true));
  add("kernel_bind2_hash_fused_cold", kernel_bind_hash(true, true));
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
  add("plain_bind2", [fx](benchmark::State& st) {
    const size_t n = Cardinality(fx->model);
    std::vector<uint16_t> a(n), b(n), out(n);
    const std::vector<uint32_t> oa = Offsets(fx->ops[0]), ob = Offsets(fx->ops[1]);
    for (size_t i = 0; i < n; ++i) {
      a[i] = static_cast<uint16_t>(oa[i]);
      b[i] = static_cast<uint16_t>(ob[i]);
    }
    if (fx->model == Model::MODEL_64K_8BIT) {  // one byte per segment
      for (size_t i = 0; i < n; ++i) {
        reinterpret_cast<uint8_t*>(a.data())[i] = static_cast<uint8_t>(a[i]);
        reinterpret_cast<uint8_t*>(b.data())[i] = static_cast<uint8_t>(b[i]);
      }
    }
    for (auto _ : st) {
      PlainBindFor(fx->model, a.data(), b.data(), out.data());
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

// Keeps the time per iteration of every run for the summary, the fastest
// of its repetitions (--benchmark_repetitions): the machine is shared, and
// other work only ever slows a run down.
class Collector : public bench::Reporter {
 public:
  std::map<std::string, double> ns;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      const std::string name = run.run_name.function_name;
      const double t = run.GetAdjustedRealTime();
      if (ns.find(name) == ns.end() || t < ns[name]) ns[name] = t;
    }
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
  std::printf("\nbind of two, ns per operation\n");
  std::printf("%-18s %9s %9s %9s %9s %7s %9s %9s %7s %9s %9s %7s\n", "model", "hot", "cold",
              "2pass", "fused", "ratio", "2pass_c", "fused_c", "ratio", "kernel", "plain",
              "ratio");
  for (int mi = 0; mi < kModelCount; ++mi) {
    auto op = [&](const std::string& name) {
      auto it = c.ns.find(name + "/m" + std::to_string(mi));
      return it == c.ns.end() ? 0.0 : it->second;
    };
    const double two = op("kernel_bind2_hash_twopass"), fused = op("kernel_bind2_hash_fused");
    const double two_c = op("kernel_bind2_hash_twopass_cold");
    const double fused_c = op("kernel_bind2_hash_fused_cold");
    const double kernel = op("kernel_bind2"), plain = op("plain_bind2");
    std::printf("%-18s %9.1f %9.1f %9.1f %9.1f %6.2fx %9.1f %9.1f %6.2fx %9.1f %9.1f %6.2fx\n",
                ModelText(static_cast<Model>(mi)).c_str(), op("bind2"), op("bind2_cold"), two,
                fused, fused > 0 ? two / fused : 0.0, two_c, fused_c,
                fused_c > 0 ? two_c / fused_c : 0.0, kernel, plain,
                kernel > 0 ? plain / kernel : 0.0);
  }
  std::printf("(ratio: two-pass over fused, and plain loop over kernel; above 1 is faster)\n");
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
