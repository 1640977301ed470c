// The scan protocol as a substrate drives it: the entries a substrate walks
// are offered one by one and the protocol decides what reaches the
// selectors and the consumer, in which order.
#include "internal/memory/substrate.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/memory/consumers.h"
#include "internal/memory/memory_testing.h"
#include "internal/memory/selectors.h"

namespace mirvanta::memory {
namespace {

using base::Code;
using base::Error;
using testing::UnreadView;


// One step of a scripted walk. The implicit constructor lets a test write a walk as nested braces:
// {"k1", 9} is key k1 at version 9, and {"a", 1, 3, "v"} adds meta 3 and value v.
struct Entry {
  Entry(std::string k, uint64_t ver = 1, uint8_t m = 0, std::string v = "")
      : key(std::move(k)), version(ver), meta(m), value(std::move(v)) {}
  std::string key;
  uint64_t version;
  uint8_t meta;
  std::string value;
};

// What a substrate does: offer each live entry of its walk, stop when told,
// finish unless an offer failed.
struct Driven {
  Error result;
  // Includes the entry at which the scan stopped or failed, so it shows how far the walk went.
  int offered = 0;
};

// Plays the substrate's part over `walk` exactly as listed: it does not sort, or apply the
// selector's prefix or start. Each test must therefore list keys in ascending order and the
// versions of a key newest first.
Driven Drive(const std::vector<Entry>& walk, const RowColumnSelector& rcs, VersionSelector* vs,
             CellConsumer& cs) {
  UnreadView view;
  auto ctx = base::Background();
  ScanRun run(ctx, view, rcs, vs, cs);
  Driven d;
  for (const Entry& e : walk) {
    ScanEntry entry;
    entry.key = e.key;
    entry.value = e.value;
    entry.version = e.version;
    entry.meta = e.meta;
    bool stop = false;
    // Counted before the offer: for "ab", "abc", "abd" with a stop at "abc", the count is 2.
    ++d.offered;
    Error err = run.Offer(entry, &stop);
    if (!err.ok()) {
      d.result = err;
      // Returns without Finish, so the key in progress gets no Reset after a failure.
      return d;
    }
    // A stop is no failure: Finish still runs, and the Reset it makes may still fail.
    if (stop) break;
  }
  d.result = run.Finish();
  return d;
}

// A consumer that records what it is given, in order, and fails at a
// chosen call.
class Recorder final : public CellConsumer {
 public:
  // ScanRun asks ValueNeeded once, when it is built, so the answer is fixed for the whole scan.
  explicit Recorder(bool values = true) : values_(values) {}
  Error Consume(const std::shared_ptr<base::Context>&, SubstrateView&, const Cell& c) override {
    calls.push_back(c);  // copies the substrate's bytes
    log.push_back("consume " + c.key.ToString() + "@" + std::to_string(c.version));
    // The shared log puts deliveries in one sequence with the version selector's lines, which is
    // what lets a test check the order between the two.
    if (log_ != nullptr) log_->push_back(log.back());
    // Counts from 1 and is tested after the cell is recorded, so the failing cell is in `calls`
    // too. With the default 0 it never matches, as there is at least one call by now.
    if (static_cast<int>(calls.size()) == fail_at) return failure;
    return Error();
  }
  bool ValueNeeded() const override { return values_; }

  void ShareLog(std::vector<std::string>* log) { log_ = log; }

  std::vector<Cell> calls;
  std::vector<std::string> log;
  int fail_at = 0;
  Error failure;

 private:
  bool values_;
  // Not owned; the vector must outlive the recorder's use in a scan.
  std::vector<std::string>* log_ = nullptr;
};

// Selects the listed keys; continuous as declared.
class ListSelector final : public RowColumnSelector {
 public:
  ListSelector(std::vector<std::string> keys, bool continuous)
      : keys_(std::move(keys)), continuous_(continuous) {}
  bool Continuous() const override { return continuous_; }
  bool InRange(const std::shared_ptr<base::Context>&, std::string_view key, uint8_t) const override {
    ++asked;
    for (const auto& k : keys_) {
      if (k == key) return true;
    }
    return false;
  }
  // Drive never walks by prefix or start, so empty bytes serve here; InRange alone decides.
  Bytes Prefix() const override { return Bytes::Empty(); }
  Bytes Start() const override { return Bytes::Empty(); }
  mutable int asked = 0;

 private:
  std::vector<std::string> keys_;
  bool continuous_;
};

// A version selector that logs Reset and selects the versions it is given.
class LogVersions final : public VersionSelector {
 public:
  LogVersions(std::vector<std::string>* log, std::vector<uint64_t> selected)
      : log_(log), selected_(std::move(selected)) {}
  // ScanRun asks only the row selector whether it is continuous, so this answer does not affect
  // these scans.
  bool Continuous() const override { return false; }
  Error Reset(const std::shared_ptr<base::Context>&, std::string_view key, uint64_t version) override {
    // Logged before the result is returned, so a failing Reset leaves its line as well.
    log_->push_back("reset " + std::string(key) + "@" + std::to_string(version));
    return reset_failure;
  }
  bool Selected(uint64_t version) override {
    log_->push_back("selected? " + std::to_string(version));
    for (uint64_t v : selected_) {
      if (v == version) return true;
    }
    return false;
  }
  Error reset_failure;

 private:
  std::vector<std::string>* log_;
  std::vector<uint64_t> selected_;
};

// Keeps delivery order and repeats: a key delivered in two versions would appear twice.
std::vector<std::string> Keys(const Recorder& r) {
  std::vector<std::string> out;
  for (const Cell& c : r.calls) out.push_back(c.key.ToString());
  return out;
}

TEST(ScanProtocolTest, PrefixSelectorDeliversEveryKeyInWalkOrder) {
  Recorder rec;
  auto rcs = Prefix(Bytes::Copy("im"));
  Driven d = Drive({{"im1"}, {"im2"}, {"im3"}}, *rcs, nullptr, rec);
  ASSERT_TRUE(d.result.ok());
  EXPECT_EQ(Keys(rec), (std::vector<std::string>{"im1", "im2", "im3"}));
}

TEST(ScanProtocolTest, SingleCellStopsAtTheFirstLongerKeyAfterIt) {
  Recorder rec;
  auto rcs = SingleCell(Bytes::Copy("ab"));
  // The walk of prefix "ab": the key itself, then longer keys.
  Driven d = Drive({{"ab"}, {"abc"}, {"abd"}}, *rcs, nullptr, rec);
  ASSERT_TRUE(d.result.ok());
  EXPECT_EQ(Keys(rec), (std::vector<std::string>{"ab"}));
  // "abc" is the first key out of range after the run began at "ab", so it ends the scan and "abd"
  // is never offered.
  EXPECT_EQ(d.offered, 2);
}

// With nothing in range the run never begins, and an out-of-range entry can stop a scan only after
// it has begun. All three keys are therefore offered.
TEST(ScanProtocolTest, SingleCellOfNoBytesVisitsEveryKeyAndDeliversNothing) {
  Recorder rec;
  auto rcs = SingleCell(Bytes::Empty());
  Driven d = Drive({{"a"}, {"b"}, {"c"}}, *rcs, nullptr, rec);
  ASSERT_TRUE(d.result.ok());
  EXPECT_TRUE(rec.calls.empty());
  EXPECT_EQ(d.offered, 3);
}

// "a" comes before the run and is passed over in both modes. The gap at "d" then makes the
// difference: a continuous selector ends there and misses "e", the other one goes on and finds it.
TEST(ScanProtocolTest, ContinuousSelectorStopsAfterItsFirstRun) {
  const std::vector<Entry> walk = {{"a"}, {"b"}, {"c"}, {"d"}, {"e"}};
  for (bool continuous : {false, true}) {
    SCOPED_TRACE(continuous);
    Recorder rec;
    ListSelector rcs({"b", "c", "e"}, continuous);
    Driven d = Drive(walk, rcs, nullptr, rec);
    ASSERT_TRUE(d.result.ok());
    if (continuous) {
      EXPECT_EQ(Keys(rec), (std::vector<std::string>{"b", "c"}));
      EXPECT_EQ(d.offered, 4);  // stopped at "d"
    } else {
      EXPECT_EQ(Keys(rec), (std::vector<std::string>{"b", "c", "e"}));
      EXPECT_EQ(d.offered, 5);
    }
  }
}

TEST(ScanProtocolTest, ConsumerFailureIsTheScanResultUnchanged) {
  // Covers bare codes, a code with text and an error without a code, since wrapping could change
  // each of them differently.
  const Error failures[] = {Error::Status(Code::Aborted), Error::Status(Code::OutOfRange),
                            Error::New(Code::Internal, "disk"), Error::Uncoded("plain")};
  for (const Error& failure : failures) {
    SCOPED_TRACE(failure.Text());
    std::vector<std::string> log;
    Recorder rec;
    rec.ShareLog(&log);
    rec.fail_at = 2;
    rec.failure = failure;
    // Version 1 is the default of Entry, so every key is selected and the second delivery is "b".
    // Offering "b" first resets "a", then its Consume fails and "c" is never offered.
    LogVersions vs(&log, {1});
    auto rcs = Prefix(Bytes::Empty());
    Driven d = Drive({{"a"}, {"b"}, {"c"}}, *rcs, &vs, rec);
    EXPECT_EQ(rec.calls.size(), 2u);
    EXPECT_EQ(d.result.Text(), failure.Text());
    EXPECT_EQ(d.result.RootCode(), failure.RootCode());
    // Unwrapped: a bare stop signal stays bare.
    EXPECT_EQ(d.result.Is(Code::Aborted), failure.Is(Code::Aborted));
    // No final Reset after a failure: only "a" was finished.
    EXPECT_EQ(std::count(log.begin(), log.end(), "reset a@1"), 1);
    EXPECT_EQ(std::count(log.begin(), log.end(), "reset b@1"), 0);
  }
}

TEST(ScanProtocolTest, ResetFollowsEachInRangeKeyWithItsNewestLiveVersion) {
  std::vector<std::string> log;
  // Selects no version, which shows that Reset depends on a key being in range and not on a
  // delivery.
  LogVersions vs(&log, {});
  Recorder rec;
  auto rcs = Prefix(Bytes::Copy("k"));
  // Versions newest first within a key.
  Driven d = Drive({{"k1", 9}, {"k1", 5}, {"k2", 7}, {"k2", 3}, {"k3", 4}}, *rcs, &vs, rec);
  ASSERT_TRUE(d.result.ok());
  EXPECT_TRUE(rec.calls.empty());
  // The Reset of k1 waits until k2 is offered, and that of k3 comes from Finish. Each carries the
  // first version seen, such as 9 for k1 and not 5.
  EXPECT_EQ(log, (std::vector<std::string>{"selected? 9", "selected? 5", "reset k1@9",
                                           "selected? 7", "selected? 3", "reset k2@7",
                                           "selected? 4", "reset k3@4"}));
}

TEST(ScanProtocolTest, SelectedVersionsAreDeliveredBetweenResets) {
  std::vector<std::string> log;
  LogVersions vs(&log, {5, 7});
  Recorder rec;
  rec.ShareLog(&log);
  ListSelector rcs({"k1", "k2"}, false);
  Driven d = Drive({{"k1", 9}, {"k1", 5}, {"x", 8}, {"k2", 7}}, rcs, &vs, rec);
  ASSERT_TRUE(d.result.ok());
  // k1 is reset with 9, its newest version, although only 5 was delivered. Being out of range, "x"
  // does not end k1, whose Reset still waits for k2.
  EXPECT_EQ(log, (std::vector<std::string>{"selected? 9", "selected? 5", "consume k1@5",
                                           "reset k1@9", "selected? 7", "consume k2@7",
                                           "reset k2@7"}));
  // The out-of-range key was neither selected nor reset.
}

TEST(ScanProtocolTest, ResetFailureEndsTheScanAtOnce) {
  std::vector<std::string> log;
  LogVersions vs(&log, {1});
  vs.reset_failure = Error::New(Code::Internal, "reset");
  Recorder rec;
  auto rcs = Prefix(Bytes::Empty());
  Driven d = Drive({{"a"}, {"b"}, {"c"}}, *rcs, &vs, rec);
  EXPECT_EQ(d.result.Text(), "reset: Internal");
  // Offering "b" resets "a" before "b" is selected or consumed, so the failure keeps "b" from the
  // consumer.
  EXPECT_EQ(Keys(rec), (std::vector<std::string>{"a"}));
  // The last key's Reset in Finish fails the same way.
  Recorder rec2;
  Driven d2 = Drive({{"a"}}, *rcs, &vs, rec2);
  EXPECT_EQ(d2.result.Text(), "reset: Internal");
  // The cell was delivered before Finish ran, so a failed scan can already have handed over all
  // its cells.
  EXPECT_EQ(rec2.calls.size(), 1u);
}

TEST(ScanProtocolTest, ValuesReachOnlyConsumersThatNeedThem) {
  auto rcs = Prefix(Bytes::Empty());
  Recorder with(true);
  ASSERT_TRUE(Drive({{"a", 1, 3, "v"}, {"b", 2, 4, ""}}, *rcs, nullptr, with).result.ok());
  ASSERT_EQ(with.calls.size(), 2u);
  EXPECT_EQ(with.calls[0].value.ToString(), "v");
  EXPECT_EQ(with.calls[0].meta, 3);
  // A stored empty value is present, not absent.
  EXPECT_TRUE(with.calls[1].value.present());
  EXPECT_TRUE(with.calls[1].value.empty());

  Recorder without(false);
  ASSERT_TRUE(Drive({{"a", 1, 3, "v"}}, *rcs, nullptr, without).result.ok());
  ASSERT_EQ(without.calls.size(), 1u);
  // Absent even though the entry carried "v": the cell gets no value at all, which differs from
  // the present but empty one above.
  EXPECT_TRUE(without.calls[0].value.absent());
  EXPECT_EQ(without.calls[0].key.ToString(), "a");
}

// The inner selector and the meta must both agree. "im2" fails on meta 4 and "jm1" on its prefix
// despite meta 3. Since matching metas may lie apart, stopping at the first gap would lose "im3".
TEST(ScanProtocolTest, CategorySelectorFiltersByMetaAndIsNotContinuous) {
  auto inner = Prefix(Bytes::Copy("im"));
  CategoryRowColumnSelector rcs(inner, 0x103);  // low byte 3
  EXPECT_FALSE(rcs.Continuous());
  EXPECT_EQ(rcs.Prefix().ToString(), "im");
  Recorder rec;
  ASSERT_TRUE(
      Drive({{"im1", 1, 3}, {"im2", 1, 4}, {"im3", 1, 3}, {"jm1", 1, 3}}, rcs, nullptr, rec)
          .result.ok());
  EXPECT_EQ(Keys(rec), (std::vector<std::string>{"im1", "im3"}));
}

}  // namespace
}  // namespace mirvanta::memory
