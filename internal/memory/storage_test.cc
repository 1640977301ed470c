// The storage helpers, the jump-memory consumer and the scan protocol's
// walk over the real store, in memory and in a temporary directory.
#include "internal/memory/storage.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/codec.h"
#include "internal/hv/proto_load.h"
#include "internal/hv/test_vectors.h"
#include "internal/memory/consumers.h"
#include "internal/memory/keys.h"
#include "internal/memory/selectors.h"
#include "internal/memory/store_testing.h"
#include "internal/memory/substrate.h"

namespace mirvanta::memory {
namespace {

using base::Code;
using base::Error;
using hv::test_vectors::k8;
using hv::test_vectors::Seeded;
using testing::Ctx;
using testing::StoreTest;

// Both results are dereferenced unchecked, so this is only for a domain and seed that make a valid
// key.
std::string ItemKey(uint64_t domain, uint64_t seed) {
  return NewItemMemoryKey(domain, seed)->Marshal()->ToString();
}

// The namespace is fixed to "ns", the same one that RefChunk puts in the value, so a jump cell's
// key and value agree when both get the same token.
std::string JumpKey(uint64_t domain, const std::string& token, uint64_t seed) {
  return NewJumpMemoryKey(domain, "ns", token, seed)->Marshal()->ToString();
}

// A chunk whose elemental code is the vector seeded with `seed`.
api::Chunk ItemChunk(uint64_t seed, const std::string& note) {
  api::Chunk chunk;
  chunk.set_note(note);
  *chunk.mutable_elemental() = **hv::ProtoLoad(*Seeded(k8, seed));
  return chunk;
}

// Dereferences the encoder's result unchecked; a test that needs undecodable bytes writes them to
// the store directly instead.
std::string Encoded(const api::Chunk& chunk) { return *api::EncodeBinary(chunk); }

// The value of a jump cell in these tests: a reference alone, with no elemental code, so a code
// seen by a consumer must have come from the item cell.
api::Chunk RefChunk(const std::string& token) {
  api::Chunk chunk;
  chunk.mutable_ref()->set_namespace_("ns");
  chunk.mutable_ref()->set_token(token);
  return chunk;
}

// Keys that a scan delivers, in order.
std::vector<std::string> Delivered(SubstrateView& view, const RowColumnSelector& rcs,
                                   VersionSelector* vs = nullptr) {
  std::vector<std::string> keys;
  WithoutContent collect([&](const std::shared_ptr<base::Context>&, std::string_view key,
                             uint64_t, uint8_t) {
    // Copies the bytes, so the returned keys stay valid after the scan and after the view is
    // discarded.
    keys.emplace_back(key);
    return Error();
  });
  Error err = view.Scan(Ctx(), rcs, vs, collect);
  // A failed scan marks the test as failed but does not end it; the keys gathered until then are
  // still returned.
  EXPECT_TRUE(err.ok()) << err.Text();
  return keys;
}

// Selects what a prefix selects, from its own start.
class StartedPrefix final : public RowColumnSelector {
 public:
  // Takes the start apart from the prefix, which PrefixSelector cannot do because it returns the
  // same bytes for both. That lets a test begin the walk before, inside or after the prefix.
  StartedPrefix(std::string prefix, std::string start)
      : prefix_(std::move(prefix)), start_(std::move(start)) {}
  bool Continuous() const override { return true; }
  bool InRange(const std::shared_ptr<base::Context>&, std::string_view key, uint8_t) const override {
    // A key shorter than the prefix is compared whole and so is unequal; substr does not throw
    // here because its position is 0.
    return key.substr(0, prefix_.size()) == prefix_;
  }
  Bytes Prefix() const override { return Bytes::Copy(prefix_); }
  Bytes Start() const override { return Bytes::Copy(start_); }

 private:
  std::string prefix_;
  std::string start_;
};

// Selects every version.
class AllVersions final : public VersionSelector {
 public:
  bool Continuous() const override { return false; }
  Error Reset(const std::shared_ptr<base::Context>&, std::string_view, uint64_t) override {
    return Error();
  }
  // Accepts old versions as well, so a scan may deliver one key several times.
  bool Selected(uint64_t) override { return true; }
};

// A missing item must be an ok result holding null, not an error. After the write a new view is
// opened, so the test does not depend on what a view opened earlier sees of it.
TEST_P(StoreTest, ItemReadsTellMissingItemsFromStoredOnes) {
  auto view = ReadView();
  auto missing = ChunkIfSeedExits(Ctx(), *view, 1, 2);
  ASSERT_TRUE(missing.ok()) << missing.error().Text();
  EXPECT_EQ(*missing, nullptr);
  EXPECT_FALSE(*SeedExists(Ctx(), *view, 1, 2));
  view->Discard();

  ASSERT_TRUE(Put(ItemKey(1, 2), Encoded(ItemChunk(2, "two"))).ok());
  view = ReadView();
  EXPECT_TRUE(*SeedExists(Ctx(), *view, 1, 2));
  auto chunk = ChunkIfSeedExits(Ctx(), *view, 1, 2);
  ASSERT_TRUE(chunk.ok());
  ASSERT_TRUE(*chunk);
  EXPECT_EQ((*chunk)->note(), "two");
  EXPECT_FALSE(*SeedExists(Ctx(), *view, 2, 2));  // another domain
  view->Discard();
}

// The existence test succeeds on the same cell that fails to decode, because it never reads the
// value. The missing root code shows that the decoder's error was passed on without a status of
// the memory's own.
TEST_P(StoreTest, ItemValueThatIsNoChunkFailsWithTheDecodersError) {
  ASSERT_TRUE(Put(ItemKey(1, 3), "\xff\xff\xff").ok());
  auto view = ReadView();
  auto chunk = ChunkIfSeedExits(Ctx(), *view, 1, 3);
  ASSERT_FALSE(chunk.ok());
  EXPECT_FALSE(chunk.error().RootCode().has_value()) << chunk.error().Text();
  EXPECT_TRUE(*SeedExists(Ctx(), *view, 1, 3));
  view->Discard();
}

// Item 5 is written twice, item 6 once, and item 7 is written and then deleted. Latest-only
// counting therefore finds items 5 and 6.
TEST_P(StoreTest, CountsLiveItemsOnceAndKeptVersionsWithASelector) {
  for (uint64_t seed : {5, 6, 7}) ASSERT_TRUE(Put(ItemKey(1, seed), Encoded(ItemChunk(seed, "x"))).ok());
  ASSERT_TRUE(Put(ItemKey(1, 5), Encoded(ItemChunk(5, "newer"))).ok());  // keeps the older version
  ASSERT_TRUE(Put(JumpKey(1, "t", 5), Encoded(RefChunk("t"))).ok());
  auto del = store()->NewMutableView(nullptr);
  ASSERT_TRUE(del.ok());
  ASSERT_TRUE((*del)->Delete(Ctx(), Bytes::Copy(ItemKey(1, 7))).ok());
  ASSERT_TRUE((*del)->Commit(0).ok());
  (*del)->Discard();

  auto view = ReadView();
  // The prefix covers item keys only, which keeps the jump cell written above out of the item
  // counts.
  auto items = Prefix(*KindScanPrefix(KeyKind::kItemMemory));
  EXPECT_EQ(*CountLatest(Ctx(), *view, *items), 2u);
  // WithLatestVersion gives null, so this must agree with CountLatest, which passes null itself.
  EXPECT_EQ(*Count(Ctx(), *view, *items, WithLatestVersion().get()), 2u);
  AllVersions all;
  // Every kept version that is not itself a deletion: two of item 5, one
  // of item 6, and the version of item 7 from before its deletion.
  EXPECT_EQ(*Count(Ctx(), *view, *items, &all), 4u);
  // Empty but present bytes are needed here: absent ones would make Prefix return null, and the
  // next count dereferences the selector.
  auto everything = Prefix(Bytes::Empty());
  // Two items, one jump cell and the store's own label.
  EXPECT_EQ(*CountLatest(Ctx(), *view, *everything), 4u);
  view->Discard();
}

// The start only places the walk and the prefix bounds it, so a start outside the prefix can leave
// the scan with nothing to deliver.
TEST_P(StoreTest, ScanWalksFromTheStartWithinThePrefix) {
  for (const char* key : {"a1", "b1", "b2", "b3", "c1"}) ASSERT_TRUE(Put(key, "v").ok());
  auto view = ReadView();
  struct Case {
    const char* name;
    std::string prefix;
    std::string start;
    std::vector<std::string> keys;
  };
  // Keys compare byte by byte: "b15" is above "b1", which it extends, and below "b2", so that walk
  // begins at "b2". From "a2" the first key not below is "b1", already inside the prefix; from "c"
  // it is "c1", past it.
  const Case cases[] = {
      {"start is the prefix", "b", "b", {"b1", "b2", "b3"}},
      {"start inside the prefix", "b", "b2", {"b2", "b3"}},
      {"start between prefix keys", "b", "b15", {"b2", "b3"}},
      {"empty start", "b", "", {"b1", "b2", "b3"}},
      // The walk begins at the first key not below the start, "a1", which
      // lies outside the prefix: the walk ends there.
      {"start before the prefix, a key in between", "b", "a", {}},
      {"start before the prefix, nothing in between", "b", "a2", {"b1", "b2", "b3"}},
      {"start after the prefix", "b", "c", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartedPrefix rcs(c.prefix, c.start);
    EXPECT_EQ(Delivered(*view, rcs), c.keys);
  }
  view->Discard();
}

// "abc" and "abd" also begin with "ab", so the selector's prefix alone would let them through; its
// equality test is what leaves them out.
TEST_P(StoreTest, SingleCellDeliversOnlyItsKeyAmongLongerOnes) {
  for (const char* key : {"ab", "abc", "abd", "b"}) ASSERT_TRUE(Put(key, "v").ok());
  auto view = ReadView();
  EXPECT_EQ(Delivered(*view, *SingleCell(Bytes::Copy("ab"))), (std::vector<std::string>{"ab"}));
  // An empty key bounds nothing, so every cell may be visited, yet none equals it.
  EXPECT_TRUE(Delivered(*view, *SingleCell(Bytes::Empty())).empty());
  // A well-formed key that was never stored gives an empty scan, not an error.
  EXPECT_EQ(Delivered(*view, **SingleKey(*NewItemMemoryKey(9, 9))), std::vector<std::string>{});
  view->Discard();
}

// Follows jump cells to their items and checks which reference the delivered chunk carries, then
// checks the two cases that end the scan with an error: an unreadable item and a cell of the wrong
// kind.
TEST_P(StoreTest, JumpCellsGiveTheirItemWithTheirReferenceAndSkipMissingItems) {
  // Item 1 is stored with a reference of its own; item 2 is never stored.
  api::Chunk one = ItemChunk(1, "one");
  *one.mutable_ref() = RefChunk("stored-with").ref();
  ASSERT_TRUE(Put(ItemKey(4, 1), Encoded(one)).ok());
  ASSERT_TRUE(Put(JumpKey(4, "a", 2), Encoded(RefChunk("a"))).ok());  // dangling
  ASSERT_TRUE(Put(JumpKey(4, "b", 1), Encoded(RefChunk("b"))).ok());

  auto view = ReadView();
  std::vector<std::string> seen;
  ElementalFromJumpMemory consumer([&](const std::shared_ptr<base::Context>&,
                                       const std::shared_ptr<hv::HyperBinary>& code,
                                       const std::shared_ptr<api::Chunk>& chunk) {
    // Only item 1 is stored in domain 4, so any other code here would mean that the dangling jump
    // cell was delivered.
    EXPECT_EQ(code->StableHash(), Seeded(k8, 1)->StableHash());
    // Joins the item's note with the reference's token, so one string shows where each came from:
    // "one" from the item cell, "b" from the jump cell in place of "stored-with".
    seen.push_back(chunk->note() + "/" + chunk->ref().token());
    return Error();
  });
  auto jumps = Prefix(*JumpMemoryPrefixWithDomain(4));
  Error err = view->Scan(Ctx(), *jumps, nullptr, consumer);
  ASSERT_TRUE(err.ok()) << err.Text();
  EXPECT_EQ(seen, (std::vector<std::string>{"one/b"}));

  // An item that cannot be read stops the scan.
  ASSERT_TRUE(Put(ItemKey(5, 1), "\xff\xff").ok());
  ASSERT_TRUE(Put(JumpKey(5, "c", 1), Encoded(RefChunk("c"))).ok());
  // A second view is opened for the cells just written; the first stays open because the last
  // check below scans domain 4 through it.
  auto broken = ReadView();
  auto broken_jumps = Prefix(*JumpMemoryPrefixWithDomain(5));
  err = broken->Scan(Ctx(), *broken_jumps, nullptr, consumer);
  EXPECT_TRUE(err.RootIs(Code::FailedPrecondition)) << err.Text();
  // rfind with position 0 matches only at the beginning, so this checks how the text starts and
  // leaves the rest open.
  EXPECT_EQ(err.Text().rfind("not exists: ", 0), 0u) << err.Text();
  broken->Discard();

  // An item cell handed to the jump consumer stops the scan.
  auto items = Prefix(*ItemMemoryPrefixWithDomain(4));
  EXPECT_EQ(view->Scan(Ctx(), *items, nullptr, consumer).Text(), "not jump memory key?: Aborted");
  view->Discard();
}

// The consumer must refuse a cell of another kind rather than skip it, so a scan given too wide a
// prefix ends with an error.
TEST_P(StoreTest, ItemConsumerStopsAtAForeignCellWithItsControlSignal) {
  ASSERT_TRUE(Put(ItemKey(1, 1), Encoded(ItemChunk(1, "one"))).ok());
  ASSERT_TRUE(Put(JumpKey(1, "t", 1), Encoded(RefChunk("t"))).ok());
  auto view = ReadView();
  int calls = 0;
  ElementalFromItemMemory consumer([&](const std::shared_ptr<base::Context>&,
                                       const std::shared_ptr<hv::HyperBinary>&,
                                       const std::shared_ptr<api::Chunk>&) {
    ++calls;
    return Error();
  });
  Error err = view->Scan(Ctx(), *Prefix(Bytes::Empty()), nullptr, consumer);
  // The label cell ("IN...") comes first in key order and is not an item.
  EXPECT_EQ(err.Text(), "not item memory key?: Aborted");
  EXPECT_TRUE(err.RootIs(Code::Aborted));
  // The scan ended at the label, before the stored item was reached, so the callback never ran.
  EXPECT_EQ(calls, 0);
  view->Discard();
}

// The item exists, so false, zero or null would each be a wrong answer. This guards the branch of
// Count that returns refusals while other scan failures are dropped.
TEST_P(StoreTest, HelpersOnAViewOfAClosedStoreAreRefusedNotFalseOrZero) {
  ASSERT_TRUE(Put(ItemKey(1, 2), Encoded(ItemChunk(2, "two"))).ok());
  auto view = ReadView();
  // Closes the store while the view is still open, which is the state under test; the view is
  // discarded only at the end.
  ASSERT_TRUE(store()->Close(Ctx()).ok());
  auto items = Prefix(*KindScanPrefix(KeyKind::kItemMemory));
  auto exists = SeedExists(Ctx(), *view, 1, 2);
  auto count = CountLatest(Ctx(), *view, *items);
  auto chunk = ChunkIfSeedExits(Ctx(), *view, 1, 2);
  for (const Error& err : {exists.error(), count.error(), chunk.error()}) {
    ASSERT_FALSE(err.ok());
    EXPECT_NE(err.misuse(), base::Misuse::None) << err.Text();
  }
  view->Discard();
}

// Runs each test of the suite once per parameter value.
INSTANTIATE_TEST_SUITE_P(InMemoryAndOnDisk, StoreTest, ::testing::Values(false, true),
                         testing::StoreTestName);

}  // namespace
}  // namespace mirvanta::memory
