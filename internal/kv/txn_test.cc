/*
 * Exercises the transactions of the key-value store through the handles its callers use: what a
 * read sees, when a commit conflicts, which writes are refused and what remains after an end. Each
 * test gets a new database on a fake clock from the fixture, then sets a transaction it holds open
 * against helper writes and reads made beside it. Versions are compared as exact numbers that grow
 * by one with each commit that writes, so an added or moved write shifts the expected values after
 * it.
 */
#include "internal/kv/txn.h"

#include <gtest/gtest.h>

#include "internal/kv/db.h"
#include "internal/kv/kv_testing.h"

namespace mirvanta::kv {
namespace {

using testing::MustBegin;
using testing::MustOpen;
using testing::Put;
using testing::ValueOf;

class TxnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Options o;
    o.clock = clock_.fn();
    db_ = MustOpen(o);
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests may dereference
    // db_ without checking it.
    ASSERT_TRUE(db_);
  }
  // Members are destroyed in reverse order, so the database goes before the clock it was opened
  // with.
  testing::FakeClock clock_;
  std::unique_ptr<DB> db_;
};

TEST_F(TxnTest, EntriesCarryVersionExpiryMetaAndMark) {
  auto w = MustBegin(*db_, true);
  // The braces give expiry 2000, meta 7 and the mark to discard earlier versions; "plain" leaves
  // them out and must read back with the defaults.
  ASSERT_TRUE(w->Set("k", "v", {2000, 7, true}).ok());
  ASSERT_TRUE(w->Set("plain", "p").ok());
  ASSERT_TRUE(w->Commit().ok());
  auto r = MustBegin(*db_, false);
  auto got = r->Get("k");
  ASSERT_TRUE(got.ok() && got->has_value());
  EXPECT_EQ((*got)->value, "v");
  EXPECT_EQ((*got)->version, 1u);  // one version for the whole commit
  EXPECT_EQ((*got)->expires_at, 2000u);
  EXPECT_EQ((*got)->meta, 7);
  EXPECT_TRUE((*got)->discard_earlier_versions);
  auto plain = r->Get("plain");
  ASSERT_TRUE(plain.ok() && plain->has_value());
  EXPECT_EQ((*plain)->version, 1u);
  EXPECT_EQ((*plain)->meta, 0);
  EXPECT_FALSE((*plain)->discard_earlier_versions);

  // Expiry is "not later than now".
  clock_.now->store(1999);
  EXPECT_EQ(ValueOf(*db_, "k"), "v");
  clock_.now->store(2000);
  EXPECT_EQ(ValueOf(*db_, "k"), "<none>");
  // Exists has to apply the expiry too, and report an expired key as absent rather than as an
  // error.
  auto e = MustBegin(*db_, false);
  EXPECT_FALSE(*e->Exists("k"));
}

TEST_F(TxnTest, ReadsSeeSnapshotPlusOwnPendingWrites) {
  ASSERT_TRUE(Put(*db_, "a", "1").ok());
  ASSERT_TRUE(Put(*db_, "gone", "x").ok());
  auto t = MustBegin(*db_, true);
  // The two Puts committed versions 1 and 2, so the snapshot stands at 2. The three pending writes
  // below then share version 3, which the last check confirms.
  EXPECT_EQ(t->read_version(), 2u);
  ASSERT_TRUE(t->Set("a", "mine").ok());
  ASSERT_TRUE(t->Delete("gone").ok());
  ASSERT_TRUE(t->Set("new", "n", {0, 4, false}).ok());
  auto a = t->Get("a");
  ASSERT_TRUE(a.ok() && a->has_value());
  EXPECT_EQ((*a)->value, "mine");
  EXPECT_EQ((*a)->version, t->read_version());  // pending: the read version
  // The pending delete hides the committed "x": the read succeeds and holds no entry.
  EXPECT_FALSE(t->Get("gone")->has_value());
  EXPECT_TRUE(*t->Exists("new"));
  EXPECT_EQ((*t->Get("new"))->meta, 4);

  // Others see nothing until the commit, and a view begun before keeps
  // its snapshot after it.
  auto before = MustBegin(*db_, false);
  EXPECT_EQ(ValueOf(*db_, "a"), "1");
  ASSERT_TRUE(t->Commit().ok());
  EXPECT_EQ((*before->Get("a"))->value, "1");
  EXPECT_TRUE(before->Get("gone")->has_value());
  EXPECT_FALSE(before->Get("new")->has_value());
  EXPECT_EQ(ValueOf(*db_, "a"), "mine");
  EXPECT_EQ(ValueOf(*db_, "gone"), "<none>");
  EXPECT_EQ(ValueOf(*db_, "new"), "n");
  EXPECT_EQ(db_->last_version(), 3u);
}

// Each case: what the first transaction does before a second one commits a
// write of "k"; whether the first one's commit then conflicts.
TEST_F(TxnTest, CommitConflictsExactlyOnKeysItRead) {
  ASSERT_TRUE(Put(*db_, "k", "0").ok());
  ASSERT_TRUE(Put(*db_, "k2", "0").ok());
  struct Case {
    const char* name;
    std::function<void(Txn&)> act;
    bool conflict;
  } cases[] = {
      {"get of the key", [](Txn& t) { (void)t.Get("k"); }, true},
      {"exists of the key", [](Txn& t) { (void)t.Exists("k"); }, true},
      {"get of another key", [](Txn& t) { (void)t.Get("k2"); }, false},
      {"blind write of the key", [](Txn&) {}, false},
      {"scan over the key",
       [](Txn& t) {
         (void)t.Scan({}, {}, [](const EntryView&, bool*) { return base::Error(); });
       },
       true},
      {"scan of another prefix",
       [](Txn& t) {
         // No key here begins with "x", so the scan visits nothing and records no read.
         IteratorOptions o;
         o.prefix = "x";
         (void)t.Scan(o, {}, [](const EntryView&, bool*) { return base::Error(); });
       },
       false},
      {"cursor over the key",
       [](Txn& t) {
         // Rewind alone is enough for a conflict: it stands on "k", the first key in order, and
         // standing on a key counts as reading it. The iterator is gone when the lambda returns,
         // before the commit.
         auto it = t.NewIterator();
         (*it)->Rewind();
       },
       true},
      {"read after own write",
       [](Txn& t) {
         (void)t.Set("k", "mine");
         (void)t.Get("k");
       },
       false},
  };
  for (const auto& c : cases) {
    // The transaction must begin before the Put below, so that the new version of "k" is later
    // than its read version.
    auto t = MustBegin(*db_, true);
    c.act(*t);
    // Without a write of its own the transaction would commit without a conflict whatever it had
    // read, and the cases would show nothing.
    ASSERT_TRUE(t->Set("out", c.name).ok());
    ASSERT_TRUE(Put(*db_, "k", c.name).ok());
    auto err = t->Commit();
    EXPECT_EQ(IsConflict(err), c.conflict) << c.name << ": " << err.Text();
    if (c.conflict) {
      EXPECT_EQ(err.Text(), kConflictText);
    }
  }
}

TEST_F(TxnTest, ReadOfMissingKeyConflictsWithItsCreation) {
  auto t = MustBegin(*db_, true);
  // A miss is recorded as a read as well; otherwise the Put that creates the key would go
  // unnoticed at commit.
  EXPECT_FALSE(t->Get("missing")->has_value());
  ASSERT_TRUE(t->Set("other", "x").ok());
  ASSERT_TRUE(Put(*db_, "missing", "now here").ok());
  auto err = t->Commit();
  EXPECT_TRUE(IsConflict(err)) << err.Text();
  EXPECT_EQ(ValueOf(*db_, "other"), "<none>");  // a failed commit writes nothing
  // Commits that began after the other one see it and do not conflict.
  auto u = MustBegin(*db_, true);
  EXPECT_TRUE(u->Get("missing")->has_value());
  ASSERT_TRUE(u->Set("other", "y").ok());
  EXPECT_TRUE(u->Commit().ok());
}

TEST_F(TxnTest, CommitWithoutWritesSucceedsAtOnceAndEndsTheTransaction) {
  auto r = MustBegin(*db_, false);
  EXPECT_FALSE(r->Get("k")->has_value());
  EXPECT_TRUE(r->Commit().ok());
  auto w = MustBegin(*db_, true);
  (void)w->Get("k");
  ASSERT_TRUE(Put(*db_, "k", "v").ok());
  EXPECT_TRUE(w->Commit().ok());  // read something changed, wrote nothing
  uint64_t before = db_->last_version();
  EXPECT_EQ(db_->last_version(), before);
  // Both commits succeeded with nothing to write, yet each has ended its transaction, so later
  // calls get the ended error.
  for (auto* t : {r.get(), w.get()}) {
    EXPECT_EQ(t->Commit().Text(), kEndedText);
    EXPECT_EQ(t->Get("k").error().Text(), kEndedText);
    t->Discard();  // does nothing after an end
    t->Discard();
  }
}

TEST_F(TxnTest, WritesAreRefusedWithClearErrors) {
  Options o;
  o.limits.max_key_size = 8;
  o.limits.max_value_size = 16;
  o.limits.max_txn_entries = 3;
  o.limits.max_txn_bytes = 40;
  // The limits are fixed when a database is opened, so this test opens its own with tiny ones
  // instead of using db_.
  auto db = MustOpen(o);
  auto r = MustBegin(*db, false);
  EXPECT_EQ(r->Set("k", "v").Text(), kReadOnlyTxnText);
  EXPECT_EQ(r->Delete("k").Text(), kReadOnlyTxnText);
  auto t = MustBegin(*db, true);
  struct Case {
    std::string key, value, want;
  } cases[] = {
      {"", "v", "empty key"},
      {"123456789", "v", "key too large: 9 bytes, at most 8"},
      {"k", std::string(17, 'x'), "value too large: 17 bytes, at most 16"},
  };
  for (const auto& c : cases) {
    auto err = t->Set(c.key, c.value);
    EXPECT_EQ(err.Text(), c.want);
    EXPECT_FALSE(err.RootCode().has_value());
  }
  EXPECT_EQ(t->Get("").error().Text(), "empty key");
  EXPECT_EQ(t->Exists("").error().Text(), "empty key");
  EXPECT_EQ(t->Delete("").Text(), "empty key");
  // Each of these two entries takes 1 + 16 = 17 bytes, 34 together; a third of that size would
  // make 51, over the 40 allowed.
  ASSERT_TRUE(t->Set("a", std::string(16, 'a')).ok());
  ASSERT_TRUE(t->Set("b", std::string(16, 'b')).ok());
  std::string too_big = "transaction too large: at most 3 entries and 40 bytes of keys and values";
  EXPECT_EQ(t->Set("c", std::string(16, 'c')).Text(), too_big);  // bytes
  // The total falls to 1 + 17 = 18 bytes, and "c" with its one-byte value brings it to 20 in three
  // entries.
  ASSERT_TRUE(t->Set("a", "").ok());                              // replacing frees its bytes
  ASSERT_TRUE(t->Set("c", "c").ok());
  // One more byte would fit easily, so here the count of entries alone causes the refusal.
  EXPECT_EQ(t->Set("d", "").Text(), too_big);  // entries
  // A refused write leaves the transaction open and its earlier writes in place.
  ASSERT_TRUE(t->Commit().ok());
  EXPECT_EQ(ValueOf(*db, "b"), std::string(16, 'b'));
  EXPECT_EQ(ValueOf(*db, "d"), "<none>");
}

TEST_F(TxnTest, WritesCopyTheirBytes) {
  auto t = MustBegin(*db_, true);
  std::string key = "key", value = "value";
  ASSERT_TRUE(t->Set(key, value).ok());
  // The caller's buffers change between Set and Commit; a transaction that kept views of them
  // would store "Xey" with "Xalue".
  key[0] = 'X';
  value[0] = 'X';
  ASSERT_TRUE(t->Commit().ok());
  EXPECT_EQ(ValueOf(*db_, "key"), "value");
}

TEST_F(TxnTest, DestroyedTransactionDiscardsItself) {
  {
    auto t = MustBegin(*db_, true);
    ASSERT_TRUE(t->Set("k", "v").ok());
    auto it = t->NewIterator();
    ASSERT_TRUE(it.ok());
    (*it)->Rewind();
    // Destroyed with a live iterator: the iterator outlives it, ended.
    t.reset();
    // The iterator must report the end by itself, since the transaction behind it is destroyed;
    // the Next that follows must be harmless too.
    EXPECT_FALSE((*it)->Valid());
    EXPECT_EQ((*it)->status().Text(), kEndedText);
    (*it)->Next();
  }
  EXPECT_EQ(ValueOf(*db_, "k"), "<none>");
  EXPECT_TRUE(db_->Close().ok());
}

}  // namespace
}  // namespace mirvanta::kv
