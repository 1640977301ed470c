// Speed of bundling per model and member count n:
//  - set/n: BundleWithSet over a uniform set of n members (a fresh learner,
//    one bundling step, the core built and hashed);
//  - list/n: Bundle over the same members as a list of shared pointers, the
//    form the Python entries call;
//  - refs/n: BundleRefs over them as plain references;
//  - weighted/n: BundleWeighted over the list with weights 1.5/n and 0.5/n;
//  - vote/n: the work a step does for its segments alone, with nothing per
//    member: one draw per group of four segments, the winner of each dial
//    found by the learner's search over the anchors of n uniform members,
//    and the winner's packed word read;
//  - step/n: one bundling step over the set on a learner past its cap with
//    the load of the cap, so the members take the segments in the shares of
//    a fresh bundle, without allocating a learner or a result;
//  - observe100: 100 single observations of load 1 on a learner past the
//    cap, reported per observation;
//  - read/n: reading every byte of the n members once, the memory floor a
//    step over n members approaches for large n.
// The members are distinct up to 64 MiB of offsets per model; past that a
// list repeats them in order (models 3 and 4 at n = 4096).
//
// The summary gives the time per call and the cost of each member beyond
// the vote: for a form F, ((F(n) - vote(n)) - (F(2) - vote(2))) / (n - 2),
// which leaves out what every call pays once (learner, core, hash) and what
// the segments cost.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/reporting.h"
#include "internal/hv/algebra.h"
#include "internal/hv/kernels.h"
#include "internal/hv/learner.h"
#include "internal/hv/set.h"
#include "internal/hv/winner_search.h"

namespace mirvanta::hv {
namespace {

constexpr int kCounts[] = {2, 16, 256, 4096};
constexpr size_t kPoolBytes = size_t{64} << 20;

using Ptr = std::shared_ptr<HyperBinary>;

// The distinct members of a model, made once for the whole run.
const std::vector<Ptr>& Pool(Model model) {
  static std::map<Model, std::vector<Ptr>> pools;
  std::vector<Ptr>& pool = pools[model];
  if (pool.empty()) {
    const size_t distinct = std::min<size_t>(4096, kPoolBytes / CardinalityTotalByte(model));
    for (size_t i = 0; i < distinct; ++i) {
      pool.push_back(std::make_shared<SparseSegmented>(
          Domain(0).NewSparseSegmentedFromSeed(model, 1000 + i).value()));
    }
  }
  return pool;
}

std::vector<Ptr> Members(Model model, int n) {
  const std::vector<Ptr>& pool = Pool(model);
  std::vector<Ptr> out;
  for (int i = 0; i < n; ++i) out.push_back(pool[i % pool.size()]);
  return out;
}

std::vector<double> Weights(int n) {
  std::vector<double> w;
  for (int i = 0; i < n; ++i) w.push_back((i % 2 == 0 ? 1.5 : 0.5) / n);
  return w;
}

// A learner whose load is past the cap, so every step draws and picks.
std::shared_ptr<Learner> PastTheCap(Model model) {
  auto learner = NewLearner(Domain(0), model, 7).value();
  auto seedv = Members(model, 1);
  (void)learner->OnObservation(*seedv[0]);
  (void)learner->OnObservationWithWeight(*seedv[0], 2.0 * Cardinality(model));
  return learner;
}

// The segment work of one step over members, as vote/n times it.
uint64_t Vote(const Anchors& anchors, uint32_t cardinality, uint32_t stride, PcgStream& stream,
              const uint8_t* const* parts) {
  return WithWinnerSearch(anchors, cardinality, [&](const auto& search) {
    uint64_t acc = 0;
    for (uint32_t seg = 0; seg < cardinality; seg += 4) {
      const uint64_t r = stream.Next();
      const size_t at = size_t{seg / 4} * stride;
      for (unsigned k = 0; k < 4; ++k) {
        const uint32_t idx = search.Pick(static_cast<uint32_t>(r >> (16 * k)) & 0xFFFF);
        uint64_t w;
        std::memcpy(&w, parts[idx] + at, 8);
        acc += w;
      }
    }
    return acc;
  });
}

void Register(Model model) {
  const std::string m = "/m" + std::to_string(static_cast<int>(model));
  auto reg = [&](const std::string& name, auto fn) {
    benchmark::RegisterBenchmark((name + m).c_str(), fn)->Unit(benchmark::kNanosecond);
  };
  for (int n : kCounts) {
    const std::string sn = std::to_string(n);
    reg("set/" + sn, [model, n](benchmark::State& st) {
      HyperBinaryUniformSet set = NewUniformSet(Members(model, n));
      uint64_t seed = 0;
      for (auto _ : st) benchmark::DoNotOptimize(BundleWithSet(Domain(0), ++seed, set));
    });
    reg("list/" + sn, [model, n](benchmark::State& st) {
      const std::vector<Ptr> members = Members(model, n);
      uint64_t seed = 0;
      for (auto _ : st) benchmark::DoNotOptimize(Bundle(Domain(0), ++seed, members));
    });
    reg("refs/" + sn, [model, n](benchmark::State& st) {
      const std::vector<Ptr> members = Members(model, n);
      std::vector<const HyperBinary*> refs;
      for (const Ptr& p : members) refs.push_back(p.get());
      uint64_t seed = 0;
      for (auto _ : st) benchmark::DoNotOptimize(BundleRefs(Domain(0), ++seed, refs));
    });
    reg("weighted/" + sn, [model, n](benchmark::State& st) {
      const std::vector<Ptr> members = Members(model, n);
      const std::vector<double> weights = Weights(n);
      uint64_t seed = 0;
      for (auto _ : st) {
        benchmark::DoNotOptimize(BundleWeighted(Domain(0), ++seed, weights, members));
      }
    });
    reg("vote/" + sn, [model, n](benchmark::State& st) {
      const std::vector<Ptr> members = Members(model, n);
      std::vector<const uint8_t*> parts;
      for (const Ptr& p : members) {
        parts.push_back(static_cast<const SparseSegmented&>(*p).Packed().data());
      }
      parts.push_back(kernels::ZeroOffsets());
      Anchors anchors(n);
      double acc = 0.0;
      for (int i = 0; i < n; ++i) {
        acc = 1.0 / n + acc;
        anchors.Set(i, AnchorOf(acc, 1.0));
      }
      const uint32_t cardinality = Cardinality(model);
      const uint32_t stride = CardinalityTotalByte(model) / (cardinality / 4);
      PcgStream stream = pcgFromSeed(0, 1);
      for (auto _ : st) {
        benchmark::DoNotOptimize(Vote(anchors, cardinality, stride, stream, parts.data()));
      }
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

void Summary(const bench::BestTimes& best) {
  const double ghz = benchmark::CPUInfo::Get().cycles_per_second / 1e9;
  const char* const forms[] = {"set", "list", "refs", "weighted"};
  for (int mi = 0; mi < kModelCount; ++mi) {
    const Model model = static_cast<Model>(mi);
    const double segs = Cardinality(model);
    // ns per call; negative when the run did not measure it.
    auto at = [&](const std::string& name) {
      auto it = best.wall.find(name + "/m" + std::to_string(mi));
      return it == best.wall.end() ? -1.0 : it->second;
    };
    auto cell = [](double v, double scale) {
      if (v < 0) return std::string("         -");
      char buf[32];
      std::snprintf(buf, sizeof buf, "%10.2f", v / scale);
      return std::string(buf);
    };
    if (at("vote/2") < 0 && at("set/2") < 0 && at("observe100") < 0) continue;  // not run
    std::printf("\n%s (%u segments, %u bytes)\n", ModelText(model).c_str(), Cardinality(model),
                CardinalityTotalByte(model));
    std::printf("  us per call    n %10s %10s %10s %10s %10s\n", "set", "list", "refs",
                "weighted", "vote");
    for (int n : kCounts) {
      const std::string sn = "/" + std::to_string(n);
      std::printf("  %17d", n);
      for (const char* f : forms) std::printf(" %s", cell(at(f + sn), 1e3).c_str());
      std::printf(" %s\n", cell(at("vote" + sn), 1e3).c_str());
    }
    std::printf("  ns per member beyond the vote, from n = 2\n");
    for (int n : kCounts) {
      if (n == 2) continue;
      const std::string sn = "/" + std::to_string(n);
      std::printf("  %17d", n);
      const double v2 = at("vote/2"), vn = at("vote" + sn);
      for (const char* f : forms) {
        const double f2 = at(std::string(f) + "/2"), fn = at(f + sn);
        const bool known = f2 >= 0 && fn >= 0 && v2 >= 0 && vn >= 0;
        std::printf(" %s", cell(known ? ((fn - vn) - (f2 - v2)) / (n - 2) : -1.0, 1.0).c_str());
      }
      std::printf("\n");
    }
    std::printf("  ns per segment (cycles)    n %18s %18s\n", "step", "read n members");
    for (int n : kCounts) {
      const std::string sn = "/" + std::to_string(n);
      const double s = at("step" + sn) / segs, r = at("read" + sn) / segs;
      std::printf("  %29d %8.3f (%6.1f) %8.3f (%6.1f)\n", n, s, s * ghz, r, r * ghz);
    }
    const double o = at("observe100") / segs / 100.0;
    std::printf("  observation past the cap      %8.3f (%6.1f)\n", o, o * ghz);
  }
}

}  // namespace
}  // namespace mirvanta::hv

int main(int argc, char** argv) {
  if (!mirvanta::bench::Start(argc, argv, true)) return 1;
  for (int m = 0; m < mirvanta::hv::kModelCount; ++m) {
    mirvanta::hv::Register(static_cast<mirvanta::hv::Model>(m));
  }
  mirvanta::bench::BestTimes best;
  benchmark::RunSpecifiedBenchmarks(&best);
  mirvanta::hv::Summary(best);
  benchmark::Shutdown();
  return 0;
}
