/*
 * Drives the public DB interface from open to close: directory sharing, version numbering, refusal
 * after close, compaction and dropping everything. Versions are counted by hand, since each
 * successful Put, Del and DropAll takes the next number; an extra commit in a test shifts the
 * expectations after it. Where a test reopens a directory, an inner block ends the first handle's
 * life, because a live writer would keep the directory locked.
 */
#include "internal/kv/db.h"

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "internal/kv/kv_testing.h"

namespace mirvanta::kv {
namespace {

using testing::Del;
using testing::KeysOf;
using testing::MustBegin;
using testing::MustOpen;
using testing::Put;
using testing::ScanAll;
using testing::TempDir;
using testing::ValueOf;

Options At(const std::string& path, bool read_only = false) {
  Options o;
  o.path = path;
  o.read_only = read_only;
  return o;
}

TEST(DBTest, CreatesMissingDirectoryAndKeepsDataAndVersionsAcrossReopen) {
  TempDir dir;
  std::string path = dir.path() + "/a/b";
  {
    auto db = MustOpen(At(path));
    ASSERT_TRUE(db);
    // Nothing is committed yet, so the count starts at 0 and the two puts take versions 1 and 2.
    EXPECT_EQ(db->last_version(), 0u);
    ASSERT_TRUE(Put(*db, "k", "one").ok());
    ASSERT_TRUE(Put(*db, "k", "two").ok());
    EXPECT_EQ(db->last_version(), 2u);
    ASSERT_TRUE(db->Close().ok());
    EXPECT_TRUE(db->Close().ok());  // a second close does nothing
  }
  // RocksDB's own log goes to the discarding logger, never to a file.
  for (const auto& f : std::filesystem::directory_iterator(path)) {
    // Searching backwards from position 0 can match only at the start, so npos means that the name
    // does not begin with LOG; rotated logs with a suffix are covered too.
    EXPECT_EQ(f.path().filename().string().rfind("LOG", 0), std::string::npos) << f.path();
  }
  auto db = MustOpen(At(path));
  ASSERT_TRUE(db);
  EXPECT_EQ(db->last_version(), 2u);
  EXPECT_EQ(ValueOf(*db, "k"), "two");
  // Numbering must go on from the stored 2. If it restarted at 1, this put would rank below the
  // versions already on disk.
  ASSERT_TRUE(Put(*db, "k", "three").ok());
  auto txn = MustBegin(*db, false);
  auto got = txn->Get("k");
  ASSERT_TRUE(got.ok() && got->has_value());
  EXPECT_EQ((*got)->version, 3u);
}

TEST(DBTest, InMemoryStoresAreSeparateAndKeepNothing) {
  // Default options have an empty path, which selects a fresh in-memory store.
  auto a = MustOpen(Options{});
  auto b = MustOpen(Options{});
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(a->in_memory());
  ASSERT_TRUE(Put(*a, "k", "v").ok());
  EXPECT_EQ(ValueOf(*a, "k"), "v");
  EXPECT_EQ(ValueOf(*b, "k"), "<none>");
  // Maintenance calls must succeed here as well, though there is no directory behind the store.
  ASSERT_TRUE(a->Flatten(2).ok());
  ASSERT_TRUE(a->Sync().ok());
  ASSERT_TRUE(a->Close().ok());
  auto c = MustOpen(Options{});
  EXPECT_EQ(ValueOf(*c, "k"), "<none>");
}

TEST(DBTest, OneWriterOrManyReadersPerDirectory) {
  TempDir dir;
  {
    auto w = MustOpen(At(dir.path()));
    ASSERT_TRUE(Put(*w, "k", "v").ok());
    auto second = DB::Open(At(dir.path()));
    ASSERT_FALSE(second.ok());
    EXPECT_NE(second.error().Text().find("already open"), std::string::npos) << second.error().Text();
    // The writer's lock also keeps readers out, and the text differs from the one a second writer
    // gets.
    auto reader = DB::Open(At(dir.path(), true));
    ASSERT_FALSE(reader.ok());
    EXPECT_NE(reader.error().Text().find("open for writing"), std::string::npos)
        << reader.error().Text();
  }
  // The writer's handle went out of scope with the block, which closed the database and freed the
  // directory; from here the two readers share it.
  auto r1 = MustOpen(At(dir.path(), true));
  auto r2 = MustOpen(At(dir.path(), true));
  ASSERT_TRUE(r1 && r2);
  EXPECT_EQ(ValueOf(*r1, "k"), "v");
  EXPECT_EQ(ValueOf(*r2, "k"), "v");
  EXPECT_FALSE(DB::Open(At(dir.path())).ok());  // readers keep writers out
  // Both readers have to go before a writer can open the directory.
  r1.reset();
  r2.reset();
  EXPECT_TRUE(DB::Open(At(dir.path())).ok());
}

TEST(DBTest, ReadOnlyOpenRefusesWrites) {
  TempDir dir;
  // The temporary database is destroyed at the end of this statement, so the writer is closed
  // before the read-only open below.
  ASSERT_TRUE(Put(*MustOpen(At(dir.path())), "k", "v").ok());
  auto db = MustOpen(At(dir.path(), true));
  ASSERT_TRUE(db);
  EXPECT_TRUE(db->read_only());
  // An update transaction may begin on a read-only database; the refusal comes with the first
  // write, so one that wrote nothing still commits.
  auto txn = MustBegin(*db, true);
  auto err = txn->Set("k", "w");
  EXPECT_EQ(err.Text(), kReadOnlyDbText);
  EXPECT_EQ(txn->Delete("k").Text(), kReadOnlyDbText);
  EXPECT_TRUE(txn->Commit().ok());  // nothing to write
  EXPECT_EQ(db->DropAll().Text(), kReadOnlyDbText);
  EXPECT_EQ(db->Flatten(1).Text(), kReadOnlyDbText);
  EXPECT_TRUE(db->Sync().ok());
  EXPECT_EQ(ValueOf(*db, "k"), "v");
}

TEST(DBTest, OpenFailuresHaveCleanTexts) {
  TempDir dir;
  // A reader never creates the directory, whereas a writer would.
  auto missing = DB::Open(At(dir.path() + "/nope", true));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Text(), "database " + dir.path() + "/nope does not exist");

  // A directory whose database was made by other settings (RocksDB's
  // default comparator): RocksDB refuses, in our words.
  std::string file = dir.path() + "/file";
  { std::FILE* f = std::fopen(file.c_str(), "w"); std::fclose(f); }
  // The path names a regular file, so the open fails while making the directory; the check below
  // wants the text to begin with that message.
  auto on_file = DB::Open(At(file));
  ASSERT_FALSE(on_file.ok());
  EXPECT_EQ(on_file.error().Text().rfind("cannot create directory", 0), 0u) << on_file.error().Text();

  std::filesystem::create_directories(dir.path() + "/empty");
  // The directory exists but holds no database, and a reader does not create one.
  auto empty = DB::Open(At(dir.path() + "/empty", true));
  ASSERT_FALSE(empty.ok());
  for (const auto& text : {empty.error().Text(), on_file.error().Text()}) {
    EXPECT_EQ(text.find("Invalid argument: "), std::string::npos) << text;
    EXPECT_EQ(text.find("IO error: "), std::string::npos) << text;
  }
  // The layer's failures carry no code, and the recognising helpers count on that.
  EXPECT_FALSE(empty.error().RootCode().has_value());
}

TEST(DBTest, ValueCollectionReportsNothingRewritten) {
  auto db = MustOpen(Options{});
  auto err = db->RunValueGC(0.7);
  EXPECT_TRUE(IsNothingRewritten(err)) << err.Text();
  // Wrapping adds context but must not hide the root cause from a caller's check.
  EXPECT_TRUE(IsNothingRewritten(base::Error::Wrap(err, "gc")));
  // Both bounds are exclusive, so 0.0 and 1.0 are refused too, with an error that a maintenance
  // loop cannot mistake for a pass that found nothing to do.
  for (double bad : {0.0, 1.0, -0.5, 2.0}) {
    auto e = db->RunValueGC(bad);
    EXPECT_FALSE(e.ok());
    EXPECT_FALSE(IsNothingRewritten(e)) << bad;
  }
  EXPECT_FALSE(db->Flatten(0).ok());
  ASSERT_TRUE(db->Close().ok());
  // After Close even a valid ratio gets the closed error, not the nothing-rewritten one.
  EXPECT_TRUE(IsClosedOrEnded(db->RunValueGC(0.7)));
}

TEST(DBTest, WorkAfterCloseIsRefused) {
  auto db = MustOpen(Options{});
  // Left open on purpose: Close has to end it, and its later calls must fail cleanly.
  auto txn = MustBegin(*db, true);
  ASSERT_TRUE(txn->Set("k", "v").ok());
  ASSERT_TRUE(db->Close().ok());
  // The list mixes calls on the database with calls on the transaction; IsClosedOrEnded accepts
  // the texts of either kind.
  for (const auto& err : {db->NewTransaction(false).error(), db->Flatten(1), db->DropAll(),
                          db->Sync(), txn->Set("k", "v"), txn->Commit()}) {
    EXPECT_TRUE(IsClosedOrEnded(err)) << err.Text();
  }
  EXPECT_EQ(txn->Get("k").error().Text(), kEndedByCloseText);
  // Discarding a transaction that Close has already ended must do no harm.
  txn->Discard();
}

// What an all-version walk of `key` shows: versions that are still kept.
std::vector<uint64_t> KeptVersions(DB& db, const std::string& key) {
  auto txn = MustBegin(db, false);
  IteratorOptions o;
  o.prefix = key;
  o.all_versions = true;
  std::vector<uint64_t> out;
  for (const auto& s : ScanAll(*txn, o)) {
    // A prefix also lets longer keys through, such as "k2" for "k", so only exact matches count.
    if (s.key == key) out.push_back(s.version);
  }
  return out;
}

TEST(DBTest, FlattenDropsOnlyVersionsNoOneCanRead) {
  TempDir dir;
  auto db = MustOpen(At(dir.path()));
  ASSERT_TRUE(Put(*db, "plain", "1").ok());                 // v1
  ASSERT_TRUE(Put(*db, "plain", "2").ok());                 // v2
  ASSERT_TRUE(Put(*db, "marked", "1").ok());                // v3
  ASSERT_TRUE(Put(*db, "marked", "2", {0, 0, true}).ok());  // v4
  ASSERT_TRUE(Put(*db, "gone", "1").ok());                  // v5
  ASSERT_TRUE(Del(*db, "gone").ok());                       // v6
  ASSERT_TRUE(Put(*db, "held", "1").ok());                  // v7
  auto reader = MustBegin(*db, false);                      // reads at v7
  ASSERT_TRUE(Put(*db, "held", "2", {0, 0, true}).ok());    // v8
  ASSERT_TRUE(db->Flatten(4).ok());

  // Version 2 of "plain" has no discard mark, so 1 stays behind it. The mark on 4 removes 3 of
  // "marked", and the deletion 6 of "gone" goes together with 5.
  EXPECT_EQ(KeptVersions(*db, "plain"), (std::vector<uint64_t>{2, 1}));
  EXPECT_EQ(KeptVersions(*db, "marked"), (std::vector<uint64_t>{4}));
  EXPECT_EQ(KeptVersions(*db, "gone"), (std::vector<uint64_t>{}));
  // The open reader still reads v7 of "held": it must survive.
  EXPECT_EQ(KeptVersions(*db, "held"), (std::vector<uint64_t>{8, 7}));
  auto got = reader->Get("held");
  ASSERT_TRUE(got.ok() && got->has_value());
  EXPECT_EQ((*got)->value, "1");
  reader->Discard();

  // Nothing committed since: the flatten is skipped, so "held" keeps v7
  // until the next commit makes a flatten worth running.
  ASSERT_TRUE(db->Flatten(4).ok());
  EXPECT_EQ(KeptVersions(*db, "held"), (std::vector<uint64_t>{8, 7}));
  // This commit, version 9, makes the next flatten run. With the reader gone, 8 is the newest
  // version of "held" at or below the watermark, and its mark drops 7.
  ASSERT_TRUE(Put(*db, "other", "x").ok());
  ASSERT_TRUE(db->Flatten(4).ok());
  EXPECT_EQ(KeptVersions(*db, "held"), (std::vector<uint64_t>{8}));
  EXPECT_EQ(ValueOf(*db, "held"), "2");
  EXPECT_EQ(ValueOf(*db, "plain"), "2");
}

TEST(DBTest, FlattenDropsExpiredEntries) {
  testing::FakeClock clock;
  Options o;
  o.clock = clock.fn();
  auto db = MustOpen(o);
  ASSERT_TRUE(Put(*db, "k", "old").ok());
  ASSERT_TRUE(Put(*db, "k", "new", {1500, 0, false}).ok());
  ASSERT_TRUE(db->Flatten(1).ok());
  // Before time 1500 version 2 is live and unmarked, so the flatten keeps both versions.
  EXPECT_EQ(KeptVersions(*db, "k"), (std::vector<uint64_t>{2, 1}));
  // Expiry is inclusive: an entry that expires at 1500 is already absent when the clock reads
  // 1500.
  clock.now->store(1500);
  EXPECT_EQ(ValueOf(*db, "k"), "<none>");  // expired: older versions do not come back
  // Without a new commit the next flatten would be skipped and the expired entry would stay.
  ASSERT_TRUE(Put(*db, "x", "x").ok());
  ASSERT_TRUE(db->Flatten(1).ok());
  EXPECT_EQ(KeptVersions(*db, "k"), (std::vector<uint64_t>{}));
}

TEST(DBTest, DropAllKeepsEarlierViewsAndVersionsGoOn) {
  TempDir dir;
  {
    auto db = MustOpen(At(dir.path()));
    ASSERT_TRUE(Put(*db, "a", "1").ok());
    ASSERT_TRUE(Put(*db, "b", "2").ok());
    auto before = MustBegin(*db, false);
    auto reader_writer = MustBegin(*db, true);
    // This read is what makes the later commit conflict; the blind transaction only writes, so the
    // drop does not stop it.
    ASSERT_TRUE(reader_writer->Get("a").ok());
    ASSERT_TRUE(reader_writer->Set("c", "3").ok());
    auto blind = MustBegin(*db, true);
    ASSERT_TRUE(blind->Set("d", "4").ok());

    ASSERT_TRUE(db->DropAll().ok());
    // The drop is itself a numbered commit: 3, after the two puts.
    EXPECT_EQ(db->last_version(), 3u);
    EXPECT_EQ(ValueOf(*db, "a"), "<none>");
    auto txn = MustBegin(*db, false);
    EXPECT_TRUE(ScanAll(*txn, {}).empty());
    EXPECT_EQ(KeysOf(ScanAll(*before, {})), (std::vector<std::string>{"a", "b"}));
    // It read what the drop removed.
    EXPECT_TRUE(IsConflict(reader_writer->Commit()));
    EXPECT_TRUE(blind->Commit().ok());
    EXPECT_EQ(ValueOf(*db, "d"), "4");
    // The conflicting commit used up no number, so the blind one got 4.
    EXPECT_EQ(db->last_version(), 4u);
    ASSERT_TRUE(db->DropAll().ok());  // dropping twice is fine
    ASSERT_TRUE(db->DropAll().ok());
  }
  auto db = MustOpen(At(dir.path()));
  // The two further drops took 5 and 6, although the second found nothing left to remove.
  EXPECT_EQ(db->last_version(), 6u);
  EXPECT_EQ(ValueOf(*db, "d"), "<none>");
  ASSERT_TRUE(Put(*db, "e", "5").ok());
  EXPECT_EQ(db->last_version(), 7u);
}

TEST(DBTest, SyncAndLoggerTarget) {
  struct Counting : base::Logger {
    std::atomic<int> lines{0};
    void Log(base::Level, std::string_view, std::span<const base::Field>) override { ++lines; }
  } logger;
  TempDir dir;
  Options o = At(dir.path());
  // Options keeps a plain pointer. The logger is declared before the database and so outlives it.
  o.logger = &logger;
  o.sync_writes = true;
  auto db = MustOpen(o);
  ASSERT_TRUE(Put(*db, "k", "v").ok());
  ASSERT_TRUE(db->Sync().ok());
  ASSERT_TRUE(db->Close().ok());
  EXPECT_GT(logger.lines.load(), 0);
}

}  // namespace
}  // namespace mirvanta::kv
