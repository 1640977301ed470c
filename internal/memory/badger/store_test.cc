/*
 * Drives stores through their life, from creation, writing and paged reading to closing, reopening
 * and the end of the process, and checks results, error texts and what stays on disk. The
 * parameterised suite runs its bodies twice, once on a directory and once in memory; the lifecycle
 * suite holds what turns on opening, reopening or failing to open. Data goes in through producers
 * given to Set, or by a direct put where a test needs a malformed or competing cell, and comes
 * back through pickers given to Get, compared by the chunks' notes. A directory admits one open
 * store at a time, so tests close or drop a store before they open its path again.
 */
#include "internal/memory/badger/store.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/hv/pcg.h"
#include "internal/hv/proto_load.h"
#include "internal/hv/xxhash.h"
#include "internal/memory/associative_index.h"
#include "internal/memory/badger/badger_testing.h"
#include "internal/memory/labels.h"
#include "internal/memory/memory_testing.h"
#include "internal/memory/picker.h"
#include "internal/memory/producer.h"
#include "internal/memory/producer_set.h"

namespace mirvanta::badger {
namespace {

using memory::testing::ExpectRefused;
using testing::AllItems;
using testing::CellsProducer;
using testing::Ctx;
using testing::MustCreate;
using testing::NotesOf;
using testing::Options;
using testing::TempDir;

// The same behaviour on disk and in memory.
class StoreTest : public ::testing::TestWithParam<bool> {
 protected:
  // The parameter chooses the kind of database: true gives a subdirectory of the fixture's
  // directory, false the empty path, which Create takes as in memory only.
  std::string Path() const { return GetParam() ? testing::SubPath(dir_, "db") : ""; }
  // A fixture member outlives the locals of a test body, so a store held there is destroyed, and
  // its database closed, before this directory object goes.
  TempDir dir_;
};

// Bool() yields false and true; the lambda turns them into the readable suffixes Memory and Disk,
// which have to differ because test names must be unique.
INSTANTIATE_TEST_SUITE_P(DiskAndMemory, StoreTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Disk" : "Memory"; });

// Create treats its two defaults differently: the maintenance period it fills in is kept with the
// options and shows up as 600, while the default index options are used to build the index but not
// kept, so Opt still reports none.
TEST_P(StoreTest, CreateKeepsOptionsWithDefaultsAndAnswersWhatItIs) {
  auto store = MustCreate(Path(), Options("brain", 42));
  ASSERT_TRUE(store);
  EXPECT_EQ(store->Name(), "brain");
  EXPECT_EQ(store->ID(), hv::Hash64FromString("brain"));
  auto opt = store->Opt();
  EXPECT_EQ(opt->substrate_opt().gc_interval_in_secs(), 600u);
  EXPECT_FALSE(opt->has_index_opt());
  // A deep copy: changing it leaves the store's own.
  opt->set_name("other");
  opt->mutable_substrate_opt()->set_gc_interval_in_secs(1);
  EXPECT_EQ(store->Opt()->name(), "brain");
  EXPECT_EQ(store->Opt()->substrate_opt().gc_interval_in_secs(), 600u);
  EXPECT_EQ(store->Substrate().get(), store.get());
  EXPECT_EQ(store->HostMemory().get(), store.get());
  EXPECT_NE(store->BadgerLayer(), nullptr);
  // The random stream is seeded from a pair: the domain's ID is the high half and the seed in the
  // options the low half. A change to either half would change the codes a reopened store draws.
  hv::SparseOperation so = store->SO();
  EXPECT_EQ(so.Model(), hv::Model::MODEL_64K_8BIT);
  EXPECT_EQ(so.SeedLow(), 42u);
  EXPECT_EQ(so.SeedHigh(), hv::D0().ID());
  EXPECT_TRUE(store->Close(Ctx()).ok());
}

// Stats counts items and references separately by key prefix. The empty store already holds its
// BOOTSTRAP label, so the three zeros also show that the label is counted as neither.
TEST_P(StoreTest, SetThenGetAndStatsCountWhatWasStored) {
  auto store = MustCreate(Path(), Options("m"));
  ASSERT_TRUE(store);
  auto empty = store->Stats(Ctx());
  ASSERT_TRUE(empty.ok()) << empty.error().Text();
  EXPECT_EQ((*empty)->item_memory_entry_count(), 0u);
  EXPECT_EQ((*empty)->ref_memory_entry_count(), 0u);
  EXPECT_EQ((*empty)->item_memory_disk_size_in_bytes(), 0u);

  auto stored = store->Set(Ctx(), std::make_shared<CellsProducer>(1, 10, "first", 3), nullptr);
  ASSERT_TRUE(stored.ok()) << stored.error().Text();
  EXPECT_EQ((*stored)->note(), "first");
  auto got = store->Get(Ctx(), AllItems(), nullptr);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(NotesOf(*got), std::vector<std::string>{"first"});

  auto stats = store->Stats(Ctx());
  ASSERT_TRUE(stats.ok());
  EXPECT_EQ((*stats)->item_memory_entry_count(), 1u);
  EXPECT_EQ((*stats)->ref_memory_entry_count(), 3u);
  // The size is the encoded length of the item chunks alone, not the space taken on disk. The
  // three reference cells raise their own count but add nothing here.
  EXPECT_EQ((*stats)->item_memory_disk_size_in_bytes(), (*stored)->ByteSizeLong());
  EXPECT_TRUE(store->Close(Ctx()).ok());
}

// Counting and summing are separate scans. The count does not parse values, so it sees all three
// items; the sum walks the keys in order, adds item 1, fails to parse item 2 and stops before item
// 3. That abort is a failure and not a refusal, so Stats still succeeds with the partial sum.
TEST_P(StoreTest, StatsSumStopsAtTheFirstValueThatIsNoChunk) {
  auto store = MustCreate(Path(), Options("m"));
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->Set(Ctx(), std::make_shared<CellsProducer>(1, 1, "a"), nullptr).ok());
  ASSERT_TRUE(testing::Put(*store, testing::ItemKey(1, 2), "\xff\xff garbage").ok());
  ASSERT_TRUE(store->Set(Ctx(), std::make_shared<CellsProducer>(1, 3, "c"), nullptr).ok());
  auto stats = store->Stats(Ctx());
  ASSERT_TRUE(stats.ok());
  EXPECT_EQ((*stats)->item_memory_entry_count(), 3u);
  // Rebuilds by hand the chunk that the first producer stored; note and category must both match
  // it, or the encoded sizes would differ.
  api::Chunk a;
  a.set_note("a");
  a.set_category(api::TERMINAL);
  EXPECT_EQ((*stats)->item_memory_disk_size_in_bytes(), a.ByteSizeLong());
}

TEST_P(StoreTest, AfterCloseTheDatabaseIsOutOfReachButTheStoreStillAnswers) {
  auto store = MustCreate(Path(), Options("closing"));
  ASSERT_TRUE(store);
  // Both views are opened before Close so that their transactions are still open when it runs.
  // Close ends them, while the view objects live on in these pointers and have to answer with a
  // refusal.
  auto read = store->NewView(nullptr);
  auto write = store->NewMutableView(nullptr);
  ASSERT_TRUE(read.ok() && write.ok());
  auto producer = std::make_shared<CellsProducer>(1, 1, "x");

  ASSERT_TRUE(store->Close(Ctx()).ok());
  EXPECT_TRUE(store->Close(Ctx()).ok());  // a second Close does nothing
  EXPECT_TRUE(store->Disconnect(Ctx()).ok());
  EXPECT_TRUE(store->closed());

  // BadValue marks a store that was closed; a store that was never opened refuses with Missing
  // instead. Callers can tell the two apart by the misuse kind without reading the text.
  ExpectRefused(store->Set(Ctx(), producer, nullptr), base::Misuse::BadValue);
  ExpectRefused(store->Get(Ctx(), AllItems(), nullptr), base::Misuse::BadValue);
  ExpectRefused(store->Stats(Ctx()), base::Misuse::BadValue);
  ExpectRefused(store->NewView(nullptr), base::Misuse::BadValue);
  ExpectRefused(store->NewMutableView(nullptr), base::Misuse::BadValue);
  ExpectRefused(store->Compact(Ctx()), base::Misuse::BadValue);
  ExpectRefused(store->DropAll(Ctx()), base::Misuse::BadValue);
  EXPECT_EQ(store->Get(Ctx(), AllItems(), nullptr).error().Text(), "store is closed");

  // Views opened before.
  memory::Bytes key = memory::Bytes::Copy("k");
  ExpectRefused((*read)->Get(Ctx(), key), base::Misuse::BadValue);
  ExpectRefused((*read)->KeyExists(Ctx(), key), base::Misuse::BadValue);
  memory::WithoutContent count;
  memory::PrefixSelector all(memory::Bytes::Empty());
  ExpectRefused((*read)->Scan(Ctx(), all, nullptr, count), base::Misuse::BadValue);
  ExpectRefused((*write)->Set(Ctx(), memory::Cell(key, key), true), base::Misuse::BadValue);
  ExpectRefused((*write)->Delete(Ctx(), key), base::Misuse::BadValue);
  ExpectRefused((*write)->Commit(0), base::Misuse::BadValue);
  (*read)->Discard();
  (*write)->Discard();

  EXPECT_EQ(store->Name(), "closing");
  EXPECT_EQ(store->ID(), hv::Hash64FromString("closing"));
  EXPECT_EQ(store->Opt()->name(), "closing");
  // The operation is set while the store is being opened and Close leaves it alone, so its
  // generator is still there. Only the database goes out of reach.
  EXPECT_TRUE(store->SO().RNG() != nullptr);
  EXPECT_EQ(store->Substrate().get(), store.get());
}

TEST_P(StoreTest, GetPagesByTheSession) {
  auto store = MustCreate(Path(), Options("paging"));
  ASSERT_TRUE(store);
  // Reports codes 0..14 with chunks noted by their number, and counts what
  // it was allowed to report.
  auto reported = std::make_shared<std::atomic<int>>(0);
  auto fifteen = std::make_shared<memory::CodePickerFunc>(
      [reported](const std::shared_ptr<base::Context>& ctx, memory::SubstrateView&,
                 const memory::OnPickedCode& each) {
        for (int i = 0; i < 15; ++i) {
          auto chunk = std::make_shared<api::Chunk>();
          chunk->set_note(std::to_string(i));
          // Counted before the callback runs, so the report that the paging turns down is included
          // in the total.
          ++*reported;
          // A picker has to stop and pass on the callback's error: this is how the paging ends a
          // pick early. Get then takes OutOfRange as the normal end of the page.
          if (auto err = each(ctx, nullptr, chunk); !err.ok()) return err;
        }
        return base::Error();
      });
  struct Case {
    // A limit of 0 means no limit, not an empty page.
    uint32_t start, limit;
    std::vector<std::string> notes;
    int reports;  // a stopped picker reports one code past the page
  };
  // With start 2 and limit 3, codes 0 and 1 are skipped, 2 to 4 are kept and the report of 5 is
  // refused, which makes 6 reports. With start 14 and limit 1 the picker runs out first, so there
  // are 15 and no extra one. The two largest limits guard the end of the page against 32-bit
  // wrapping: 10 + 4294967295 would wrap to 9, below the start, and lose the five codes that are
  // due.
  const std::vector<Case> cases = {
      {0, 0, {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12", "13", "14"}, 15},
      {2, 3, {"2", "3", "4"}, 6},
      {0, 1, {"0"}, 2},
      {14, 1, {"14"}, 15},
      {20, 0, {}, 15},
      {20, 5, {}, 15},
      {10, 4294967295u, {"10", "11", "12", "13", "14"}, 15},
      {4294967295u, 4294967295u, {}, 15},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "start " << c.start << " limit " << c.limit);
    auto session = std::make_shared<api::Session>();
    session->set_start(c.start);
    session->set_limit(c.limit);
    *reported = 0;
    // One picker serves all cases, so its shared counter must be back at 0 before this call.
    auto got = store->Get(Ctx(), fifteen, session);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(NotesOf(*got), c.notes);
    EXPECT_EQ(*reported, c.reports);
  }
}

TEST_P(StoreTest, GetEndsNormallyOnlyOnOutOfRangeAndKeepsCodesWithoutChunks) {
  auto store = MustCreate(Path(), Options("stops"));
  ASSERT_TRUE(store);
  // Builds a picker that reports a code with a chunk, then a code without one, and then returns
  // the given result. Two codes are thus already collected when Get decides whether that result
  // ends the page or fails the call.
  auto failing_after_two = [](base::Error failure) {
    return std::make_shared<memory::CodePickerFunc>(
        [failure](const std::shared_ptr<base::Context>& ctx, memory::SubstrateView&,
                  const memory::OnPickedCode& each) {
          auto chunk = std::make_shared<api::Chunk>();
          chunk->set_note("a");
          if (auto err = each(ctx, nullptr, chunk); !err.ok()) return err;
          if (auto err = each(ctx, nullptr, nullptr); !err.ok()) return err;  // no chunk
          return failure;
        });
  };
  struct Case {
    const char* name;
    base::Error failure;
    bool ends_page;
  };
  // Get looks at the code at the root of the error, so a wrapped OutOfRange ends the page like a
  // bare one, while an Internal error that merely has OutOfRange as its text does not.
  const std::vector<Case> cases = {
      {"bare OutOfRange", base::Error::Status(base::Code::OutOfRange), true},
      {"wrapped OutOfRange",
       base::Error::Wrap(base::Error::New(base::Code::OutOfRange, "inner"), "outer"), true},
      {"none", base::Error(), true},
      {"Aborted", base::Error::Status(base::Code::Aborted), false},
      {"OutOfRange as a message only", base::Error::New(base::Code::Internal, "OutOfRange"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = store->Get(Ctx(), failing_after_two(c.failure), nullptr);
    if (c.ends_page) {
      ASSERT_TRUE(got.ok()) << got.error().Text();
      EXPECT_EQ(NotesOf(*got), (std::vector<std::string>{"a", "<none>"}));
    } else {
      ASSERT_FALSE(got.ok());
      // Any other failure replaces the page: the two codes collected so far are not returned, and
      // the picker's error comes through unchanged.
      EXPECT_EQ(got.error().Text(), c.failure.Text());
    }
  }
}

TEST_P(StoreTest, SetCommitsOnlyWhatAProducerFinished) {
  auto store = MustCreate(Path(), Options("set"));
  ASSERT_TRUE(store);
  // Writes a cell, then fails: nothing may be committed.
  auto half = std::make_shared<memory::CodePickerFunc>(nullptr);
  class Failing final : public memory::ChunkProducer {
   public:
    base::Result<std::shared_ptr<api::Chunk>> Produce(const std::shared_ptr<base::Context>& ctx,
                                                      memory::SubstrateMutableView& view) override {
      memory::Cell cell(memory::Bytes::Copy(testing::ItemKey(1, 1)), memory::Bytes::Copy("v"));
      // The write succeeds inside the view's transaction, so only the missing commit can keep it
      // out of the store. Set returns on the producer's error before it reaches Commit, and its
      // guard discards the view.
      if (auto err = view.Set(ctx, cell, true); !err.ok()) return err;
      return base::Error::New(base::Code::InvalidArgument, "produce broke");
    }
    // The interface requires this method, but Set calls only Produce, so a bare status is enough.
    base::Result<std::shared_ptr<api::ChunkProducerProto>> ProtoLoad() const override {
      return base::Error::Status(base::Code::Unimplemented);
    }
  };
  auto failed = store->Set(Ctx(), std::make_shared<Failing>(), nullptr);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Text(), "produce broke: InvalidArgument");
  EXPECT_EQ(testing::ValueOf(*store, testing::ItemKey(1, 1)), "<none>");

  // A producer whose commit conflicts: it reads a key that another commit
  // writes before it commits.
  class Racing final : public memory::ChunkProducer {
   public:
    explicit Racing(Memory* store) : store_(store) {}
    base::Result<std::shared_ptr<api::Chunk>> Produce(const std::shared_ptr<base::Context>& ctx,
                                                      memory::SubstrateMutableView& view) override {
      // The order of the next steps makes the conflict. The read ties this transaction to the key
      // as it was when the view opened, the put then commits a newer version, and the write gives
      // the transaction something to commit. Produce itself succeeds; the conflict comes out of
      // the Commit that Set makes afterwards.
      memory::Bytes key = memory::Bytes::Copy("contended");
      (void)view.Get(ctx, key);
      // This commit happens while the outer view is still open. Set holds no lock of the store
      // while a producer runs, so using the same store from inside Produce does not deadlock.
      if (auto err = testing::Put(*store_, "contended", "other"); !err.ok()) return err;
      if (auto err = view.Set(ctx, memory::Cell(key, memory::Bytes::Copy("mine")), true); !err.ok()) {
        return err;
      }
      return std::make_shared<api::Chunk>();
    }
    base::Result<std::shared_ptr<api::ChunkProducerProto>> ProtoLoad() const override {
      return base::Error::Status(base::Code::Unimplemented);
    }

   private:
    // Borrowed, not owned: the test keeps the store alive for the length of the Set call.
    Memory* store_;
  };
  auto conflicted = store->Set(Ctx(), std::make_shared<Racing>(store.get()), nullptr);
  ASSERT_FALSE(conflicted.ok());
  EXPECT_TRUE(kv::IsConflict(conflicted.error())) << conflicted.error().Text();
  EXPECT_EQ(testing::ValueOf(*store, "contended"), "other");
}

TEST_P(StoreTest, CloseFromInsideAScanIsRefusedAndTheStoreGoesOn) {
  auto store = MustCreate(Path(), Options("inside"));
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->Set(Ctx(), std::make_shared<CellsProducer>(1, 1, "a"), nullptr).ok());
  // Starts out as success, so the refusal expected below also proves that the scan callback ran.
  base::Error inside;
  auto closer = std::make_shared<memory::CodePickerFunc>(
      [&](const std::shared_ptr<base::Context>& ctx, memory::SubstrateView& view,
          const memory::OnPickedCode& each) {
        memory::PrefixSelector all(memory::Bytes::Empty());
        memory::WithoutContent close_here([&](const std::shared_ptr<base::Context>&,
                                              std::string_view, uint64_t, uint8_t) {
          // The empty prefix matches every key, the label's included, so this runs for more than
          // one cell and keeps the last answer. Disconnect checks the scan depth before it takes a
          // lock or changes the state, which is why the refused store goes on working.
          inside = store->Close(ctx);
          return base::Error();
        });
        (void)each;
        // The picker reports no codes, so Get returns an empty page, and succeeds only if the scan
        // went through to its end despite the refused closes.
        return view.Scan(ctx, all, nullptr, close_here);
      });
  ASSERT_TRUE(store->Get(Ctx(), closer, nullptr).ok());
  ExpectRefused(inside, base::Misuse::BadValue);
  EXPECT_FALSE(store->closed());
  EXPECT_TRUE(store->Get(Ctx(), AllItems(), nullptr).ok());
  EXPECT_TRUE(store->Close(Ctx()).ok());
}

TEST_P(StoreTest, CompactAndDropAll) {
  auto store = MustCreate(Path(), Options("drop"));
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->Set(Ctx(), std::make_shared<CellsProducer>(1, 1, "a", 2), nullptr).ok());
  EXPECT_TRUE(store->Compact(Ctx()).ok());
  EXPECT_TRUE(store->DropAll(Ctx()).ok());
  auto stats = store->Stats(Ctx());
  ASSERT_TRUE(stats.ok());
  EXPECT_EQ((*stats)->item_memory_entry_count(), 0u);
  EXPECT_EQ((*stats)->ref_memory_entry_count(), 0u);
  // The label went too; the open store keeps the options it holds.
  api::MemoryOpt kept;
  // The label is read back from the database, not from the store's memory. Nothing writes it again
  // after DropAll, while Name below answers from the options held since the store was opened.
  base::Error err = memory::ReadLabel(Ctx(), *store, "BOOTSTRAP", 1, &kept);
  EXPECT_EQ(err.Text(), "cannot find label: 'BOOTSTRAP': NotFound");
  EXPECT_EQ(store->Name(), "drop");
  EXPECT_TRUE(store->Set(Ctx(), std::make_shared<CellsProducer>(1, 2, "b"), nullptr).ok());
}

TEST_P(StoreTest, CopiesOfSODrawFromOneStreamWithoutTearingIt) {
  auto store = MustCreate(Path(), Options("so", 99));
  ASSERT_TRUE(store);
  constexpr int kThreads = 8, kDraws = 2000;
  // One vector for each thread, all made before the threads start, so the threads append without a
  // lock and share nothing but the generator behind their copies of the operation.
  std::vector<std::vector<uint64_t>> drawn(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      hv::SparseOperation copy = store->SO();
      for (int i = 0; i < kDraws; ++i) drawn[t].push_back(*copy.RandomUint64());
    });
  }
  for (auto& th : threads) th.join();
  // Together the draws are exactly the stream's first outputs.
  std::multiset<uint64_t> all;
  for (const auto& d : drawn) all.insert(d.begin(), d.end());
  // A second stream from the same seed pair gives the 8 * 2000 = 16000 values to expect. Which
  // thread drew which value is left to chance, so the two sides are compared as multisets; a value
  // drawn twice or lost would still show. The match also means that opening the store drew nothing
  // from the stream.
  hv::PcgStream fresh = hv::pcgFromSeed(hv::D0().ID(), 99);
  std::multiset<uint64_t> expected;
  for (int i = 0; i < kThreads * kDraws; ++i) expected.insert(fresh.Next());
  EXPECT_EQ(all, expected);
}

// Items with real elemental codes, read back through the memory's own
// pickers: the read road from a store to the chunks and codes.
TEST_P(StoreTest, TheMemorysPickersReadTheStoredItemsInKeyOrder) {
  auto store = MustCreate(Path(), Options("road"));
  ASSERT_TRUE(store);
  class ItemProducer final : public memory::ChunkProducer {
   public:
    ItemProducer(uint64_t domain, uint64_t seed) : domain_(domain), seed_(seed) {}
    base::Result<std::shared_ptr<api::Chunk>> Produce(const std::shared_ptr<base::Context>& ctx,
                                                      memory::SubstrateMutableView& view) override {
      // The code depends only on domain, model and seed, so the end of the test can generate it
      // again and compare it with what was stored.
      auto code = hv::Domain(domain_).NewSparseSegmentedFromSeed(hv::Model::MODEL_64K_8BIT, seed_);
      if (!code.ok()) return code.error();
      auto proto = hv::ProtoLoad(*code);
      if (!proto.ok()) return proto.error();
      auto chunk = std::make_shared<api::Chunk>();
      *chunk->mutable_elemental() = **proto;
      chunk->set_note(std::to_string(domain_) + "/" + std::to_string(seed_));
      memory::Cell item(memory::Bytes::Own(testing::ItemKey(domain_, seed_)),
                        memory::Bytes::Own(chunk->SerializeAsString()));
      if (auto err = view.Set(ctx, item, true); !err.ok()) return err;
      return chunk;
    }
    base::Result<std::shared_ptr<api::ChunkProducerProto>> ProtoLoad() const override {
      return base::Error::Status(base::Code::Unimplemented);
    }

   private:
    uint64_t domain_, seed_;
  };
  // Stored out of order, so that the order read back can only come from the keys. Seeds sort as
  // numbers: 5 comes before 20, which a comparison as text would reverse.
  for (auto [domain, seed] : std::vector<std::pair<uint64_t, uint64_t>>{{2, 30}, {1, 20}, {2, 10}, {1, 5}}) {
    ASSERT_TRUE(store->Set(Ctx(), std::make_shared<ItemProducer>(domain, seed), nullptr).ok());
  }
  auto all = store->Get(Ctx(), memory::All(), nullptr);
  ASSERT_TRUE(all.ok()) << all.error().Text();
  EXPECT_EQ(NotesOf(*all), (std::vector<std::string>{"1/5", "1/20", "2/10", "2/30"}));
  auto second = std::make_shared<api::Session>();
  // Paging counts within what the picker reports, not within the whole store. Domain 2 gives 2/10
  // at position 0 and 2/30 at position 1, so start 1 with limit 1 yields 2/30.
  second->set_start(1);
  second->set_limit(1);
  auto page = store->Get(Ctx(), memory::ByDomain(2), second);
  ASSERT_TRUE(page.ok());
  EXPECT_EQ(NotesOf(*page), std::vector<std::string>{"2/30"});
  // The code handed with each chunk is the stored vector itself.
  auto view = *store->NewView(nullptr);
  auto code = memory::FirstResult(Ctx(), *view, memory::ByDomainSeed(1, 20));
  // A view opened by hand has to be discarded by hand. It is done before the assertion, which
  // would leave the function on failure, and the picked code stays usable afterwards.
  view->Discard();
  ASSERT_TRUE(code.ok()) << code.error().Text();
  EXPECT_EQ((*code)->StableHash(),
            hv::Domain(1).NewSparseSegmentedFromSeed(hv::Model::MODEL_64K_8BIT, 20)->StableHash());
}

// The write road with the memory's own producers: terminals reached by
// reference, then a set of them resolved through those references.
TEST_P(StoreTest, TheMemorysProducersWriteThroughTheStoresViews) {
  auto store = MustCreate(Path(), Options("writes"));
  ASSERT_TRUE(store);
  auto ref = [](const std::string& token) {
    auto r = std::make_shared<api::ChunkReference>();
    r->set_namespace_("ns");
    r->set_token(token);
    return memory::ChunkReferenceSlice::FromVector({r});
  };
  // These must be committed before the set below is made, because the set finds its members
  // through the references written here.
  for (const char* token : {"a", "b", "c"}) {
    auto stored = store->Set(Ctx(), memory::TerminalCode(token, "", nullptr, ref(token)), nullptr);
    ASSERT_TRUE(stored.ok()) << stored.error().Text();
  }
  auto set = store->Set(Ctx(), memory::FromTokenSet("ns", {"a", "b"}, "pair", "", nullptr, {}),
                        nullptr);
  ASSERT_TRUE(set.ok()) << set.error().Text();
  EXPECT_EQ((*set)->category(), api::SET);
  auto stats = store->Stats(Ctx());
  ASSERT_TRUE(stats.ok());
  // Three terminals and the set make 4 items. Only the terminals were given a reference, so there
  // are 3 of those.
  EXPECT_EQ((*stats)->item_memory_entry_count(), 4u);
  EXPECT_EQ((*stats)->ref_memory_entry_count(), 3u);
  auto b = store->Get(Ctx(), memory::ByReference("", "ns", "b"), nullptr);
  ASSERT_TRUE(b.ok()) << b.error().Text();
  EXPECT_EQ(NotesOf(*b), std::vector<std::string>{"b"});
  EXPECT_EQ((*b)[0]->ref().token(), "b");
}

TEST(StoreLifecycleTest, ConnectRestoresTheKeptOptionsAndCells) {
  TempDir dir;
  api::MemoryOpt opt = Options("kept", 5);
  // With both index and substrate options given, Create has no default to fill in, so the kept
  // options can be compared byte for byte after the reconnect.
  opt.mutable_index_opt()->set_hint("session");
  opt.mutable_index_opt()->set_noise_multiplier_over_nominal(3);
  opt.mutable_substrate_opt()->set_gc_interval_in_secs(77);
  {
    auto store = MustCreate(dir.path(), opt);
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->Set(Ctx(), std::make_shared<CellsProducer>(1, 1, "a"), nullptr).ok());
    ASSERT_TRUE(store->Close(Ctx()).ok());
  }
  auto logger = std::make_shared<testing::RecordingLogger>();
  auto ctx = base::Context::WithLogger(Ctx(), logger);
  auto store = Connect(ctx, dir.path(), false, nullptr);
  ASSERT_TRUE(store.ok()) << store.error().Text();
  // Connect got no substrate options and so runs its maintenance every 600 seconds, yet the kept
  // period of 77 must come back untouched: the period in use is not written into the options.
  EXPECT_EQ((*store)->Opt()->SerializeAsString(), opt.SerializeAsString());
  EXPECT_EQ((*store)->SO().SeedLow(), 5u);
  ASSERT_NE((*store)->Index(), nullptr);
  EXPECT_EQ((*store)->Index()->IndexOpt()->noise_multiplier_over_nominal(), 3u);
  auto got = (*store)->Get(Ctx(), AllItems(), nullptr);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(NotesOf(*got), std::vector<std::string>{"a"});
  EXPECT_EQ(logger->Lines(base::Level::Info),
            std::vector<std::string>{"Memory connected... name=kept path=" + dir.path() +
                                     " readOnly=false option=" + opt.ShortDebugString() +
                                     " model=MODEL_64K_8BIT seed=0x0000000000000005"});
  EXPECT_TRUE((*store)->Close(Ctx()).ok());

  // Create over it keeps the cells and replaces the options.
  auto again = MustCreate(dir.path(), Options("replaced", 6));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Get(Ctx(), AllItems(), nullptr)->size(), 1u);
  ASSERT_TRUE(again->Close(Ctx()).ok());
  auto third = Connect(Ctx(), dir.path(), true, nullptr);
  ASSERT_TRUE(third.ok());
  EXPECT_EQ((*third)->Name(), "replaced");
  // The new options replace the old ones as a whole. Had they been merged, the index options of
  // the first store would still be here.
  EXPECT_FALSE((*third)->Opt()->has_index_opt());
}

TEST(StoreLifecycleTest, CreateWithoutIndexOptionsBuildsTheDefaultSessionIndex) {
  auto store = MustCreate("", Options("idx"));
  ASSERT_TRUE(store);
  ASSERT_NE(store->Index(), nullptr);
  auto index_opt = store->Index()->IndexOpt();
  EXPECT_EQ(index_opt->hint(), "session");
  EXPECT_EQ(index_opt->noise_multiplier_over_nominal(), 16u);
  EXPECT_EQ(index_opt->slot_count(), 0u);
  // The default stays out of the kept options, so a later Connect finds none and applies the
  // default again.
  EXPECT_FALSE(store->Opt()->has_index_opt());
}

// Failures of Create and Connect, with their texts; none leaves the
// directory held.
TEST(StoreLifecycleTest, FailuresLeaveNothingOpen) {
  TempDir dir;
  api::MemoryOpt unknown_index = Options("x");
  unknown_index.mutable_index_opt()->set_hint("no-such-kind");
  api::MemoryOpt zero_period = Options("x");
  // Setting 0 makes the substrate options present, and a present period of 0 is refused. Leaving
  // them out altogether would give the default of 600 seconds.
  zero_period.mutable_substrate_opt()->set_gc_interval_in_secs(0);
  api::SubstrateOpt zero_connect;
  api::MemoryOpt fine = Options("x");
  struct Case {
    const char* name;
    std::function<base::Error()> call;
    std::string text;  // empty: a refusal
  };
  const std::string path = testing::SubPath(dir, "db");
  // The last case gets further than the others: it opens an empty database in memory and fails for
  // want of a label. The path stays absent there too, since nothing is put on disk.
  const std::vector<Case> cases = {
      {"create without options", [&] { return Create(Ctx(), path, nullptr).error(); },
       "nil opt?: FailedPrecondition"},
      {"create without context", [&] { return Create(nullptr, path, &fine).error(); }, ""},
      {"create with period 0", [&] { return Create(Ctx(), path, &zero_period).error(); }, ""},
      {"connect without context", [&] { return Connect(nullptr, path, false, nullptr).error(); },
       ""},
      {"connect with period 0",
       [&] { return Connect(Ctx(), path, false, &zero_connect).error(); }, ""},
      {"connect in memory", [&] { return Connect(Ctx(), "", false, nullptr).error(); },
       "cannot find label: 'BOOTSTRAP': NotFound"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Error err = c.call();
    ASSERT_FALSE(err.ok());
    if (c.text.empty()) {
      EXPECT_NE(err.misuse(), base::Misuse::None) << err.Text();
    } else {
      EXPECT_EQ(err.Text(), c.text);
    }
    // Refused before anything was opened: not even the directory exists.
    EXPECT_FALSE(std::filesystem::exists(path));
  }

  // Failures after the open close the database again.
  auto no_index = Create(Ctx(), path, &unknown_index);
  ASSERT_FALSE(no_index.ok());
  // The index is built after the database is opened and before the label is written, so this
  // failure leaves a directory without a label. The Connect that follows can therefore open it and
  // must fail on the missing label, which also shows that the failed Create let the directory go.
  EXPECT_EQ(no_index.error().Text(), "not registered: FailedPrecondition");
  auto no_label = Connect(Ctx(), path, false, nullptr);
  ASSERT_FALSE(no_label.ok());
  EXPECT_EQ(no_label.error().Text(), "cannot find label: 'BOOTSTRAP': NotFound");
  auto store = MustCreate(path, fine);
  ASSERT_TRUE(store);
  // A label that does not decode as options.
  auto bootstrap = memory::NewInternalUsageKey("BOOTSTRAP", "BOOTSTRAP");
  ASSERT_TRUE(testing::Put(*store, testing::Marshalled(bootstrap), "\x0a\xff").ok());
  ASSERT_TRUE(store->Close(Ctx()).ok());
  auto undecodable = Connect(Ctx(), path, false, nullptr);
  ASSERT_FALSE(undecodable.ok());
  EXPECT_EQ(undecodable.error().RootCode(), base::Code::Internal);
  EXPECT_EQ(undecodable.error().Text().rfind("unmarshal: ", 0), 0u) << undecodable.error().Text();
  // Create writes the label without reading the old one, so it can take over a directory whose
  // kept options no longer decode.
  EXPECT_TRUE(MustCreate(path, fine)->Close(Ctx()).ok());
}

TEST(StoreLifecycleTest, AHeldDirectoryCannotBeOpenedByASecondWriterAndReadOnlyRefusesWrites) {
  TempDir dir;
  auto store = MustCreate(dir.path(), Options("held"));
  ASSERT_TRUE(store);
  // A read-only open is turned away as well while a writer holds the directory. Both failures come
  // from the key-value layer and carry the prefix that OpenDatabase adds.
  for (bool read_only : {false, true}) {
    auto second = Connect(Ctx(), dir.path(), read_only, nullptr);
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().RootCode(), base::Code::FailedPrecondition);
    EXPECT_EQ(second.error().Text().rfind("kv.DB.Open: ", 0), 0u) << second.error().Text();
  }
  auto opt = Options("held");
  EXPECT_FALSE(Create(Ctx(), dir.path(), &opt).ok());
  ASSERT_TRUE(store->Set(Ctx(), std::make_shared<CellsProducer>(1, 1, "a"), nullptr).ok());
  ASSERT_TRUE(store->Close(Ctx()).ok());

  auto reader = Connect(Ctx(), dir.path(), true, nullptr);
  ASSERT_TRUE(reader.ok()) << reader.error().Text();
  auto written = (*reader)->Set(Ctx(), std::make_shared<CellsProducer>(1, 2, "b"), nullptr);
  ASSERT_FALSE(written.ok());
  // The store has no read-only check of its own; the text is the key-value layer's, passed on
  // without a prefix.
  EXPECT_EQ(written.error().Text(), kv::kReadOnlyDbText);
  EXPECT_EQ((*reader)->Get(Ctx(), AllItems(), nullptr)->size(), 1u);
  EXPECT_EQ((*reader)->DropAll(Ctx()).Text(), kv::kReadOnlyDbText);
  EXPECT_TRUE((*reader)->Close(Ctx()).ok());
}

TEST(StoreLifecycleTest, DestroyIsUnimplementedAndTouchesNothing) {
  TempDir dir;
  ASSERT_TRUE(MustCreate(dir.path(), Options("kept"))->Close(Ctx()).ok());
  // Taken after the store is closed, so no background work can change the number of entries
  // between the two counts. The Connect below then checks that the contents survived too.
  auto before = std::distance(std::filesystem::directory_iterator(dir.path()), {});
  EXPECT_EQ(Destroy(Ctx(), dir.path()).Text(), "Unimplemented");
  EXPECT_TRUE(Destroy(Ctx(), dir.path()).Is(base::Code::Unimplemented));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), before);
  auto store = Connect(Ctx(), dir.path(), false, nullptr);
  ASSERT_TRUE(store.ok());
  EXPECT_EQ((*store)->Name(), "kept");
}

TEST(StoreLifecycleTest, ANeverOpenedStoreAnswersEmptyAndRefusesTheRest) {
  auto store = std::make_shared<Memory>();
  EXPECT_EQ(store->Name(), "");
  EXPECT_EQ(store->ID(), hv::Hash64FromString(""));
  EXPECT_EQ(store->Opt()->ByteSizeLong(), 0u);
  EXPECT_EQ(store->SO().RNG(), nullptr);
  // This works without opening because the store is owned by a shared pointer, which is all that
  // the lookup of itself needs.
  EXPECT_EQ(store->Substrate().get(), store.get());
  EXPECT_EQ(store->Index(), nullptr);
  EXPECT_EQ(store->BadgerLayer(), nullptr);
  ExpectRefused(store->NewView(nullptr), base::Misuse::Missing);
  ExpectRefused(store->NewMutableView(nullptr), base::Misuse::Missing);
  ExpectRefused(store->Get(Ctx(), AllItems(), nullptr), base::Misuse::Missing);
  ExpectRefused(store->Set(Ctx(), std::make_shared<CellsProducer>(1, 1, "a"), nullptr),
                base::Misuse::Missing);
  ExpectRefused(store->Stats(Ctx()), base::Misuse::Missing);
  ExpectRefused(store->Compact(Ctx()), base::Misuse::Missing);
  ExpectRefused(store->DropAll(Ctx()), base::Misuse::Missing);
  // Closing is refused here, whereas a second Close of an opened store succeeds: the two states
  // are told apart even though neither has a database to close.
  ExpectRefused(store->Close(Ctx()), base::Misuse::Missing);
  ExpectRefused(store->Disconnect(Ctx()), base::Misuse::Missing);
  // The store's own checks of its arguments come first.
  EXPECT_EQ(store->Set(Ctx(), nullptr, nullptr).error().Text(), "nil producer: FailedPrecondition");
  EXPECT_EQ(store->Get(Ctx(), nullptr, nullptr).error().Text(), "nil picker: FailedPrecondition");
}

TEST(StoreLifecycleTest, AStoreDroppedWithoutCloseReleasesItsDirectory) {
  TempDir dir;
  {
    auto store = MustCreate(dir.path(), Options("dropped"));
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->Set(Ctx(), std::make_shared<CellsProducer>(1, 1, "a"), nullptr).ok());
  }
  // The open would fail if the dropped store still held the directory, so success shows that its
  // destructor closed the database.
  auto store = Connect(Ctx(), dir.path(), false, nullptr);
  ASSERT_TRUE(store.ok()) << store.error().Text();
  EXPECT_EQ((*store)->Get(Ctx(), AllItems(), nullptr)->size(), 1u);
}

// The end of the process, in a child of its own: once CloseEveryStore has
// run, no store opens again there.
std::string CloseEveryStoreAtTheEnd() {
  std::string failures;
  // Failures are gathered as text because this runs in a child process, where the parent sees only
  // the exit code and the error output.
  auto check = [&failures](bool ok, const char* what) {
    if (!ok) failures += std::string(what) + "\n";
  };
  TempDir dir;
  auto on_disk = MustCreate(testing::SubPath(dir, "disk"), Options("disk"));
  auto in_memory = MustCreate("", Options("memory"));
  auto freed = MustCreate(testing::SubPath(dir, "freed"), Options("freed"));
  if (!on_disk || !in_memory || !freed) return "create failed";
  for (int i = 0; i < 200; ++i) {
    (void)on_disk->Set(Ctx(), std::make_shared<CellsProducer>(i, 1, "a"), nullptr);
    (void)freed->Set(Ctx(), std::make_shared<CellsProducer>(i, 1, "b"), nullptr);
  }
  // Calls under way on one store, and another store freed on a thread of
  // its own just as the end comes.
  std::atomic<bool> refused{false};
  // Loops until the closed store's refusal arrives. A Get that Close cuts short may fail in
  // another way first, which is no reason to stop; if the store were not closed, the join below
  // would wait for good.
  std::thread reader([&] {
    for (;;) {
      auto got = on_disk->Get(Ctx(), AllItems(), nullptr);
      if (!got.ok() && got.error().Text() == "store is closed") break;
    }
    refused = true;
  });
  // Races with CloseEveryStore on purpose, and both outcomes must work. Either the list still gets
  // a share and closes the store itself, or the last share is already gone and the call waits
  // until the destructor has taken the store off the list.
  std::thread dropper([&freed] { freed.reset(); });
  CloseEveryStore();
  check(on_disk->closed() && in_memory->closed(), "every store is closed");
  dropper.join();
  reader.join();
  check(refused.load(), "a later call gets the closed store's refusal");
  check(in_memory->Name() == "memory", "a closed store still answers its name");
  kv::Options options;
  options.path = testing::SubPath(dir, "freed");
  // Opened through the key-value layer directly, because Connect refuses once the end is marked
  // and could not show whether the directory is free.
  check(kv::DB::Open(options).ok(), "the store freed meanwhile let go of its folder");
  const api::MemoryOpt fresh = Options("new");
  for (auto opened : {Create(Ctx(), testing::SubPath(dir, "new"), &fresh).error(),
                      Connect(Ctx(), testing::SubPath(dir, "disk"), false, nullptr).error()}) {
    check(opened.Text() == "the program is ending: no store can be opened", "no store opens");
  }
  return failures;
}

TEST(StoreLifecycleTest, AtTheEndEveryStoreStillOpenIsClosedAndNoneOpensAfter) {
  // The end mark holds for the whole process and is not taken back, so it must be set in a child,
  // or later tests here could open no store. The threadsafe style runs the test binary afresh for
  // that child instead of going on from a bare fork, which matters because stores and tests start
  // threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child passes only with exit code 0 and nothing on its error output; the names of failed
  // checks are printed there, so they appear in the parent's report.
  EXPECT_EXIT(
      {
        std::string failures = CloseEveryStoreAtTheEnd();
        std::fputs(failures.c_str(), stderr);
        std::exit(failures.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "^$");
}

}  // namespace
}  // namespace mirvanta::badger
