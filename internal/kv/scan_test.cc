/*
 * Drives transaction walks (Scan, ScanPrefixes and cursors) against a freshly opened database and
 * compares what they yield with expected lists. Put and Del commit one at a time, so versions
 * count up from 1 and a test can name the version it expects. The order of calls matters: a commit
 * made before MustBegin is visible to the transaction, one made after it is not. Expiry depends on
 * a fake clock that the tests move by hand.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "internal/kv/db.h"
#include "internal/kv/errors.h"
#include "internal/kv/kv_testing.h"

namespace mirvanta::kv {
namespace {

using testing::Del;
using testing::KeysOf;
using testing::MustBegin;
using testing::MustOpen;
using testing::Put;
using testing::ScanAll;
using testing::Seen;

using Keys = std::vector<std::string>;

// db_ is declared after clock_, so it is destroyed first, while the clock its options were given
// still exists.
class ScanTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps gtest from running the test body, which is why the bodies
  // dereference db_ without checking it.
  void SetUp() override {
    Options o;
    o.clock = clock_.fn();
    db_ = MustOpen(o);
    ASSERT_TRUE(db_);
  }
  // The defaults ask for the newest version of each key with its value. Setting `all` adds older
  // versions, deletions and expired entries to the walk.
  IteratorOptions Prefix(std::string_view p, bool all = false, bool values = true) {
    IteratorOptions o;
    o.prefix = p;
    o.all_versions = all;
    o.values = values;
    return o;
  }
  testing::FakeClock clock_;
  std::unique_ptr<DB> db_;
};

// The prefix bounds the walk and the start only chooses where it enters. Keys sort by unsigned
// bytes, so x\0 comes right after x, and x\xff comes after xa.
TEST_F(ScanTest, PrefixAndStartSelectTheWalk) {
  for (const char* k : {"x1", "x2", "x", "xa", "y1", "w9"}) {
    ASSERT_TRUE(Put(*db_, k, "v").ok());
  }
  // The explicit length 2 is needed: built from the literal alone, the string would end at the
  // zero byte and write "x" again.
  ASSERT_TRUE(Put(*db_, std::string("x\0", 2), "zero").ok());
  ASSERT_TRUE(Put(*db_, "x\xff", "ff").ok());
  // The prefix \xff has no successor to serve as an upper bound, because its only byte cannot be
  // raised. The walk must still find this key.
  ASSERT_TRUE(Put(*db_, "\xff\xff", "top").ok());
  auto t = MustBegin(*db_, false);
  // A start need not be a stored key: x15 falls between x1 and x2, so the walk opens at x2. With
  // an empty prefix, start y runs through y1 to the last key.
  struct Case {
    std::string prefix, start;
    Keys want;
  } cases[] = {
      {"x", "", {"x", std::string("x\0", 2), "x1", "x2", "xa", "x\xff"}},
      {"x", "x2", {"x2", "xa", "x\xff"}},
      {"x", "x15", {"x2", "xa", "x\xff"}},
      {"x1", "", {"x1"}},
      {"", "y", {"y1", "\xff\xff"}},
      {"\xff", "", {"\xff\xff"}},
      {"z", "", {}},
      // A start before the prefix's keys with another key in between ends
      // the walk at once; with nothing in between it reaches the prefix.
      {"x", "w", {}},
      {"x", "w9\x01", {"x", std::string("x\0", 2), "x1", "x2", "xa", "x\xff"}},
      {"x", "y", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(KeysOf(ScanAll(*t, Prefix(c.prefix), c.start)), c.want)
        << "prefix " << c.prefix << " start " << c.start;
  }
}

// The plain walk leaves out ab altogether, because its newest version, 4, is a deletion; it does
// not fall back to version 2. The all-versions walk lists a key's versions newest first, and shows
// the deletion with an empty value.
TEST_F(ScanTest, LatestAndAllVersions) {
  ASSERT_TRUE(Put(*db_, "a", "a1").ok());    // v1
  ASSERT_TRUE(Put(*db_, "ab", "ab1").ok());  // v2
  ASSERT_TRUE(Put(*db_, "a", "a2").ok());    // v3
  ASSERT_TRUE(Del(*db_, "ab").ok());         // v4
  // The expiry of 1500 is still ahead of the clock during the first two scans, so ac appears in
  // both.
  ASSERT_TRUE(Put(*db_, "ac", "ac1", {1500, 0, false}).ok());  // v5
  ASSERT_TRUE(Put(*db_, "ad", "ad1").ok());  // v6
  auto t = MustBegin(*db_, false);
  ASSERT_TRUE(Put(*db_, "a", "later").ok());  // after the snapshot: invisible
  EXPECT_EQ(ScanAll(*t, Prefix("a")),
            (std::vector<Seen>{{"a", "a2", 3, false, false},
                               {"ac", "ac1", 5, false, false},
                               {"ad", "ad1", 6, false, false}}));
  EXPECT_EQ(ScanAll(*t, Prefix("a", true)),
            (std::vector<Seen>{{"a", "a2", 3, false, false},
                               {"a", "a1", 1, false, false},
                               {"ab", "", 4, true, false},
                               {"ab", "ab1", 2, false, false},
                               {"ac", "ac1", 5, false, false},
                               {"ad", "ad1", 6, false, false}}));
  // Expiry is judged by the clock at the time of the walk, not by the snapshot: the same
  // transaction loses ac as soon as the time equals 1500.
  clock_.now->store(1500);
  EXPECT_EQ(KeysOf(ScanAll(*t, Prefix("a"))), (Keys{"a", "ad"}));
  bool saw_expired = false;
  // An all-versions walk still offers the expired entry, but flagged. The flag starts false, so a
  // walk that offered nothing would fail the test as well.
  ASSERT_TRUE(t->Scan(Prefix("ac", true), {}, [&](const EntryView& e, bool*) {
                 saw_expired = e.expired && e.expires_at == 1500;
                 return base::Error();
               }).ok());
  EXPECT_TRUE(saw_expired);
  // Keys only: no value bytes.
  for (const auto& s : ScanAll(*t, Prefix("a", false, false))) EXPECT_EQ(s.value, "");
}

// Pending writes are merged with committed keys in key order. In the all-versions walk a pending
// write comes before the committed versions of its key, as d-mine does before d1.
TEST_F(ScanTest, PendingWritesTakePart) {
  ASSERT_TRUE(Put(*db_, "b", "b1").ok());  // v1
  ASSERT_TRUE(Put(*db_, "d", "d1").ok());  // v2
  ASSERT_TRUE(Put(*db_, "e", "e1").ok());  // v3
  // Three commits came before this, so the read version is 3. Pending writes have no version of
  // their own yet and report that 3.
  auto t = MustBegin(*db_, true);
  ASSERT_TRUE(t->Set("a", "mine").ok());
  ASSERT_TRUE(t->Set("d", "d-mine").ok());
  ASSERT_TRUE(t->Delete("e").ok());
  // An expired pending write is hidden from the plain walk like a committed one, and appears only
  // when all versions are asked for.
  ASSERT_TRUE(t->Set("f", "gone", {1000, 0, false}).ok());  // already expired
  EXPECT_EQ(ScanAll(*t, {}),
            (std::vector<Seen>{{"a", "mine", 3, false, true},
                               {"b", "b1", 1, false, false},
                               {"d", "d-mine", 3, false, true}}));
  EXPECT_EQ(ScanAll(*t, Prefix("", true)),
            (std::vector<Seen>{{"a", "mine", 3, false, true},
                               {"b", "b1", 1, false, false},
                               {"d", "d-mine", 3, false, true},
                               {"d", "d1", 2, false, false},
                               {"e", "", 3, true, true},
                               {"e", "e1", 3, false, false},
                               {"f", "gone", 3, false, true}}));
  // No key equals c, so the walk enters at d. It yields nothing more, since e is deleted and f has
  // expired within this transaction.
  EXPECT_EQ(KeysOf(ScanAll(*t, {}, "c")), (Keys{"d"}));
}

TEST_F(ScanTest, CallbackStopsAndFailsTheScan) {
  for (const char* k : {"a", "b", "c"}) ASSERT_TRUE(Put(*db_, k, "v").ok());
  auto t = MustBegin(*db_, false);
  int calls = 0;
  // The second of three entries fails. A count of 2 shows that the third is not offered, and the
  // text shows that the error comes back without added context.
  auto err = t->Scan({}, {}, [&](const EntryView&, bool*) {
    return ++calls == 2 ? base::Error::New(base::Code::Aborted, "enough") : base::Error();
  });
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(err.Text(), "enough: Aborted");
  calls = 0;
  // Stops after the first entry. Unlike a returned error, a stop leaves the scan's result a
  // success.
  err = t->Scan({}, {}, [&](const EntryView&, bool* stop) {
    *stop = ++calls == 1;
    return base::Error();
  });
  EXPECT_TRUE(err.ok());
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(t->Scan({}, {}, nullptr).ok());
}

// The callback runs while the scan holds the transaction's lock, so reads from it must be able to
// take that lock again on the same thread.
TEST_F(ScanTest, CallbackMayReadButNotEndItsTransaction) {
  for (const char* k : {"a", "b", "c"}) ASSERT_TRUE(Put(*db_, k, k).ok());
  auto t = MustBegin(*db_, true);
  std::vector<std::string> got;
  auto err = t->Scan({}, {}, [&](const EntryView& e, bool*) {
    // Reads a key other than the one the walk stands on: c while at a, then a while at b and at c,
    // which gives c, a, a.
    auto other = t->Get(e.key == "a" ? "c" : "a");
    got.push_back((*other)->value);
    EXPECT_FALSE(t->Commit().ok());
    // Close waits for running scans, so from inside one it would wait for itself; it has to fail
    // instead. Neither refusal disturbs the walk, which still reaches all three keys.
    EXPECT_FALSE(db_->Close().ok());
    return base::Error();
  });
  EXPECT_TRUE(err.ok()) << err.Text();
  EXPECT_EQ(got, (Keys{"c", "a", "a"}));

  int calls = 0;
  // The callback reports success and sets no stop, so the single call shows that the discard alone
  // cuts the walk short. The scan then reports the ended error on its own account.
  err = t->Scan({}, {}, [&](const EntryView&, bool*) {
    ++calls;
    t->Discard();  // takes effect when the scan returns
    return base::Error();
  });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(err.Text(), kEndedText);
  EXPECT_EQ(t->Get("a").error().Text(), kEndedText);
  // With the scan over, Close succeeds even though the ended transaction object still exists.
  EXPECT_TRUE(db_->Close().ok());
}

TEST_F(ScanTest, CursorCopiesAndEndsWithItsTransaction) {
  for (const char* k : {"a", "b", "c"}) ASSERT_TRUE(Put(*db_, k, std::string(k) + "-value").ok());
  auto t = MustBegin(*db_, false);
  IteratorOptions o;
  auto it = std::move(t->NewIterator(o).value());
  EXPECT_FALSE(it->Valid());  // not positioned yet
  std::vector<std::string> seen;
  for (it->Rewind(); it->Valid(); it->Next()) seen.push_back(std::string(it->key()) + "=" + std::string(it->value()));
  EXPECT_EQ(seen, (Keys{"a=a-value", "b=b-value", "c=c-value"}));
  EXPECT_TRUE(it->status().ok());
  // Positions the cursor again after it ran off the end; running out of keys is not an error and
  // does not retire it.
  it->Seek("b");
  ASSERT_TRUE(it->Valid());
  std::string_view key = it->key(), value = it->value();
  // Closing ends the transaction while both it and the cursor are still held, so the cursor must
  // not touch the database after this.
  ASSERT_TRUE(db_->Close().ok());
  // The cursor's own copies outlive the database.
  EXPECT_EQ(key, "b");
  EXPECT_EQ(value, "b-value");
  it->Next();
  EXPECT_FALSE(it->Valid());
  // The status tells an end forced by Close from simply running out of keys, which would leave it
  // ok.
  EXPECT_EQ(it->status().Text(), kEndedByCloseText);
}

// Several prefixes through one walk give what a scan of each gives, in
// turn: over committed versions, deletions, expiry and pending writes, for
// prefixes next to one another, far apart, empty and past every key.
TEST_F(ScanTest, PrefixesInOneWalkGiveWhatAScanOfEachGives) {
  // The seed is fixed and the engine's output is set by the C++ standard, so a failure repeats
  // with the same keys.
  std::mt19937 rng(7);
  // Makes p followed by one to three of four characters: 4 + 16 + 64 = 84 possible keys. Sixty
  // writes over so few keys are bound to overlap in prefixes and likely to repeat keys, which
  // gives several versions.
  const auto key = [&rng] {
    std::string k = "p";
    for (int i = 0, n = 1 + static_cast<int>(rng() % 3); i < n; ++i) k.push_back("abc\xff"[rng() % 4]);
    return k;
  };
  for (int i = 0; i < 60; ++i) {
    std::string k = key();
    const unsigned what = rng() % 6;
    if (what == 0) {
      ASSERT_TRUE(Del(*db_, k).ok());
    } else if (what == 1) {
      ASSERT_TRUE(Put(*db_, k, "exp", {1200, 0, false}).ok());
    } else {
      ASSERT_TRUE(Put(*db_, k, k + std::to_string(i)).ok());
    }
  }
  // Sorts after every key that starts with p, so a walk that overran its last prefix would show
  // it.
  ASSERT_TRUE(Put(*db_, "q", "outside").ok());
  // Moves past the expiry of 1200 given above, so those entries are now expired for both kinds of
  // walk.
  clock_.now->store(1300);
  auto t = MustBegin(*db_, true);
  for (int i = 0; i < 10; ++i) {
    std::string k = key();
    ASSERT_TRUE((rng() % 3 == 0 ? t->Delete(k) : t->Set(k, "mine" + std::to_string(i))).ok());
  }
  // Each list ascends with no prefix lying under the one before it, as ScanPrefixes demands.
  const std::vector<std::vector<std::string_view>> lists = {
      {"pa", "pb", "pc"},
      {"paa", "pab", "pb\xff", "pc"},
      {"pa\xff", "pc", "p\xff\xff"},
      {"pb"},
      {"pab", "pac", "pb", "pca", "pcb", "pcc", "p\xff"},
      {"p\xff\xff\xff"},
  };
  for (bool all : {false, true}) {
    for (const auto& prefixes : lists) {
      std::vector<Seen> want;
      for (std::string_view p : prefixes) {
        // Markers record each begin call among the entries, so the comparison also proves that
        // begin runs once per prefix, ahead of its entries, even when the prefix holds none.
        want.push_back(Seen{"begin " + std::string(p), "", 0, false, false});
        for (const Seen& seen : ScanAll(*t, Prefix(p, all))) want.push_back(seen);
      }
      std::vector<Seen> got;
      base::Error err = t->ScanPrefixes(
          Prefix("p", all), prefixes,
          [&](size_t i) {
            got.push_back(Seen{"begin " + std::string(prefixes[i]), "", 0, false, false});
            return base::Error();
          },
          [&](const EntryView& e, bool*) {
            // Copies the bytes, because the entry's views are valid only during the call.
            got.push_back(
                Seen{std::string(e.key), std::string(e.value), e.version, e.deleted, e.pending});
            return base::Error();
          });
      ASSERT_TRUE(err.ok()) << err.Text();
      EXPECT_EQ(got, want) << "all versions " << all << ", first prefix " << prefixes.front();
    }
  }
}

// A stop from the entry callback is local to one prefix, while a failure from the begin callback
// ends the whole walk.
TEST_F(ScanTest, PrefixesInOneWalkStopOneAtATimeAndMustAscendApart) {
  for (const char* k : {"a1", "a2", "b1", "b2", "c1"}) ASSERT_TRUE(Put(*db_, k, "v").ok());
  auto t = MustBegin(*db_, false);
  const std::vector<std::string_view> prefixes = {"a", "b", "c"};
  Keys seen;
  ASSERT_TRUE(t->ScanPrefixes({}, prefixes, nullptr, [&](const EntryView& e, bool* stop) {
                 seen.emplace_back(e.key);
                 *stop = true;  // ends this prefix's walk, not the next one's
                 return base::Error();
               }).ok());
  EXPECT_EQ(seen, (Keys{"a1", "b1", "c1"}));
  seen.clear();
  // Fails before the entries of b, so both keys under a have been offered and none under b or c.
  base::Error err = t->ScanPrefixes({}, prefixes, [](size_t i) {
    return i == 1 ? base::Error::New(base::Code::Aborted, "enough") : base::Error();
  }, [&](const EntryView& e, bool*) {
    seen.emplace_back(e.key);
    return base::Error();
  });
  EXPECT_EQ(err.Text(), "enough: Aborted");
  EXPECT_EQ(seen, (Keys{"a1", "a2"}));
  // The cases are descending order, a duplicate, a prefix under its predecessor, and one outside
  // the walk's own prefix.
  const std::vector<std::vector<std::string_view>> refused = {
      {"b", "a"}, {"a", "a"}, {"a", "a1"}, {"x"}};
  for (const auto& bad : refused) {
    // A lone x breaks no ordering rule, so it is paired with the walk prefix a to be refused; the
    // other lists use an empty prefix and fail on order alone.
    EXPECT_FALSE(t->ScanPrefixes(Prefix(bad.front() == "x" ? "a" : ""), bad, nullptr,
                                 [](const EntryView&, bool*) { return base::Error(); })
                     .ok())
        << bad.front() << " then " << bad.back();
  }
}

// A read-write walk of several prefixes reads the keys under them alone: a
// commit to a key between two of them is no conflict, one to a key under
// one of them is.
TEST_F(ScanTest, PrefixesInOneWalkReadOnlyTheKeysUnderThem) {
  for (const char* k : {"a1", "b1", "c1"}) ASSERT_TRUE(Put(*db_, k, "v").ok());
  const std::vector<std::string_view> prefixes = {"a", "c"};
  for (const char* later : {"b1", "c1"}) {
    // Each round needs its own transaction, because Commit ends it whatever the outcome.
    auto t = MustBegin(*db_, true);
    ASSERT_TRUE(t->ScanPrefixes({}, prefixes, nullptr, [](const EntryView&, bool*) {
                   return base::Error();
                 }).ok());
    // Committed after the transaction began and after its walk, so it carries a version above the
    // transaction's read version.
    ASSERT_TRUE(Put(*db_, later, "changed").ok());
    // Without a pending write, Commit would succeed at once and check no conflicts.
    ASSERT_TRUE(t->Set("z", "mine").ok());
    EXPECT_EQ(IsConflict(t->Commit()), std::string(later) == "c1") << later;
  }
}

}  // namespace
}  // namespace mirvanta::kv
