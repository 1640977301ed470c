// The store under load and under failure: a writer killed mid-stream,
// writers and readers on their own views racing Close.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/memory/badger/badger_testing.h"
#include "internal/memory/labels.h"

namespace mirvanta::badger {
namespace {

using memory::Bytes;
using memory::Cell;
using testing::CellsProducer;
using testing::Ctx;
using testing::Options;
using testing::TempDir;

// A child process writes until it is killed, and the parent then opens the same directory. The
// child's reports are what tell the parent which writes had returned, so those are the ones that
// must have survived.
TEST(StoreReliabilityTest, EverythingCommittedBeforeASigkillIsThereAfterConnect) {
  TempDir dir;
  const kv::testing::KilledChild run = kv::testing::RunUntilKilled(500, [&](const auto& report) -> std::shared_ptr<void> {
    api::MemoryOpt opt = Options("killed");
    auto store = Create(Ctx(), dir.path(), &opt);
    // Each step has its own exit code, so an early end names the step that failed. _exit leaves
    // the child without running destructors or exit handlers.
    if (!store.ok()) ::_exit(2);
    for (uint32_t i = 0;; ++i) {
      api::Session progress;
      progress.set_timestamp(i);
      // The label is written before the item of the same round, so after a kill it can be one
      // round ahead of the last report.
      if (!memory::WriteLabel(Ctx(), **store, "progress", 1, progress).ok()) ::_exit(3);
      // The final argument asks for one jump cell, which gets the token t0 that the parent looks
      // for.
      auto producer = std::make_shared<CellsProducer>(1, i, std::to_string(i), 1);
      if (!(*store)->Set(Ctx(), producer, nullptr).ok()) ::_exit(4);
      // Only now does the parent learn that write i returned.
      report(i);
    }
  });
  ASSERT_TRUE(run.killed) << "child exited early with " << run.exit_code;
  ASSERT_GE(run.reports, 500);
  const uint32_t last = run.last;

  auto store = Connect(Ctx(), dir.path(), false, nullptr);
  ASSERT_TRUE(store.ok()) << store.error().Text();
  EXPECT_EQ((*store)->Name(), "killed");
  auto view = (*store)->NewView(nullptr);
  ASSERT_TRUE(view.ok());
  // Both cells of each reported write are checked, since a write that kept its item and lost its
  // jump cell would be only half there.
  for (uint32_t i = 0; i <= last; ++i) {
    auto item = (*view)->Get(Ctx(), Bytes::Own(testing::ItemKey(1, i)));
    ASSERT_TRUE(item.ok() && !memory::IsEmptyCell(*item)) << "write " << i << " of " << last << " lost";
    ASSERT_TRUE(*(*view)->KeyExists(Ctx(), Bytes::Own(testing::JumpKey(1, "t0", i))));
  }
  (*view)->Discard();
  api::Session progress;
  ASSERT_TRUE(memory::ReadLabel(Ctx(), **store, "progress", 1, &progress).ok());
  // At least, not equal: a child killed after writing label 600 but before reporting 600 leaves
  // last at 599.
  EXPECT_GE(progress.timestamp(), last);
  // Uses domain 2, apart from the items above, to show that the recovered store still accepts
  // writes.
  EXPECT_TRUE((*store)->Set(Ctx(), std::make_shared<CellsProducer>(2, 1, "after"), nullptr).ok());
  EXPECT_TRUE((*store)->Close(Ctx()).ok());
}

// How many items from seed 0 on a store holds, or -1 when a later one is
// there without all before it.
int ItemPrefix(Memory& store, int written) {
  // With items 0, 1 and 3 of 4 present, prefix stops at 2, the gap opens at 2, and finding item 3
  // behind it makes the result -1. A failed read counts as absent.
  auto view = store.NewView(nullptr);
  if (!view.ok()) return -1;
  int prefix = 0;
  bool gap = false, exact = true;
  for (int i = 0; i < written; ++i) {
    auto item = (*view)->Get(Ctx(), Bytes::Own(testing::ItemKey(1, i)));
    const bool present = item.ok() && !memory::IsEmptyCell(*item);
    if (present && gap) exact = false;
    if (!present) gap = true;
    if (present && !gap) ++prefix;
  }
  (*view)->Discard();
  return exact ? prefix : -1;
}

TEST(StoreReliabilityTest, ConnectRefusesADamagedLogAndKeepsAnExactPrefixOfACutOne) {
  TempDir dir;
  const std::string killed = dir.path() + "/killed";
  constexpr int kItems = 300;
  const kv::testing::KilledChild run = kv::testing::RunUntilKilled(1, [&](const auto& report) -> std::shared_ptr<void> {
    api::MemoryOpt opt = Options("damaged");
    auto store = Create(Ctx(), killed, &opt);
    if (!store.ok()) ::_exit(2);
    for (int i = 0; i < kItems; ++i) {
      auto producer = std::make_shared<CellsProducer>(1, i, std::to_string(i));
      if (!(*store)->Set(Ctx(), producer, nullptr).ok()) ::_exit(3);
    }
    // Reported once, after the last item, so the log holds all 300 when the kill comes.
    report(0);
    // Returning the store hands it to RunUntilKilled instead of letting it be destroyed at the end
    // of the lambda.
    return *store;
  });
  ASSERT_TRUE(run.killed && run.reports == 1) << "child exited early with " << run.exit_code;

  // A flipped bit in the middle: every Connect fails with the damage named,
  // and no file changes.
  const std::string damaged = dir.path() + "/damaged";
  std::filesystem::copy(killed, damaged);
  const std::string log = kv::testing::LogFileOf(damaged);
  ASSERT_FALSE(log.empty());
  // Flips a single bit and leaves the length alone, so the damage cannot look like a log that was
  // cut short.
  kv::testing::ChangeFile(log, [](std::string& b) { b[b.size() / 2] ^= 0x04; });
  // Taken after the damage is done, so a later difference can come only from Connect.
  const auto before = kv::testing::FilesOf(damaged);
  for (bool read_only : {false, true}) {
    auto store = Connect(Ctx(), damaged, read_only, nullptr);
    // The message is built only when the assertion fails, which is when store holds a value that
    // can be dereferenced.
    ASSERT_FALSE(store.ok()) << "read_only " << read_only << ": " << ItemPrefix(**store, kItems)
                             << " of " << kItems << " items";
    EXPECT_EQ(store.error().RootCode(), base::Code::FailedPrecondition);
    // rfind with position 0 returns 0 only if the text starts with this prefix. What follows the
    // prefix is left open.
    EXPECT_EQ(store.error().Text().rfind(
                  "kv.DB.Open: open " + damaged + ": corruption in log " + log + ": ", 0),
              0u)
        << store.error().Text();
  }
  EXPECT_TRUE(kv::testing::FilesOf(damaged) == before) << "a refused Connect changed the directory";

  // The log cut short inside its last record, as a crash mid-write leaves
  // it: everything but the last item.
  const std::string cut = dir.path() + "/cut";
  std::filesystem::copy(killed, cut);
  // Removing one byte is enough to leave the last record incomplete.
  kv::testing::ChangeFile(kv::testing::LogFileOf(cut), [](std::string& b) { b.pop_back(); });
  auto store = Connect(Ctx(), cut, false, nullptr);
  ASSERT_TRUE(store.ok()) << store.error().Text();
  // The name comes from the options the store was created with, not from the directory.
  EXPECT_EQ((*store)->Name(), "damaged");
  // 299 of 300: the cut record is dropped and the items before it stay without a gap.
  EXPECT_EQ(ItemPrefix(**store, kItems), kItems - 1);
  EXPECT_TRUE((*store)->Close(Ctx()).ok());
}

TEST(StoreReliabilityTest, WritersAndReadersOnTheirOwnViewsThenCloseWithViewsOpen) {
  TempDir dir;
  api::MemoryOpt opt = Options("busy");
  auto created = Create(Ctx(), dir.path(), &opt);
  ASSERT_TRUE(created.ok());
  std::shared_ptr<Memory> store = *created;
  constexpr int kWriters = 8, kReaders = 4;
  std::mutex mu;
  std::set<std::string> committed;   // guarded by mu
  std::vector<std::string> odd;      // guarded by mu: failures that are not the closed refusal
  std::atomic<bool> closed{false};
  std::atomic<int> commits{0}, reads_found{0};
  // Accepts an error only if it is the closed refusal and the closed flag is already up. Threads
  // return after their first error, which is how their endless loops end.
  auto note = [&](const base::Error& err) {
    if (err.ok()) return;
    std::lock_guard<std::mutex> lock(mu);
    if (!closed || err.Text() != "store is closed") odd.push_back(err.Text());
  };
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0;; ++i) {
        auto view = store->NewMutableView(nullptr);
        if (!view.ok()) return note(view.error());
        // Each writer has its own key range, so writers do not compete for a key.
        std::string key = "w" + std::to_string(w) + "-" + std::to_string(i);
        base::Error err = (*view)->Set(Ctx(), Cell(Bytes::Copy(key), Bytes::Copy(key + "!")), true);
        if (err.ok()) err = (*view)->Commit(0);
        (*view)->Discard();
        if (!err.ok()) return note(err);
        ++commits;
        std::lock_guard<std::mutex> lock(mu);
        // Recorded only after Commit has returned ok, so this set lists what must still be there
        // after reopening.
        committed.insert(key);
      }
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&, r] {
      for (int i = 0;; ++i) {
        auto view = store->NewView(nullptr);
        if (!view.ok()) return note(view.error());
        // Reader 1 at i = 17 asks for "w2-2". Eight steps in a row visit the eight writers at one
        // index before the index moves on.
        std::string key = "w" + std::to_string((r + i) % kWriters) + "-" + std::to_string(i / 8);
        auto cell = (*view)->Get(Ctx(), Bytes::Copy(key));
        (*view)->Discard();
        if (!cell.ok()) return note(cell.error());
        // An empty cell is no failure, since a reader may be ahead of the writer.
        if (!memory::IsEmptyCell(*cell)) {
          ++reads_found;
          if (cell->value.ToString() != key + "!") note(base::Error::Uncoded("torn read of " + key));
        }
      }
    });
  }
  while (commits < 2000) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Views left open over the close: one with a pending write, one mid-read.
  auto pending = *store->NewMutableView(nullptr);
  ASSERT_TRUE(pending->Set(Ctx(), Cell(Bytes::Copy("lost"), Bytes::Copy("x")), true).ok());
  auto reader = *store->NewView(nullptr);
  // Raised before Close, so a thread that meets the closed refusal finds the flag already set.
  closed = true;
  ASSERT_TRUE(store->Close(Ctx()).ok());
  // After the joins, odd and committed can be read without the lock.
  for (auto& t : threads) t.join();
  // A view opened before the close is refused as well, both for reading and for committing its
  // pending write.
  EXPECT_EQ(reader->Get(Ctx(), Bytes::Copy("w0-0")).error().Text(), "store is closed");
  EXPECT_EQ(pending->Commit(0).Text(), "store is closed");
  pending->Discard();
  reader->Discard();
  EXPECT_TRUE(odd.empty()) << odd.front();
  // Guards against a run in which the readers found nothing and so compared no values.
  EXPECT_GT(reads_found, 0);

  auto again = Connect(Ctx(), dir.path(), true, nullptr);
  ASSERT_TRUE(again.ok()) << again.error().Text();
  auto view = *(*again)->NewView(nullptr);
  for (const std::string& key : committed) {
    auto cell = view->Get(Ctx(), Bytes::Copy(key));
    ASSERT_TRUE(cell.ok() && cell->value.ToString() == key + "!") << key << " lost";
  }
  // This write was set but its commit was refused, so it must not show up after reopening.
  EXPECT_FALSE(*view->KeyExists(Ctx(), Bytes::Copy("lost")));
  view->Discard();
  EXPECT_TRUE((*again)->Close(Ctx()).ok());
}

}  // namespace
}  // namespace mirvanta::badger
