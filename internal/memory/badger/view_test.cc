/*
 * Checks what a view's reads, writes and commits give, and in which order a scan calls its
 * selectors and consumer, against a store on disk and one in memory. The tracing classes append
 * each call to a shared Trace, so one ordered list shows refused keys and early ends as well as
 * the cells delivered. ViewTest opens the store and hands out views; ScanTest adds a fixed set of
 * keys and a helper that runs one scan. The expected lists depend on those keys, and on the trace
 * being cleared between two scans of one test.
 */
#include "internal/memory/badger/view.h"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/kv/errors.h"
#include "internal/memory/badger/badger_testing.h"
#include "internal/memory/memory_testing.h"

namespace mirvanta::badger {
namespace {

using memory::Bytes;
using memory::Cell;
using memory::testing::ExpectRefused;
using testing::Ctx;
using testing::MustCreate;
using testing::Options;
using testing::Put;
using testing::TempDir;

// One scan's record: what the selectors were asked and what was consumed.
struct Trace {
  // In call order across the objects that hold this Trace, which is what lets a test see a version
  // selector's calls interleaved with the consumer's.
  std::vector<std::string> events;
};

// Answers from a predicate and logs each question. The Trace is held by pointer, so it must
// outlive the selector, and the const InRange can still append to it.
class TracingSelector final : public memory::RowColumnSelector {
 public:
  TracingSelector(Trace* trace, std::string prefix, std::string start, bool continuous,
                  std::function<bool(std::string_view, uint8_t)> in_range)
      : trace_(trace),
        prefix_(std::move(prefix)),
        start_(std::move(start)),
        continuous_(continuous),
        in_range_(std::move(in_range)) {}
  bool Continuous() const override { return continuous_; }
  bool InRange(const std::shared_ptr<base::Context>&, std::string_view key,
               uint8_t meta) const override {
    bool in = in_range_(key, meta);
    // A refusal is logged as well, so "in x2 no" tells a key that was asked about and refused from
    // one the walk passed without asking, which leaves no event.
    trace_->events.push_back("in " + std::string(key) + (in ? "" : " no"));
    return in;
  }
  Bytes Prefix() const override { return Bytes::Copy(prefix_); }
  Bytes Start() const override { return Bytes::Copy(start_); }

 private:
  Trace* trace_;
  std::string prefix_, start_;
  bool continuous_;
  std::function<bool(std::string_view, uint8_t)> in_range_;
};

// Gives the same answer for each version, so the trace depends on the scan's own order and not on
// the selector's choices.
class TracingVersions final : public memory::VersionSelector {
 public:
  TracingVersions(Trace* trace, std::function<std::string(uint64_t)> name, bool select = true)
      : trace_(trace), name_(std::move(name)), select_(select) {}
  // With false, a refusal does not stop the questions about a key: after refusing v3 of "va" the
  // selector is still asked about v1.
  bool Continuous() const override { return false; }
  base::Error Reset(const std::shared_ptr<base::Context>&, std::string_view key,
                    uint64_t version) override {
    trace_->events.push_back("reset " + std::string(key) + " " + name_(version));
    return base::Error();
  }
  bool Selected(uint64_t version) override {
    trace_->events.push_back("selected " + name_(version));
    return select_;
  }

 private:
  Trace* trace_;
  // Turns a store version into a label relative to the test's first write, so expectations do not
  // depend on how many commits SetUp made.
  std::function<std::string(uint64_t)> name_;
  bool select_;
};

// Logs a cell before deciding whether to fail, so the cell that ends a scan is the last event of
// its trace.
class TracingConsumer final : public memory::CellConsumer {
 public:
  TracingConsumer(Trace* trace, bool values, int fail_at = 0)
      : trace_(trace), values_(values), fail_at_(fail_at) {}
  base::Error Consume(const std::shared_ptr<base::Context>&, memory::SubstrateView&,
                      const Cell& c) override {
    std::string event = "consume " + c.key.ToString();
    // Presence is tested, not length: a present value of length 0 would log a trailing "=", an
    // absent one nothing.
    if (c.value.present()) event += "=" + c.value.ToString();
    trace_->events.push_back(event);
    // The count is raised before the comparison and so starts at 1; the default fail_at of 0 is
    // not reached and the consumer keeps succeeding.
    if (++calls_ == fail_at_) return base::Error::New(base::Code::Aborted, "enough");
    return base::Error();
  }
  // Decides whether the scan delivers values: the same cell is logged as "consume x2=vx2" with
  // true and as "consume x2" with false.
  bool ValueNeeded() const override { return values_; }

 private:
  Trace* trace_;
  bool values_;
  int fail_at_;
  int calls_ = 0;
};

// The parameter picks the store: true puts it under the temporary directory, false gives an empty
// path for the in-memory one.
class ViewTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    store_ = MustCreate(GetParam() ? testing::SubPath(dir_, "db") : "", Options("views"));
    ASSERT_TRUE(store_);
  }
  void TearDown() override {
    // The store is null when SetUp failed, and TearDown still runs then.
    if (store_) EXPECT_TRUE(store_->Close(Ctx()).ok());
  }
  // Opened without a session, which HostAndSessionAreWhatTheViewWasOpenedWith relies on when it
  // expects null.
  std::shared_ptr<memory::SubstrateView> Read() { return *store_->NewView(nullptr); }
  std::shared_ptr<memory::SubstrateMutableView> Write() { return *store_->NewMutableView(nullptr); }

  // Declared before store_ and so destroyed after it: the directory outlasts this fixture's hold
  // on the store.
  TempDir dir_;
  std::shared_ptr<Memory> store_;
};

INSTANTIATE_TEST_SUITE_P(DiskAndMemory, ViewTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Disk" : "Memory"; });

TEST_P(ViewTest, MissingDeletedAndExpiredKeysReadAsTheEmptyCell) {
  ASSERT_TRUE(Put(*store_, "deleted", "v").ok());
  auto del = Write();
  ASSERT_TRUE(del->Delete(Ctx(), Bytes::Copy("deleted")).ok());
  ASSERT_TRUE(del->Commit(0).ok());
  del->Discard();
  // An expiration of 1 has passed already, so the key reads as expired at once and the test needs
  // no waiting; 4000000000 still lies ahead.
  ASSERT_TRUE(Put(*store_, "expired", "v", /*expiration=*/1).ok());
  ASSERT_TRUE(Put(*store_, "alive", "v", /*expiration=*/4000000000).ok());
  auto view = Read();
  for (const char* key : {"never", "deleted", "expired"}) {
    SCOPED_TRACE(key);
    auto cell = view->Get(Ctx(), Bytes::Copy(key));
    ASSERT_TRUE(cell.ok());
    EXPECT_TRUE(memory::IsEmptyCell(*cell));
    // A version of 0 shows that nothing of the deleted or expired entry's own version leaks into
    // the answer.
    EXPECT_EQ(cell->version, 0u);
    EXPECT_FALSE(*view->KeyExists(Ctx(), Bytes::Copy(key)));
  }
  auto alive = view->Get(Ctx(), Bytes::Copy("alive"));
  ASSERT_TRUE(alive.ok());
  EXPECT_EQ(alive->expiration, 4000000000u);
  EXPECT_TRUE(*view->KeyExists(Ctx(), Bytes::Copy("alive")));
  view->Discard();
}

TEST_P(ViewTest, GetGivesTheCallersKeyAndACopyOfTheValue) {
  ASSERT_TRUE(Put(*store_, "key", "value", 0, 9).ok());
  auto slice = base::Slice<uint8_t>::FromVector({'k', 'e', 'y'});
  auto view = Read();
  auto cell = view->Get(Ctx(), Bytes::Share(slice));
  // Ended before the cell is looked at, so the value below can only come from memory that does not
  // belong to the transaction.
  view->Discard();
  ASSERT_TRUE(cell.ok());
  EXPECT_EQ(cell->value.ToString(), "value");  // still valid after the view ended
  EXPECT_EQ(cell->meta, 9);
  EXPECT_GT(cell->version, 0u);
  // The very bytes passed in: a change through the caller's sequence shows.
  ASSERT_TRUE(slice.Set(0, 'K').ok());
  EXPECT_EQ(cell->key.ToString(), "Key");
}

// Both calls meet the same lookup failure but report it differently: Get returns it, KeyExists
// logs it and answers false.
TEST_P(ViewTest, AnEmptyKeyFailsGetAndIsLoggedByKeyExists) {
  auto logger = std::make_shared<testing::RecordingLogger>();
  auto ctx = base::Context::WithLogger(Ctx(), logger);
  auto view = Read();
  auto cell = view->Get(ctx, Bytes::Empty());
  ASSERT_FALSE(cell.ok());
  EXPECT_EQ(cell.error().RootCode(), base::Code::Internal);
  EXPECT_EQ(cell.error().Text().rfind("Get: ", 0), 0u) << cell.error().Text();
  auto exists = view->KeyExists(ctx, Bytes::Empty());
  ASSERT_TRUE(exists.ok());
  EXPECT_FALSE(*exists);
  auto lines = logger->Lines(base::Level::Error);
  // Both calls used this logger, so exactly one line also shows that Get does not log the failure
  // it returns.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("unexpected error found error=", 0), 0u) << lines[0];
  view->Discard();
}

TEST_P(ViewTest, AWriteViewSeesItsOwnWritesAndOthersSeeThemOnlyAfterCommit) {
  // Opened ahead of the write, so its snapshot must go on missing x1 even once the commit is done.
  auto before = Read();
  auto writer = Write();
  // The version 7 is a decoy: the assertions at the end show that the stored version comes from
  // the commit.
  Cell cell(Bytes::Copy("x1"), Bytes::Copy("mine"), /*version=*/7, 0, 3);
  ASSERT_TRUE(writer->Set(Ctx(), cell, true).ok());
  EXPECT_EQ(writer->Get(Ctx(), Bytes::Copy("x1"))->value.ToString(), "mine");
  EXPECT_TRUE(*writer->KeyExists(Ctx(), Bytes::Copy("x1")));
  Trace trace;
  memory::PrefixSelector all(Bytes::Copy("x"));
  TracingConsumer consumer(&trace, true);
  ASSERT_TRUE(writer->Scan(Ctx(), all, nullptr, consumer).ok());
  // The scan runs before the commit, so the pending write has to be merged into the walk, not just
  // into single lookups.
  EXPECT_EQ(trace.events, std::vector<std::string>{"consume x1=mine"});
  EXPECT_FALSE(*before->KeyExists(Ctx(), Bytes::Copy("x1")));
  ASSERT_TRUE(writer->Commit(0).ok());
  writer->Discard();
  EXPECT_FALSE(*before->KeyExists(Ctx(), Bytes::Copy("x1")));  // its snapshot is older
  before->Discard();
  auto after = Read();
  auto stored = after->Get(Ctx(), Bytes::Copy("x1"));
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->value.ToString(), "mine");
  EXPECT_EQ(stored->meta, 3);
  // The commit's version, not the cell's 7.
  EXPECT_EQ(stored->version, store_->BadgerLayer()->db().last_version());
  EXPECT_NE(stored->version, 7u);
  after->Discard();
}

TEST_P(ViewTest, SetCopiesTheCallersBytes) {
  auto key = base::Slice<uint8_t>::FromVector({'k'});
  auto value = base::Slice<uint8_t>::FromVector({'v'});
  auto writer = Write();
  ASSERT_TRUE(writer->Set(Ctx(), Cell(Bytes::Share(key), Bytes::Share(value)), true).ok());
  // Changed between Set and Commit, the window in which a transaction that had kept references
  // would store "K" and "V" instead.
  ASSERT_TRUE(key.Set(0, 'K').ok());
  ASSERT_TRUE(value.Set(0, 'V').ok());
  ASSERT_TRUE(writer->Commit(0).ok());
  writer->Discard();
  EXPECT_EQ(testing::ValueOf(*store_, "k"), "v");
  EXPECT_EQ(testing::ValueOf(*store_, "K"), "<none>");
}

// Covers three endings: a read-only view, a write view with nothing written, and a write view
// discarded before use. Commit succeeds on the first two, and a second Discard has no effect.
TEST_P(ViewTest, ReadOnlyViewsRefuseWritesAndEveryViewEndsOnce) {
  auto view = Read();
  EXPECT_EQ(view->KeyExists(Ctx(), Bytes::Copy("a")).ok(), true);
  auto* as_mutable = dynamic_cast<memory::SubstrateMutableView*>(view.get());
  ASSERT_NE(as_mutable, nullptr);  // one type serves both roles
  EXPECT_EQ(as_mutable->Set(Ctx(), Cell(Bytes::Copy("a"), Bytes::Copy("b")), true).Text(),
            kv::kReadOnlyTxnText);
  EXPECT_TRUE(as_mutable->Commit(0).ok());
  view->Discard();
  view->Discard();

  auto unwritten = Write();
  // With nothing pending, a commit succeeds even with a nonzero timestamp.
  EXPECT_TRUE(unwritten->Commit(12345).ok());
  unwritten->Discard();
  unwritten->Discard();

  auto ended = Write();
  ended->Discard();
  // Set passes on the key-value layer's own text for an ended transaction, while Scan and
  // KeyExists below answer with the view's BadValue refusal.
  EXPECT_EQ(ended->Set(Ctx(), Cell(Bytes::Copy("a"), Bytes::Copy("b")), true).Text(),
            kv::kEndedText);
  memory::PrefixSelector all(Bytes::Empty());
  memory::WithoutContent count;
  ExpectRefused(ended->Scan(Ctx(), all, nullptr, count), base::Misuse::BadValue);
  ExpectRefused(ended->KeyExists(Ctx(), Bytes::Copy("a")), base::Misuse::BadValue);
}

TEST_P(ViewTest, ACommitLosesToAWriteOfAKeyItReadSinceItOpened) {
  ASSERT_TRUE(Put(*store_, "n", "0").ok());
  auto first = Write();
  auto second = Write();
  // Both views read and write "n" before either commits. The read matters: the first commit makes
  // what the second view read out of date, so the second commit must report a conflict.
  for (auto& v : {first, second}) {
    ASSERT_TRUE(v->Get(Ctx(), Bytes::Copy("n")).ok());
    ASSERT_TRUE(v->Set(Ctx(), Cell(Bytes::Copy("n"), Bytes::Copy("1")), true).ok());
  }
  EXPECT_TRUE(first->Commit(0).ok());
  base::Error lost = second->Commit(0);
  EXPECT_TRUE(kv::IsConflict(lost)) << lost.Text();
  first->Discard();
  second->Discard();
}

TEST_P(ViewTest, HostAndSessionAreWhatTheViewWasOpenedWith) {
  auto session = std::make_shared<api::Session>();
  auto view = *store_->NewView(session);
  EXPECT_EQ(view->Session().get(), session.get());
  EXPECT_EQ(view->Host().get(), static_cast<memory::Substrate*>(store_.get()));
  view->Discard();
  EXPECT_EQ(Read()->Session(), nullptr);

  // Default-constructed, with neither store nor transaction. Its refusals are Missing, which tells
  // a view that was not opened from a discarded one, whose scan is refused with BadValue.
  View never;
  EXPECT_EQ(never.Host(), nullptr);
  EXPECT_EQ(never.Session(), nullptr);
  ExpectRefused(never.Get(Ctx(), Bytes::Copy("a")), base::Misuse::Missing);
  ExpectRefused(never.KeyExists(Ctx(), Bytes::Copy("a")), base::Misuse::Missing);
  ExpectRefused(never.Commit(0), base::Misuse::Missing);
  memory::PrefixSelector all(Bytes::Empty());
  memory::WithoutContent count;
  ExpectRefused(never.Scan(Ctx(), all, nullptr, count), base::Misuse::Missing);
  never.Discard();
}

// Scans over x1 (meta 3), x2 (meta 1), x3 (meta 3), xy (meta 3) and y1.
class ScanTest : public ViewTest {
 protected:
  void SetUp() override {
    ViewTest::SetUp();
    // y1 sits just past the "x" prefix to show where a scan stops, and x2's different meta puts a
    // refusal between two accepted keys.
    for (auto [key, meta] : std::vector<std::pair<const char*, uint8_t>>{
             {"x1", 3}, {"x2", 1}, {"x3", 3}, {"xy", 3}, {"y1", 3}}) {
      ASSERT_TRUE(Put(*store_, key, std::string("v") + key, 0, meta).ok());
    }
  }
  // Scans once with a fresh view and no version selector. With `err` null a failure fails the
  // test; otherwise the caller checks it. The result is the whole trace so far, not just this
  // scan's part.
  std::vector<std::string> Run(const memory::RowColumnSelector& rcs, memory::CellConsumer& cs,
                               base::Error* err = nullptr) {
    auto view = Read();
    base::Error e = view->Scan(Ctx(), rcs, nullptr, cs);
    view->Discard();
    if (err != nullptr) {
      *err = e;
    } else {
      EXPECT_TRUE(e.ok()) << e.Text();
    }
    return trace_.events;
  }
  Trace trace_;
};

// Needed besides the ViewTest one: a parameterized suite is instantiated by its own name, and
// deriving from ViewTest does not bring its parameters along.
INSTANTIATE_TEST_SUITE_P(DiskAndMemory, ScanTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Disk" : "Memory"; });

TEST_P(ScanTest, APrefixScanStaysWithinItsPrefix) {
  memory::PrefixSelector x(Bytes::Copy("x"));
  TracingConsumer consumer(&trace_, true);
  EXPECT_EQ(Run(x, consumer), (std::vector<std::string>{"consume x1=vx1", "consume x2=vx2",
                                                        "consume x3=vx3", "consume xy=vxy"}));
}

// The refusal of x2 does not end the walk: x3 and xy are still asked about and consumed.
TEST_P(ScanTest, ANonContinuousSelectorIsAskedAboutEveryKeyOfItsPrefix) {
  TracingSelector meta3(&trace_, "x", "", false,
                        [](std::string_view, uint8_t meta) { return meta == 3; });
  TracingConsumer consumer(&trace_, true);
  EXPECT_EQ(Run(meta3, consumer),
            (std::vector<std::string>{"in x1", "consume x1=vx1", "in x2 no", "in x3",
                                      "consume x3=vx3", "in xy", "consume xy=vxy"}));
}

// A refusal means two things here: x1's comes before the first match and is passed over, xy's
// comes after x2 and x3 matched and closes the run.
TEST_P(ScanTest, AContinuousSelectorPassesOverKeysBeforeItsRunAndEndsAfterIt) {
  TracingSelector middle(&trace_, "x", "", true, [](std::string_view key, uint8_t) {
    return key == "x2" || key == "x3";
  });
  TracingConsumer consumer(&trace_, false);
  EXPECT_EQ(Run(middle, consumer), (std::vector<std::string>{"in x1 no", "in x2", "consume x2",
                                                             "in x3", "consume x3", "in xy no"}));
}

TEST_P(ScanTest, StartPositionsTheWalkAndAStartBeforeThePrefixEndsIt) {
  TracingSelector from_x3(&trace_, "x", "x3", true, [](std::string_view, uint8_t) { return true; });
  TracingConsumer consumer(&trace_, false);
  // x1 and x2 leave no "in" event: the walk is positioned at x3 rather than filtered up to it.
  EXPECT_EQ(Run(from_x3, consumer),
            (std::vector<std::string>{"in x3", "consume x3", "in xy", "consume xy"}));
  trace_.events.clear();
  // "w" lies before every key of "x" with nothing in between: the walk
  // starts at x1. A start of "a" before "x" with "b" in between ends it.
  ASSERT_TRUE(Put(*store_, "b", "vb").ok());
  TracingSelector from_a(&trace_, "x", "a", true, [](std::string_view, uint8_t) { return true; });
  EXPECT_EQ(Run(from_a, consumer), std::vector<std::string>{});
}

TEST_P(ScanTest, AConsumersErrorEndsTheScanAsItIs) {
  memory::PrefixSelector all(Bytes::Copy("x"));
  TracingConsumer consumer(&trace_, false, /*fail_at=*/2);
  base::Error err;
  EXPECT_EQ(Run(all, consumer, &err), (std::vector<std::string>{"consume x1", "consume x2"}));
  // The text carries no prefix from the scan, so callers can recognize their own error.
  EXPECT_EQ(err.Text(), "enough: Aborted");
}

TEST_P(ScanTest, VersionSelectorsSeeEveryVersionNewestFirstAndResetAfterEachKey) {
  // a gets versions v1 and v3, b gets v2 in between; an expired version of
  // c and a deleted d are passed over.
  uint64_t v1 = store_->BadgerLayer()->db().last_version() + 1;
  ASSERT_TRUE(Put(*store_, "va", "1").ok());
  ASSERT_TRUE(Put(*store_, "vb", "2").ok());
  ASSERT_TRUE(Put(*store_, "va", "3").ok());
  ASSERT_TRUE(Put(*store_, "vc", "4", /*expiration=*/1).ok());
  auto names = [v1](uint64_t v) { return "v" + std::to_string(v - v1 + 1); };
  memory::PrefixSelector v(Bytes::Copy("v"));
  TracingVersions versions(&trace_, names);
  TracingConsumer consumer(&trace_, true);
  auto view = Read();
  ASSERT_TRUE(view->Scan(Ctx(), v, &versions, consumer).ok());
  // Reset comes after a key's versions and carries its newest one, v3 for "va". The expired "vc"
  // causes neither a question nor a reset.
  EXPECT_EQ(trace_.events,
            (std::vector<std::string>{"selected v3", "consume va=3", "selected v1", "consume va=1",
                                      "reset va v3", "selected v2", "consume vb=2",
                                      "reset vb v2"}));
  // Selecting nothing still resets once per key; a failing consumer
  // prevents the last reset.
  trace_.events.clear();
  TracingVersions none(&trace_, names, false);
  ASSERT_TRUE(view->Scan(Ctx(), v, &none, consumer).ok());
  EXPECT_EQ(trace_.events, (std::vector<std::string>{"selected v3", "selected v1", "reset va v3",
                                                     "selected v2", "reset vb v2"}));
  trace_.events.clear();
  TracingConsumer fails(&trace_, false, 1);
  EXPECT_EQ(view->Scan(Ctx(), v, &versions, fails).Text(), "enough: Aborted");
  EXPECT_EQ(trace_.events, (std::vector<std::string>{"selected v3", "consume va"}));
  view->Discard();
}

TEST_P(ScanTest, ADiscardFromAnotherThreadWaitsForTheRunningScan) {
  auto view = Read();
  std::atomic<bool> scanning{false};
  std::atomic<int> consumed{0};
  memory::PrefixSelector all(Bytes::Copy("x"));
  memory::WithoutContent slow([&](const std::shared_ptr<base::Context>&, std::string_view,
                                  uint64_t, uint8_t) {
    // Set from inside the consumer, so the main thread starts the Discard only when the scan is
    // under way; the sleep keeps it running meanwhile.
    scanning = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ++consumed;
    return base::Error();
  });
  base::Error result;
  std::thread scanner([&] { result = view->Scan(Ctx(), all, nullptr, slow); });
  while (!scanning) std::this_thread::yield();
  std::thread discarder([view] { view->Discard(); });
  discarder.join();
  scanner.join();
  EXPECT_TRUE(result.ok()) << result.Text();
  // All four "x" cells arrived: the Discard did not cut the walk short. The refusal below shows it
  // took effect afterwards.
  EXPECT_EQ(consumed, 4);
  ExpectRefused(view->Scan(Ctx(), all, nullptr, slow), base::Misuse::BadValue);
}

TEST_P(ScanTest, ADiscardFromInsideTheScanTakesEffectWhenItReturns) {
  auto view = Read();
  int consumed = 0;
  memory::PrefixSelector all(Bytes::Empty());
  memory::WithoutContent discarding([&](const std::shared_ptr<base::Context>&, std::string_view,
                                        uint64_t, uint8_t) {
    ++consumed;
    view->Discard();
    return base::Error();
  });
  base::Error err = view->Scan(Ctx(), all, nullptr, discarding);
  // Five keys match the empty prefix but only one is delivered: the walk stops after the call that
  // discarded the view, and the scan answers with a refusal although the consumer returned
  // success.
  EXPECT_EQ(consumed, 1);
  ExpectRefused(err, base::Misuse::BadValue);
}

}  // namespace
}  // namespace mirvanta::badger
