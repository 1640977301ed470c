// The EAV, association and vector producers and their index steps, over the
// real store in memory and on disk.
#include <array>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "internal/hv/domain.h"
#include "internal/hv/ops.h"
#include "internal/hv/proto_load.h"
#include "internal/hv/xxhash.h"
#include "internal/memory/associative_index.h"
#include "internal/memory/picker.h"
#include "internal/memory/producer.h"
#include "internal/memory/producer_association.h"
#include "internal/memory/producer_eav.h"
#include "internal/memory/producer_testing.h"
#include "internal/memory/producer_vector.h"

namespace mirvanta::memory {
namespace {

using google::protobuf::util::MessageDifferencer;
using testing::Impression;
using testing::IndexOverride;
using testing::ItemKey;
using testing::Place;
using testing::ProduceThrough;
using testing::RecordingIndex;
using testing::Ref;
using testing::TestStore;
using HB = std::shared_ptr<hv::HyperBinary>;
using SS = std::shared_ptr<hv::SparseSegmented>;
using Produced = base::Result<std::shared_ptr<api::Chunk>>;

constexpr hv::Model kModel = hv::Model::MODEL_64K_8BIT;
constexpr hv::Model kOther = hv::Model::MODEL_1M_10BIT;

class ScopedD0 {
 public:
  explicit ScopedD0(uint64_t id) : saved_(hv::D0()) { hv::SetD0(hv::Domain(id)); }
  ~ScopedD0() { hv::SetD0(saved_); }

 private:
  hv::Domain saved_;
};

SS Code(uint64_t seed, hv::Model model = kModel) {
  return std::make_shared<hv::SparseSegmented>(
      hv::Domain(0).NewSparseSegmentedFromSeed(model, seed).value());
}

uint64_t IdOf(const std::string& name) { return name.empty() ? 0 : hv::Hash64FromString(name); }

// The seed the next draw of the store's stream gives, without drawing it.
uint64_t NextDraw(TestStore& store) { return store.substrate()->SO().RNG()->Copy()->Next(); }

// What one lane kind must be impressed with: the target and the text.
struct LaneRule {
  uint64_t target;
  std::string text;
};

// The impressions one index step must make for composite `c` composed with
// `seed`: a lane whose picked index has a rule is impressed at (seg + k) x S
// + offset with that rule (and must sit on that member's own bits); other
// lanes are skipped; then, when `whole` is given, every ON bit of the
// composition under the signature with that text. The domain argument is
// the domain of the composite's own core.
std::vector<Impression> Expected(const hv::Composite& c, uint64_t seed,
                                 const std::map<uint32_t, LaneRule>& lanes,
                                 const std::optional<std::string>& whole) {
  const uint64_t domain = c.Core().Domain().ID();
  std::vector<Impression> want;
  auto composed = c.ComposeWithCallback(
      seed, [&](uint32_t seg, const std::array<uint32_t, 4>& offsets,
                const std::array<uint32_t, 4>& picked) {
        for (uint32_t k = 0; k < 4; ++k) {
          auto rule = lanes.find(picked[k]);
          if (rule == lanes.end()) continue;
          const uint32_t slot = (seg + k) * hv::SegmentSize(c.Model()) + offsets[k];
          EXPECT_TRUE(c.Member(picked[k]).value()->Core().On(slot).value()) << slot;
          want.push_back({slot, domain, rule->second.target, rule->second.text});
        }
        return base::Error();
      });
  EXPECT_TRUE(composed.ok()) << composed.error().Text();
  if (composed.ok() && whole) {
    (void)hv::EachOnBit(base::Background(), **composed,
                        [&](const std::shared_ptr<base::Context>&, uint32_t on) {
                          want.push_back({on, domain, c.Signature(), *whole});
                          return base::Error();
                        });
  }
  return want;
}

void ExpectImpressions(const std::vector<Impression>& got, const std::vector<Impression>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    const Impression& g = got[i];
    const Impression& w = want[i];
    if (g.slot != w.slot || g.domain != w.domain || g.target != w.target || g.debug != w.debug) {
      FAIL() << "impression " << i << ": slot " << g.slot << " want " << w.slot << ", target "
             << g.target << " want " << w.target << ", " << g.debug << " want " << w.debug;
    }
  }
}

class RelationProducerTest : public ::testing::TestWithParam<Place> {
 protected:
  RelationProducerTest() : store_(GetParam(), kModel) {}
  void SetUp() override {
    ASSERT_EQ(store_.failure(), "");
    index_ = std::make_shared<RecordingIndex>();
    host_ = std::make_shared<IndexOverride>(store_.substrate(), index_);
    bare_ = std::make_shared<IndexOverride>(store_.substrate(), nullptr);
  }

  // Through the recording index (`host_`), or through `host`.
  Produced Produce(const std::shared_ptr<ChunkProducer>& p,
                   const std::shared_ptr<Substrate>& host = nullptr) {
    return ProduceThrough(store_, host ? host : host_, p);
  }

  // Stores a terminal under ("", "t", note) and returns its code.
  SS StoreTerminal(const std::string& note) {
    Produced chunk = store_.Set(
        TerminalCode(note, "", nullptr, ChunkReferenceSlice::FromVector({Ref("", "t", note)})));
    EXPECT_TRUE(chunk.ok()) << chunk.error().Text();
    return std::make_shared<hv::SparseSegmented>(
        hv::Domain(0).NewSparseSegmentedFromSeedWord(kModel, note).value());
  }

  // Expects `p` to fail with `text` (or, when `text` is empty, with a
  // refusal), leaving the store's cells and the index as they were.
  void ExpectFailsClean(const std::string& name, const std::shared_ptr<ChunkProducer>& p,
                        const std::string& text,
                        const std::shared_ptr<Substrate>& host = nullptr) {
    const size_t cells = store_.Cells().size();
    const size_t impressions = index_->impressions.size();
    Produced chunk = Produce(p, host);
    ASSERT_FALSE(chunk.ok()) << name;
    if (text.empty()) {
      EXPECT_NE(chunk.error().misuse(), base::Misuse::None) << name << ": " << chunk.error().Text();
    } else {
      EXPECT_EQ(chunk.error().Text(), text) << name;
    }
    EXPECT_EQ(store_.Cells().size(), cells) << name;
    EXPECT_EQ(index_->impressions.size(), impressions) << name;
  }

  TestStore store_;
  std::shared_ptr<RecordingIndex> index_;
  std::shared_ptr<IndexOverride> host_;  // the recording index
  std::shared_ptr<IndexOverride> bare_;  // no index
};

TEST_P(RelationProducerTest, EAVImpressesMembersAndWhole) {
  SS e = Code(1), a = Code(2), v = Code(3);
  struct Case {
    const char* name;
    std::shared_ptr<hv::EAV> eav;
    base::Result<std::shared_ptr<ChunkProducer>> producer;
  };
  std::vector<Case> cases;
  cases.push_back({"triple", hv::NewEAV(hv::Domain(0), e, a, v).value(),
                   EAV(e, a, v, "n", "", nullptr, {})});
  cases.push_back({"pair", hv::NewKeyValue(hv::Domain(0), a, v).value(),
                   KeyValue(a, v, "n", "", nullptr, {})});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.producer.ok()) << c.producer.error().Text();
    index_->impressions.clear();
    const uint64_t r = NextDraw(store_);
    Produced chunk = Produce(*c.producer);
    ASSERT_TRUE(chunk.ok()) << chunk.error().Text();
    EXPECT_NE(NextDraw(store_), r);  // one draw

    std::map<uint32_t, LaneRule> lanes;
    for (uint32_t i = 0; i < static_cast<uint32_t>(c.eav->MemberCount()); ++i) {
      lanes[i] = {c.eav->Member(i).value()->Core().SeedLow(), "E" + std::to_string(i) + ":n"};
    }
    ExpectImpressions(index_->impressions, Expected(*c.eav, r, lanes, "E:n"));
    // A pair has two members: no value text "E2:" and no entity read.
    std::set<std::string> texts;
    for (const Impression& i : index_->impressions) texts.insert(i.debug);
    EXPECT_EQ(texts.count("E2:n"), c.eav->MemberCount() == 3 ? 1u : 0u);

    // The chunk: category EAV, the composite uncomposed as semantic, the
    // elemental seeded with the signature under domain 0.
    EXPECT_EQ((*chunk)->category(), api::EAV);
    EXPECT_TRUE(MessageDifferencer::Equals((*chunk)->semantic(), *hv::ProtoLoad(*c.eav).value()));
    EXPECT_EQ((*chunk)->elemental().stable_hash(),
              hv::Domain(0).NewSparseSegmentedFromSeed(kModel, c.eav->Signature())->StableHash());
    EXPECT_EQ(store_.Cells().at(ItemKey(0, c.eav->Signature())).meta, 4);
  }

  // EAV without entity is the key-value pair: the same identity, so the
  // second produce returns the chunk stored first.
  auto no_entity = EAV(nullptr, a, v, "other", "", nullptr, {});
  ASSERT_TRUE(no_entity.ok());
  Produced again = Produce(*no_entity);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ((*again)->note(), "n");
}

TEST_P(RelationProducerTest, EAVFromPickers) {
  SS e = StoreTerminal("entity"), a = StoreTerminal("attr"), v = StoreTerminal("val");
  auto by = [](const char* token) { return ByReference("", "t", token); };

  Produced triple = Produce(NewEAVProducer(nullptr, by("entity"), by("attr"), by("val"),
                                           ProducerFields{0, "tr", "", nullptr, {}}));
  ASSERT_TRUE(triple.ok()) << triple.error().Text();
  auto want = hv::NewEAV(hv::Domain(0), e, a, v).value();
  EXPECT_EQ(store_.Cells().count(ItemKey(0, want->Signature())), 1u);
  // Members picked from memory are impressed under their chunks' seeds.
  std::set<uint64_t> targets;
  for (const Impression& i : index_->impressions) targets.insert(i.target);
  EXPECT_EQ(targets, (std::set<uint64_t>{e->SeedLow(), a->SeedLow(), v->SeedLow(),
                                         want->Signature()}));

  // Without entity picker: a key-value pair of the same identity as
  // KeyValue of the two codes, whose producer then finds it stored.
  Produced pair = Produce(
      NewEAVProducer(nullptr, nullptr, by("attr"), by("val"), ProducerFields{0, "kv", "", nullptr, {}}));
  ASSERT_TRUE(pair.ok()) << pair.error().Text();
  Produced same = Produce(*KeyValue(a, v, "later", "", nullptr, {}));
  ASSERT_TRUE(same.ok());
  EXPECT_EQ((*same)->note(), "kv");

  // Without attribute or value picker: "no pickers?", nothing written and
  // no draw; a token without jump cell: NotFound, nothing committed.
  const uint64_t r = NextDraw(store_);
  ExpectFailsClean("no value", NewEAVProducer(nullptr, by("entity"), by("attr"), nullptr, {}),
                   "no pickers?: FailedPrecondition");
  ExpectFailsClean("no attribute", NewEAVProducer(nullptr, nullptr, nullptr, by("val"), {}),
                   "no pickers?: FailedPrecondition");
  ExpectFailsClean("null composite", FromEAV(nullptr, "n", "", nullptr, {}),
                   "no pickers?: FailedPrecondition");
  EXPECT_EQ(NextDraw(store_), r);
  Produced missing = Produce(NewEAVProducer(nullptr, by("entity"), by("attr"), by("nothing"),
                                            ProducerFields{0, "m", "", nullptr,
                                                           ChunkReferenceSlice::FromVector(
                                                               {Ref("", "x", "m")})}));
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Is(base::Code::NotFound)) << missing.error().Text();
}

TEST_P(RelationProducerTest, DomainIdsOnceD0IsReplaced) {
  // The EAV producer's chunk follows FromDomain: the empty name is D0 as it
  // stands; the association and vector producers store the empty name
  // under 0 whatever D0 holds. A named domain is its XXH64 for all three.
  ScopedD0 d0(0x77);
  SS x = Code(1), y = Code(2);
  for (const std::string domain : {"", "d"}) {
    SCOPED_TRACE(domain);
    const hv::Domain built_in = hv::FromDomain(domain);
    auto eav = hv::NewKeyValue(built_in, x, y).value();
    auto assoc = hv::NewAssociation(built_in, x, "dec", y, 1.0).value();
    auto vec = hv::NewVector(built_in, kModel, "o", {0.5}, nullptr).value();
    struct Case {
      std::shared_ptr<ChunkProducer> producer;
      uint64_t id;
      uint64_t signature;
    };
    const Case cases[] = {
        {*KeyValue(x, y, "kv", domain, nullptr, {}), domain.empty() ? 0x77 : IdOf(domain),
         eav->Signature()},
        {*Association(x, "dec", y, "as", domain, nullptr, {}), IdOf(domain), assoc->Signature()},
        {Vector("o", {0.5}, nullptr, "ve", domain, nullptr, {}), IdOf(domain), vec->Signature()},
    };
    for (const Case& c : cases) {
      Produced chunk = Produce(c.producer);
      ASSERT_TRUE(chunk.ok()) << chunk.error().Text();
      EXPECT_EQ((*chunk)->domain(), domain);  // the name, as given
      EXPECT_EQ(store_.Cells().count(ItemKey(c.id, c.signature)), 1u) << (*chunk)->note();
    }
  }
}

TEST_P(RelationProducerTest, ModelMismatches) {
  SS m0 = Code(1), m1 = Code(2, kOther);
  struct Ctor {
    const char* name;
    base::Result<std::shared_ptr<ChunkProducer>> producer;
    const char* text;
  };
  const Ctor ctors[] = {
      {"EAV", EAV(m0, m1, m0, "n", "", nullptr, {}), "model mismatch?: InvalidArgument"},
      {"EAV value", EAV(m0, m0, m1, "n", "", nullptr, {}), "model mismatch?: InvalidArgument"},
      {"KeyValue", KeyValue(m0, m1, "n", "", nullptr, {}), "model mismatched?: InvalidArgument"},
      {"EAV pair", EAV(nullptr, m0, m1, "n", "", nullptr, {}),
       "model mismatched?: InvalidArgument"},
      {"Association", Association(m0, "d", m1, "n", "", nullptr, {}),
       "model mismatch?: InvalidArgument"},
      {"WeightedAssociation", WeightedAssociation(m0, "d", m1, 2.0, "n", "", nullptr, {}),
       "model mismatch?: InvalidArgument"},
  };
  for (const Ctor& c : ctors) {
    ASSERT_FALSE(c.producer.ok()) << c.name;
    EXPECT_EQ(c.producer.error().Text(), c.text) << c.name;
  }
  // The same mismatches met at produce time, from pickers, write nothing.
  auto code = [](const SS& s) { return CodeAsPicker(s); };
  ExpectFailsClean("EAV pickers",
                   NewEAVProducer(nullptr, code(m0), code(m0), code(m1), ProducerFields{}),
                   "model mismatch?: InvalidArgument");
  ExpectFailsClean("pair pickers",
                   NewEAVProducer(nullptr, nullptr, code(m0), code(m1), ProducerFields{}),
                   "model mismatch?: InvalidArgument");
  ExpectFailsClean("association pickers",
                   NewAssociationProducer(nullptr, code(m0), "d", code(m1), 1.0, ProducerFields{}),
                   "model mismatch?: InvalidArgument");
  // The vector takes the substrate's model; a step of another is refused
  // as every code of another model than the store's is.
  ExpectFailsClean("vector step", Vector("o", {0.5}, code(m1), "n", "", nullptr, {}),
                   "model mismatch?: InvalidArgument");
}

TEST_P(RelationProducerTest, AbsentInputsAreRefused) {
  SS x = Code(1), y = Code(2);
  // Constructors refuse a missing vector.
  const base::Result<std::shared_ptr<ChunkProducer>> ctors[] = {
      EAV(x, nullptr, y, "n", "", nullptr, {}),
      EAV(x, y, nullptr, "n", "", nullptr, {}),
      KeyValue(nullptr, y, "n", "", nullptr, {}),
      Association(nullptr, "d", y, "n", "", nullptr, {}),
      WeightedAssociation(x, "d", nullptr, 1.0, "n", "", nullptr, {}),
  };
  for (const auto& c : ctors) {
    ASSERT_FALSE(c.ok());
    EXPECT_NE(c.error().misuse(), base::Misuse::None) << c.error().Text();
  }
  // At produce time: zero-valued composites, a null vector, a picker
  // missing or reporting no code, a substrate without random stream.
  auto null_code = std::make_shared<CodePickerFunc>(
      [](const std::shared_ptr<base::Context>& ctx, SubstrateView&, const OnPickedCode& cb) {
        return cb(ctx, nullptr, nullptr);
      });
  auto given = CodeAsPicker(x);
  auto no_stream =
      std::make_shared<IndexOverride>(store_.substrate(), index_, hv::SparseOperation());
  struct Case {
    const char* name;
    std::shared_ptr<ChunkProducer> producer;
    std::shared_ptr<Substrate> host;  // null: the recording host
  };
  const Case cases[] = {
      {"zero EAV", FromEAV(std::make_shared<hv::EAV>(), "z", "", nullptr, {}), bare_},
      {"zero association", FromAssociation(std::make_shared<hv::Association>(), "z", "", nullptr, {}),
       bare_},
      {"zero vector", FromVector(std::make_shared<hv::Vector>(), "z", "", nullptr, {}), bare_},
      {"null vector", FromVector(nullptr, "z", "", nullptr, {}), bare_},
      {"EAV null code", NewEAVProducer(nullptr, null_code, given, given, {}), nullptr},
      {"association null code", NewAssociationProducer(nullptr, given, "d", null_code, 1, {}),
       nullptr},
      {"vector null step code", Vector("o", {0.5}, null_code, "z", "", nullptr, {}), nullptr},
      {"EAV no stream", *KeyValue(x, y, "z", "", nullptr, {}), no_stream},
      {"association no stream", *Association(x, "d", y, "z", "", nullptr, {}), no_stream},
      {"vector no stream", Vector("o", {0.5}, nullptr, "z", "", nullptr, {}), no_stream},
  };
  for (const Case& c : cases) ExpectFailsClean(c.name, c.producer, "", c.host);
  ExpectFailsClean("null association", FromAssociation(nullptr, "z", "", nullptr, {}),
                   "no pickers?: FailedPrecondition");
  ExpectFailsClean("no root picker", NewAssociationProducer(nullptr, nullptr, "d", given, 1, {}),
                   "no pickers?: FailedPrecondition");
}

TEST_P(RelationProducerTest, AssociationImpressesRootLanesUnderTheTarget) {
  SS root = Code(1), target = Code(2);
  auto assoc = hv::NewAssociation(hv::Domain(0), root, "likes", target, 1.0).value();
  auto producer = Association(root, "likes", target, "n", "", nullptr, {});
  ASSERT_TRUE(producer.ok()) << producer.error().Text();
  const uint64_t r = NextDraw(store_);
  Produced chunk = Produce(*producer);
  ASSERT_TRUE(chunk.ok()) << chunk.error().Text();
  // Only the decorated root's lanes, all under the target's seed: none
  // points at the root or at the association chunk.
  ExpectImpressions(index_->impressions,
                    Expected(*assoc, r, {{0, {target->SeedLow(), "A0:n"}}}, std::nullopt));
  EXPECT_FALSE(index_->impressions.empty());
  EXPECT_EQ((*chunk)->category(), api::ASSOCIATION);
  EXPECT_EQ(store_.Cells().at(ItemKey(0, assoc->Signature())).meta, 5);

  // From pickers the weight is used as it stands; Association uses 1.0.
  Produced weighted = Produce(NewAssociationProducer(
      nullptr, CodeAsPicker(root), "likes", CodeAsPicker(target), 3.0,
      ProducerFields{0, "w", "", nullptr, {}}));
  ASSERT_TRUE(weighted.ok()) << weighted.error().Text();
  auto three = hv::NewAssociation(hv::Domain(0), root, "likes", target, 3.0).value();
  EXPECT_EQ(store_.Cells().count(ItemKey(0, three->Signature())), 1u);
  EXPECT_NE(three->Signature(), assoc->Signature());

  // One given composed in domain 9 is impressed under 9.
  auto composed = std::dynamic_pointer_cast<const hv::Association>(
      hv::NewAssociation(hv::Domain(9), root, "likes", target, 1.0).value()->Compose(5).value());
  ASSERT_NE(composed, nullptr);
  index_->impressions.clear();
  const uint64_t r9 = NextDraw(store_);
  ASSERT_TRUE(Produce(FromAssociation(composed, "c", "", nullptr, {})).ok());
  ExpectImpressions(index_->impressions,
                    Expected(*composed, r9, {{0, {target->SeedLow(), "A0:c"}}}, std::nullopt));
  EXPECT_EQ(index_->impressions.front().domain, 9u);
}

TEST_P(RelationProducerTest, AssociationFollowsThroughTheStoresIndex) {
  // Over the store's own session index: the bits of the decorated root that
  // the composition took hold the target's hint, no other bit of it does,
  // and nothing holds the association chunk's or the root's hint.
  SS root = Code(11), target = Code(12);
  auto assoc = hv::NewAssociation(hv::Domain(0), root, "likes", target, 1.0).value();
  const uint64_t r = NextDraw(store_);
  ASSERT_TRUE(store_.Set(*Association(root, "likes", target, "f", "", nullptr, {})).ok());
  std::set<uint32_t> want;
  for (const Impression& i : Expected(*assoc, r, {{0, {target->SeedLow(), "A0:f"}}}, std::nullopt)) {
    want.insert(i.slot);
  }
  std::shared_ptr<AssociativeIndex> index = store_.substrate()->Index();
  ASSERT_NE(index, nullptr);
  const uint32_t target_hint = static_cast<uint32_t>(target->SeedLow() >> 48);
  std::set<uint32_t> hints_elsewhere;
  std::set<uint32_t> found;
  auto decorated = assoc->Member(0).value();
  ASSERT_TRUE(hv::EachOnBit(base::Background(), *decorated,
                            [&](const std::shared_ptr<base::Context>& ctx, uint32_t on) {
                              return index->Iterate(
                                  ctx, on,
                                  [&](const std::shared_ptr<base::Context>&, uint32_t hint,
                                      std::string_view) {
                                    if (hint == target_hint) {
                                      found.insert(on);
                                    } else {
                                      hints_elsewhere.insert(hint);
                                    }
                                    return base::Error();
                                  });
                            })
                  .ok());
  EXPECT_EQ(found, want);
  EXPECT_GT(found.size(), 64u);  // weight 1: about half of 256 segments
  EXPECT_TRUE(hints_elsewhere.empty());
}

TEST_P(RelationProducerTest, WeightIsCheckedOnlyByTheIndexStep) {
  SS root = Code(1), target = Code(2);
  for (double w : {-1.0, std::numeric_limits<double>::quiet_NaN(),
                   std::numeric_limits<double>::infinity()}) {
    SCOPED_TRACE(w);
    auto producer = WeightedAssociation(root, "d", target, w, "w", "", nullptr, {});
    ASSERT_TRUE(producer.ok()) << producer.error().Text();
    ExpectFailsClean("with index", *producer, "non-normalized weights: FailedPrecondition");
    Produced stored = Produce(*producer, bare_);
    ASSERT_TRUE(stored.ok()) << stored.error().Text();
    EXPECT_EQ((*stored)->category(), api::ASSOCIATION);
  }
  // Other negative weights are handed to the composition as they are.
  ASSERT_TRUE(Produce(*WeightedAssociation(root, "d", target, -0.5, "h", "", nullptr, {})).ok());
}

TEST_P(RelationProducerTest, VectorImpressesItsWholeOnly) {
  const std::vector<double> coords = {0.5, -0.3, 0.2};
  auto vec = hv::NewVector(hv::Domain(0), kModel, "origin", coords, nullptr).value();
  const uint64_t r = NextDraw(store_);
  Produced chunk = Produce(Vector("origin", coords, nullptr, "n", "", nullptr, {}));
  ASSERT_TRUE(chunk.ok()) << chunk.error().Text();
  ExpectImpressions(index_->impressions, Expected(*vec, r, {}, "V:n"));
  EXPECT_EQ((*chunk)->category(), api::VECTOR);
  EXPECT_TRUE(MessageDifferencer::Equals((*chunk)->semantic(), *hv::ProtoLoad(*vec).value()));
  EXPECT_EQ(store_.Cells().at(ItemKey(0, vec->Signature())).meta, 6);
  // FromVector of the same vector is the same identity.
  Produced same = Produce(FromVector(vec, "again", "", nullptr, {}));
  ASSERT_TRUE(same.ok());
  EXPECT_EQ((*same)->note(), "n");

  // A step picker's code becomes the (custom) step.
  SS step = Code(99);
  Produced stepped = Produce(Vector("origin", coords, CodeAsPicker(step), "s", "", nullptr, {}));
  ASSERT_TRUE(stepped.ok()) << stepped.error().Text();
  auto want = hv::NewVector(hv::Domain(0), kModel, "origin", coords, step).value();
  EXPECT_EQ(store_.Cells().count(ItemKey(0, want->Signature())), 1u);
}

TEST_P(RelationProducerTest, CoordinatesAreCheckedOnlyByTheIndexStep) {
  const struct {
    std::vector<double> coords;
    const char* text;
  } cases[] = {
      {{}, "non-normalized weights: FailedPrecondition"},
      {{1.5}, "out-of-bound value (1.500000) found: OutOfRange"},
      {{0.2, std::nan("")}, "out-of-bound value (NaN) found: OutOfRange"},
  };
  for (const auto& c : cases) {
    auto producer = Vector("o", c.coords, nullptr, c.text, "", nullptr, {});
    ExpectFailsClean(c.text, producer, c.text);
    Produced stored = Produce(producer, bare_);
    ASSERT_TRUE(stored.ok()) << stored.error().Text();
    EXPECT_EQ((*stored)->category(), api::VECTOR);
  }
}

TEST_P(RelationProducerTest, CategoriesKeepKindsApart) {
  SS x = Code(1), y = Code(2);
  ASSERT_TRUE(store_.Set(*KeyValue(x, y, "kv", "", nullptr, {})).ok());
  ASSERT_TRUE(store_.Set(*Association(x, "d", y, "as", "", nullptr, {})).ok());
  ASSERT_TRUE(store_.Set(Vector("o", {0.5}, nullptr, "ve", "", nullptr, {})).ok());
  for (auto [category, note] : {std::pair{api::EAV, "kv"}, std::pair{api::ASSOCIATION, "as"},
                                std::pair{api::VECTOR, "ve"}}) {
    base::Result<Chunks> got = store_.memory()->Get(base::Background(), WithCategory(category), nullptr);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    ASSERT_EQ(got->size(), 1u) << note;
    EXPECT_EQ(got->front()->note(), note);
  }
}

TEST_P(RelationProducerTest, MessageFormsAreUnimplemented) {
  // Association and vector producers are never written back as messages,
  // whatever they hold.
  SS x = Code(1), y = Code(2);
  const std::shared_ptr<ChunkProducer> producers[] = {
      *Association(x, "d", y, "n", "", nullptr, {}),
      *WeightedAssociation(x, "d", y, 2.0, "n", "", nullptr, {}),
      NewAssociationProducer(nullptr, CodeAsPicker(x), "d", CodeAsPicker(y), 1, {}),
      Vector("o", {0.5}, nullptr, "n", "", nullptr, {}),
      FromVector(hv::NewVector(hv::Domain(0), kModel, "o", {0.5}, nullptr).value(), "n", "",
                 nullptr, {}),
  };
  for (const auto& p : producers) {
    auto form = p->ProtoLoad();
    ASSERT_FALSE(form.ok());
    EXPECT_EQ(form.error().Text(), "Unimplemented");
  }
}

INSTANTIATE_TEST_SUITE_P(Places, RelationProducerTest,
                         ::testing::Values(Place::kInMemory, Place::kOnDisk),
                         [](const auto& info) { return testing::PlaceName(info.param); });

}  // namespace
}  // namespace mirvanta::memory
