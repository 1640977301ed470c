// The layer under load and under failure: concurrent read-modify-write
// cycles, a writer killed mid-stream, and Close racing busy threads.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/kv/db.h"
#include "internal/kv/kv_testing.h"

namespace mirvanta::kv {
namespace {

using testing::MustBegin;
using testing::MustOpen;
using testing::TempDir;
using testing::ValueOf;

// Each thread repeats a round until its commit succeeds, so exactly 8 * 500 = 4000 increments
// land. Two commits built on the same old value would leave the counter below 4000.
TEST(ReliabilityTest, ConcurrentIncrementsLoseNothing) {
  TempDir dir;
  Options o;
  o.path = dir.path();
  auto db = MustOpen(o);
  ASSERT_TRUE(db);
  constexpr int kThreads = 8, kRounds = 500;
  std::atomic<int> conflicts{0}, failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      for (int round = 0; round < kRounds; ++round) {
        // A conflict ends the transaction, and its read version would stay too old anyway, so each
        // retry begins a new one and reads the counter again.
        for (;;) {
          auto txn = db->NewTransaction(true);
          if (!txn.ok()) { ++failures; return; }
          // This read is what makes the increment checkable: a commit fails when a newer record
          // names a key it read. A blind Set would pass the check and overwrite another thread's
          // increment.
          auto got = (*txn)->Get("counter");
          if (!got.ok()) { ++failures; return; }
          int n = got->has_value() ? std::stoi((*got)->value) : 0;
          if (!(*txn)->Set("counter", std::to_string(n + 1)).ok()) { ++failures; return; }
          auto err = (*txn)->Commit();
          if (err.ok()) break;
          if (!IsConflict(err)) { ++failures; return; }
          ++conflicts;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(ValueOf(*db, "counter"), "4000");
  // A conflicting commit returns before it is numbered, so retries use up no versions and the
  // count is exact however many there were.
  EXPECT_EQ(db->last_version(), 4000u);  // every successful commit took one version
  ASSERT_TRUE(db->Close().ok());
  auto again = MustOpen(o);
  EXPECT_EQ(ValueOf(*again, "counter"), "4000");
}

// These transactions only write, and a commit without reads passes the conflict check even against
// a drop-all's record. Any failed commit therefore counts as a failure here, with no retry.
TEST(ReliabilityTest, DropAllAmidConcurrentCommitsIsAllOrNothingPerCommit) {
  auto db = MustOpen(Options{});
  ASSERT_TRUE(db);
  std::atomic<bool> stop{false}, dropped{false};
  std::atomic<int> failures{0};
  // Each thread appends to its own inner vector, and the main thread reads them only after the
  // joins, so no lock is needed.
  std::vector<std::vector<std::string>> after_drop(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; !stop; ++i) {
        // Read before the transaction begins: true then means DropAll had already returned, so the
        // commit is numbered after the drop and must survive. Read any later, the flag could turn
        // true for a commit that the drop removed.
        bool began_after = dropped.load();
        auto txn = db->NewTransaction(true);
        if (!txn.ok()) { ++failures; return; }
        std::string a = "t" + std::to_string(t) + "-" + std::to_string(i);
        // Two keys per commit: a drop-all removes both or neither.
        if (!(*txn)->Set(a + "a", "x").ok() || !(*txn)->Set(a + "b", "x").ok()) { ++failures; return; }
        if (!(*txn)->Commit().ok()) { ++failures; return; }
        if (began_after) after_drop[t].push_back(a);
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Taken while the writers run, so it is only a lower bound: commits numbered between this call
  // and the drop are removed too, and every survivor is still above it.
  uint64_t before = db->last_version();
  ASSERT_TRUE(db->DropAll().ok());
  dropped = true;
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  stop = true;
  for (auto& th : threads) th.join();
  ASSERT_EQ(failures.load(), 0);
  auto txn = MustBegin(*db, false);
  std::map<std::string, int> halves;
  ASSERT_TRUE(txn->Scan({}, {}, [&](const EntryView& e, bool*) {
                   EXPECT_GT(e.version, before) << e.key;  // nothing from before the drop
                   // Cutting the last letter joins both keys of a commit: "t1-7a" and "t1-7b" both
                   // count under "t1-7", so a whole commit gives 2 and a torn one gives 1.
                   ++halves[std::string(e.key.substr(0, e.key.size() - 1))];
                   return base::Error();
                 }).ok());
  for (const auto& [key, n] : halves) EXPECT_EQ(n, 2) << key;
  size_t checked = 0;
  for (const auto& keys : after_drop) {
    for (const auto& k : keys) {
      EXPECT_EQ(halves.count(k), 1u) << k;
      ++checked;
    }
  }
  // Guards against an empty pass, where no transaction began after the drop and the loop above
  // compared nothing.
  EXPECT_GT(checked, 0u);
}

// sync_writes stays off, since a commit that returned has to survive only the death of the
// process. The child's exit codes 2 to 5 tell which step failed.
TEST(ReliabilityTest, CommitsThatReturnedSurviveSigkill) {
  TempDir dir;
  const testing::KilledChild run = testing::RunUntilKilled(3000, [&](const auto& report) -> std::shared_ptr<void> {
    Options o;
    o.path = dir.path();
    auto db = DB::Open(o);
    if (!db.ok()) ::_exit(2);
    for (uint32_t i = 0;; ++i) {
      auto txn = (*db)->NewTransaction(true);
      if (!txn.ok()) ::_exit(3);
      std::string key = "k" + std::to_string(i);
      if (!(*txn)->Set(key, std::string(100, 'v')).ok()) ::_exit(4);
      // Written in the same commit as the numbered key, so it names the newest commit that
      // survived.
      if (!(*txn)->Set("last", std::to_string(i)).ok()) ::_exit(4);
      if (!(*txn)->Commit().ok()) ::_exit(5);
      // Only now does the parent learn that commit i returned.
      report(i);
    }
  });
  ASSERT_TRUE(run.killed) << "child exited early with " << run.exit_code;
  ASSERT_GE(run.reports, 3000);
  const uint32_t last = run.last;

  Options o;
  o.path = dir.path();
  auto db = MustOpen(o);  // the dead writer's lock is gone with it
  ASSERT_TRUE(db);
  auto txn = MustBegin(*db, false);
  for (uint32_t i = 0; i <= last; ++i) {
    auto e = txn->Get("k" + std::to_string(i));
    ASSERT_TRUE(e.ok() && e->has_value()) << "commit " << i << " of " << last << " lost";
  }
  auto l = txn->Get("last");
  ASSERT_TRUE(l.ok() && l->has_value());
  // The child may have committed again before the kill without reporting it: with 2999 as the last
  // report, "last" may already hold 3000. Hence at least, not equal.
  EXPECT_GE(std::stoul((*l)->value), last);
  // Commits 0 to last took one version each, which makes last + 1 versions.
  EXPECT_GE(db->last_version(), last + 1);
  // Numbering goes on above every version the dead writer used.
  uint64_t before = (*l)->version;
  txn->Discard();
  ASSERT_TRUE(testing::Put(*db, "last", "after").ok());
  // Needs a new transaction, because one begun before the Put keeps its older read version.
  auto again = MustBegin(*db, false);
  EXPECT_GT((*again->Get("last"))->version, before);
}

TEST(ReliabilityTest, CloseWhileThreadsHoldTransactionsAndIterators) {
  for (bool in_memory : {true, false}) {
    TempDir dir;
    Options o;
    if (!in_memory) o.path = dir.path();
    auto db = MustOpen(o);
    ASSERT_TRUE(db);
    {
      auto txn = MustBegin(*db, true);
      for (int i = 0; i < 2000; ++i) ASSERT_TRUE(txn->Set("key" + std::to_string(i), "value").ok());
      ASSERT_TRUE(txn->Commit().ok());
    }
    // One flag per user of the database: the writer, the scanner, the cursor and the idle
    // transaction, in that order.
    std::atomic<bool> started[4] = {};
    std::atomic<int> unexpected{0};
    std::atomic<int> ended{0};
    // Sorts the error that ended a thread: the close is expected, anything else fails the test.
    // The threads have no stop flag, so only an error gets them out of their loops.
    auto note = [&](const base::Error& err) {
      if (err.ok()) return;
      if (IsClosedOrEnded(err)) {
        ++ended;
      } else {
        ++unexpected;
      }
    };
    std::vector<std::thread> threads;
    // Writers committing in a loop.
    threads.emplace_back([&] {
      for (int i = 0;; ++i) {
        auto txn = db->NewTransaction(true);
        started[0] = true;
        if (!txn.ok()) return note(txn.error());
        (void)(*txn)->Get("key1");
        auto err = (*txn)->Set("w" + std::to_string(i), "x");
        if (err.ok()) err = (*txn)->Commit();
        if (!err.ok() && !IsConflict(err)) return note(err);
      }
    });
    // A scanner that walks again and again, reading inside its callback.
    threads.emplace_back([&] {
      auto txn = db->NewTransaction(false);
      if (!txn.ok()) return note(txn.error());
      for (;;) {
        auto err = (*txn)->Scan({}, {}, [&](const EntryView& e, bool*) {
          started[1] = true;
          // With a read inside the callback, the close can land in the middle of a scan step as
          // well as between steps.
          auto got = (*txn)->Get(e.key);
          return got.ok() ? base::Error() : got.error();
        });
        if (!err.ok()) return note(err);
      }
    });
    // A cursor that is walked, rewound and walked again.
    threads.emplace_back([&] {
      auto txn = db->NewTransaction(true);
      if (!txn.ok()) return note(txn.error());
      auto it = (*txn)->NewIterator();
      if (!it.ok()) return note(it.error());
      for (;;) {
        size_t bytes = 0;
        for ((*it)->Rewind(); (*it)->Valid(); (*it)->Next()) {
          started[2] = true;
          bytes += (*it)->key().size() + (*it)->value().size();
        }
        // Valid() turns false both at the end of a walk and after a close; only the status tells
        // them apart, and an ok one means walk again.
        if (!(*it)->status().ok()) return note((*it)->status());
      }
    });
    // A transaction held open and idle, then used after the close.
    auto idle = MustBegin(*db, true);
    ASSERT_TRUE(idle->Set("idle", "x").ok());
    auto idle_it = std::move(idle->NewIterator().value());
    idle_it->Rewind();
    started[3] = true;

    // Without this wait Close could run before the threads hold anything, and the test would pass
    // without a race.
    for (auto& s : started) {
      while (!s.load()) std::this_thread::yield();
    }
    ASSERT_TRUE(db->Close().ok());
    for (auto& t : threads) t.join();
    EXPECT_EQ(unexpected.load(), 0);
    // One for each thread, which returns at its first such error. The idle transaction does not go
    // through note and is checked below.
    EXPECT_EQ(ended.load(), 3);
    EXPECT_EQ(idle->Commit().Text(), kEndedByCloseText);
    EXPECT_FALSE(idle_it->Valid());
    EXPECT_EQ(idle_it->status().Text(), kEndedByCloseText);
    EXPECT_TRUE(db->Close().ok());
  }
}

}  // namespace
}  // namespace mirvanta::kv

namespace mirvanta::kv {
namespace {

// What an iterator says of itself while another thread closes the database:
// asked without pause, Valid() and status() see the close whole (run under
// ThreadSanitizer, which reports any unguarded read).
TEST(ReliabilityTest, IteratorStateReadAcrossClose) {
  auto db = MustOpen(Options{});
  ASSERT_TRUE(db);
  ASSERT_TRUE(testing::Put(*db, "a", "1").ok());
  auto txn = MustBegin(*db, false);
  auto it = std::move(txn->NewIterator().value());
  it->Rewind();
  ASSERT_TRUE(it->Valid());
  std::atomic<bool> polling{false};
  // The iterator stands on the only entry and is never moved, so just the close can end this loop.
  // It takes both an invalid position and an error status; if Close left either one out, the join
  // below would hang.
  std::thread poller([&] {
    polling = true;
    while (it->Valid() || it->status().ok()) std::this_thread::yield();
  });
  while (!polling) std::this_thread::yield();
  ASSERT_TRUE(db->Close().ok());
  poller.join();
  EXPECT_FALSE(it->Valid());
  EXPECT_EQ(it->status().Text(), kEndedByCloseText);
}

}  // namespace
}  // namespace mirvanta::kv
