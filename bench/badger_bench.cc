// The store's views against the bare kv layer underneath them, over the
// same database in the same run: one store on disk holds the entries, and
// the bare side walks its own transactions of the store's database. Both
// sides read through one transaction per benchmark run, so the figures are
// those of the point operations and walks themselves. The summary gives
// each view figure as a fraction of the bare layer's speed.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/reporting.h"

#include "internal/kv/db.h"
#include "internal/memory/badger/store.h"
#include "internal/memory/badger/view.h"
#include "internal/memory/consumers.h"
#include "internal/memory/selectors.h"

namespace mirvanta::badger {
namespace {

// Doubles as the iteration count of the point benchmarks, so one repetition reads each key exactly
// once.
constexpr int kEntries = 100000;
constexpr size_t kValueSize = 100;
constexpr int kRepetitions = 5;

std::string KeyOf(int i) {
  char buf[32];
  // Zero padding makes byte order equal numeric order: 7 becomes "key000000000007". The scans
  // select on the shared "key" prefix, so changing it here means changing it in both of them.
  std::snprintf(buf, sizeof buf, "key%012d", i);
  return buf;
}

// The same shuffled order of keys for both sides.
const std::vector<std::string>& Keys() {
  // Built once, with a fixed seed, so each repetition on either side visits the keys in the same
  // sequence.
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> k;
    for (int i = 0; i < kEntries; ++i) k.push_back(KeyOf(i));
    std::shuffle(k.begin(), k.end(), std::mt19937(42));
    return k;
  }();
  return keys;
}

// Owns the temporary directory and the store in it. The constructor does all the writing, and the
// benchmarks only read, so they can share one instance in whatever order they run.
class Fixture {
 public:
  Fixture() {
    std::string pattern = (std::filesystem::temp_directory_path() / "storebench-XXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs a writable, null-terminated copy of the
    // pattern.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    dir_ = ::mkdtemp(buf.data()) != nullptr ? buf.data() : pattern;
    api::MemoryOpt opt;
    opt.set_name("bench");
    auto store = Create(base::Background(), dir_, &opt);
    if (!store.ok()) {
      std::fprintf(stderr, "create: %s\n", store.error().Text().c_str());
      std::exit(1);
    }
    store_ = *store;
    const std::string value(kValueSize, 'v');
    // Commits in batches of 1000, each through its own view, which makes 100 commits for 100000
    // entries. The inner loop advances `at`, so the outer one has no step of its own.
    for (int at = 0; at < kEntries;) {
      auto view = *store_->NewMutableView(nullptr);
      for (int n = 0; n < 1000 && at < kEntries; ++n, ++at) {
        (void)view->Set(base::Background(),
                        memory::Cell(memory::Bytes::Own(KeyOf(at)), memory::Bytes::Own(value)), true);
      }
      if (!view->Commit(0).ok()) std::exit(1);
      view->Discard();
    }
    (void)store_->Compact(base::Background());
  }
  // The store is closed before its directory is removed, so its files are not deleted while it
  // still has them open.
  ~Fixture() {
    (void)store_->Close(base::Background());
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  Memory& store() { return *store_; }
  kv::DB& db() { return store_->BadgerLayer()->db(); }

 private:
  std::string dir_;
  std::shared_ptr<Memory> store_;
};

// The first call builds and fills the store; in the benchmarks that happens ahead of the timed
// loop. The pointer is not reset when main deletes the fixture, so nothing may call this
// afterwards.
Fixture& Data() {
  static Fixture* fixture = new Fixture();  // closed at exit by main
  return *fixture;
}

// Point reads in the shuffled order: `exists` tests existence only.
void PointView(benchmark::State& state, bool exists) {
  auto view = *Data().store().NewView(nullptr);
  auto ctx = base::Background();
  std::vector<memory::Bytes> keys;
  // Converting the keys up front keeps these copies out of the timed loop.
  for (const auto& k : Keys()) keys.push_back(memory::Bytes::Copy(k));
  size_t i = 0, found = 0;
  for (auto _ : state) {
    const memory::Bytes& key = keys[i++ % keys.size()];
    if (exists) {
      found += *view->KeyExists(ctx, key) ? 1 : 0;
    } else {
      auto cell = view->Get(ctx, key);
      // Checking the size uses the value that was read and counts the hit; a value of another
      // length counts as missing.
      found += cell->value.size() == kValueSize ? 1 : 0;
    }
  }
  view->Discard();
  // Each iteration must add exactly one hit, so a single failed lookup marks the whole run as an
  // error.
  if (found != state.iterations()) state.SkipWithError("missing keys");
}

void PointBare(benchmark::State& state, bool exists) {
  auto txn = std::move(Data().db().NewTransaction(false).value());
  size_t i = 0, found = 0;
  const auto& keys = Keys();
  for (auto _ : state) {
    const std::string& key = keys[i++ % keys.size()];
    if (exists) {
      found += *txn->Exists(key) ? 1 : 0;
    } else {
      auto entry = txn->Get(key);
      found += (*entry)->value.size() == kValueSize ? 1 : 0;
    }
  }
  if (found != state.iterations()) state.SkipWithError("missing keys");
}

// A whole prefix walk per iteration, summing value sizes or counting keys.
void ScanView(benchmark::State& state, bool values) {
  auto view = *Data().store().NewView(nullptr);
  auto ctx = base::Background();
  memory::PrefixSelector prefix(memory::Bytes::Copy("key"));
  // Never reset between iterations, which is why the check at the end multiplies by the iteration
  // count.
  size_t total = 0;
  memory::CellConsumerFunc with_values(
      [&total](const std::shared_ptr<base::Context>&, const memory::Cell& c) {
        total += c.value.size();
        return base::Error();
      });
  memory::WithoutContent keys_only(
      [&total](const std::shared_ptr<base::Context>&, std::string_view, uint64_t, uint8_t) {
        ++total;
        return base::Error();
      });
  for (auto _ : state) {
    // The two consumers are of different types; the cast gives the conditional their common base,
    // so it binds a reference and copies nothing.
    memory::CellConsumer& cs = values ? static_cast<memory::CellConsumer&>(with_values) : keys_only;
    if (!view->Scan(ctx, prefix, nullptr, cs).ok()) state.SkipWithError("scan failed");
  }
  view->Discard();
  // One walk should add 100000 * 100 = 10000000 value bytes, or 100000 when counting keys.
  size_t per = values ? kEntries * kValueSize : kEntries;
  if (total != per * state.iterations()) state.SkipWithError("short scan");
}

void ScanBare(benchmark::State& state, bool values) {
  auto txn = std::move(Data().db().NewTransaction(false).value());
  kv::IteratorOptions options;
  options.prefix = "key";
  options.values = values;
  // Prefetching follows `values`, so the key-only walk asks for neither.
  options.prefetch = values;
  size_t total = 0;
  for (auto _ : state) {
    base::Error err = txn->Scan(options, {}, [&](const kv::EntryView& e, bool*) {
      total += values ? e.value.size() : 1;
      return base::Error();
    });
    if (!err.ok()) state.SkipWithError("scan failed");
  }
  size_t per = values ? kEntries * kValueSize : kEntries;
  if (total != per * state.iterations()) state.SkipWithError("short scan");
}

void Register() {
  using benchmark::RegisterBenchmark;
  // A fixed iteration count gives both sides equal work in every repetition. Individual
  // repetitions are reported as well as aggregates, because the summary needs the best single one.
  auto fixed = [](benchmark::internal::Benchmark* b, int iterations) {
    b->Iterations(iterations)->Repetitions(kRepetitions)->ReportAggregatesOnly(false);
  };
  fixed(RegisterBenchmark("get/bare", PointBare, false), kEntries);
  fixed(RegisterBenchmark("get/view", PointView, false), kEntries);
  fixed(RegisterBenchmark("exists/bare", PointBare, true), kEntries);
  fixed(RegisterBenchmark("exists/view", PointView, true), kEntries);
  fixed(RegisterBenchmark("scan_values/bare", ScanBare, true)->Unit(benchmark::kMillisecond), 20);
  fixed(RegisterBenchmark("scan_values/view", ScanView, true)->Unit(benchmark::kMillisecond), 20);
  fixed(RegisterBenchmark("scan_keys/bare", ScanBare, false)->Unit(benchmark::kMillisecond), 20);
  fixed(RegisterBenchmark("scan_keys/view", ScanView, false)->Unit(benchmark::kMillisecond), 20);
}

// Keeps the best repetition of each benchmark, in wall and in CPU time.
using Collector = bench::BestTimes;

void Summary(const Collector& c) {
  struct Row {
    const char* what;
    const char* bare;
    const char* view;
  } rows[] = {
      {"point Get", "get/bare", "get/view"},
      {"KeyExists", "exists/bare", "exists/view"},
      {"prefix Scan with values", "scan_values/bare", "scan_values/view"},
      {"prefix Scan without values", "scan_keys/bare", "scan_keys/view"},
  };
  constexpr double kAim = 0.8;
  // Divides bare time by view time, so higher is better for the view: 90 ns bare against 100 ns
  // through the view gives 0.90. A missing or zero time yields 0 instead of a division by zero.
  auto ratio = [](const std::map<std::string, double>& best, const char* bare, const char* view) {
    auto b = best.find(bare), v = best.find(view);
    return (b == best.end() || v == best.end() || v->second <= 0) ? 0.0 : b->second / v->second;
  };
  std::printf("\nview speed / bare kv layer speed (wall time; CPU time)\n");
  for (const Row& row : rows) {
    // Only this wall-time ratio decides between "met" and "missed"; the CPU ratio is printed for
    // comparison.
    double w = ratio(c.wall, row.bare, row.view);
    double p = ratio(c.cpu, row.bare, row.view);
    std::printf("  %-28s %6.2fx  %6.2fx   (aim >= %.1f: %s)\n", row.what, w, p, kAim,
                w >= kAim ? "met" : "missed");
  }
}

}  // namespace
}  // namespace mirvanta::badger

int main(int argc, char** argv) {
  // Repetitions of both sides are interleaved at random, so that a burst of
  // other work on the machine hits both alike.
  if (!mirvanta::bench::Start(argc, argv, true)) return 1;
  mirvanta::badger::Register();
  mirvanta::badger::Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  mirvanta::badger::Summary(collector);
  // Data() holds a plain heap pointer that no static destructor frees, so this delete is what
  // closes the store and removes its directory. It has to follow the last benchmark.
  delete &mirvanta::badger::Data();
  benchmark::Shutdown();
  return 0;
}
