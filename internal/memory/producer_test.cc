// The terminal producer and the two cell writers, over the real store in
// memory and on disk.
#include "internal/memory/producer.h"

#include <ctime>
#include <limits>
#include <string>

#include <gmock/gmock.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "api/codec.h"
#include "internal/hv/domain.h"
#include "internal/hv/xxhash.h"
#include "internal/memory/producer_steps.h"
#include "internal/memory/producer_testing.h"

namespace mirvanta::memory {
namespace {

using google::protobuf::util::MessageDifferencer;
using testing::ChunkOf;
using testing::ItemKey;
using testing::JumpKey;
using testing::Place;
using testing::Ref;
using testing::TestStore;

constexpr hv::Model kModel = hv::Model::MODEL_64K_8BIT;
// XXH64 of "apple" and of no bytes, from an outside implementation.
constexpr uint64_t kAppleHash = 0x5889a1c15c94729full;
constexpr uint64_t kEmptyHash = 0xef46db3751d8e999ull;

ChunkReferenceSlice Refs(std::vector<std::shared_ptr<api::ChunkReference>> refs) {
  return ChunkReferenceSlice::FromVector(std::move(refs));
}

// The type URL is only a label here: the tests read value() back as raw bytes and never unpack it,
// so distinct texts are enough to tell one producer's extra from another's.
std::shared_ptr<google::protobuf::Any> Extra(const std::string& text) {
  auto any = std::make_shared<google::protobuf::Any>();
  any->set_type_url("type.googleapis.com/test.Extra");
  any->set_value(text);
  return any;
}

// Bytes are taken as unsigned char so that values from 0x80 up stay positive: 0x89 prints as 89,
// not as the digits of a negative number.
std::string Hex(const std::string& bytes) {
  std::string out;
  for (unsigned char c : bytes) out += base::Sprintf("%02x", c);
  return out;
}

// Each test gets a newly opened store, once per Place, so exact cell counts hold without cleanup.
// The check of failure() sits in SetUp because a fatal assertion there keeps the test body from
// running on a store that did not open.
class TerminalTest : public ::testing::TestWithParam<Place> {
 protected:
  TerminalTest() : store_(GetParam(), kModel) {}
  void SetUp() override { ASSERT_EQ(store_.failure(), ""); }

  // The cells of item and jump memory.
  std::map<std::string, Cell> Items() const { return store_.CellsWithPrefix("im"); }
  std::map<std::string, Cell> Jumps() const { return store_.CellsWithPrefix("jm"); }

  TestStore store_;
};

TEST_P(TerminalTest, AppleInTheDefaultDomain) {
  base::Result<std::shared_ptr<api::Chunk>> chunk =
      store_.Set(TerminalCode("apple", "", nullptr, {}));
  ASSERT_TRUE(chunk.ok()) << chunk.error().Text();

  // "im", domain 0, then XXH64("apple"), big-endian.
  const std::string key = std::string("im") + std::string(8, '\0') +
                          std::string("\x58\x89\xa1\xc1\x5c\x94\x72\x9f", 8);
  std::map<std::string, Cell> items = Items();
  ASSERT_EQ(items.size(), 1u);
  ASSERT_EQ(items.count(key), 1u) << Hex(items.begin()->first);
  const Cell& cell = items.at(key);
  EXPECT_EQ(cell.meta, 1);
  EXPECT_EQ(cell.expiration, 0u);
  EXPECT_TRUE(Jumps().empty());

  const api::Chunk& c = **chunk;
  EXPECT_TRUE(MessageDifferencer::Equals(ChunkOf(cell), c));
  EXPECT_EQ(c.category(), api::TERMINAL);
  EXPECT_EQ(c.note(), "apple");
  EXPECT_EQ(c.domain(), "");
  EXPECT_FALSE(c.has_extra());
  EXPECT_EQ(c.weight(), 0u);
  EXPECT_FALSE(c.has_ref());
  // The terminal's semantic is its elemental code: the seed word's vector.
  EXPECT_TRUE(MessageDifferencer::Equals(c.semantic(), c.elemental()));
  // The expected code is built apart from the store, from domain id 0 and the word. Its low seed
  // is XXH64 of the word, the same value that ends the item key, which ties key and vector to one
  // seed.
  hv::SparseSegmented want = hv::Domain(0).NewSparseSegmentedFromSeedWord(kModel, "apple").value();
  EXPECT_EQ(want.SeedLow(), kAppleHash);
  EXPECT_EQ(c.elemental().stable_hash(), want.StableHash());
}

TEST_P(TerminalTest, EmptyNoteWritesNothing) {
  std::map<std::string, Cell> before = store_.Cells();
  // The reference is well formed, so a jump cell written and committed before the note was checked
  // would raise the count, which covers all cells and not just items.
  base::Result<std::shared_ptr<api::Chunk>> chunk =
      store_.Set(TerminalCode("", "", nullptr, Refs({Ref("", "ns", "tok")})));
  ASSERT_FALSE(chunk.ok());
  EXPECT_EQ(chunk.error().Text(), "terminal requires an unique note: FailedPrecondition");
  EXPECT_EQ(store_.Cells().size(), before.size());
}

// Identity is the pair of domain id and seed, and the seed comes from the note. Extra and
// references take no part, so both producers address the item (0, XXH64("pear")) although their
// extras and references differ.
TEST_P(TerminalTest, SameIdentitySharesOneItem) {
  auto first = TerminalCode("pear", "", Extra("first"), Refs({Ref("", "fruit", "a")}));
  auto second = TerminalCode("pear", "", Extra("second"),
                             Refs({Ref("", "fruit", "a"), Ref("", "fruit", "b")}));
  base::Result<std::shared_ptr<api::Chunk>> one = store_.Set(first);
  ASSERT_TRUE(one.ok()) << one.error().Text();
  std::map<std::string, Cell> items = Items();
  std::map<std::string, Cell> jumps = Jumps();
  ASSERT_EQ(items.size(), 1u);
  ASSERT_EQ(jumps.size(), 1u);

  base::Result<std::shared_ptr<api::Chunk>> two = store_.Set(second);
  ASSERT_TRUE(two.ok()) << two.error().Text();
  // The stored chunk comes back, with the first producer's extra; neither
  // the item cell nor the existing jump cell is rewritten.
  EXPECT_TRUE(MessageDifferencer::Equals(**two, **one));
  EXPECT_EQ((*two)->extra().value(), "first");
  std::map<std::string, Cell> items_after = Items();
  ASSERT_EQ(items_after.size(), 1u);
  // An equal version shows that the cell was left alone; a committed rewrite, even with identical
  // bytes, would carry a new version.
  EXPECT_EQ(items_after.begin()->second.version, items.begin()->second.version);
  std::map<std::string, Cell> jumps_after = Jumps();
  ASSERT_EQ(jumps_after.size(), 2u);
  EXPECT_EQ(jumps_after.at(jumps.begin()->first).version, jumps.begin()->second.version);
  EXPECT_EQ(jumps_after.count(JumpKey(0, "fruit", "b", hv::Hash64FromString("pear"))), 1u);

  // The same note in another domain is another chunk.
  base::Result<std::shared_ptr<api::Chunk>> other = store_.Set(TerminalCode("pear", "fruit", nullptr, {}));
  ASSERT_TRUE(other.ok()) << other.error().Text();
  EXPECT_EQ((*other)->domain(), "fruit");
  items_after = Items();
  EXPECT_EQ(items_after.size(), 2u);
  EXPECT_EQ(items_after.count(ItemKey(hv::Hash64FromString("fruit"), hv::Hash64FromString("pear"))), 1u);
}

// Four references give three cells. Each jump key ends in the producer's seed, while its domain
// part comes from the reference and not from the producer.
TEST_P(TerminalTest, JumpCellsPerReference) {
  const uint64_t seed = hv::Hash64FromString("plum");
  const uint64_t fruit = hv::Hash64FromString("fruit");
  const uint64_t other = hv::Hash64FromString("other");
  base::Result<std::shared_ptr<api::Chunk>> chunk = store_.Set(TerminalCode(
      "plum", "fruit", nullptr,
      Refs({Ref("fruit", "ns", ""),       // no token: no cell
            Ref("fruit", "", "tok"),      // empty namespace: hashed like any text
            Ref("other", "ns", "tok"),    // another domain: its own id
            Ref("fruit", "ns", "tok")})));
  ASSERT_TRUE(chunk.ok()) << chunk.error().Text();

  std::map<std::string, Cell> jumps = Jumps();
  std::set<std::string> keys;
  for (const auto& [key, cell] : jumps) {
    keys.insert(key);
    EXPECT_EQ(cell.meta, 0);
    EXPECT_EQ(cell.expiration, 0u);
    // The value holds the reference alone: one record of field 8.
    api::Chunk only_ref = ChunkOf(cell);
    EXPECT_TRUE(only_ref.has_ref());
    EXPECT_EQ(only_ref.category(), api::CATEGORY_UNKNOWN);
    EXPECT_FALSE(only_ref.has_elemental());
    // A protobuf tag is the field number shifted left by three, plus the wire type: field 8 as a
    // length-delimited message gives 8 x 8 + 2 = 66, or 0x42. No other field is set, so it is the
    // first byte.
    EXPECT_EQ(cell.value.ToString()[0], '\x42');
  }
  EXPECT_EQ(keys, (std::set<std::string>{JumpKey(fruit, "", "tok", seed),
                                          JumpKey(other, "ns", "tok", seed),
                                          JumpKey(fruit, "ns", "tok", seed)}));
  // The empty namespace slot is XXH64 of no bytes, not 0.
  EXPECT_EQ(JumpKey(fruit, "", "tok", seed).substr(10, 8),
            std::string("\xef\x46\xdb\x37\x51\xd8\xe9\x99", 8));
  // The eight bytes taken at offset 10 above follow the 2-byte prefix and the 8-byte domain id;
  // read big-endian they are this constant.
  EXPECT_EQ(hv::Hash64FromString(""), kEmptyHash);
  // The item stays under the producer's domain, whatever a reference says:
  // the other domain's jump cell names an item key nobody wrote.
  EXPECT_EQ(Items().count(ItemKey(fruit, seed)), 1u);
  EXPECT_EQ(Items().count(ItemKey(other, seed)), 0u);
}

TEST_P(TerminalTest, ExpiryOfTheCells) {
  // With the wall clock, now + 3600 lies an hour ahead and the cells are still live when Cells()
  // scans them; a small fixed timestamp would put the expiry in the past.
  const uint64_t now = static_cast<uint64_t>(std::time(nullptr));
  auto session = std::make_shared<api::Session>();
  session->set_timestamp(now);

  // No span: never expires, with or without a session.
  ASSERT_TRUE(store_.Set(TerminalCode("a", "", nullptr, Refs({Ref("", "n", "a")})), session).ok());
  ASSERT_TRUE(store_.Set(TerminalCode("b", "", nullptr, Refs({Ref("", "n", "b")}))).ok());
  // A span: the session's timestamp plus the span, on every cell.
  ProducerFields fields;
  // TerminalCode takes no span, so this producer is built from ProducerFields directly. The span
  // must reach both the item and its jump cell, or one would outlive the other.
  fields.expires_after = 3600;
  fields.note = "c";
  fields.refs = Refs({Ref("", "n", "c")});
  ASSERT_TRUE(store_.Set(NewTerminalProducer(fields), session).ok());

  const uint64_t a = hv::Hash64FromString("a"), b = hv::Hash64FromString("b"),
                 c = hv::Hash64FromString("c");
  std::map<std::string, Cell> cells = store_.Cells();
  EXPECT_EQ(cells.at(ItemKey(0, a)).expiration, 0u);
  EXPECT_EQ(cells.at(JumpKey(0, "n", "a", a)).expiration, 0u);
  EXPECT_EQ(cells.at(ItemKey(0, b)).expiration, 0u);
  EXPECT_EQ(cells.at(ItemKey(0, c)).expiration, now + 3600);
  EXPECT_EQ(cells.at(JumpKey(0, "n", "c", c)).expiration, now + 3600);
}

TEST(ExpiryInstantTest, SumsSaturate) {
  using producer_internal::ExpiryInstant;
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  api::Session session;
  struct Case {
    uint64_t ts;
    bool has_session;
    uint64_t span;
    uint64_t want;
  };
  // With max = 2^64 - 1, (max - 5) + 10 would wrap to 4 and max + max to max - 1; both must give
  // max instead. (max - 10) + 10 reaches max exactly, without overflow. A zero span gives 0
  // whatever the timestamp, and without a session the timestamp counts as 0, so a span of 60 gives
  // 60.
  for (const Case& c : std::vector<Case>{{1000, true, 0, 0},
                                         {1000, false, 0, 0},
                                         {1000, true, 60, 1060},
                                         {1000, false, 60, 60},
                                         {max - 5, true, 10, max},
                                         {max, true, max, max},
                                         {max - 10, true, 10, max}}) {
    session.set_timestamp(c.ts);
    EXPECT_EQ(ExpiryInstant(c.has_session ? &session : nullptr, c.span), c.want)
        << c.ts << " + " << c.span;
  }
}

TEST_P(TerminalTest, ExistingItemIsReadOnceAndFailuresAreReported) {
  ASSERT_TRUE(store_.Set(TerminalCode("fig", "", Extra("kept"), {})).ok());
  const std::string fig = ItemKey(0, hv::Hash64FromString("fig"));
  const uint64_t version = store_.Cells().at(fig).version;

  // A read that fails is reported, not taken for "absent" (which would
  // write the item again over the stored one).
  base::Result<std::shared_ptr<api::Chunk>> chunk = testing::ProduceThrough(
      store_, nullptr, TerminalCode("fig", "", Extra("new"), {}), [&](testing::FaultyView& view) {
        // With this prefix FaultyView fails Get on the item and makes KeyExists answer false. A
        // producer that went by KeyExists alone would take the item for new; the error has to come
        // from the read itself, and it arrives unwrapped.
        view.fail_get_prefix = "im";
        view.get_error = base::Error::New(base::Code::Unavailable, "disk gone");
      });
  ASSERT_FALSE(chunk.ok());
  EXPECT_EQ(chunk.error().Text(), "disk gone: Unavailable");
  EXPECT_EQ(store_.Cells().at(fig).version, version);
  EXPECT_EQ(ChunkOf(store_.Cells().at(fig)).extra().value(), "kept");

  // A stored value that does not decode fails the same way; the cell stays.
  const std::string key = ItemKey(0, hv::Hash64FromString("kiwi"));
  {
    auto view = store_.substrate()->NewMutableView(nullptr).value();
    // The value is written straight through a view, since a producer would encode a valid chunk.
    // Both bytes carry the varint continuation bit, so the value ends inside its first tag and
    // cannot parse.
    ASSERT_TRUE(view->Set(base::Background(), Cell(Bytes::Copy(key), Bytes::Copy("\xff\xff")), true).ok());
    ASSERT_TRUE(view->Commit(0).ok());
    view->Discard();
  }
  chunk = store_.Set(TerminalCode("kiwi", "", nullptr, {}));
  ASSERT_FALSE(chunk.ok());
  EXPECT_EQ(store_.Cells().at(key).value.ToString(), "\xff\xff");
}

// The producer has an item cell and a jump cell to write, and each case fails one of them. The
// view may already have accepted the other, so the unchanged count shows that a failed Produce
// leaves neither behind.
TEST_P(TerminalTest, WriteFailuresAreWrappedAndNothingIsCommitted) {
  struct Case {
    const char* prefix;
    const char* want;
  };
  for (const Case& c : {Case{"im", "Set Chunk: full: ResourceExhausted: Internal"},
                        Case{"jm", "Set jump memory: full: ResourceExhausted: Internal"}}) {
    std::map<std::string, Cell> before = store_.Cells();
    base::Result<std::shared_ptr<api::Chunk>> chunk = testing::ProduceThrough(
        store_, nullptr, TerminalCode("lime", "", nullptr, Refs({Ref("", "n", "lime")})),
        [&](testing::FaultyView& view) {
          view.fail_set_prefix = c.prefix;
          view.set_error = base::Error::New(base::Code::ResourceExhausted, "full");
        });
    ASSERT_FALSE(chunk.ok());
    EXPECT_EQ(chunk.error().Text(), c.want);
    // The store's own code stays visible in the text, but a caller that tests the root code sees
    // the wrapper's Internal.
    EXPECT_TRUE(chunk.error().RootIs(base::Code::Internal));
    EXPECT_EQ(store_.Cells().size(), before.size()) << c.prefix;
  }
}

TEST_P(TerminalTest, NullReferenceIsRefused) {
  std::map<std::string, Cell> before = store_.Cells();
  // The valid reference comes before the null one, so its cell may already be pending when the
  // null is met; the count shows that it was not committed.
  base::Result<std::shared_ptr<api::Chunk>> chunk =
      store_.Set(TerminalCode("date", "", nullptr, Refs({Ref("", "n", "d"), nullptr})));
  ASSERT_FALSE(chunk.ok());
  EXPECT_NE(chunk.error().misuse(), base::Misuse::None);
  EXPECT_EQ(store_.Cells().size(), before.size());
}

// The index is offered through the host, so an empty recording means that the producer left it
// alone, not that there was none. IndexOverride gets no operation of its own here and SO()
// forwards to the store, so a seed drawn by the producer would move the generator state compared
// at the end.
TEST_P(TerminalTest, TerminalsAreNeverImpressed) {
  auto index = std::make_shared<testing::RecordingIndex>();
  auto host = std::make_shared<testing::IndexOverride>(store_.substrate(), index);
  auto before = store_.substrate()->SO().RNG()->State();
  base::Result<std::shared_ptr<api::Chunk>> chunk = testing::ProduceThrough(
      store_, host, TerminalCode("nut", "", nullptr, Refs({Ref("", "n", "nut")})));
  ASSERT_TRUE(chunk.ok()) << chunk.error().Text();
  EXPECT_TRUE(index->impressions.empty());
  EXPECT_EQ(store_.substrate()->SO().RNG()->State(), before);
}

TEST_P(TerminalTest, WriteItemMemoryWritesOverTheKey) {
  hv::SparseSegmented code = hv::Domain(5).NewSparseSegmentedFromSeed(kModel, 99).value();
  for (const char* note : {"first", "second"}) {
    // Each round opens and commits its own view, so the second write meets a stored cell rather
    // than a pending one. Unlike the producer in SameIdentitySharesOneItem, WriteItemMemory does
    // not keep an existing item.
    auto view = store_.substrate()->NewMutableView(nullptr).value();
    base::Result<std::shared_ptr<api::Chunk>> chunk = WriteItemMemory(
        base::Background(), *view, static_cast<int32_t>(hv::Category::BUNDLER) + 256, code, nullptr,
        0, note, "five", Extra(note));
    ASSERT_TRUE(chunk.ok()) << chunk.error().Text();
    EXPECT_FALSE((*chunk)->has_semantic());
    ASSERT_TRUE(view->Commit(0).ok());
    view->Discard();
  }
  // The key is the code's own (domain, seed); the second write replaced the
  // first; the metadata byte is the category's low byte.
  const Cell cell = store_.Cells().at(ItemKey(5, 99));
  api::Chunk stored = ChunkOf(cell);
  EXPECT_EQ(stored.note(), "second");
  // This text is stored as given and takes no part in the key, which uses the code's numeric
  // domain 5.
  EXPECT_EQ(stored.domain(), "five");
  EXPECT_EQ(stored.extra().value(), "second");
  // Adding 256 leaves the low byte as it was: 7 + 256 = 263, and 263 mod 256 is 7 again.
  EXPECT_EQ(cell.meta, 7);
  EXPECT_EQ(store_.CellsWithPrefix("jm").size(), 0u);
}

// Each TEST_P above runs once per place, with PlaceName supplying the suffix of its name;
// ExpiryInstantTest is a plain TEST and runs once.
INSTANTIATE_TEST_SUITE_P(Places, TerminalTest,
                         ::testing::Values(Place::kInMemory, Place::kOnDisk),
                         [](const auto& info) { return testing::PlaceName(info.param); });

}  // namespace
}  // namespace mirvanta::memory
