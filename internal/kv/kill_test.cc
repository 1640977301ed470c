// Writer processes killed with SIGKILL at random points, trial after trial
// over one directory: several writer threads commit while another flattens,
// and every commit that returned before the kill must be there afterwards,
// whole. The kill points come from a seed printed at the start of the test;
// MIRVANTA_KILL_SEED=<seed> repeats a run.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/kv/db.h"
#include "internal/kv/kv_testing.h"

namespace mirvanta::kv {
namespace {

constexpr int kTrials = 8;
constexpr int kWriters = 4;
constexpr uint32_t kReady = 0xffffffff;

// What a writer process tells the test: writer `writer` saw commit `index`
// return (or, with writer kReady, that it checked the earlier trials and
// starts writing). Eight bytes: a pipe write this small is never split.
struct Report {
  uint32_t writer;
  uint32_t index;
};

// returned[trial][writer]: the highest index whose commit returned, or -1.
using Returned = std::vector<std::vector<int64_t>>;

std::string Name(int trial, int writer, int64_t index) {
  return "t" + std::to_string(trial) + "-w" + std::to_string(writer) + "-" + std::to_string(index);
}

// Each commit writes two keys, <name>a and <name>b, with a value whose
// length depends on the commit, so a torn or mixed-up value shows.
std::string ValueFor(const std::string& name) {
  return name + std::string(std::hash<std::string>()(name) % 200, 'v');
}

// Every returned commit is present, and every commit present is whole: both
// keys, the right values, one version.
bool Verify(DB& db, const Returned& returned, std::string* why) {
  auto txn = db.NewTransaction(false);
  if (!txn.ok()) {
    *why = "begin: " + txn.error().Text();
    return false;
  }
  for (size_t trial = 0; trial < returned.size(); ++trial) {
    for (int w = 0; w < kWriters; ++w) {
      for (int64_t i = 0; i <= returned[trial][w]; ++i) {
        const std::string name = Name(static_cast<int>(trial), w, i);
        auto got = (*txn)->Get(name + "a");
        if (!got.ok() || !got->has_value()) {
          *why = "returned commit " + name + " lost (" + std::to_string(returned[trial][w] + 1) +
                 " returned by that writer)";
          return false;
        }
      }
    }
  }
  struct Half {
    int count = 0;
    uint64_t version = 0;
  };
  std::map<std::string, Half> commits;
  base::Error err = (*txn)->Scan({}, {}, [&](const EntryView& e, bool*) {
    const std::string key(e.key);
    const std::string name = key.substr(0, key.size() - 1);
    if (e.value != ValueFor(name)) return base::Error::Uncoded("wrong value under " + key);
    Half& h = commits[name];
    if (h.count > 0 && h.version != e.version) return base::Error::Uncoded("commit " + name + " split across versions");
    h.version = e.version;
    ++h.count;
    return base::Error();
  });
  if (!err.ok()) {
    *why = err.Text();
    return false;
  }
  for (const auto& [name, half] : commits) {
    if (half.count != 2) {
      *why = "commit " + name + " is half there";
      return false;
    }
  }
  return true;
}

// The writer process of one trial: recovers the directory, checks what the
// earlier trials left, then commits from several threads while another
// flattens, until it is killed. Never returns.
[[noreturn]] void WriterProcess(const std::string& path, int trial, const Returned& earlier, int out) {
  Options o;
  o.path = path;
  auto db = DB::Open(o);
  if (!db.ok()) {
    std::fprintf(stderr, "open: %s\n", db.error().Text().c_str());
    ::_exit(2);
  }
  std::string why;
  if (!Verify(**db, earlier, &why)) {
    std::fprintf(stderr, "after trial %d: %s\n", trial - 1, why.c_str());
    ::_exit(3);
  }
  const Report ready = {kReady, 0};
  if (::write(out, &ready, sizeof ready) != sizeof ready) ::_exit(4);
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (uint32_t i = 0;; ++i) {
        const std::string name = Name(trial, w, i);
        auto txn = (*db)->NewTransaction(true);
        if (!txn.ok()) ::_exit(5);
        if (!(*txn)->Set(name + "a", ValueFor(name)).ok()) ::_exit(6);
        if (!(*txn)->Set(name + "b", ValueFor(name)).ok()) ::_exit(6);
        base::Error err = (*txn)->Commit();
        if (!err.ok()) {
          std::fprintf(stderr, "commit %s: %s\n", name.c_str(), err.Text().c_str());
          ::_exit(7);
        }
        // Only now may the test count commit i as returned.
        const Report r = {static_cast<uint32_t>(w), i};
        if (::write(out, &r, sizeof r) != sizeof r) ::_exit(8);
      }
    });
  }
  threads.emplace_back([&] {
    for (;;) {
      base::Error err = (*db)->Flatten(2);
      if (!err.ok()) {
        std::fprintf(stderr, "flatten: %s\n", err.Text().c_str());
        ::_exit(9);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  for (auto& t : threads) t.join();  // never: the test kills the process
  ::_exit(10);
}

uint64_t RunSeed() {
  if (const char* s = std::getenv("MIRVANTA_KILL_SEED"); s != nullptr && *s != '\0') {
    return std::strtoull(s, nullptr, 10);
  }
  return std::random_device()();
}

TEST(KillTest, ReturnedCommitsSurviveRandomKillsAmidWritersAndFlatten) {
  const uint64_t seed = RunSeed();
  std::printf("kill test seed %llu (MIRVANTA_KILL_SEED=%llu repeats this run)\n",
              static_cast<unsigned long long>(seed), static_cast<unsigned long long>(seed));
  std::fflush(stdout);
  std::mt19937_64 rng(seed);
  testing::TempDir dir;
  Returned returned;
  size_t total = 0;
  // Every process that opens the database is a child: the test process must
  // start no threads (the store's included) before its last fork.
  for (int trial = 0; trial < kTrials; ++trial) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::fflush(nullptr);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(fds[0]);
      WriterProcess(dir.path(), trial, returned, fds[1]);
    }
    ::close(fds[1]);
    returned.emplace_back(kWriters, -1);
    // Where to kill: mostly after a drawn number of returned commits and a
    // drawn pause; now and then early, while the child recovers and checks.
    const bool early = rng() % 6 == 0;
    const size_t kill_after = 1 + rng() % 3000;
    const auto pause = std::chrono::microseconds(rng() % (early ? 20000 : 2000));
    Report r;
    bool ready = false;
    size_t reports = 0;
    auto note = [&](const Report& got) {
      if (got.writer == kReady) {
        ready = true;
      } else if (got.writer < kWriters) {
        auto& high = returned.back()[got.writer];
        high = std::max<int64_t>(high, got.index);
        ++reports;
      }
    };
    if (!early) {
      while (reports < kill_after && ::read(fds[0], &r, sizeof r) == sizeof r) note(r);
    }
    std::this_thread::sleep_for(pause);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    // Reports written before the kill that were not read yet.
    while (::read(fds[0], &r, sizeof r) == sizeof r) note(r);
    ::close(fds[0]);
    ASSERT_TRUE(WIFSIGNALED(status)) << "trial " << trial << ": the writer exited with "
                                     << WEXITSTATUS(status) << " (seed " << seed << ")";
    ASSERT_TRUE(early || ready) << "trial " << trial << " (seed " << seed << ")";
    total += reports;
  }
  std::printf("%d trials, %zu returned commits\n", kTrials, total);
  EXPECT_GT(total, 0u);

  Options o;
  o.path = dir.path();
  auto db = testing::MustOpen(o);
  ASSERT_TRUE(db);
  std::string why;
  EXPECT_TRUE(Verify(*db, returned, &why)) << why << " (seed " << seed << ")";
  // Numbering goes on above every version the dead writers used.
  const uint64_t last = db->last_version();
  ASSERT_TRUE(testing::Put(*db, "after", "x").ok());
  auto txn = testing::MustBegin(*db, false);
  auto after = txn->Get("after");
  ASSERT_TRUE(after.ok() && after->has_value());
  EXPECT_GT((*after)->version, last);
}

}  // namespace
}  // namespace mirvanta::kv
