/*
 * Checks the message helpers from lookup by name to decoding, using both the binary and the JSON
 * form. Most cases encode a message, decode it by short name and compare the result with the
 * source through api::Equal. The others pin down how failures differ: an unknown name carries a
 * code, a codec failure carries none, and a null chunk counts as misuse. The last test takes a
 * real vector through its record and back out of a chunk.
 */
#include "internal/hv/messages.h"

#include <gtest/gtest.h>

#include "api/codec.h"
#include "internal/hv/domain.h"
#include "internal/hv/proto_load.h"
#include "internal/hv/sparse_segmented.h"
#include "mirvanta/api/memory.pb.h"

namespace mirvanta::hv {
namespace {

using base::Code;

TEST(Messages, NamesAreMatchedExactly) {
  // Walking kMessageNames ties the header's list to the table: a name listed there but not
  // registered fails here.
  for (std::string_view name : kMessageNames) {
    auto m = NewMessage(name);
    ASSERT_NE(m, nullptr) << name;
    EXPECT_EQ(m->GetDescriptor()->name(), name);
    EXPECT_EQ(m->ByteSizeLong(), 0u);
  }
  // The cast succeeds only if the object is of the generated class, which the descriptor's name
  // alone would not show. The temporary pointer lives until the end of the statement.
  EXPECT_NE(dynamic_cast<api::MemoryOpt*>(NewMessage("MemoryOpt").get()), nullptr);
  // The near misses are a message outside the table, a wrong first letter, a package prefix, no
  // text and a trailing space.
  for (std::string_view name : {"Chunk", "hyperBinaryProto", "mirvanta.api.HyperBinaryProto",
                                "", "HyperBinaryProto "}) {
    EXPECT_EQ(NewMessage(name), nullptr) << name;
    // Empty bytes and "{}" are valid input for a known name, so the failures here can come only
    // from the name.
    auto bin = UnmarshalInto("", name);
    ASSERT_FALSE(bin.ok());
    EXPECT_EQ(bin.error().Text(), "unknown message '" + std::string(name) + "': InvalidArgument");
    auto json = UnmarshalJSONInto("{}", name);
    ASSERT_FALSE(json.ok());
    EXPECT_EQ(json.error().Text(), "unknown message '" + std::string(name) + "': InvalidArgument");
  }
  // Each call gives a message of its own.
  EXPECT_NE(NewMessage("ChunkReference"), NewMessage("ChunkReference"));
}

TEST(Messages, EncodingsOfHyperBinaryProto) {
  auto empty = UnmarshalInto("", "HyperBinaryProto");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ((*empty)->ByteSizeLong(), 0u);
  api::HyperBinaryProto none;
  EXPECT_EQ(*MarshalJSON(&none), "{}");
  EXPECT_EQ(*MarshalJSON(nullptr), "{}");
  EXPECT_EQ(*Marshal(nullptr), "");

  api::HyperBinaryProto p;
  p.set_hint(api::HyperBinaryProto::KNOT);
  p.set_stable_hash(UINT64_MAX);
  auto json = MarshalJSON(&p);
  ASSERT_TRUE(json.ok());
  // Canonical protobuf JSON writes 64-bit integers as quoted strings, since many JSON readers hold
  // numbers as doubles and would round UINT64_MAX.
  EXPECT_NE(json->find("\"stableHash\":\"18446744073709551615\""), std::string::npos) << *json;
  EXPECT_NE(json->find("\"hint\":\"KNOT\""), std::string::npos) << *json;

  auto back = UnmarshalJSONInto(*json, "HyperBinaryProto");
  ASSERT_TRUE(back.ok()) << back.error().Text();
  EXPECT_TRUE(api::Equal(**back, p));
  auto bin = Marshal(&p);
  ASSERT_TRUE(bin.ok());
  auto from_bin = UnmarshalInto(*bin, "HyperBinaryProto");
  ASSERT_TRUE(from_bin.ok());
  EXPECT_TRUE(api::Equal(**from_bin, p));

  // Decoding clears the target first.
  api::HyperBinaryProto target;
  // The encoded message has no domain, so a decoder that merged would leave the 5 in place;
  // reading 0 shows the target was cleared.
  target.set_domain(5);
  ASSERT_TRUE(Unmarshal(*bin, &target).ok());
  EXPECT_EQ(target.domain(), 0u);
  // Sets the field again, because the binary decoding has just cleared it and the JSON check needs
  // its own leftover.
  target.set_domain(5);
  ASSERT_TRUE(UnmarshalJSON("{\"hint\":\"SET\"}", &target).ok());
  EXPECT_EQ(target.domain(), 0u);
  EXPECT_EQ(target.hint(), api::HyperBinaryProto::SET);
  EXPECT_FALSE(Unmarshal("", nullptr).ok());
  EXPECT_FALSE(UnmarshalJSON("{}", nullptr).ok());
}

TEST(Messages, DecodingFailuresComeBackUncoded) {
  // The first key is valid, so the failure comes from the unknown second one.
  const std::string unknown_key = R"({"hint":"SET","noSuchField":1})";
  auto into = UnmarshalJSONInto(unknown_key, "HyperBinaryProto");
  ASSERT_FALSE(into.ok());
  // An absent root code tells a codec failure from an unknown name, which reports InvalidArgument.
  EXPECT_FALSE(into.error().RootCode().has_value());
  api::HyperBinaryProto p;
  base::Error direct = UnmarshalJSON(unknown_key, &p);
  ASSERT_FALSE(direct.ok());
  EXPECT_EQ(direct.Text(), into.error().Text());

  // The tag announces a length-delimited field 1 of five bytes, and nothing follows. The explicit
  // size 2 fixes how many bytes reach the decoder.
  auto bad = UnmarshalInto(std::string("\x0a\x05", 2), "ChunkReference");  // truncated field
  ASSERT_FALSE(bad.ok());
  EXPECT_FALSE(bad.error().RootCode().has_value());
}

TEST(Messages, EveryNamedTypeRoundTrips) {
  auto ref = NewChunkReference("dom", "ns", "tok");
  api::CodePickerProto picker;
  picker.mutable_set_members_of()->mutable_near()->mutable_picker()->mutable_code()->set_domain(9);
  api::ChunkProducerProto producer;
  producer.set_note("n");
  // Touching the sub-message marks it present though it is empty, so the round trip must keep
  // presence as well as values.
  producer.mutable_terminal();
  api::MemoryOpt opt;
  opt.set_name("memory");
  opt.set_seed(77);
  opt.mutable_index_opt()->set_hint("session");
  api::HyperBinarySetProto set;
  set.set_hint(api::HyperBinarySetProto::WEIGHTED_SET);
  set.add_members()->set_domain(3);
  set.add_weights(1.0);
  api::HyperBinaryProto vec;
  vec.mutable_sparse_segmented()->set_seed_word("w");
  // The table holds raw pointers, so the messages above, and ref as owner of its own, must outlive
  // the loop.
  const std::vector<std::pair<std::string, const google::protobuf::Message*>> cases = {
      {"HyperBinaryProto", &vec},   {"HyperBinarySetProto", &set}, {"ChunkReference", ref.get()},
      {"CodePickerProto", &picker}, {"ChunkProducerProto", &producer}, {"MemoryOpt", &opt},
  };
  for (const auto& [name, m] : cases) {
    auto bin = Marshal(m);
    ASSERT_TRUE(bin.ok()) << name;
    auto from_bin = UnmarshalInto(*bin, name);
    ASSERT_TRUE(from_bin.ok()) << name << ": " << from_bin.error().Text();
    EXPECT_TRUE(api::Equal(**from_bin, *m)) << name;
    auto json = MarshalJSON(m);
    ASSERT_TRUE(json.ok()) << name;
    auto from_json = UnmarshalJSONInto(*json, name);
    ASSERT_TRUE(from_json.ok()) << name << ": " << from_json.error().Text();
    EXPECT_TRUE(api::Equal(**from_json, *m)) << name << " " << *json;
  }
}

TEST(Messages, ChunkReferences) {
  auto a = NewChunkReference("d", "n", "t");
  auto b = ChunkRef("d", "n", "t");
  EXPECT_TRUE(api::Equal(*a, *b));
  EXPECT_EQ(a->domain(), "d");
  EXPECT_EQ(a->namespace_(), "n");
  EXPECT_EQ(a->token(), "t");
  // Empty texts add nothing to the encoded size, so the reference looks like an unset message.
  EXPECT_EQ(NewChunkReference("", "", "")->ByteSizeLong(), 0u);
}

TEST(Messages, ExtractCode) {
  auto refused = ExtractCode(nullptr);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().misuse(), base::Misuse::None);

  api::Chunk chunk;
  // This chunk exists but has no elemental record, so the error comes from UnloadHyperBinary and
  // not from ExtractCode's own null check.
  auto absent = ExtractCode(&chunk);
  ASSERT_FALSE(absent.ok());
  EXPECT_EQ(absent.error().Text(),
            "hv.UnloadHyperBinary: nil *api.HyperBinaryProto found: InvalidArgument");

  auto v = D0().NewSparseSegmentedFromSeedWord(Model::MODEL_1M_10BIT, "apple");
  ASSERT_TRUE(v.ok());
  auto record = ProtoLoad(*v);
  ASSERT_TRUE(record.ok());
  *chunk.mutable_elemental() = **record;
  auto code = ExtractCode(&chunk);
  ASSERT_TRUE(code.ok()) << code.error().Text();
  // Equal stable hashes show that the same vector came back; the model and seed word are compared
  // separately.
  EXPECT_EQ((*code)->StableHash(), v->StableHash());
  EXPECT_EQ((*code)->Model(), Model::MODEL_1M_10BIT);
  EXPECT_EQ((*code)->Core().SeedWord(), "apple");
}

}  // namespace
}  // namespace mirvanta::hv
