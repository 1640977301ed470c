// The object element kinds of the hypervector sequences, through their call
// layer. Python can make no vector or message with the entries of this
// folder alone, so these run in C++ against the real handle table.
#include "python/mirvanta/ext/hv_sequences.h"

#include <gtest/gtest.h>

#include <memory>

namespace mirvanta::ext {
namespace {

// Puts the object into the process-wide handle table under the registration it carries and gives
// the handle. A NewObject that holds nothing is expected to give -1, which is how the tests below
// recognise an absent element.
int64_t Register(NewObject object) {
  return Handles().Register(object.as, std::move(object.object));
}

// Registers under the concrete label hv_SparseSegmented, so every append of this handle to a
// HyperBinaryRef sequence also goes through the step from record type to interface.
int64_t NewVector(uint64_t seed) {
  auto v = hv::Domain(7).NewSparseSegmentedFromSeed(hv::Model::MODEL_64K_8BIT, seed);
  EXPECT_TRUE(v.ok());
  return Handles().Register("hv_SparseSegmented", std::make_shared<hv::SparseSegmented>(*v));
}

TEST(HyperSequenceTest, ElementReadsGiveNewHandlesToTheSameObject) {
  int64_t vec = NewVector(1);
  int64_t seq = Register(SliceCTor<HyperBinaryRef>());
  ASSERT_TRUE(SliceAppend<HyperBinaryRef>(seq, vec).ok());
  // Counted after the append, so the difference checked below comes from the two element handles
  // alone.
  int64_t before = Handles().NumHandles();
  auto a = SliceElem<HyperBinaryRef>(seq, Int{0});
  auto b = SliceElem<HyperBinaryRef>(seq, Int{0});
  ASSERT_TRUE(a.ok() && b.ok());
  int64_t ha = Register(*a), hb = Register(*b);
  EXPECT_NE(ha, hb);
  EXPECT_EQ(Handles().NumHandles(), before + 2);
  EXPECT_EQ(Handles().Lookup(ha).object, Handles().Lookup(vec).object) << "no copy is stored";
  EXPECT_EQ(Handles().Lookup(hb).object, Handles().Lookup(vec).object);
  // The element type of the sequence decides the label: the same object went in as
  // hv_SparseSegmented and comes out under the interface's name.
  EXPECT_EQ(Handles().Lookup(ha).label, "hv_HyperBinary");
}

// The three appends leave none, the vector, none at places 0, 1 and 2. A handle that reaches no
// object still takes up a place, so later elements keep their index.
TEST(HyperSequenceTest, ElementsThatHoldNoObjectReadAsMinusOne) {
  int64_t seq = Register(SliceCTor<HyperBinaryRef>());
  int64_t vec = NewVector(2);
  ASSERT_TRUE(SliceAppend<HyperBinaryRef>(seq, -1).ok());
  ASSERT_TRUE(SliceAppend<HyperBinaryRef>(seq, vec).ok());
  Handles().DecRef(vec);  // dropped: the sequence keeps the vector alive
  ASSERT_TRUE(SliceAppend<HyperBinaryRef>(seq, vec).ok()) << "a dead value handle stores none";
  auto none = SliceElem<HyperBinaryRef>(seq, Int{0});
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(Register(*none), -1);
  auto kept = SliceElem<HyperBinaryRef>(seq, Int{1});
  ASSERT_TRUE(kept.ok());
  // The table dropped its own entry for the vector above, so this read can only succeed through
  // the reference that the sequence holds.
  EXPECT_GT(Register(*kept), 0);
  EXPECT_EQ(Register(*SliceElem<HyperBinaryRef>(seq, Int{2})), -1);
}

// Covers a wrong kind on either side of a call: a message, a sequence or a vector given as the
// value, and a sequence of another element type given as the receiver.
TEST(HyperSequenceTest, ValuesOfTheWrongKindAreRefused) {
  int64_t vectors = Register(SliceCTor<HyperBinaryRef>());
  int64_t protos = Register(SliceCTor<HyperBinaryProtoRef>());
  int64_t vec = NewVector(3);
  auto proto = std::make_shared<api::HyperBinaryProto>();
  int64_t msg = Register(MakeNewObject(proto));

  EXPECT_EQ(SliceAppend<HyperBinaryRef>(vectors, msg).error().misuse(), base::Misuse::WrongKind);
  EXPECT_EQ(SliceAppend<HyperBinaryRef>(vectors, protos).error().misuse(), base::Misuse::WrongKind);
  EXPECT_EQ(SliceAppend<HyperBinaryProtoRef>(protos, vec).error().misuse(), base::Misuse::WrongKind);
  EXPECT_EQ(SliceLen<HyperBinaryRef>(protos).error().misuse(), base::Misuse::WrongKind);
  // Checked after two refused appends to this sequence, so an append that stored first and checked
  // later would show here as a length above 0.
  EXPECT_EQ(*SliceLen<HyperBinaryRef>(vectors), 0) << "refusals store nothing";

  ASSERT_TRUE(SliceAppend<HyperBinaryProtoRef>(protos, msg).ok());
  auto read = SliceElem<HyperBinaryProtoRef>(protos, Int{0});
  ASSERT_TRUE(read.ok());
  // Goes back through the message converter rather than the table, so the label given to an
  // element read must be one that the converter accepts.
  auto again = ptrFromHandle_Ptr_api_HyperBinaryProto(Register(*read));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->get(), proto.get()) << "the message itself, not a copy";
}

TEST(ConverterTest, RecordsAndInterfacesResolveInPlace) {
  int64_t vec = NewVector(4);
  auto record = ptrFromHandle_hv_SparseSegmented(vec);
  auto iface = ptrFromHandle_hv_HyperBinary(vec);
  ASSERT_TRUE(record.ok() && iface.ok());
  // The cast brings the record pointer to the interface type, so both sides compare as the same
  // base address. The next check ties that to the address in the table.
  EXPECT_EQ(static_cast<hv::HyperBinary*>(record->get()), iface->get());
  EXPECT_EQ(record->get(), Handles().Lookup(vec).object.get());

  auto proto = std::make_shared<api::HyperBinaryProto>();
  int64_t msg = Register(MakeNewObject(proto));
  // The Message converter takes any message kind, while the converter of one message type, as with
  // Chunk below, refuses a live message of another.
  auto any = ptrFromHandle_Message(msg);
  ASSERT_TRUE(any.ok());
  EXPECT_EQ(any->get(), proto.get());
  EXPECT_EQ(ptrFromHandle_hv_HyperBinary(msg).error().misuse(), base::Misuse::WrongKind);
  EXPECT_EQ(ptrFromHandle_Ptr_api_Chunk(msg).error().misuse(), base::Misuse::WrongKind);
  EXPECT_EQ(ptrFromHandle_Message(vec).error().misuse(), base::Misuse::WrongKind);
  // Handles that reach nothing: -1, 0 and 2^40 (1099511627776), far above any number registered
  // here. They convert to null with an ok result, unlike a live handle of the wrong kind, so code
  // that uses a converter must check for null itself.
  for (int64_t dead : {int64_t{-1}, int64_t{0}, int64_t{1} << 40}) {
    auto none = ptrFromHandle_hv_SparseSegmented(dead);
    ASSERT_TRUE(none.ok());
    EXPECT_EQ(*none, nullptr);
  }
}

// Makes a vector without a handle, for filling record fields and composites directly.
std::shared_ptr<hv::HyperBinary> Vector(uint64_t seed) {
  return std::make_shared<hv::SparseSegmented>(
      *hv::Domain(9).NewSparseSegmentedFromSeed(hv::Model::MODEL_64K_8BIT, seed));
}

TEST(RecordSequenceTest, AppendCopiesTheRecordAndElemHandsOutThePlace) {
  auto a = Vector(10), b = Vector(11), c = Vector(12);
  // The constructor takes Old first, then New: here Old is a and New is b.
  auto record = std::make_shared<hv::Replacement>(a, b);
  int64_t rec = Handles().Register("hv_Replacement", record);
  int64_t seq = Register(SliceCTor<hv::Replacement>());
  ASSERT_TRUE(SliceAppend<hv::Replacement>(seq, rec).ok());
  record->New = c;  // the element is a copy: unchanged
  // This is the sequence object itself, not a snapshot of its elements, so each later Header()
  // call sees the current block, also after the appends below move it.
  auto kept = ptrFromHandle_Slice_hv_Replacement(seq);
  ASSERT_TRUE(kept.ok() && *kept);
  EXPECT_EQ((*kept)->Header().At(0)->New, b) << "fields keep referring to the same vectors";
  EXPECT_EQ((*kept)->Header().At(0)->Old, a);

  auto read = SliceElem<hv::Replacement>(seq, Int{0});
  ASSERT_TRUE(read.ok());
  int64_t place = Register(*read);
  EXPECT_EQ(Handles().Lookup(place).label, "hv_Replacement");
  auto in_place = ptrFromHandle_hv_Replacement(place);
  ASSERT_TRUE(in_place.ok() && *in_place);
  (*in_place)->New = c;  // what a field setter does through the element handle
  EXPECT_EQ((*kept)->Header().At(0)->New, c) << "the element changed in its place";

  // After the sequence moves to a new block the place no longer reaches it.
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(SliceAppend<hv::Replacement>(seq, rec).ok());
  (*in_place)->New = a;
  // With nine elements the sequence lives in another block. The write of a landed in the old one,
  // so element 0 keeps the c it had when it was moved.
  EXPECT_EQ((*kept)->Header().At(0)->New, c);
}

TEST(RecordSequenceTest, ValuesMustBeLiveRecordsOfTheType) {
  int64_t seq = Register(SliceCTor<hv::Substitution>());
  int64_t other = Handles().Register("hv_Replacement", std::make_shared<hv::Replacement>());
  // A sequence of records has no way to store an absent element, since there must be a record to
  // copy. The handles that a reference sequence stores as none are therefore refused here as
  // Missing.
  for (int64_t dead : {int64_t{-1}, int64_t{0}, int64_t{1} << 40}) {
    EXPECT_EQ(SliceAppend<hv::Substitution>(seq, dead).error().misuse(), base::Misuse::Missing);
  }
  EXPECT_EQ(SliceAppend<hv::Substitution>(seq, other).error().misuse(), base::Misuse::WrongKind);
  EXPECT_EQ(*SliceLen<hv::Substitution>(seq), 0);

  int64_t sub = Handles().Register("hv_Substitution",
                                   std::make_shared<hv::Substitution>(Vector(1), nullptr));
  ASSERT_TRUE(SliceAppend<hv::Substitution>(seq, sub).ok());
  // Places past the length hold the zero record: fields that refer to nothing.
  auto wide = SliceSubslice<hv::Substitution>(seq, Int{0}, Int{4});
  // The sequence has length 1, yet the range 0 to 4 is accepted: a subslice may reach past the
  // length into the spare room of the block, which holds at least four records after the first
  // append.
  ASSERT_TRUE(wide.ok());
  int64_t w = Register(*wide);
  auto zero = ptrFromHandle_hv_Substitution(Register(*SliceElem<hv::Substitution>(w, Int{3})));
  ASSERT_TRUE(zero.ok() && *zero);
  EXPECT_EQ((*zero)->Role, nullptr);
  EXPECT_EQ((*zero)->New, nullptr);
  // The wider view has its own length of 4; the length of seq is still 1, so index 1 is out of
  // range for a write even though the block has room there.
  EXPECT_EQ(SliceSet<hv::Substitution>(seq, Int{1}, sub).error().misuse(),
            base::Misuse::IndexOutOfRange);
}

TEST(ConverterTest, UniformSetsAreTheirOwnSequenceKind) {
  int64_t vectors = Register(SliceCTor<HyperBinaryRef>());
  int64_t vec = NewVector(5);
  ASSERT_TRUE(SliceAppend<HyperBinaryRef>(vectors, vec).ok());
  // The set is built from the elements of the sequence but registered as an object of its own,
  // which makes the two handles different kinds.
  auto set = std::make_shared<hv::HyperBinaryUniformSet>(*SliceFromHandle<HyperBinaryRef>(vectors));
  int64_t s = Handles().Register("hv_HyperBinaryUniformSet", set);
  auto as_set = ptrFromHandle_hv_HyperBinaryUniformSet(s);
  ASSERT_TRUE(as_set.ok());
  EXPECT_EQ(as_set->get(), set.get());
  // The same handle also resolves through the more general set converter, to the same object.
  EXPECT_EQ(ptrFromHandle_hv_HyperBinarySet(s)->get(), set.get());
  EXPECT_EQ(ptrFromHandle_hv_HyperBinaryUniformSet(vectors).error().misuse(),
            base::Misuse::WrongKind)
      << "another sequence type is refused";
  EXPECT_EQ(ptrFromHandle_Slice_hv_HyperBinary(s).error().misuse(), base::Misuse::WrongKind);
}

TEST(ConverterTest, SparseSegmentedAlsoTakesTheCoresOfEmbeddingKinds) {
  // Set, composed value and knot are made to cover three kinds that are not SparseSegmented
  // themselves but have a core that is.
  auto set = hv::NewSet(hv::Domain(3), {Vector(20), Vector(21)});
  ASSERT_TRUE(set.ok());
  auto composed = (*set)->Compose(99);
  ASSERT_TRUE(composed.ok());
  auto knot = hv::NewKnot(hv::Domain(3), {Vector(22), Vector(23)});
  ASSERT_TRUE(knot.ok());
  for (std::shared_ptr<hv::HyperBinary> kind :
       std::vector<std::shared_ptr<hv::HyperBinary>>{*set, *composed, *knot}) {
    // Registered under the interface label, so the label alone cannot tell the converter which
    // kind it holds; it has to look at the object.
    int64_t h = Handles().Register("hv_HyperBinary", kind);
    auto core = ptrFromHandle_hv_SparseSegmented(h);
    ASSERT_TRUE(core.ok() && *core) << kind->String();
    // The core is compared by its hash and by whether its packed part is absent, not by address as
    // for the records resolved in place below.
    EXPECT_EQ((*core)->StableHash(), kind->Core().StableHash());
    EXPECT_EQ((*core)->Packed().absent(), kind->Core().Packed().absent());
  }
  auto set_again = ptrFromHandle_hv_Set(Handles().Register("hv_Set", *set));
  ASSERT_TRUE(set_again.ok());
  EXPECT_EQ(set_again->get(), set->get()) << "records resolve in place";

  auto learner = hv::NewLearner(hv::Domain(3), hv::Model::MODEL_64K_8BIT, 5);
  ASSERT_TRUE(learner.ok());
  int64_t l = Handles().Register("Ptr_hv_Learner", *learner);
  // A live learner handle is the wrong kind for both vector converters, while its own converter
  // gives back the very learner.
  EXPECT_EQ(ptrFromHandle_hv_SparseSegmented(l).error().misuse(), base::Misuse::WrongKind);
  EXPECT_EQ(ptrFromHandle_Ptr_hv_Learner(l)->get(), learner->get());
  EXPECT_EQ(ptrFromHandle_hv_Set(l).error().misuse(), base::Misuse::WrongKind);
}

TEST(HyperSequenceTest, OptionsAreHeldByReference) {
  int64_t seq = Register(SliceCTor<ProtoLoaderOptionRef>());
  int64_t compact = Register(MakeNewObject(hv::Compact()));
  ASSERT_TRUE(SliceAppend<ProtoLoaderOptionRef>(seq, compact).ok());
  // An absent option is stored too, so the list below has two elements, the second null; gathering
  // the configuration must pass over it.
  ASSERT_TRUE(SliceAppend<ProtoLoaderOptionRef>(seq, -1).ok());
  auto options = SliceFromHandle<ProtoLoaderOptionRef>(seq);
  ASSERT_TRUE(options.ok());
  hv::ProtoLoaderOptions list = options->ToVector();
  ASSERT_EQ(list.size(), 2u);
  // This compares pointers, so it also relies on hv::Compact() giving the same shared option on
  // each call.
  EXPECT_EQ(list[0], hv::Compact()) << "the very option, as the algebra takes it";
  EXPECT_TRUE(hv::GatherProtoLoadConfig(list).Compact);

  int64_t unloads = Register(SliceCTor<ProtoUnloaderOptionRef>());
  // Load and unload options are separate element kinds: a live load option is refused rather than
  // stored as none.
  EXPECT_EQ(SliceAppend<ProtoUnloaderOptionRef>(unloads, compact).error().misuse(),
            base::Misuse::WrongKind);
  int64_t hint = Register(MakeNewObject(hv::WithModelHint(hv::Model::MODEL_1M_10BIT)));
  ASSERT_TRUE(SliceAppend<ProtoUnloaderOptionRef>(unloads, hint).ok());
  auto read = SliceElem<ProtoUnloaderOptionRef>(unloads, Int{0});
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(Handles().Lookup(Register(*read)).object, Handles().Lookup(hint).object);
}

}  // namespace
}  // namespace mirvanta::ext
