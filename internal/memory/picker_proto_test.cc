#include "internal/memory/picker_proto.h"

#include <pthread.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/codec.h"
#include "api/nesting.h"
#include "internal/hv/composite_set.h"
#include "internal/hv/messages.h"
#include "internal/hv/proto_load.h"
#include "internal/memory/memory_testing.h"
#include "internal/memory/message_release.h"
#include "internal/memory/picker.h"
#include "internal/memory/picker_testing.h"
#include "internal/memory/prober.h"
#include "internal/memory/relational.h"

namespace mirvanta::memory {
namespace {

using base::Code;
using testing::HB;
using testing::Seeded;
using Proto = api::CodePickerProto;

std::shared_ptr<base::Context> Ctx() { return base::Background(); }

// Records every log entry: message and fields as text.
class RecordingLogger final : public base::Logger {
 public:
  struct Entry {
    base::Level level;
    std::string message;
    std::vector<std::pair<std::string, std::string>> fields;
  };
  void Log(base::Level level, std::string_view message, std::span<const base::Field> fields) override {
    Entry e{level, std::string(message), {}};
    for (const base::Field& f : fields) {
      const std::string* s = std::get_if<std::string>(&f.value);
      e.fields.emplace_back(f.key, s ? *s : "<not text>");
    }
    entries.push_back(std::move(e));
  }
  std::vector<Entry> entries;
};

std::string Hex(const Proto& m) {
  auto bytes = api::EncodeBinary(m);
  EXPECT_TRUE(bytes.ok()) << bytes.error().Text();
  return testing::Bin(bytes.ok() ? *bytes : "");
}

std::shared_ptr<Proto> Load(const CodePicker& p) {
  auto m = p.ProtoLoad();
  EXPECT_TRUE(m.ok()) << m.error().Text();
  return m.ok() ? *m : nullptr;
}

std::shared_ptr<CodePicker> Convert(const Proto* m) {
  auto p = ToNativeCodePicker(Ctx(), m);
  EXPECT_TRUE(p.ok()) << p.error().Text();
  return p.ok() ? *p : nullptr;
}

// Through the message helpers by name and back, in both forms.
std::vector<std::shared_ptr<Proto>> ThroughHelpers(const Proto& m) {
  std::vector<std::shared_ptr<Proto>> out;
  auto bin = hv::Marshal(&m);
  EXPECT_TRUE(bin.ok());
  auto back = hv::UnmarshalInto(*bin, "CodePickerProto");
  EXPECT_TRUE(back.ok()) << back.error().Text();
  out.push_back(std::dynamic_pointer_cast<Proto>(*back));
  auto json = hv::MarshalJSON(&m);
  EXPECT_TRUE(json.ok());
  auto jback = hv::UnmarshalJSONInto(*json, "CodePickerProto");
  EXPECT_TRUE(jback.ok()) << jback.error().Text();
  out.push_back(std::dynamic_pointer_cast<Proto>(*jback));
  return out;
}

TEST(PickerMessageTest, EveryKindWithAFormRoundTripsThroughBothForms) {
  HB code = Seeded(5, 77);
  struct Case {
    const char* name;
    std::shared_ptr<CodePicker> picker;
    std::string hex;  // the binary form, where it is worth pinning
  };
  const std::vector<Case> cases = {
      // All() writes an empty item key: two bytes, not zero.
      {"all", All(), "12 00"},
      {"by domain 0", ByDomain(0), "12 02 10 01"},
      {"by domain seed", ByDomainSeed(7, 9),
       "12 12 09 07 00 00 00 00 00 00 00 19 09 00 00 00 00 00 00 00"},
      {"ref key, every field",
       std::make_shared<RefKeyPicker>(3, true, "ns", "tok", 8),
       "1a 1d 09 03 00 00 00 00 00 00 00 10 01 1a 02 6e 73 22 03 74 6f 6b 29 08 00 00 00 00 00 "
       "00 00"},
      {"by reference", ByReference("", "n", "t"), ""},
      {"code", CodeAsPicker(code), ""},
      {"semantic", SemanticCode(ByDomain(3)), ""},
      {"set members", SetMembersOf(SemanticCode(All())), "2a 04 22 02 12 00"},
      {"sets with member", SetsWithMember(CodeAsPicker(code)), ""},
      {"sequence members", SequenceMembers(All(), 2, 5), "3a 08 0a 02 12 00 10 02 18 05"},
      {"sequences with member", SequencesWithMember(ByDomain(1), 4), ""},
      // Wrappers inside wrappers, depth first.
      {"nested", SetMembersOf(SemanticCode(SetsWithMember(SequencesWithMember(
                     SequenceMembers(SemanticCode(ByDomainSeed(2, 3)), 1, 0), 6)))),
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<Proto> m = Load(*c.picker);
    ASSERT_NE(m, nullptr);
    if (!c.hex.empty()) {
      EXPECT_EQ(Hex(*m), c.hex);
    }
    for (const auto& copy : ThroughHelpers(*m)) {
      ASSERT_NE(copy, nullptr);
      std::shared_ptr<CodePicker> back = Convert(copy.get());
      ASSERT_NE(back, nullptr);
      // The same kind with the same fields writes the same message again.
      std::shared_ptr<Proto> again = Load(*back);
      ASSERT_NE(again, nullptr);
      EXPECT_EQ(Hex(*again), Hex(*m));
      EXPECT_EQ(typeid(*back), typeid(*c.picker));
    }
  }
}

TEST(PickerMessageTest, ConvertedPickersKeepTheirFields) {
  auto ref = std::dynamic_pointer_cast<RefKeyPicker>(
      Convert(Load(RefKeyPicker(0xfedcba9876543210, false, "ns", "tok", 0x1234)).get()));
  ASSERT_NE(ref, nullptr);
  EXPECT_EQ(ref->domain(), 0xfedcba9876543210u);
  EXPECT_FALSE(ref->default_domain());
  EXPECT_EQ(ref->ns(), "ns");
  EXPECT_EQ(ref->token(), "tok");
  EXPECT_EQ(ref->seed(), 0x1234u);

  auto item = std::dynamic_pointer_cast<ItemKeyPicker>(Convert(Load(*ByDomain(0)).get()));
  ASSERT_NE(item, nullptr);
  EXPECT_TRUE(item->default_domain());

  // start, limit and pos travel as their low 32 bits and come back
  // unsigned: a limit of -1 becomes a bound of 4294967295 positions.
  std::shared_ptr<Proto> m = Load(*SequenceMembers(All(), -3, -1));
  EXPECT_EQ(m->seq_members_of().start(), 4294967293u);
  EXPECT_EQ(m->seq_members_of().limit(), 4294967295u);
  auto seq = std::dynamic_pointer_cast<SequenceMembersPicker>(Convert(m.get()));
  ASSERT_NE(seq, nullptr);
  EXPECT_EQ(seq->start(), 4294967293);
  EXPECT_EQ(seq->limit(), 4294967295);
  auto with = std::dynamic_pointer_cast<RelationalPicker>(
      Convert(Load(*SequencesWithMember(All(), (int64_t{1} << 32) + 7)).get()));
  ASSERT_NE(with, nullptr);
  EXPECT_EQ(with->kind(), RelationKind::kSequencesWithMember);
  EXPECT_EQ(with->pos(), 7);

  // A code comes back as the same vector; a chunk picker as a code picker
  // over the chunk's elemental code, without the chunk.
  HB code = Seeded(9, 41);
  auto given = std::dynamic_pointer_cast<GivenCodePicker>(Convert(Load(*CodeAsPicker(code)).get()));
  ASSERT_NE(given, nullptr);
  EXPECT_EQ(given->code()->StableHash(), code->StableHash());
  auto chunk = std::make_shared<api::Chunk>();
  *chunk->mutable_elemental() = **hv::ProtoLoad(*code);
  chunk->set_note("kept out");
  std::shared_ptr<Proto> from_chunk = Load(*ChunkAsPicker(chunk));
  EXPECT_TRUE(api::Equal(from_chunk->code(), chunk->elemental()));
  auto again = std::dynamic_pointer_cast<GivenCodePicker>(Convert(from_chunk.get()));
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->code()->StableHash(), code->StableHash());
}

TEST(PickerMessageTest, KindsWithoutFormAndWrappersOverThem) {
  HB code = Seeded(0, 3);
  auto set = hv::NewSet(hv::Domain(0), {code, Seeded(0, 4)});
  ASSERT_TRUE(set.ok());
  std::shared_ptr<CodePicker> composite = CompositeAsPicker(*set, hv::SparseOperation());
  for (const auto& p : {composite, EntityFromEAV(All()), EAVByValue(All()),
                        EAVBy(hv::D0(), All(), nullptr, nullptr), Combined(CodePickerSlice()),
                        WithCategory(3), NearNeighborProber(All()), Follow(All(), "w")}) {
    auto m = p->ProtoLoad();
    ASSERT_TRUE(m.ok()) << m.error().Text();
    EXPECT_EQ(*m, nullptr);
  }

  // The wrapper keeps its member, holding no picker; converting it back
  // fails as an absent or empty picker does.
  struct Case {
    std::shared_ptr<CodePicker> picker;
    std::string hex;
    std::string error;
  };
  const std::vector<Case> cases = {
      {SemanticCode(EntityFromEAV(All())), "22 00", "nil picker: FailedPrecondition"},
      {SetMembersOf(composite), "2a 00", "empty picker: FailedPrecondition"},
      {SetsWithMember(WithCategory(1)), "32 00", "empty picker: FailedPrecondition"},
      {SequenceMembers(composite, 1, 2), "3a 04 10 01 18 02", "nil picker: FailedPrecondition"},
      {SequencesWithMember(composite, 3), "42 02 10 03", "nil picker: FailedPrecondition"},
      // Deeper down, the innermost failure comes back unchanged.
      {SetsWithMember(SemanticCode(SemanticCode(composite))), "32 04 22 02 22 00",
       "nil picker: FailedPrecondition"},
  };
  for (const Case& c : cases) {
    std::shared_ptr<Proto> m = Load(*c.picker);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(Hex(*m), c.hex);
    auto back = ToNativeCodePicker(Ctx(), m.get());
    ASSERT_FALSE(back.ok());
    EXPECT_EQ(back.error().Text(), c.error);
  }

  // Misuse is refused rather than written: a wrapper without its picker, a
  // code picker without code.
  testing::ExpectRefused(SemanticCode(nullptr)->ProtoLoad(), base::Misuse::Missing);
  testing::ExpectRefused(SetMembersOf(SemanticCode(CodeAsPicker(nullptr)))->ProtoLoad(),
                         base::Misuse::Missing);
  testing::ExpectRefused(ChunkAsPicker(nullptr)->ProtoLoad(), base::Misuse::Missing);
}

// A message from its binary form given as hex pairs.
std::shared_ptr<Proto> FromHex(const std::string& hex) {
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size() + 1; i += 3) {
    bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  auto m = std::make_shared<Proto>();
  base::Error err = api::DecodeBinary(bytes, m.get());
  EXPECT_TRUE(err.ok()) << err.Text();
  return m;
}

TEST(ToNativeCodePickerTest, Failures) {
  auto logger = std::make_shared<RecordingLogger>();
  auto ctx = base::Context::WithLogger(Ctx(), logger);
  struct Case {
    const char* name;
    std::shared_ptr<Proto> message;  // null: no message
    std::string error;
    std::string logged_type;  // "-": nothing logged
  };
  const std::vector<Case> cases = {
      {"no message", nullptr, "nil picker: FailedPrecondition", "-"},
      {"no member", FromHex(""), "Unimplemented", ""},
      {"near, valid inside", FromHex("4a 04 0a 02 12 00"), "Unimplemented",
       "mirvanta.api.CodePickerProto.NearNeighborPicker"},
      {"near nested", FromHex("22 06 4a 04 0a 02 12 00"), "Unimplemented",
       "mirvanta.api.CodePickerProto.NearNeighborPicker"},
      // Only the members that hold a picker directly read an empty one as
      // none: an empty `sequence` is a picker with no member.
      {"empty sequence", FromHex("3a 02 0a 00"), "Unimplemented", ""},
      {"no sequence", FromHex("3a 02 10 01"), "nil picker: FailedPrecondition", "-"},
      {"empty semantic_of", FromHex("22 00"), "nil picker: FailedPrecondition", "-"},
      {"empty set_members_of", FromHex("2a 00"), "empty picker: FailedPrecondition", "-"},
      {"empty sets_with_member", FromHex("32 00"), "empty picker: FailedPrecondition", "-"},
      // The unloader's failure comes back unchanged.
      {"code without unloader", FromHex("0a 02 08 0c"),
       "hv.UnloadHyperBinary: unmarshaler (12) not found.: FailedPrecondition", "-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logger->entries.clear();
    auto p = ToNativeCodePicker(ctx, c.message.get());
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().Text(), c.error);
    if (c.logged_type == "-") {
      EXPECT_TRUE(logger->entries.empty());
      continue;
    }
    ASSERT_EQ(logger->entries.size(), 1u);
    const auto& e = logger->entries[0];
    EXPECT_EQ(e.level, base::Level::Error);
    EXPECT_EQ(e.message, "unknown picker type");
    ASSERT_EQ(e.fields.size(), 2u);
    EXPECT_EQ(e.fields[0].first, "picker");
    EXPECT_EQ(e.fields[1].first, "type");
    EXPECT_EQ(e.fields[1].second, c.logged_type);
  }
  // Field 1 then field 3: the last member read wins.
  auto p = ToNativeCodePicker(ctx, FromHex("0a 00 1a 00").get());
  ASSERT_TRUE(p.ok()) << p.error().Text();
  EXPECT_NE(std::dynamic_pointer_cast<RefKeyPicker>(*p), nullptr);
}

// A chain of `levels` wrappers over ByDomainSeed(1, 2), cycling through the
// kinds that have a message form.
std::shared_ptr<CodePicker> Chain(int levels) {
  std::shared_ptr<CodePicker> p = ByDomainSeed(1, 2);
  for (int i = 0; i < levels; ++i) {
    switch (i % 3) {
      case 0: p = SemanticCode(std::move(p)); break;
      case 1: p = SetMembersOf(std::move(p)); break;
      default: p = SetsWithMember(std::move(p)); break;
    }
  }
  return p;
}

// Runs `work` on a thread with a 256 KiB stack.
void OnSmallStack(const std::function<void()>& work) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 256 * 1024);
  pthread_t thread;
  auto run = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, run, const_cast<std::function<void()>*>(&work)), 0);
  pthread_attr_destroy(&attr);
  pthread_join(thread, nullptr);
}

TEST(PickerMessageTest, ChainsAtTheNestingBound) {
  // Wrappers, the bottom picker and its key: levels + 2 messages.
  const int most = api::kMaxDepth - 2;
  std::string bytes;
  {
    std::shared_ptr<CodePicker> deepest = Chain(most);
    std::shared_ptr<Proto> m = Load(*deepest);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(api::NestingDepth(*m), api::kMaxDepth);
    auto encoded = api::EncodeBinary(*m);
    ASSERT_TRUE(encoded.ok()) << encoded.error().Text();
    bytes = *encoded;
    // One level more would write a message the codec refuses.
    auto over = Chain(most + 1)->ProtoLoad();
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error().Text(),
              "ProtoLoad: picker nested deeper than a message may be (10000 levels): "
              "InvalidArgument");
  }
  // The decoded chain converts, writes itself again and is dropped on a
  // small stack; so is one built by hand.
  std::unique_ptr<Proto, void (*)(Proto*)> decoded(new Proto(), [](Proto* m) { DeleteMessage(m); });
  ASSERT_TRUE(api::DecodeBinary(bytes, decoded.get()).ok());
  OnSmallStack([&] {
    auto p = ToNativeCodePicker(Ctx(), decoded.get());
    ASSERT_TRUE(p.ok()) << p.error().Text();
    auto again = (*p)->ProtoLoad();
    ASSERT_TRUE(again.ok()) << again.error().Text();
    EXPECT_EQ(api::NestingDepth(**again), api::kMaxDepth);
    p->reset();
    again->reset();
    std::shared_ptr<CodePicker> by_hand = Chain(3 * api::kMaxDepth);
    EXPECT_FALSE(by_hand->ProtoLoad().ok());
  });
}

TEST(PickerChainTest, DeepChainsPickOnASmallStack) {
  testing::PickerStore s(testing::StoreAt::kMemory);
  HB a = Seeded(0, 21);
  s.PutItem(a, api::TERMINAL, "a", a);  // its own semantic code
  const int most = api::kMaxDepth - 1;  // wrappers; with the bottom picker, the bound
  std::shared_ptr<CodePicker> semantic = CodeAsPicker(a);
  for (int i = 0; i < most; ++i) semantic = SemanticCode(std::move(semantic));
  std::shared_ptr<CodePicker> mixed = Chain(most);
  std::shared_ptr<CodePicker> over = SemanticCode(Chain(most));
  std::shared_ptr<SubstrateView> view = s.View();
  ASSERT_NE(view, nullptr);
  OnSmallStack([&] {
    // Every semantic level passes the item's semantic code up.
    testing::PickOutcome got = testing::PickOver(*view, *semantic);
    ASSERT_TRUE(got.error.ok()) << got.error.Text();
    ASSERT_EQ(got.Notes(), std::vector<std::string>{"a"});
    EXPECT_EQ(got.results[0].code->StableHash(), a->StableHash());
    // The bottom finds nothing: the lowest relational level's first result
    // is the bare NotFound, which comes up unchanged.
    EXPECT_TRUE(testing::PickOver(*view, *mixed).error.Is(Code::NotFound));
    base::Error too_deep = testing::PickOver(*view, *over).error;
    EXPECT_EQ(too_deep.Text(), "Pick: picker chain nested deeper than 10000 levels: InvalidArgument");
    semantic.reset();
    mixed.reset();
    over.reset();
  });
  view->Discard();
}

TEST(PickerMessageTest, ConvertedPickersPickOverTheStore) {
  for (testing::StoreAt at : {testing::StoreAt::kMemory, testing::StoreAt::kDisk}) {
    testing::PickerStore s(at);
    HB a = Seeded(4, 10);
    HB b = Seeded(4, 11);
    s.PutItem(a, api::TERMINAL, "a", a);
    s.PutItem(b, api::TERMINAL, "b", b);
    for (const auto& picker : {std::shared_ptr<CodePicker>(ByDomain(4)),
                               std::shared_ptr<CodePicker>(ByDomainSeed(4, 11)),
                               std::shared_ptr<CodePicker>(SemanticCode(ByDomainSeed(4, 10)))}) {
      std::shared_ptr<CodePicker> back = Convert(Load(*picker).get());
      ASSERT_NE(back, nullptr);
      testing::PickOutcome want = testing::PickOver(s, *picker);
      testing::PickOutcome got = testing::PickOver(s, *back);
      ASSERT_TRUE(got.error.ok()) << got.error.Text();
      EXPECT_EQ(got.Notes(), want.Notes());
      EXPECT_FALSE(got.results.empty());
    }
  }
}

}  // namespace
}  // namespace mirvanta::memory
