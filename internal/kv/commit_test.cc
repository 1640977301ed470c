// Conflict detection and visibility with many committers at once: every
// transaction of a round begins before any of them commits, then all
// commit together, and the outcome must be what the read and write sets
// and the commit order allow.
#include <algorithm>
#include <atomic>
#include <barrier>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/kv/db.h"
#include "internal/kv/kv_testing.h"

namespace mirvanta::kv {
namespace {

using testing::MustBegin;
using testing::MustOpen;

constexpr int kCommitters = 8;

bool Meets(const std::set<std::string>& a, const std::set<std::string>& b) {
  return std::any_of(a.begin(), a.end(), [&](const std::string& k) { return b.count(k) != 0; });
}

// One transaction's part in a round, and what became of it.
struct Planned {
  std::set<std::string> reads, writes;
  bool committed = false;
  uint64_t read_version = 0;
  uint64_t version = 0;  // of the committed writes, read back
};

// Checks a round against the rules: a commit fails only when a commit
// numbered after its read version wrote a key it read (no spurious
// conflict), and succeeds only when no such commit came before it (no
// missed conflict).
void CheckRound(const std::vector<Planned>& txns, const std::string& what) {
  for (size_t i = 0; i < txns.size(); ++i) {
    const Planned& t = txns[i];
    bool overtaken = false;  // a commit numbered before t's, after its view, wrote what t read
    bool any_writer = false;
    for (size_t j = 0; j < txns.size(); ++j) {
      const Planned& u = txns[j];
      if (j == i || !u.committed || u.version <= t.read_version) continue;
      if (!Meets(t.reads, u.writes)) continue;
      any_writer = true;
      if (t.committed && u.version < t.version) overtaken = true;
    }
    if (t.committed) {
      EXPECT_FALSE(overtaken) << what << ": transaction " << i << " missed a conflict";
    } else {
      EXPECT_TRUE(any_writer) << what << ": transaction " << i << " failed without a conflict";
    }
  }
}

// What the n-th transaction of a round writes.
std::string WrittenBy(const std::string& round, size_t n) { return round + " #" + std::to_string(n); }

// Runs one round: begins every planned transaction, does its reads, then
// commits all of them from their own threads at once.
void RunRound(DB& db, std::vector<Planned>* txns, const std::string& value) {
  std::vector<std::unique_ptr<Txn>> open;
  for (Planned& p : *txns) {
    open.push_back(MustBegin(db, true));
    p.read_version = open.back()->read_version();
    for (const std::string& k : p.reads) ASSERT_TRUE(open.back()->Get(k).ok());
    for (const std::string& k : p.writes) ASSERT_TRUE(open.back()->Set(k, WrittenBy(value, open.size())).ok());
  }
  std::barrier start(static_cast<std::ptrdiff_t>(txns->size()));
  std::vector<std::thread> threads;
  std::atomic<int> unexpected{0};
  for (size_t i = 0; i < txns->size(); ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      base::Error err = open[i]->Commit();
      if (err.ok()) {
        (*txns)[i].committed = true;
      } else if (!IsConflict(err)) {
        ++unexpected;
      }
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_EQ(unexpected.load(), 0);
  // Each committed transaction's version, from one of its writes.
  auto reader = MustBegin(db, false);
  for (size_t i = 0; i < txns->size(); ++i) {
    Planned& p = (*txns)[i];
    if (!p.committed || p.writes.empty()) continue;
    const std::string mine = WrittenBy(value, i + 1);
    std::vector<uint64_t> seen;
    ASSERT_TRUE(reader->Scan({.prefix = *p.writes.begin(), .all_versions = true}, {},
                             [&](const EntryView& e, bool*) {
                               if (e.key == *p.writes.begin() && e.value == mine) seen.push_back(e.version);
                               return base::Error();
                             })
                    .ok());
    ASSERT_EQ(seen.size(), 1u) << "the commit's write is there once";
    p.version = seen[0];
  }
}

// Each case: two transactions with their read and write sets, as four
// pairs over separate keys, so that 8 commit at once; and what the pair
// may end as beyond the general rules.
TEST(CommitTest, ConcurrentCommittersDetectExactlyTheConflictsOfTheirSets) {
  enum Expect { kBoth, kExactlyOne, kSecondAlways };
  struct Case {
    const char* name;
    std::set<std::string> a_reads, a_writes, b_reads, b_writes;
    Expect expect;
  } cases[] = {
      {"disjoint keys", {"x"}, {"x"}, {"y"}, {"y"}, kBoth},
      {"blind writes of one key", {}, {"k"}, {}, {"k"}, kBoth},
      {"read and write of one key by both", {"k"}, {"k"}, {"k"}, {"k"}, kExactlyOne},
      {"each reads what the other writes", {"x"}, {"y"}, {"y"}, {"x"}, kExactlyOne},
      {"one reads what the other writes", {"x"}, {"a"}, {"b"}, {"x"}, kSecondAlways},
      {"one reads a key the other creates", {"new"}, {"a"}, {}, {"new"}, kSecondAlways},
      {"shared reads, separate writes", {"x", "y"}, {"a"}, {"x", "y"}, {"b"}, kBoth},
      {"overlap in one of several keys", {"p", "q", "r"}, {"a"}, {"s"}, {"t", "r"}, kSecondAlways},
  };
  auto db = MustOpen(Options{});
  ASSERT_TRUE(db);
  for (const Case& c : cases) {
    for (int round = 0; round < 20; ++round) {
      std::vector<Planned> txns;
      for (int pair = 0; pair < kCommitters / 2; ++pair) {
        auto keys = [&](const std::set<std::string>& names) {
          std::set<std::string> out;
          for (const std::string& n : names) out.insert("r" + std::to_string(round) + "p" + std::to_string(pair) + n);
          return out;
        };
        txns.push_back(Planned{keys(c.a_reads), keys(c.a_writes)});
        txns.push_back(Planned{keys(c.b_reads), keys(c.b_writes)});
      }
      const std::string what = std::string(c.name) + ", round " + std::to_string(round);
      RunRound(*db, &txns, c.name);
      CheckRound(txns, what);
      for (size_t i = 0; i < txns.size(); i += 2) {
        const Planned& a = txns[i];
        const Planned& b = txns[i + 1];
        switch (c.expect) {
          case kBoth:
            EXPECT_TRUE(a.committed && b.committed) << what;
            break;
          case kExactlyOne:
            EXPECT_NE(a.committed, b.committed) << what;
            break;
          case kSecondAlways:
            EXPECT_TRUE(b.committed) << what;
            // The first wins too exactly when it was numbered first.
            if (b.committed && a.committed) {
              EXPECT_LT(a.version, b.version) << what;
            }
            break;
        }
      }
    }
  }
}

// Eight threads run random read-modify-write transactions over a few keys.
// Every value names the transaction that wrote it, so each read can be
// checked against the history: it must return the newest committed write of
// its key not newer than the reader's view.
TEST(CommitTest, StressedCommitsKeepVersionsMonotonicAndReadsExact) {
  constexpr int kKeys = 12, kTxnsPerThread = 300;
  struct Done {
    uint64_t read_version = 0;
    uint64_t version = 0;  // 0: conflict
    std::set<std::string> reads, writes;
    // What each read returned: the value (a transaction name) and version,
    // or "" for absent.
    std::map<std::string, std::pair<std::string, uint64_t>> seen;
  };
  for (bool in_memory : {true, false}) {
    testing::TempDir dir;
    Options o;
    if (!in_memory) o.path = dir.path();
    auto db = MustOpen(o);
    ASSERT_TRUE(db);
    std::vector<std::vector<Done>> history(kCommitters);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kCommitters; ++t) {
      threads.emplace_back([&, t] {
        std::mt19937 rng(1234 + t);
        for (int n = 0; n < kTxnsPerThread; ++n) {
          const std::string name = "t" + std::to_string(t) + "." + std::to_string(n);
          auto txn = db->NewTransaction(true);
          if (!txn.ok()) { ++failures; return; }
          Done d;
          d.read_version = (*txn)->read_version();
          for (int i = 0, reads = static_cast<int>(rng() % 3); i < reads; ++i) {
            std::string key = "k" + std::to_string(rng() % kKeys);
            auto got = (*txn)->Get(key);
            if (!got.ok()) { ++failures; return; }
            if (d.reads.insert(key).second) {
              d.seen[key] = got->has_value() ? std::make_pair((*got)->value, (*got)->version)
                                             : std::make_pair(std::string(), uint64_t{0});
            }
          }
          for (int i = 0, writes = 1 + static_cast<int>(rng() % 2); i < writes; ++i) {
            d.writes.insert("k" + std::to_string(rng() % kKeys));
          }
          for (const std::string& key : d.writes) {
            if (!(*txn)->Set(key, name).ok()) { ++failures; return; }
          }
          base::Error err = (*txn)->Commit();
          if (err.ok()) {
            // The commit's version: the next transaction of this thread
            // sees it as the newest of a key it wrote.
            auto after = db->NewTransaction(false);
            if (!after.ok()) { ++failures; return; }
            auto got = (*after)->Get(*d.writes.begin());
            if (!got.ok() || !got->has_value()) { ++failures; return; }
            // A later commit of another thread may have written the key
            // since; then the value names that one and the version is
            // larger. Read this one's own version through all versions.
            base::Error scan = (*after)->Scan(
                {.prefix = *d.writes.begin(), .all_versions = true}, {},
                [&](const EntryView& e, bool*) {
                  if (e.key == *d.writes.begin() && e.value == name) d.version = e.version;
                  return base::Error();
                });
            if (!scan.ok() || d.version == 0 || (*got)->version < d.version) { ++failures; return; }
          } else if (!IsConflict(err)) {
            ++failures;
            return;
          }
          history[t].push_back(std::move(d));
        }
      });
    }
    for (auto& th : threads) th.join();
    ASSERT_EQ(failures.load(), 0);

    // Versions: each commit took its own, 1, 2, 3, ... without gaps, and
    // each thread's commits and views move forward only, its view covering
    // its own last commit.
    std::map<uint64_t, const Done*> by_version;
    std::map<std::string, const Done*> by_name;
    for (int t = 0; t < kCommitters; ++t) {
      uint64_t last_commit = 0, last_view = 0;
      for (size_t n = 0; n < history[t].size(); ++n) {
        const Done& d = history[t][n];
        EXPECT_GE(d.read_version, last_view);
        EXPECT_GE(d.read_version, last_commit) << "a thread sees its own last commit";
        last_view = d.read_version;
        by_name["t" + std::to_string(t) + "." + std::to_string(n)] = &d;
        if (d.version == 0) continue;
        EXPECT_GT(d.version, last_commit);
        EXPECT_GT(d.version, d.read_version);
        last_commit = d.version;
        EXPECT_TRUE(by_version.emplace(d.version, &d).second) << "version " << d.version << " twice";
      }
    }
    ASSERT_FALSE(by_version.empty());
    EXPECT_EQ(by_version.begin()->first, 1u);
    EXPECT_EQ(by_version.rbegin()->first, by_version.size());
    EXPECT_EQ(db->last_version(), by_version.size());

    // Reads: the newest committed write of the key at or below the view.
    auto newest = [&](const std::string& key, uint64_t at) -> const Done* {
      const Done* found = nullptr;
      for (auto it = by_version.begin(); it != by_version.end() && it->first <= at; ++it) {
        if (it->second->writes.count(key) != 0) found = it->second;
      }
      return found;
    };
    size_t reads = 0, conflicts = 0;
    for (const auto& thread : history) {
      for (const Done& d : thread) {
        for (const auto& [key, got] : d.seen) {
          const Done* w = newest(key, d.read_version);
          if (w == nullptr) {
            EXPECT_EQ(got.first, "") << key << " at " << d.read_version;
          } else {
            EXPECT_EQ(by_name.at(got.first), w) << key << " at " << d.read_version;
            EXPECT_EQ(got.second, w->version);
          }
          ++reads;
        }
        // Conflicts: a commit fails exactly when a commit numbered after
        // its view, and before its own turn, wrote a key it read. Its turn
        // is known for a committed one; a failed one must at least have
        // such a writer after its view.
        bool overtaken = false;
        for (auto it = by_version.upper_bound(d.read_version); it != by_version.end(); ++it) {
          if (d.version != 0 && it->first >= d.version) break;
          if (Meets(d.reads, it->second->writes)) overtaken = true;
        }
        if (d.version != 0) {
          EXPECT_FALSE(overtaken) << "missed conflict at version " << d.version;
        } else {
          EXPECT_TRUE(overtaken) << "spurious conflict at view " << d.read_version;
          ++conflicts;
        }
      }
    }
    EXPECT_GT(reads, 0u);
    EXPECT_GT(conflicts, 0u) << "the load should make some commits conflict";

    // Every committed write is still there at its version, readable.
    auto reader = MustBegin(*db, false);
    for (const auto& [version, d] : by_version) {
      for (const std::string& key : d->writes) {
        bool there = false;
        ASSERT_TRUE(reader->Scan({.prefix = key, .all_versions = true}, {},
                                 [&](const EntryView& e, bool*) {
                                   if (e.key == key && e.version == version) there = true;
                                   return base::Error();
                                 })
                        .ok());
        EXPECT_TRUE(there) << key << " at " << version;
      }
    }
    if (!in_memory) {
      reader->Discard();
      ASSERT_TRUE(db->Close().ok());
      auto again = MustOpen(o);
      EXPECT_EQ(again->last_version(), by_version.size());
    }
  }
}

}  // namespace
}  // namespace mirvanta::kv
