// The layer against raw RocksDB on the same machine in the same run. Both
// sides write to a fresh directory on the same disk with the WAL on and
// no sync, use a bloom filter, and read what they wrote after a full
// compaction. The summary gives each layer figure as a fraction of raw
// speed (1.0 = as fast as raw RocksDB), and commits per second from one
// thread and from 8 side by side.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <rocksdb/db.h>
#include <rocksdb/filter_policy.h>
#include <rocksdb/table.h>

#include "bench/reporting.h"
#include "internal/kv/db.h"
#include "internal/kv/rocks_logger.h"

namespace mirvanta::kv {
namespace {

// Must stay a multiple of the 1000-entry batch in Layer::Load and no smaller than kCommits. With
// 100500, the last batch would run on to key 100999 and Scan would count too many entries; with
// fewer than kCommits, ParallelCommit would index past the end of Order().
constexpr int kEntries = 100000;
// The benchmark names "commit8/..." and the printed "8 threads" labels spell this number out, so
// they change along with it.
constexpr int kThreads = 8;
// Commits per repetition of the commit benchmarks. They are the noisiest
// figures on a shared machine, so they get more, shorter repetitions.
constexpr int kCommits = 40000;
constexpr int kRepetitions = 5;
constexpr int kCommitRepetitions = 9;
constexpr size_t kValueSize = 100;

// Zero padding makes byte order equal numeric order, so both Load methods insert in ascending key
// order. KeyOf(42) gives "key000000000042", 15 characters, well within the buffer. Scan relies on
// the common "key" prefix to reach the whole data set.
std::string KeyOf(int i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "key%012d", i);
  return buf;
}

const std::string& Value() {
  static const std::string v(kValueSize, 'v');
  return v;
}

// The same shuffled order of keys for both sides.
const std::vector<int>& Order() {
  // Built on the first call and then shared. The fixed seed gives the same order in each run with
  // the same standard library, and initialization of a local static is thread-safe, so the writer
  // threads of ParallelCommit may call this concurrently.
  static const std::vector<int> order = [] {
    std::vector<int> o(kEntries);
    for (int i = 0; i < kEntries; ++i) o[i] = i;
    std::shuffle(o.begin(), o.end(), std::mt19937(42));
    return o;
  }();
  return order;
}

class Dir {
 public:
  Dir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kvbench-XXXXXX").string();
    // mkdtemp overwrites the six X characters in place, so it needs a writable, null-terminated
    // copy of the pattern.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    path_ = ::mkdtemp(buf.data()) != nullptr ? buf.data() : pattern;
  }
  ~Dir() {
    // The error_code overload reports a failed removal through ec instead of throwing, which a
    // destructor must not let escape. The result is ignored.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

struct Raw {
  // Declared before db on purpose: members are destroyed in reverse order, so the database closes
  // before its directory is deleted. Layer keeps the same order.
  Dir dir;
  std::unique_ptr<rocksdb::DB> db;
  Raw() {
    rocksdb::Options o;
    o.create_if_missing = true;
    o.info_log = NewRocksLogger(nullptr);
    o.max_background_jobs = 4;
    o.stats_dump_period_sec = 0;
    rocksdb::BlockBasedTableOptions t;
    // The filter policy and the table factory below are raw pointers from RocksDB factory
    // functions; reset hands their ownership to the shared pointers in the options.
    t.filter_policy.reset(rocksdb::NewBloomFilterPolicy(10));
    o.table_factory.reset(rocksdb::NewBlockBasedTableFactory(t));
    rocksdb::DB* raw = nullptr;
    rocksdb::Status s = rocksdb::DB::Open(o, dir.path(), &raw);
    if (!s.ok()) std::abort();
    db.reset(raw);
  }
  void Load() {
    // Default WriteOptions keep the WAL on without syncing. The status of each Put is dropped
    // here; an entry that went missing shows up later as a failed count in Get or Scan.
    for (int i = 0; i < kEntries; ++i) db->Put(rocksdb::WriteOptions(), KeyOf(i), Value());
    // Null bounds cover the whole key range.
    db->CompactRange(rocksdb::CompactRangeOptions(), nullptr, nullptr);
  }
};

struct Layer {
  Dir dir;
  std::unique_ptr<DB> db;
  Layer() {
    Options o;
    // The path is the one option set; the rest stay at the layer's own defaults, so this side is
    // measured as configured out of the box.
    o.path = dir.path();
    auto opened = DB::Open(o);
    if (!opened.ok()) std::abort();
    db = std::move(opened.value());
  }
  void Load() {
    // Loads 100 transactions of 1000 entries rather than one commit per entry. Loading happens
    // before the timed loop, so batching does not affect the figures.
    for (int i = 0; i < kEntries; i += 1000) {
      auto txn = std::move(db->NewTransaction(true).value());
      for (int j = i; j < i + 1000; ++j) (void)txn->Set(KeyOf(j), Value());
      if (!txn->Commit().ok()) std::abort();
    }
    if (!db->Flatten(4).ok()) std::abort();
  }
};

// The library calls this function anew for each repetition, so each starts with an empty store.
// Opening it and formatting the keys happen before the loop and are not timed. Registered with
// 40000 iterations over 100000 shuffled keys, a run never writes the same key twice.
void Commit(benchmark::State& state, bool layer) {
  std::unique_ptr<Raw> raw;
  std::unique_ptr<Layer> kv;
  if (layer) kv = std::make_unique<Layer>(); else raw = std::make_unique<Raw>();
  std::vector<std::string> keys;
  for (int i : Order()) keys.push_back(KeyOf(i));
  size_t n = 0;
  for (auto _ : state) {
    const std::string& key = keys[n++ % keys.size()];
    if (layer) {
      auto txn = std::move(kv->db->NewTransaction(true).value());
      (void)txn->Set(key, Value());
      if (!txn->Commit().ok()) state.SkipWithError("commit failed");
    } else {
      if (!raw->db->Put(rocksdb::WriteOptions(), key, Value()).ok()) state.SkipWithError("put failed");
    }
  }
}

// With kEntries iterations, a run reads each key exactly once, in shuffled order. Modes 1 and 2
// differ in whether opening a transaction is part of the timed work.
void Get(benchmark::State& state, int mode) {  // 0 raw, 1 layer in one txn, 2 txn per get
  std::unique_ptr<Raw> raw;
  std::unique_ptr<Layer> kv;
  if (mode == 0) { raw = std::make_unique<Raw>(); raw->Load(); } else { kv = std::make_unique<Layer>(); kv->Load(); }
  std::vector<std::string> keys;
  for (int i : Order()) keys.push_back(KeyOf(i));
  // Declared after kv so that the long-lived transaction of mode 1 is destroyed before the store
  // it reads from.
  std::unique_ptr<Txn> txn;
  if (mode == 1) txn = std::move(kv->db->NewTransaction(false).value());
  std::string value;
  size_t n = 0, found = 0;
  for (auto _ : state) {
    const std::string& key = keys[n++ % keys.size()];
    if (mode == 0) {
      found += raw->db->Get(rocksdb::ReadOptions(), key, &value).ok();
    } else if (mode == 1) {
      auto got = txn->Get(key);
      // A lookup can succeed and still hold no value, so a hit needs both tests.
      found += got.ok() && got->has_value();
    } else {
      auto t = std::move(kv->db->NewTransaction(false).value());
      auto got = t->Get(key);
      found += got.ok() && got->has_value();
    }
  }
  // Guards against timing misses, which a bloom filter can answer cheaply: a single absent key
  // leaves found at 99999 against n at 100000 and marks the run as failed.
  if (found != n) state.SkipWithError("missing keys");
}

void Scan(benchmark::State& state, bool layer, bool values) {
  std::unique_ptr<Raw> raw;
  std::unique_ptr<Layer> kv;
  if (layer) { kv = std::make_unique<Layer>(); kv->Load(); } else { raw = std::make_unique<Raw>(); raw->Load(); }
  const std::string prefix = "key";
  size_t total = 0;
  for (auto _ : state) {
    size_t bytes = 0, count = 0;
    if (layer) {
      auto txn = std::move(kv->db->NewTransaction(false).value());
      IteratorOptions o;
      o.prefix = prefix;
      o.values = values;
      o.prefetch = values;
      (void)txn->Scan(o, {}, [&](const EntryView& e, bool*) {
        bytes += e.key.size() + e.value.size();
        ++count;
        // A default-constructed Error means success and lets the scan go on to the next entry.
        return base::Error();
      });
    } else {
      rocksdb::ReadOptions ro;
      // Reads ahead 2 MiB (2 << 20 bytes) for value scans, matching the prefetch switch on the
      // layer side.
      if (values) ro.readahead_size = size_t{2} << 20;
      std::unique_ptr<rocksdb::Iterator> it(raw->db->NewIterator(ro));
      // Valid() also turns false on a read error, so an aborted scan looks like a short one here
      // and is caught by the total below.
      for (it->Seek(prefix); it->Valid() && it->key().starts_with(prefix); it->Next()) {
        bytes += it->key().size();
        if (values) bytes += it->value().size();
        ++count;
      }
    }
    benchmark::DoNotOptimize(bytes);
    total += count;
  }
  // Twenty iterations must visit 20 * 100000 = 2000000 entries. This check also covers the
  // discarded result of the layer's Scan.
  if (total != static_cast<size_t>(kEntries) * state.iterations()) state.SkipWithError("short scan");
  state.SetItemsProcessed(static_cast<int64_t>(total));
}

// One iteration performs all kCommits writes, split by stride: thread t takes t, t + 8, t + 16 and
// so on, giving 5000 commits per thread with no key shared between threads. Starting and joining
// the threads is inside the measured time on both sides.
void ParallelCommit(benchmark::State& state, bool layer) {
  std::unique_ptr<Raw> raw;
  std::unique_ptr<Layer> kv;
  if (layer) kv = std::make_unique<Layer>(); else raw = std::make_unique<Raw>();
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // t is captured by value because the loop changes it while threads start. The reference
      // captures stay valid because the threads are joined before those locals go out of scope.
      threads.emplace_back([&, t] {
        for (int i = t; i < kCommits; i += kThreads) {
          std::string key = KeyOf(Order()[i]);
          if (layer) {
            auto txn = std::move(kv->db->NewTransaction(true).value());
            (void)txn->Set(key, Value());
            failed += !txn->Commit().ok();
          } else {
            failed += !raw->db->Put(rocksdb::WriteOptions(), key, Value()).ok();
          }
        }
      });
    }
    for (auto& th : threads) th.join();
    if (failed.load() != 0) state.SkipWithError("commit failed");
    // Time per commit, so that the figure compares with the others.
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / kCommits);
  }
}

void Register() {
  using benchmark::RegisterBenchmark;
  // Fixed iteration counts make both sides do identical work instead of letting the library
  // choose. ReportAggregatesOnly(false) keeps the single repetitions coming to the reporter, which
  // Collector needs for its median.
  auto fixed = [](benchmark::internal::Benchmark* b, int iterations, int repetitions = kRepetitions) {
    b->Iterations(iterations)->Repetitions(repetitions)->ReportAggregatesOnly(false);
  };
  // These names are the lookup keys in CommitTable and Summary, where a name that does not match
  // prints as zero rather than failing. The commit benchmarks must keep the default nanosecond
  // unit, because PerSecond expects it.
  fixed(RegisterBenchmark("commit/raw", Commit, false), kCommits, kCommitRepetitions);
  fixed(RegisterBenchmark("commit/kv", Commit, true), kCommits, kCommitRepetitions);
  fixed(RegisterBenchmark("get/raw", Get, 0), kEntries);
  fixed(RegisterBenchmark("get/kv", Get, 1), kEntries);
  fixed(RegisterBenchmark("get/kv_txn_per_get", Get, 2), kEntries);
  fixed(RegisterBenchmark("scan_values/raw", Scan, false, true)->Unit(benchmark::kMillisecond), 20);
  fixed(RegisterBenchmark("scan_values/kv", Scan, true, true)->Unit(benchmark::kMillisecond), 20);
  fixed(RegisterBenchmark("scan_keys/raw", Scan, false, false)->Unit(benchmark::kMillisecond), 20);
  fixed(RegisterBenchmark("scan_keys/kv", Scan, true, false)->Unit(benchmark::kMillisecond), 20);
  // UseManualTime makes the library take the per-commit time passed to SetIterationTime. For
  // example, 2 s for 40000 commits is reported as 50 µs.
  fixed(RegisterBenchmark("commit8/raw", ParallelCommit, false)->UseManualTime(), 1, kCommitRepetitions);
  fixed(RegisterBenchmark("commit8/kv", ParallelCommit, true)->UseManualTime(), 1, kCommitRepetitions);
}

// The fastest repetition of each benchmark, and the median one too.
class Collector : public bench::BestTimes {
 public:
  std::map<std::string, std::vector<double>> all;

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      // Skips the library's own aggregates, such as mean and median, which would otherwise be
      // counted as extra samples, and skips failed runs.
      if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
        all[run.run_name.function_name].push_back(run.GetAdjustedRealTime());
      }
    }
    BestTimes::ReportRuns(runs);
  }

  // Sorts a copy, so the recorded order stays intact. Nine samples give v[4]; four samples 10, 20,
  // 30, 40 give (20 + 30) / 2 = 25. A name without samples gives 0, which PerSecond also turns
  // into 0.
  double Median(const std::string& name) const {
    auto it = all.find(name);
    if (it == all.end() || it->second.empty()) return 0;
    std::vector<double> v = it->second;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  }
};

// Commits per second, from the time per commit in ns.
double PerSecond(double ns) { return ns > 0 ? 1e9 / ns : 0; }

void CommitTable(const Collector& c) {
  struct Row {
    const char* what;
    const char* raw;
    const char* kv;
  } rows[] = {
      {"1 thread", "commit/raw", "commit/kv"},
      {"8 threads", "commit8/raw", "commit8/kv"},
  };
  std::printf("\ncommits per second, one entry each (%d repetitions of %d commits per side, interleaved)\n",
              kCommitRepetitions, kCommits);
  std::printf("  %-10s %14s %14s %8s   %14s %14s %8s\n", "", "raw, fastest", "layer, fastest", "ratio",
              "raw, median", "layer, median", "ratio");
  for (const Row& row : rows) {
    auto best = [&](const char* name) {
      auto it = c.wall.find(name);
      return it == c.wall.end() ? 0.0 : PerSecond(it->second);
    };
    double raw_best = best(row.raw), kv_best = best(row.kv);
    double raw_median = PerSecond(c.Median(row.raw)), kv_median = PerSecond(c.Median(row.kv));
    std::printf("  %-10s %14.0f %14.0f %7.2fx   %14.0f %14.0f %7.2fx\n", row.what, raw_best, kv_best,
                raw_best > 0 ? kv_best / raw_best : 0.0, raw_median, kv_median,
                raw_median > 0 ? kv_median / raw_median : 0.0);
  }
}

void Summary(const Collector& c) {
  // Divides raw time by layer time, since speed is the inverse of time: 2000 ns raw against 2500
  // ns for the layer gives 0.80. A benchmark absent from wall, for instance one filtered out,
  // gives 0.0, which prints as "missed" where an aim is set.
  auto ratio = [&](const std::string& raw, const std::string& kv) {
    auto r = c.wall.find(raw), k = c.wall.find(kv);
    if (r == c.wall.end() || k == c.wall.end() || k->second <= 0) return 0.0;
    return r->second / k->second;
  };
  struct Row {
    const char* what;
    const char* raw;
    const char* kv;
    double aim;
  } rows[] = {
      {"single-entry commits", "commit/raw", "commit/kv", 0.7},
      {"random gets (one transaction)", "get/raw", "get/kv", 0.7},
      {"random gets (transaction per get)", "get/raw", "get/kv_txn_per_get", 0.0},
      {"prefix scan with values", "scan_values/raw", "scan_values/kv", 0.6},
      {"prefix scan keys only", "scan_keys/raw", "scan_keys/kv", 0.6},
      {"commits from 8 threads", "commit8/raw", "commit8/kv", 0.7},
  };
  // An aim is the least share of raw RocksDB's speed the layer is built to
  // keep on this workload; "missed" marks a run that fell below it.
  std::printf("\nlayer speed / raw RocksDB speed (met or missed: against the least share aimed at)\n");
  for (const Row& row : rows) {
    double r = ratio(row.raw, row.kv);
    // An aim of 0.0 means no target, so that row prints without a verdict. The comparison uses the
    // unrounded ratio: 0.697 prints as 0.70x and still misses an aim of 0.7.
    if (row.aim > 0) {
      std::printf("  %-36s %6.2fx   (aim >= %.1f: %s)\n", row.what, r, row.aim, r >= row.aim ? "met" : "missed");
    } else {
      std::printf("  %-36s %6.2fx\n", row.what, r);
    }
  }
  CommitTable(c);
}

}  // namespace
}  // namespace mirvanta::kv

int main(int argc, char** argv) {
  // Repetitions of raw and layer runs are interleaved.
  if (!mirvanta::bench::Start(argc, argv, true)) return 1;
  mirvanta::kv::Register();
  mirvanta::kv::Collector collector;
  // Fills the collector as runs finish, so it has to come after Register and before Summary.
  benchmark::RunSpecifiedBenchmarks(&collector);
  mirvanta::kv::Summary(collector);
  benchmark::Shutdown();
  return 0;
}
