/*
 * Checks that producers survive the trip to a message and back, and that unusable messages fail
 * with exact error texts. The round-trip tests store the original producer, send its message
 * through the binary and JSON forms, convert it and store the result: equal hashes and an
 * unchanged item count show that both describe the same chunk. Tests with pickers by reference
 * first store the terminals those references name. The remaining tests need no store and look at
 * single messages, or run a table of failing ones against a logger that records errors.
 */
#include "internal/memory/producer_proto.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/codec.h"
#include "internal/hv/association.h"
#include "internal/hv/composite_set.h"
#include "internal/hv/domain.h"
#include "internal/hv/eav.h"
#include "internal/hv/messages.h"
#include "internal/hv/proto_load.h"
#include "internal/hv/sequence.h"
#include "internal/memory/memory_testing.h"
#include "internal/memory/picker.h"
#include "internal/memory/picker_proto.h"
#include "internal/memory/producer_association.h"
#include "internal/memory/producer_eav.h"
#include "internal/memory/producer_set.h"
#include "internal/memory/producer_testing.h"
#include "internal/memory/producer_vector.h"

namespace mirvanta::memory {
namespace {

using base::Code;
using testing::Place;
using testing::Ref;
using testing::TestStore;
using Proto = api::ChunkProducerProto;
using HB = std::shared_ptr<hv::HyperBinary>;

// The store and the directly built codes use the same model, so the tests can combine both in one
// chunk.
constexpr hv::Model kModel = hv::Model::MODEL_64K_8BIT;

std::shared_ptr<base::Context> Ctx() { return base::Background(); }

HB Code(uint64_t seed) {
  return std::make_shared<hv::SparseSegmented>(
      *hv::Domain(0).NewSparseSegmentedFromSeed(kModel, seed));
}

// A message that fails to encode is reported and then rendered from an empty string, so the
// caller's comparison still runs without reading a failed result.
std::string Hex(const google::protobuf::Message& m) {
  auto bytes = api::EncodeBinary(m);
  EXPECT_TRUE(bytes.ok()) << bytes.error().Text();
  return testing::Bin(bytes.ok() ? *bytes : "");
}

// Returns null after reporting a failure, since gtest's ASSERT macros cannot be used in a function
// that returns a value. Callers that go on to use the message assert that it is not null.
std::shared_ptr<Proto> Load(const ChunkProducer& p) {
  auto m = p.ProtoLoad();
  EXPECT_TRUE(m.ok()) << m.error().Text();
  return m.ok() ? *m : nullptr;
}

// Through the message helpers by name, binary then JSON, and back.
std::shared_ptr<Proto> ThroughHelpers(const Proto& m) {
  // The JSON is written from the message that was decoded from binary, not from `m`, so a field
  // lost in either form is missing from the result.
  auto bin = hv::Marshal(&m);
  EXPECT_TRUE(bin.ok());
  auto back = hv::UnmarshalInto(*bin, "ChunkProducerProto");
  EXPECT_TRUE(back.ok()) << back.error().Text();
  auto json = hv::MarshalJSON(back->get());
  EXPECT_TRUE(json.ok());
  auto jback = hv::UnmarshalJSONInto(*json, "ChunkProducerProto");
  EXPECT_TRUE(jback.ok()) << jback.error().Text();
  // The helpers find the type by its name and return a general message pointer. The cast gives
  // null if that name led to another type.
  return std::dynamic_pointer_cast<Proto>(*jback);
}

// Expects the conversion to succeed and returns null when it does not. Failure cases call
// ToNativeChunkProducer directly instead.
std::shared_ptr<ChunkProducer> Convert(const Proto* m, ChunkReferenceSlice refs = {}) {
  auto p = ToNativeChunkProducer(Ctx(), m, std::move(refs));
  EXPECT_TRUE(p.ok()) << p.error().Text();
  return p.ok() ? *p : nullptr;
}

ChunkReferenceSlice Refs(std::vector<std::shared_ptr<api::ChunkReference>> refs) {
  return ChunkReferenceSlice::FromVector(std::move(refs));
}

TEST(ProducerMessageTest, TerminalWireForm) {
  std::shared_ptr<Proto> m = Load(*TerminalCode("x", "", nullptr, Refs({Ref("", "r", "1")})));
  ASSERT_NE(m, nullptr);
  // The fields outside the oneof come first; the references are not carried.
  EXPECT_EQ(Hex(*m), "72 01 78 0a 00");
  auto json = hv::MarshalJSON(m.get());
  ASSERT_TRUE(json.ok());
  // JSON has the opposite order from the binary form: the kind comes before the note. If
  // "terminal" were missing, find() would return npos, the largest value, and the check would
  // fail.
  EXPECT_LT(json->find("\"terminal\""), json->find("\"note\""));
}

class ProducerMessageStoreTest : public ::testing::TestWithParam<Place> {
 protected:
  ProducerMessageStoreTest() : store_(GetParam(), kModel) {}
  // A constructor cannot use ASSERT, so a store that could not be opened is detected here, where a
  // failure keeps the test body from running.
  void SetUp() override { ASSERT_EQ(store_.failure(), ""); }

  // Counts the cells whose key starts with "im". ExpectRoundTrip compares the count before and
  // after the second store to see whether anything new was added.
  size_t Items() const { return store_.CellsWithPrefix("im").size(); }

  // Stores three terminals "a", "b", "c" under namespace "t".
  void StoreTerminals() {
    // Each token is also the last part of its reference, so ByReference("", "t", "a") in the tests
    // finds the terminal made from "a".
    for (const char* token : {"a", "b", "c"}) {
      ASSERT_TRUE(store_.Set(TerminalCode(token, "", nullptr, Refs({Ref("", "t", token)}))).ok());
    }
  }

  // Produces `original`, then its message converted back (through both
  // forms, with `refs`): the second is the same chunk, so no item is added.
  void ExpectRoundTrip(const std::shared_ptr<ChunkProducer>& original,
                       ChunkReferenceSlice refs = {}) {
    auto first = store_.Set(original);
    ASSERT_TRUE(first.ok()) << first.error().Text();
    // The count is taken after the first store, so it already includes what the original added.
    // Any increase later comes from the converted producer.
    const size_t items = Items();
    std::shared_ptr<Proto> m = Load(*original);
    ASSERT_NE(m, nullptr);
    std::shared_ptr<Proto> copy = ThroughHelpers(*m);
    ASSERT_NE(copy, nullptr);
    // Comparing the bytes before converting separates the two possible losses: a difference here
    // lies in the binary or JSON form, a later one in the conversion.
    EXPECT_EQ(Hex(*copy), Hex(*m));
    std::shared_ptr<ChunkProducer> back = Convert(copy.get(), std::move(refs));
    ASSERT_NE(back, nullptr);
    auto second = store_.Set(back);
    ASSERT_TRUE(second.ok()) << second.error().Text();
    EXPECT_EQ(Items(), items);
    // The item count alone could stay equal for other reasons, so the hashes confirm that both
    // producers gave the same code.
    EXPECT_EQ((*second)->elemental().stable_hash(), (*first)->elemental().stable_hash());
    // And it writes the same message again.
    std::shared_ptr<Proto> again = Load(*back);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(Hex(*again), Hex(*m));
  }

  TestStore store_;
};

TEST_P(ProducerMessageStoreTest, EveryKindWithAFormRoundTrips) {
  // This has to come first: the cases below that name "a", "b" or "c" under "t" look them up when
  // they are produced.
  StoreTerminals();
  auto any = std::make_shared<google::protobuf::Any>();
  any->set_type_url("type.googleapis.com/mirvanta.api.ChunkReference");
  ASSERT_TRUE(api::PackAny(*Ref("d", "n", "t"), any.get()).ok());

  {
    SCOPED_TRACE("terminal");
    // "fresh" is not among the stored terminals, and this case sets a domain and an `extra` as
    // well, so all three shared fields make the trip.
    ExpectRoundTrip(TerminalCode("fresh", "dom", any, {}));
  }
  {
    SCOPED_TRACE("set from pickers");
    ExpectRoundTrip(FromTokenSet("t", {"a", "b"}, "s", "", any, {}));
  }
  {
    SCOPED_TRACE("set given whole");
    auto set = hv::NewSet(hv::Domain(0), {Code(1), Code(2), Code(3)});
    ASSERT_TRUE(set.ok());
    ExpectRoundTrip(FromSet(*set, "whole", "", nullptr, {}));
  }
  {
    SCOPED_TRACE("sequence from pickers with a step");
    // The members are found by reference while the step is a code held by its picker, so two
    // different picker forms are nested in one message.
    ExpectRoundTrip(NewSequenceProducer(nullptr,
                                        CodePickerSlice::FromVector({ByReference("", "t", "a"),
                                                                     ByReference("", "t", "c")}),
                                        CodeAsPicker(Code(99)), NewProducerFields("q", "", nullptr, {})));
  }
  {
    SCOPED_TRACE("sequence given whole");
    auto seq = hv::NewSequence(hv::Domain(0), {Code(4), Code(5)});
    ASSERT_TRUE(seq.ok());
    ExpectRoundTrip(FromSequence(*seq, "seq", "", nullptr, {}));
  }
  {
    SCOPED_TRACE("eav from pickers");
    ExpectRoundTrip(NewEAVProducer(nullptr, ByReference("", "t", "a"), ByReference("", "t", "b"),
                                   ByReference("", "t", "c"), NewProducerFields("e", "", nullptr, {})));
  }
  {
    SCOPED_TRACE("eav given whole");
    auto eav = EAV(Code(6), Code(7), Code(8), "ew", "", nullptr, {});
    // Unlike FromSet and FromSequence above, this constructor returns a result that can fail, so
    // it is checked before it is dereferenced.
    ASSERT_TRUE(eav.ok());
    ExpectRoundTrip(*eav);
  }
}

TEST_P(ProducerMessageStoreTest, ConvertedProducersTakeTheGivenReferences) {
  auto original = TerminalCode("apple", "", nullptr, Refs({Ref("", "mine", "1")}));
  std::shared_ptr<Proto> m = Load(*original);
  ASSERT_NE(m, nullptr);
  auto back = Convert(m.get(), Refs({Ref("", "given", "2")}));
  ASSERT_NE(back, nullptr);
  auto chunk = store_.Set(back);
  ASSERT_TRUE(chunk.ok()) << chunk.error().Text();
  // The expected key needs the seed of the code for "apple". It is computed here from the token
  // alone, so the check does not depend on what the store reports.
  const uint64_t seed = hv::SeedLow(*hv::Domain(0).NewSparseSegmentedFromSeedWord(kModel, "apple"));
  EXPECT_EQ(store_.Cells().count(testing::JumpKey(0, "given", "2", seed)), 1u);
  // The original producer was never stored, so its reference could only appear if the message had
  // carried it along.
  EXPECT_EQ(store_.Cells().count(testing::JumpKey(0, "mine", "1", seed)), 0u);
}

TEST_P(ProducerMessageStoreTest, PickerFormsAsGiven) {
  StoreTerminals();
  // An EAV without entity is the key-value pair of the same two codes.
  Proto kv;
  *kv.mutable_eav()->mutable_attribute() = **ByReference("", "t", "a")->ProtoLoad();
  *kv.mutable_eav()->mutable_value() = **ByReference("", "t", "b")->ProtoLoad();
  auto produced = store_.Set(Convert(&kv));
  ASSERT_TRUE(produced.ok()) << produced.error().Text();
  // The expected chunk is built directly with a null entity, the same state that an absent
  // `entity` field leaves after conversion.
  auto pair = store_.Set(NewEAVProducer(nullptr, nullptr, ByReference("", "t", "a"),
                                        ByReference("", "t", "b"),
                                        NewProducerFields("", "", nullptr, {})));
  ASSERT_TRUE(pair.ok());
  EXPECT_EQ((*produced)->elemental().stable_hash(), (*pair)->elemental().stable_hash());

  // An association's weight of 0, of either sign, is 1.0.
  auto weighted = [&](double w) {
    // Builds a fresh message for each weight, so only the weight differs between calls. A failure
    // is reported and gives 0 in place of a hash.
    Proto a;
    *a.mutable_association()->mutable_root() = **ByReference("", "t", "a")->ProtoLoad();
    *a.mutable_association()->mutable_target() = **ByReference("", "t", "b")->ProtoLoad();
    a.mutable_association()->set_decorator("likes");
    a.mutable_association()->set_weight(w);
    auto chunk = store_.Set(Convert(&a));
    EXPECT_TRUE(chunk.ok()) << chunk.error().Text();
    return chunk.ok() ? (*chunk)->elemental().stable_hash() : 0;
  };
  const uint64_t one = weighted(1.0);
  EXPECT_EQ(weighted(0.0), one);
  EXPECT_EQ(weighted(-0.0), one);
  // This keeps the two checks above meaningful: if the weight had no effect on the chunk, they
  // would pass for any handling of 0.
  EXPECT_NE(weighted(0.5), one);

  // A set with neither composite nor members converts; its Produce refuses.
  Proto empty_set;
  // Naming the field selects the set kind and leaves it empty, which differs from a message with
  // no kind at all.
  empty_set.mutable_set();
  auto none = store_.Set(Convert(&empty_set));
  // Convert has already expected success, so the refusal comes from producing the chunk and not
  // from reading the message.
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Text(), "no pickers?: FailedPrecondition");

  // A vector with an origin and no coordinates converts.
  Proto vec;
  vec.mutable_vector()->set_origin("o");
  EXPECT_NE(Convert(&vec), nullptr);
}

TEST(ProducerMessageTest, CompositeWinsOverPickers) {
  auto set = hv::NewSet(hv::Domain(0), {Code(1), Code(2)});
  ASSERT_TRUE(set.ok());
  Proto m = **FromSet(*set, "n", "", nullptr, {})->ProtoLoad();
  // A member that could never convert is not looked at.
  m.mutable_set()->add_members()->mutable_near();
  auto p = ToNativeChunkProducer(Ctx(), &m, {});
  ASSERT_TRUE(p.ok()) << p.error().Text();
  auto again = Load(**p);
  // The converted producer was built with an empty member slice, so the added member is gone when
  // it is written again.
  EXPECT_EQ(again->set().members_size(), 0);
}

TEST(ProducerMessageTest, ProtoLoadOfPickerForms) {
  // A member without message form leaves an empty picker message in its
  // place; a step or an EAV part without one is left out.
  auto set = NewSetProducer(nullptr, CodePickerSlice::FromVector({All(), WithCategory(1)}),
                            NewProducerFields("n", "", nullptr, {}));
  std::shared_ptr<Proto> m = Load(*set);
  // Both entries are there although only the first picker has a message form. Dropping the second
  // would shift the positions of later members.
  ASSERT_EQ(m->set().members_size(), 2);
  EXPECT_EQ(m->set().members(1).ByteSizeLong(), 0u);
  EXPECT_FALSE(m->set().has_set());
  auto seq = NewSequenceProducer(nullptr, CodePickerSlice::FromVector({All()}), WithCategory(2),
                                 NewProducerFields("n", "", nullptr, {}));
  EXPECT_FALSE(Load(*seq)->sequence().has_step());
  auto eav = NewEAVProducer(nullptr, WithCategory(1), All(), All(),
                            NewProducerFields("n", "", nullptr, {}));
  // The same kind of picker that left an empty entry among the set's members is removed here,
  // because an EAV part has its own field and no position to hold.
  EXPECT_FALSE(Load(*eav)->eav().has_entity());
  EXPECT_TRUE(Load(*eav)->eav().has_attribute());

  // A nested failure comes back unchanged; misuse is refused.
  testing::ExpectRefused(NewSetProducer(nullptr, CodePickerSlice::FromVector({SemanticCode(nullptr)}),
                                        NewProducerFields("n", "", nullptr, {}))
                             ->ProtoLoad(),
                         base::Misuse::Missing);
  testing::ExpectRefused(FromEAV(nullptr, "n", "", nullptr, {})->ProtoLoad(), base::Misuse::Missing);

  // The two kinds without a way back.
  auto assoc = Association(Code(1), "d", Code(2), "n", "", nullptr, {});
  ASSERT_TRUE(assoc.ok());
  for (const auto& p : {*assoc, Vector("o", {0.5}, nullptr, "n", "", nullptr, {})}) {
    auto form = p->ProtoLoad();
    ASSERT_FALSE(form.ok());
    // The bare code name is the whole text. An error with a message would read like "no pickers?:
    // FailedPrecondition".
    EXPECT_EQ(form.error().Text(), "Unimplemented");
  }
}

// Records the error entries: message and field keys, and the "type" value.
class RecordingLogger final : public base::Logger {
 public:
  // Builds one line per error entry, with the keys in the order they were logged. Only "type" adds
  // its value, so the expected line does not depend on how the message is rendered as text. A
  // "type" that is not a string would throw from std::get and fail the test.
  void Log(base::Level level, std::string_view message, std::span<const base::Field> fields) override {
    if (level != base::Level::Error) return;
    std::string line(message);
    for (const base::Field& f : fields) {
      line += " " + f.key;
      if (f.key == "type") line += "=" + std::get<std::string>(f.value);
    }
    lines.push_back(line);
  }
  std::vector<std::string> lines;
};

TEST(ToNativeChunkProducerTest, Failures) {
  auto logger = std::make_shared<RecordingLogger>();
  // The conversion takes its logger from the context, so this is how the entries reach the
  // recorder.
  auto ctx = base::Context::WithLogger(Ctx(), logger);
  // These give valid records of one kind each. Put into the field of another kind they unload
  // without error, so the failure that follows can only be the type check.
  auto set_record = [] { return **hv::ProtoLoad(**hv::NewSet(hv::Domain(0), {Code(1)})); };
  auto eav_record = [] { return **hv::ProtoLoad(**hv::NewEAV(hv::Domain(0), Code(1), Code(2), Code(3))); };
  // A picker message that converts, used to fill the parts a case is not about so that only the
  // intended part fails.
  auto picker = [] { return **ByDomain(1)->ProtoLoad(); };

  struct Case {
    const char* name;
    std::function<void(Proto*)> fill;  // null: no message
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no message", nullptr, "nil producer?: FailedPrecondition"},
      {"no kind", [](Proto* m) { m->set_note("n"); }, "Unimplemented"},
      {"set of another kind", [&](Proto* m) { *m->mutable_set()->mutable_set() = eav_record(); },
       "not hv.Set?: FailedPrecondition"},
      {"sequence of another kind",
       [&](Proto* m) { *m->mutable_sequence()->mutable_seq() = set_record(); },
       "not hv.Sequence?: FailedPrecondition"},
      {"eav of another kind", [&](Proto* m) { *m->mutable_eav()->mutable_eav() = set_record(); },
       "not hv.EAV?: FailedPrecondition"},
      {"association of another kind",
       [&](Proto* m) { *m->mutable_association()->mutable_association() = set_record(); },
       "not hv.Association?: FailedPrecondition"},
      {"vector of another kind",
       [&](Proto* m) { *m->mutable_vector()->mutable_vector() = set_record(); },
       "not hv.Vector?: FailedPrecondition"},
      {"composite that does not unload",
       [](Proto* m) {
         // The cast stores a number for which no unmarshaler is found. The expected text is the
         // unloader's own, which shows that it is passed on unchanged.
         m->mutable_set()->mutable_set()->set_hint(static_cast<api::HyperBinaryProto::Hint>(12));
       },
       "hv.UnloadHyperBinary: unmarshaler (12) not found.: FailedPrecondition"},
      {"eav without attribute", [&](Proto* m) { *m->mutable_eav()->mutable_value() = picker(); },
       "nil picker: FailedPrecondition"},
      {"eav without value", [&](Proto* m) { *m->mutable_eav()->mutable_attribute() = picker(); },
       "nil picker: FailedPrecondition"},
      {"association without root",
       [&](Proto* m) { *m->mutable_association()->mutable_target() = picker(); },
       "nil picker: FailedPrecondition"},
      {"association without target",
       [&](Proto* m) { *m->mutable_association()->mutable_root() = picker(); },
       "nil picker: FailedPrecondition"},
      // An empty picker message is a given one: no member set.
      {"empty attribute",
       [&](Proto* m) {
         // Naming the field makes it present but empty, so the error is Unimplemented where the
         // absent attribute above gives "nil picker".
         m->mutable_eav()->mutable_attribute();
         *m->mutable_eav()->mutable_value() = picker();
       },
       "Unimplemented"},
      {"member that does not convert",
       [&](Proto* m) {
         *m->mutable_set()->add_members() = picker();
         // The member before this one converts, so the case shows that a later failure still makes
         // the whole conversion fail.
         m->mutable_set()->add_members()->mutable_set_members_of();
       },
       "empty picker: FailedPrecondition"},
      {"step that does not convert",
       [&](Proto* m) {
         *m->mutable_sequence()->add_members() = picker();
         // A step may be absent, but one that is given must convert: the failure is returned and
         // not treated as no step.
         m->mutable_sequence()->mutable_step()->mutable_semantic_of();
       },
       "nil picker: FailedPrecondition"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share the logger, so entries of an earlier case would otherwise count against this
    // one.
    logger->lines.clear();
    Proto m;
    if (c.fill) c.fill(&m);
    auto p = ToNativeChunkProducer(ctx, c.fill ? &m : nullptr, {});
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().Text(), c.error);
    // A message without a kind must log exactly one line, and cases with any other error text must
    // log nothing. "empty attribute" also ends in Unimplemented but matches neither branch, so its
    // log is left unchecked.
    if (std::string(c.name) == "no kind") {
      EXPECT_EQ(logger->lines,
                std::vector<std::string>{"unknown picker type producer type=mirvanta.api.ChunkProducerProto"});
    } else if (c.error != "Unimplemented") {
      EXPECT_TRUE(logger->lines.empty());
    }
  }
}

// Runs each store test once in memory and once on disk, with the place as the suffix of the test
// name.
INSTANTIATE_TEST_SUITE_P(Places, ProducerMessageStoreTest,
                         ::testing::Values(Place::kInMemory, Place::kOnDisk),
                         [](const auto& info) { return testing::PlaceName(info.param); });

}  // namespace
}  // namespace mirvanta::memory
