// The set and sequence producers and their index step, over the real store
// in memory and on disk.
#include "internal/memory/producer_set.h"

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "internal/hv/domain.h"
#include "internal/hv/ops.h"
#include "internal/hv/xxhash.h"
#include "internal/memory/picker.h"
#include "internal/memory/producer.h"
#include "internal/memory/producer_testing.h"

namespace mirvanta::memory {
namespace {

using google::protobuf::util::MessageDifferencer;
using testing::Impression;
using testing::IndexOverride;
using testing::ItemKey;
using testing::JumpKey;
using testing::Place;
using testing::ProduceThrough;
using testing::RecordingIndex;
using testing::Ref;
using testing::TestStore;
using HB = std::shared_ptr<hv::HyperBinary>;

// Most tests here run on this model. None of its lanes are expected to be skipped, whereas the
// larger model below is opened just where skipped lanes and high slots matter.
constexpr hv::Model kSmall = hv::Model::MODEL_64K_8BIT;
constexpr hv::Model kLarge = hv::Model::MODEL_4G_16BIT;

// Replaces the process-wide default domain for one scope. Restoring it in the destructor matters
// because a failed ASSERT leaves the test early, and later tests in the same process would
// otherwise still see the replaced domain.
class ScopedD0 {
 public:
  explicit ScopedD0(uint64_t id) : saved_(hv::D0()) { hv::SetD0(hv::Domain(id)); }
  ~ScopedD0() { hv::SetD0(saved_); }

 private:
  hv::Domain saved_;
};

ChunkReferenceSlice Refs(std::vector<std::shared_ptr<api::ChunkReference>> refs) {
  return ChunkReferenceSlice::FromVector(std::move(refs));
}

// Builds n codes of domain 0 from consecutive seeds: Seeded(kSmall, 3) uses 100, 101 and 102.
// Calls whose codes must differ need ranges that do not overlap, which is what `first` is for.
std::vector<HB> Seeded(hv::Model model, int n, uint64_t first = 100) {
  std::vector<HB> out;
  for (int i = 0; i < n; ++i) {
    out.push_back(std::make_shared<hv::SparseSegmented>(
        hv::Domain(0).NewSparseSegmentedFromSeed(model, first + i).value()));
  }
  return out;
}

// The seed the next draw of the store's stream gives, without drawing it.
uint64_t NextDraw(TestStore& store) { return store.substrate()->SO().RNG()->Copy()->Next(); }

// Runs producers against a real store while a recording index stands in for the store's own.
// `host_` wraps the store's substrate, so cells and the random stream stay those of `store_`, and
// a test can peek at the next seed, produce, and compare what `index_` collected.
class SetProducerTest : public ::testing::TestWithParam<Place> {
 protected:
  // Builds the store first, since `host_` wraps its substrate. Calling it again replaces store,
  // index and host together, so a test can change the model without keeping impressions or cells
  // of the previous store.
  void Open(hv::Model model) {
    store_ = std::make_unique<TestStore>(GetParam(), model);
    ASSERT_EQ(store_->failure(), "");
    index_ = std::make_shared<RecordingIndex>();
    host_ = std::make_shared<IndexOverride>(store_->substrate(), index_);
  }
  void SetUp() override { Open(kSmall); }

  // Goes through `host_`, so impressions land in `index_`. Calling `store_->Set` directly, as some
  // tests do, bypasses the recorder and leaves `index_` untouched.
  base::Result<std::shared_ptr<api::Chunk>> Produce(const std::shared_ptr<ChunkProducer>& p) {
    return ProduceThrough(*store_, host_, p);
  }

  // Stores terminals under ("", ns, note) and returns their codes.
  std::vector<HB> StoreTerminals(const std::string& domain, const std::string& ns,
                                 const std::vector<std::string>& notes) {
    std::vector<HB> codes;
    for (const std::string& note : notes) {
      // The note doubles as the reference's token and the reference carries the terminal's own
      // domain, so ByReference(domain, ns, note) finds this terminal.
      base::Result<std::shared_ptr<api::Chunk>> chunk =
          store_->Set(TerminalCode(note, domain, nullptr, Refs({Ref(domain, ns, note)})));
      EXPECT_TRUE(chunk.ok()) << chunk.error().Text();
      // The code is derived again from domain and note instead of being read from the chunk, which
      // gives the tests an independent expectation. An empty name maps to id 0 and not to D0;
      // EmptyDomainRulesOnceD0IsReplaced depends on that.
      codes.push_back(std::make_shared<hv::SparseSegmented>(
          hv::Domain(domain.empty() ? 0 : hv::Hash64FromString(domain))
              .NewSparseSegmentedFromSeedWord(store_->substrate()->SO().Model(), note)
              .value()));
    }
    return codes;
  }

  std::unique_ptr<TestStore> store_;
  std::shared_ptr<RecordingIndex> index_;
  std::shared_ptr<IndexOverride> host_;
};

// Checks the index step of one produce against the composition it must have
// made: member lanes on the members' own bits, skipped lanes, the whole on
// the composed vector's ON bits. Returns the number of skipped lanes.
size_t CheckImpressions(const std::vector<Impression>& got, const hv::Composite& c, uint64_t seed,
                        const std::string& member_letter, const std::string& whole_text,
                        const std::string& note) {
  // The expected domain is that of the composite's core, not the domain the chunk is stored under.
  // The two differ in the sequence test, where impressions carry 9 and the chunk lies under the
  // hash of "nine".
  const uint64_t domain = c.Core().Domain().ID();
  const uint32_t n = static_cast<uint32_t>(c.MemberCount());
  std::vector<Impression> want;
  size_t skipped = 0;
  // Composing again with the same seed replays the same groups in the same order. That is why
  // callers must peek at the draw before producing: `seed` has to be the one the produce consumed.
  auto composed = c.ComposeWithCallback(
      seed, [&](uint32_t seg, const std::array<uint32_t, 4>& offsets,
                const std::array<uint32_t, 4>& picked) {
        for (uint32_t k = 0; k < 4; ++k) {
          // An index at or past the member count means that no member supplied this lane, so
          // nothing may be impressed for it. With 6 members, picks 0 to 5 count and a pick of 6 is
          // skipped.
          if (picked[k] >= n) {
            ++skipped;
            continue;
          }
          HB member = c.Member(picked[k]).value();
          // Each member impression sits on one of that member's own bits.
          uint64_t slot = uint64_t{seg + k} * hv::SegmentSize(c.Model()) + offsets[k];
          EXPECT_TRUE(member->Core().On(static_cast<uint32_t>(slot)).value()) << slot;
          // The target is the member's own seed and the text carries its index, so a set's member
          // 2 with note "n" is expected as "s2:n".
          want.push_back({static_cast<uint32_t>(slot), domain, member->Core().SeedLow(),
                          member_letter + std::to_string(picked[k]) + ":" + note});
        }
        return base::Error();
      });
  EXPECT_TRUE(composed.ok());
  (void)hv::EachOnBit(base::Background(), **composed,
                      [&](const std::shared_ptr<base::Context>&, uint32_t on) {
                        // These entries follow the member lanes, and the comparison below goes by
                        // position, so the producer must keep that order too.
                        want.push_back({on, domain, c.Signature(), whole_text});
                        return base::Error();
                      });
  // A wrong count is reported without stopping, and the loop then compares the common prefix, so
  // the first diverging impression is still shown.
  EXPECT_EQ(got.size(), want.size());
  for (size_t i = 0; i < std::min(got.size(), want.size()); ++i) {
    const Impression& g = got[i];
    const Impression& w = want[i];
    if (g.slot != w.slot || g.domain != w.domain || g.target != w.target || g.debug != w.debug) {
      ADD_FAILURE() << "impression " << i << ": slot " << g.slot << " want " << w.slot << ", "
                    << g.debug << " want " << w.debug;
      // One shifted entry would make those after it differ as well, so reporting ends at the first
      // mismatch.
      break;
    }
  }
  return skipped;
}

TEST_P(SetProducerTest, IndexStepOfAGivenSet) {
  // Eleven members are the fewest that give a two-digit index, 10, for the check of the text
  // "s10:n".
  std::vector<HB> members = Seeded(kSmall, 11);
  auto set = hv::NewSet(hv::Domain(0), members).value();
  // Must be read before the produce, which consumes this very seed.
  const uint64_t r = NextDraw(*store_);
  base::Result<std::shared_ptr<api::Chunk>> chunk = Produce(FromSet(set, "n", "", nullptr, {}));
  ASSERT_TRUE(chunk.ok()) << chunk.error().Text();
  CheckImpressions(index_->impressions, *set, r, "s", "t:n", "n");
  // Member 10's text: decimal, no leading zero.
  std::set<std::string> texts;
  // The texts go into a set because a member usually wins many lanes and so repeats its text.
  for (const Impression& i : index_->impressions) texts.insert(i.debug);
  EXPECT_TRUE(texts.count("s10:n"));
  // One draw for the produce.
  EXPECT_NE(NextDraw(*store_), r);

  // The chunk: category SET, the set uncomposed as semantic, seeded with the
  // signature under domain 0.
  EXPECT_EQ((*chunk)->category(), api::SET);
  EXPECT_EQ((*chunk)->elemental().stable_hash(),
            hv::Domain(0).NewSparseSegmentedFromSeed(kSmall, set->Signature())->StableHash());
  const Cell cell = store_->Cells().at(ItemKey(0, set->Signature()));
  // A set's item cell carries meta 3, while the sequence test below expects 2.
  EXPECT_EQ(cell.meta, 3);
}

TEST_P(SetProducerTest, IndexStepOfAComposedSequenceUsesItsDomain) {
  // Composed in domain 9: the impressions carry 9; the texts are the
  // sequence's; an empty note leaves "Q:" alone.
  auto seq = hv::NewSequence(hv::Domain(9), Seeded(kSmall, 3)).value();
  // Composing gives the core a real domain, here 9. An uncomposed composite would have the
  // identity as its core, with domain 0, and could not show where the impressions' domain comes
  // from.
  auto composed = seq->Compose(77).value();
  // Compose hands back the general composite type, while FromSequence takes a sequence, so the
  // test must first prove that the result still is one.
  auto as_seq = std::dynamic_pointer_cast<const hv::Sequence>(composed);
  ASSERT_NE(as_seq, nullptr);
  const uint64_t r = NextDraw(*store_);
  base::Result<std::shared_ptr<api::Chunk>> chunk =
      Produce(FromSequence(as_seq, "", "nine", nullptr, {}));
  ASSERT_TRUE(chunk.ok()) << chunk.error().Text();
  ASSERT_FALSE(index_->impressions.empty());
  EXPECT_EQ(index_->impressions.front().domain, 9u);
  CheckImpressions(index_->impressions, *as_seq, r, "S", "Q:", "");
  EXPECT_EQ((*chunk)->category(), api::SEQUENCE);
  // The key is looked up with the signature of the uncomposed `seq`, so this also checks that
  // composing left the signature, and with it the chunk's identity, unchanged.
  EXPECT_EQ(store_->Cells().at(ItemKey(hv::Hash64FromString("nine"), seq->Signature())).meta, 2);
}

TEST_P(SetProducerTest, LargeModelSkipsLanesAndReachesTheTopSlots) {
  // Replaces the small store that SetUp opened, along with its index and host.
  Open(kLarge);
  size_t skipped_total = 0;
  for (int n : {6, 7, 10}) {
    // CheckImpressions compares the whole recorded list, so entries from the previous size must go
    // first.
    index_->impressions.clear();
    // The first seed grows with n, which keeps the members of the three sets apart: 6000 to 6005,
    // 7000 to 7006 and 10000 to 10009.
    auto set = hv::NewSet(hv::Domain(0), Seeded(kLarge, n, 1000 * n)).value();
    const uint64_t r = NextDraw(*store_);
    base::Result<std::shared_ptr<api::Chunk>> chunk =
        Produce(FromSet(set, "big", "", nullptr, {}));
    ASSERT_TRUE(chunk.ok()) << n << ": " << chunk.error().Text();
    skipped_total += CheckImpressions(index_->impressions, *set, r, "s", "t:big", "big");
    // Slots above 2^31 are met: the slot arithmetic is unsigned.
    uint32_t top = 0;
    for (const Impression& i : index_->impressions) top = std::max(top, i.slot);
    EXPECT_GT(top, uint32_t{1} << 31);
  }
  // Checked on the sum, so the test does not require that each single size leaves lanes without a
  // member.
  EXPECT_GT(skipped_total, 0u);
}

TEST_P(SetProducerTest, NoPickersWritesNothing) {
  std::map<std::string, Cell> before = store_->Cells();
  const uint64_t r = NextDraw(*store_);
  // Covers both ways to end up without pickers: an empty token list and a null composite. The
  // first producer also has a reference, so a jump cell written too early would change the cell
  // count.
  for (const auto& producer :
       {FromTokenSet("ns", {}, "n", "", nullptr, Refs({Ref("", "x", "y")})),
        FromTokenSequence("ns", {}, "n", "", nullptr, {}), FromSet(nullptr, "n", "", nullptr, {}),
        FromSequence(nullptr, "n", "", nullptr, {})}) {
    base::Result<std::shared_ptr<api::Chunk>> chunk = Produce(producer);
    ASSERT_FALSE(chunk.ok());
    EXPECT_EQ(chunk.error().Text(), "no pickers?: FailedPrecondition");
  }
  EXPECT_EQ(store_->Cells().size(), before.size());
  EXPECT_TRUE(index_->impressions.empty());
  // An unchanged next draw shows that the failure comes before the index step, which is where the
  // seed is taken.
  EXPECT_EQ(NextDraw(*store_), r);
}

TEST_P(SetProducerTest, MissingTokenFailsWholeProduce) {
  StoreTerminals("", "fruit", {"apple", "pear"});
  std::map<std::string, Cell> before = store_->Cells();
  // The unknown token sits in the middle for the set and at the end for the sequence, so tokens
  // found before it must not lead to a partial composite. The set's reference must leave no jump
  // cell either.
  for (const auto& producer :
       {FromTokenSet("fruit", {"apple", "durian", "pear"}, "n", "", nullptr, Refs({Ref("", "s", "1")})),
        FromTokenSequence("fruit", {"apple", "pear", "durian"}, "n", "", nullptr, {})}) {
    base::Result<std::shared_ptr<api::Chunk>> chunk = store_->Set(producer);
    ASSERT_FALSE(chunk.ok());
    EXPECT_TRUE(chunk.error().Is(base::Code::NotFound)) << chunk.error().Text();
  }
  EXPECT_EQ(store_->Cells().size(), before.size());
}

TEST_P(SetProducerTest, TokenDomains) {
  // The same notes are stored in both domains, so either lookup would succeed; the signature of
  // the result then tells which domain was really read.
  std::vector<HB> plain = StoreTerminals("", "fruit", {"apple", "pear"});
  std::vector<HB> dotted = StoreTerminals("d", "fruit", {"apple", "pear"});
  const uint64_t d = hv::Hash64FromString("d");

  // A token set always looks in the default domain; the chunk is under "d".
  base::Result<std::shared_ptr<api::Chunk>> set =
      Produce(FromTokenSet("fruit", {"apple", "pear"}, "s", "d", nullptr, {}));
  ASSERT_TRUE(set.ok()) << set.error().Text();
  // Members come from the default domain while the set itself is built in "d". Expecting `dotted`
  // here would describe the sequence's rule instead.
  auto want_set = hv::NewSet(hv::Domain(d), plain).value();
  EXPECT_EQ(store_->Cells().count(ItemKey(d, want_set->Signature())), 1u);

  // A token sequence looks in its own domain.
  base::Result<std::shared_ptr<api::Chunk>> seq =
      Produce(FromTokenSequence("fruit", {"pear", "apple"}, "q", "d", nullptr, {}));
  ASSERT_TRUE(seq.ok()) << seq.error().Text();
  // The tokens were given as pear, apple, so the expected members are swapped against `dotted`,
  // which holds apple first. Order is part of a sequence's identity.
  auto want_seq = hv::NewSequence(hv::Domain(d), {dotted[1], dotted[0]}).value();
  EXPECT_EQ(store_->Cells().count(ItemKey(d, want_seq->Signature())), 1u);

  // Without a step picker the sequence has the signature of NewSequence of
  // the same codes: FromSequence of that sequence is the same identity.
  base::Result<std::shared_ptr<api::Chunk>> again =
      Produce(FromSequence(want_seq, "other note", "d", nullptr, {}));
  ASSERT_TRUE(again.ok());
  // The stored chunk is returned as it was, so the note is still "q" and "other note" is dropped.
  EXPECT_EQ((*again)->note(), "q");

  // With a step picker the step is the picked code.
  HB step = Seeded(kSmall, 1, 555)[0];
  auto stepped = NewSequenceProducer(
      nullptr,
      CodePickerSlice::FromVector({ByReference("d", "fruit", "apple"), ByReference("d", "fruit", "pear")}),
      CodeAsPicker(step), ProducerFields{0, "st", "d", nullptr, {}});
  ASSERT_TRUE(Produce(stepped).ok());
  auto want_stepped = hv::NewSequenceWithStep(hv::Domain(d), step, dotted).value();
  EXPECT_EQ(store_->Cells().count(ItemKey(d, want_stepped->Signature())), 1u);
}

TEST_P(SetProducerTest, EmptyDomainRulesOnceD0IsReplaced) {
  // Terminals and references of the empty domain are stored under id 0
  // whatever D0 holds, while token pickers and composites built from
  // pickers read the empty name as D0. Stored memories rely on both.
  ScopedD0 d0(0x77);
  std::vector<HB> plain = StoreTerminals("", "fruit", {"apple"});
  // The key's last field is the code's seed. It is given as 0 and then cut off with the prefix, so
  // the match does not depend on which code the reference leads to.
  EXPECT_EQ(store_->CellsWithPrefix(JumpKey(0, "fruit", "apple", 0).substr(0, 26)).size(), 1u);
  base::Result<std::shared_ptr<api::Chunk>> set =
      Produce(FromTokenSet("fruit", {"apple"}, "s", "", nullptr, {}));
  ASSERT_FALSE(set.ok());
  EXPECT_TRUE(set.error().Is(base::Code::NotFound)) << set.error().Text();

  // Members found by code: the set is built in D0 but stored under id 0.
  auto producer = NewSetProducer(nullptr, CodePickerSlice::FromVector({CodeAsPicker(plain[0])}),
                                 ProducerFields{0, "s", "", nullptr, {}});
  // Makes sure that the front impression examined below comes from the next produce.
  index_->impressions.clear();
  base::Result<std::shared_ptr<api::Chunk>> built = Produce(producer);
  ASSERT_TRUE(built.ok()) << built.error().Text();
  // The signature is computed in domain 0x77, yet the key below uses id 0: building follows D0,
  // storing does not.
  auto in_d0 = hv::NewSet(hv::Domain(0x77), plain).value();
  EXPECT_EQ(store_->Cells().count(ItemKey(0, in_d0->Signature())), 1u);
  // An uncomposed set's core is the identity (domain 0), so the impressions
  // carry 0 although the set belongs to D0.
  ASSERT_FALSE(index_->impressions.empty());
  EXPECT_EQ(index_->impressions.front().domain, 0u);
}

TEST_P(SetProducerTest, SameIdentityStillImpressesAndDraws) {
  std::vector<HB> codes = StoreTerminals("", "fruit", {"apple", "pear"});
  // The two producers reach one identity by different routes, the first through token pickers and
  // the second by holding the set. The second brings another note and one more reference.
  auto first = FromTokenSet("fruit", {"apple", "pear"}, "one", "", nullptr, Refs({Ref("", "sets", "a")}));
  auto second = NewSetProducer(
      hv::NewSet(hv::Domain(0), codes).value(), CodePickerSlice(),
      ProducerFields{0, "two", "", nullptr, Refs({Ref("", "sets", "a"), Ref("", "sets", "b")})});
  base::Result<std::shared_ptr<api::Chunk>> one = Produce(first);
  ASSERT_TRUE(one.ok()) << one.error().Text();
  const size_t once = index_->impressions.size();
  const uint64_t r = NextDraw(*store_);
  base::Result<std::shared_ptr<api::Chunk>> two = Produce(second);
  ASSERT_TRUE(two.ok()) << two.error().Text();
  EXPECT_TRUE(MessageDifferencer::Equals(**one, **two));
  EXPECT_EQ((*two)->note(), "one");
  // The repeated produce impresses as many entries as the first, although its item is already
  // stored: the index step runs before the lookup of the item.
  EXPECT_EQ(index_->impressions.size(), 2 * once);
  EXPECT_NE(NextDraw(*store_), r);
  const uint64_t sig = hv::NewSet(hv::Domain(0), codes).value()->Signature();
  // References are written even when the item exists, so the new token "b" now leads to the stored
  // chunk while "a" stays as it was.
  EXPECT_EQ(store_->Cells().count(JumpKey(0, "sets", "b", sig)), 1u);
}

TEST_P(SetProducerTest, GivenWholeIgnoresPickers) {
  auto set = hv::NewSet(hv::Domain(0), Seeded(kSmall, 2)).value();
  // Nothing is stored under this reference, so resolving the picker would fail with NotFound;
  // success shows that it was left alone.
  auto producer = NewSetProducer(set, CodePickerSlice::FromVector({ByReference("", "none", "x")}),
                                 ProducerFields{0, "w", "", nullptr, {}});
  base::Result<std::shared_ptr<api::Chunk>> chunk = Produce(producer);
  ASSERT_TRUE(chunk.ok()) << chunk.error().Text();
}

TEST_P(SetProducerTest, AbsentInputsAreRefused) {
  HB code = Seeded(kSmall, 1)[0];
  // A picker that runs without error yet hands over no code, which is a different case from a null
  // picker in the list.
  auto null_code = std::make_shared<CodePickerFunc>(
      [](const std::shared_ptr<base::Context>& ctx, SubstrateView&, const OnPickedCode& cb) {
        return cb(ctx, nullptr, nullptr);
      });
  struct Case {
    const char* name;
    std::shared_ptr<ChunkProducer> producer;
    std::shared_ptr<Substrate> host;  // null: the recording host
  };
  // Keeps the recording index but supplies a default-constructed sparse operation, so the refusal
  // comes from the host and not from the set, which is a valid one.
  auto zero_so = std::make_shared<IndexOverride>(store_->substrate(), index_, hv::SparseOperation());
  std::vector<Case> cases = {
      {"zero set", FromSet(std::make_shared<hv::Set>(), "z", "", nullptr, {}), nullptr},
      {"zero sequence", FromSequence(std::make_shared<hv::Sequence>(), "z", "", nullptr, {}), nullptr},
      {"null picker",
       NewSetProducer(nullptr, CodePickerSlice::FromVector({CodeAsPicker(code), nullptr}),
                      ProducerFields{0, "z", "", nullptr, {}}),
       nullptr},
      {"null code",
       NewSetProducer(nullptr, CodePickerSlice::FromVector({null_code}),
                      ProducerFields{0, "z", "", nullptr, {}}),
       nullptr},
      {"null step code",
       NewSequenceProducer(nullptr, CodePickerSlice::FromVector({CodeAsPicker(code)}), null_code,
                           ProducerFields{0, "z", "", nullptr, {}}),
       nullptr},
      {"zero sparse operation",
       FromSet(hv::NewSet(hv::Domain(0), {code}).value(), "z", "", nullptr, {}), zero_so},
  };
  std::map<std::string, Cell> before = store_->Cells();
  for (const Case& c : cases) {
    base::Result<std::shared_ptr<api::Chunk>> chunk =
        ProduceThrough(*store_, c.host ? c.host : host_, c.producer);
    ASSERT_FALSE(chunk.ok()) << c.name;
    // A misuse mark tells a refused argument from an ordinary failure such as NotFound, which a
    // caller could meet with correct input.
    EXPECT_NE(chunk.error().misuse(), base::Misuse::None) << c.name << ": " << chunk.error().Text();
  }
  EXPECT_EQ(store_->Cells().size(), before.size());
}

TEST_P(SetProducerTest, FailedImpressionEndsProduceAndStays) {
  auto set = hv::NewSet(hv::Domain(0), Seeded(kSmall, 3)).value();
  // The index is told to fail at 3, and three impressions are expected to remain afterwards. The
  // reference given to the producer shows that no jump cell follows a failed index step.
  index_->fail_at = 3;
  index_->fail_with = base::Error::New(base::Code::Unavailable, "index down");
  std::map<std::string, Cell> before = store_->Cells();
  base::Result<std::shared_ptr<api::Chunk>> chunk =
      Produce(FromSet(set, "f", "", nullptr, Refs({Ref("", "n", "f")})));
  ASSERT_FALSE(chunk.ok());
  // The index's error must arrive unchanged; a failed jump write, by contrast, is wrapped with a
  // prefix.
  EXPECT_EQ(chunk.error().Text(), "index down: Unavailable");
  // Impressions are not part of the view and are not rolled back.
  EXPECT_EQ(index_->impressions.size(), 3u);
  EXPECT_EQ(store_->Cells().size(), before.size());
}

TEST_P(SetProducerTest, WithoutIndexTheSameCells) {
  TestStore plain(GetParam(), kSmall);
  ASSERT_EQ(plain.failure(), "");
  // The same kind of wrapper with a null index, so the two produces differ in the index step and
  // not in the way they are run.
  auto no_index = std::make_shared<IndexOverride>(plain.substrate(), nullptr);
  auto set = hv::NewSet(hv::Domain(0), Seeded(kSmall, 4)).value();
  auto producer = FromSet(set, "w", "x", nullptr, Refs({Ref("x", "n", "w")}));
  const uint64_t r = NextDraw(plain);
  ASSERT_TRUE(Produce(producer).ok());
  ASSERT_TRUE(ProduceThrough(plain, no_index, producer).ok());
  EXPECT_EQ(NextDraw(plain), r);  // no index: no draw
  // Item cells are read under the prefix "im" and jump cells under "jm". Comparing them across two
  // separate stores shows that the index leaves no trace in the cells.
  auto a = store_->CellsWithPrefix("im"), b = plain.CellsWithPrefix("im");
  auto ja = store_->CellsWithPrefix("jm"), jb = plain.CellsWithPrefix("jm");
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(ja.size(), 1u);
  EXPECT_EQ(a.begin()->first, b.begin()->first);
  EXPECT_EQ(a.begin()->second.value.ToString(), b.begin()->second.value.ToString());
  EXPECT_EQ(ja.begin()->first, jb.begin()->first);
}

TEST_P(SetProducerTest, OneDrawPerProduceAcrossThreads) {
  // Every produce with an index draws exactly once from the shared stream.
  constexpr int kThreads = 8, kEach = 5;
  // Copied before the threads start, so it can be advanced by the expected number of draws
  // afterwards.
  std::shared_ptr<hv::RandomGenerator> expected = store_->substrate()->SO().RNG()->Copy();
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Seeds are spaced so that no two sets share a member: thread 7 in round 4 uses 10740 to
        // 10742. Each of the 40 produces therefore has its own members.
        auto set = hv::NewSet(hv::Domain(0), Seeded(kSmall, 3, 10000 + 100 * t + 10 * i)).value();
        if (!store_->Set(FromSet(set, "t", "", nullptr, {})).ok()) ++failures;
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // The order in which threads draw is open, but the stream's final state depends just on the
  // number of draws, here 8 x 5 = 40. A lost or doubled draw would leave the states different.
  for (int i = 0; i < kThreads * kEach; ++i) expected->Next();
  EXPECT_EQ(store_->substrate()->SO().RNG()->State(), expected->State());
}

// Runs the suite once per place, with the place's name as suffix, so a failure tells whether the
// store was in memory or on disk.
INSTANTIATE_TEST_SUITE_P(Places, SetProducerTest,
                         ::testing::Values(Place::kInMemory, Place::kOnDisk),
                         [](const auto& info) { return testing::PlaceName(info.param); });

}  // namespace
}  // namespace mirvanta::memory
