#include "api/json_strict.h"

#include <string>

#include <gtest/gtest.h>

#include "api/codec.h"
#include "mirvanta/api/chunk.pb.h"
#include "mirvanta/api/hv.pb.h"
#include "mirvanta/api/misc.pb.h"

namespace mirvanta::api {
namespace {

// Texts the runtime alone would take (or take wrongly) and the mapping
// refuses; every one must fail and leave the target empty.
TEST(JsonStrict, RefusedTexts) {
  const char* table[] = {
      // Not JSON.
      R"({'hint':'KNOT'})",
      R"({hint:"KNOT"})",
      R"({"hint":"KNOT",})",
      R"({"knot":{"parts":[{},]}})",
      R"({"hint":"KNOT"} // note)",
      R"({"learner":{"load":NaN}})",
      R"({"hint":"KNOT"} {})",
      "{\"sparseSegmented\":{\"seedWord\":\"\xff\"}}",
      R"({"sparseSegmented":{"seedWord":"\ud800"}})",
      "",
      // A key twice, also under its two names.
      R"({"hint":"KNOT","hint":"SET"})",
      R"({"sparseSegmented":{"seed_word":"x","seedWord":"y"}})",
      R"({"stableHash":"1","stable_hash":"1"})",
      // Wrong JSON types.
      R"({"knot":{"parts":{}}})",
      R"({"knot":{"parts":[null]}})",
      R"({"knot":{"parts":[1]}})",
      R"({"knot":[]})",
      R"({"knot":"x"})",
      R"({"vector":{"coords":5}})",
      R"({"vector":{"coords":[true]}})",
      R"({"sparseSegmented":{"seedWord":5}})",
      R"({"sparseSegmented":{"offsets":5}})",
      R"({"domain":true})",
      R"({"domain":{}})",
      R"({"model":"1"})",
      R"({"model":"MODEL_XX"})",
      R"({"model":true})",
      R"({"model":"model_1m_10bit"})",
      // Right JSON type, value out of the field's range (the runtime's part).
      R"({"domain":1.5})",
      R"({"domain":"-1"})",
      R"({"sparseSegmented":{"exponent":{"value":2147483648}}})",
      R"({"sparseSegmented":{"offsets":"!!"}})",
      // Not a field, nested too.
      R"({"bogus":1})",
      R"({"knot":{"parts":[{"bogus":1}]}})",
      R"([])",
      R"("x")",
  };
  for (const char* text : table) {
    HyperBinaryProto m;
    m.set_domain(5);
    base::Error e = DecodeJson(text, &m);
    EXPECT_FALSE(e.ok()) << text;
    EXPECT_FALSE(e.Text().empty());
    EXPECT_EQ(m.ByteSizeLong(), 0u) << text;
  }

  const char* pickers[] = {
      R"({"code":{},"itemKey":{}})",
      R"({"code":{},"code":{}})",
      R"({"semanticOf":{"itemKey":{"defaultDomain":"true"}}})",
      R"({"semanticOf":{"itemKey":{"defaultDomain":1}}})",
      R"({"near":{"picker":{"code":{},"refKey":{}}}})",
  };
  for (const char* text : pickers) {
    CodePickerProto p;
    EXPECT_FALSE(DecodeJson(text, &p).ok()) << text;
  }

  // Inside an Any, the fields are those of the named type.
  const char* chunks[] = {
      R"({"extra":{"@type":"type.googleapis.com/mirvanta.api.ChunkReference","token":1}})",
      R"({"extra":{"token":"t","token":"u","@type":"type.googleapis.com/mirvanta.api.ChunkReference"}})",
      R"({"extra":{"@type":"type.googleapis.com/mirvanta.api.NoSuchType"}})",
      R"({"extra":{"@type":"type.googleapis.com/mirvanta.api.ChunkReference","@type":"x"}})",
      R"({"extra":{"@type":"type.googleapis.com/google.protobuf.Duration","value":"1s","value":"2s"}})",
  };
  for (const char* text : chunks) {
    Chunk c;
    EXPECT_FALSE(DecodeJson(text, &c).ok()) << text;
  }
}

TEST(JsonStrict, ErrorTexts) {
  HyperBinaryProto m;
  EXPECT_EQ(DecodeJson(R"({"hint":"KNOT","hint":"SET"})", &m).Text(),
            "invalid JSON for mirvanta.api.HyperBinaryProto: duplicate field \"hint\"");
  EXPECT_EQ(DecodeJson(R"({"knot":{"parts":{}}})", &m).Text(),
            "invalid JSON for mirvanta.api.HyperBinaryProto.KnotPayload: field \"parts\" wants an "
            "array, got an object");
  EXPECT_EQ(DecodeJson(R"({'hint':1})", &m).Text(),
            "invalid JSON for mirvanta.api.HyperBinaryProto at offset 1: Missing a name for object "
            "member.");
  CodePickerProto p;
  EXPECT_EQ(DecodeJson(R"({"code":{},"itemKey":{}})", &p).Text(),
            "invalid JSON for mirvanta.api.CodePickerProto: oneof p is already set, cannot set "
            "\"itemKey\"");
  // Keys outside the schema are refused by the runtime, in its words.
  EXPECT_EQ(DecodeJson(R"({"bogus":1})", &m).Text(), "bogus: Cannot find field.");
}

// A key that names no field is refused wherever a key can stand, in the
// runtime's words, with its path to the object (in the elements of a list
// the runtime alone takes an empty key, and writes bytes that do not read
// back). The contents of an Any have paths of their own.
TEST(JsonStrict, KeysNamingNoFieldRefusedEverywhere) {
  const std::string set_url = R"("@type":"type.googleapis.com/mirvanta.api.HyperBinarySetProto")";
  struct Case {
    std::string text;  // of a ChunkProducerProto, with %K for the key
    const char* path;
  };
  const Case table[] = {
      {R"({%K:{}})", ""},
      {R"({"note":"n",%K:1})", ""},
      {R"({"set":{"set":{%K:null}}})", "(set.set) "},
      {R"({"terminal":{%K:[]}})", "(terminal) "},
      {R"({"set":{"members":[{%K:{}}]}})", "(set.members[0]) "},
      {R"({"set":{"members":[{},{"item_key":{},%K:{}}]}})", "(set.members[1]) "},
      {R"({"set":{"set":{"knot":{"parts":[{},{"knot":{"parts":[{%K:1}]}}]}}}})", "(set.set.knot.parts[1].knot.parts[0]) "},
      {R"({"sequence":{"members":[{"near":{"picker":{"seqMembersOf":{"sequence":{%K:0}}}}}]}})",
       "(sequence.members[0].near.picker.seqMembersOf.sequence) "},
      {R"({"extra":{)" + set_url + ",%K:{}}}", ""},
      {R"({"extra":{)" + set_url + R"(,"members":[{"model":"MODEL_1M_10BIT",%K:{}}]}})", "(members[0]) "},
  };
  for (const Case& c : table) {
    for (const std::string key : {"", "bogus", "Note"}) {
      std::string text = c.text;
      text.replace(text.find("%K"), 2, '"' + key + '"');
      ChunkProducerProto m;
      m.set_note("kept?");
      base::Error e = DecodeJson(text, &m);
      EXPECT_EQ(e.Text(), c.path + (key.empty() ? std::string(": Proto fields must have a name.")
                                                : key + ": Cannot find field."))
          << text;
      EXPECT_EQ(m.ByteSizeLong(), 0u) << text;
    }
  }
  // The input the runtime took, as a set; outside an Any, "@type" is a key
  // like any other.
  HyperBinarySetProto set;
  EXPECT_EQ(DecodeJson(R"({"members":[{"":{}}]})", &set).Text(), "(members[0]) : Proto fields must have a name.");
  EXPECT_EQ(DecodeJson(R"({"members":[{"@type":"x"}]})", &set).Text(), "(members[0]) @type: Cannot find field.");
}

// Every form the canonical mapping admits decodes to the same message.
TEST(JsonStrict, AcceptedForms) {
  struct Case {
    const char* text;
    const char* canonical;
  };
  const Case table[] = {
      {R"({"stableHash":"18446744073709551615"})", R"({"stableHash":"18446744073709551615"})"},
      {R"({"stableHash":18446744073709551615})", R"({"stableHash":"18446744073709551615"})"},
      {R"({"stable_hash":"7","domain":7})", R"({"stableHash":"7","domain":"7"})"},
      {R"({"hint":2})", R"({"hint":"KNOT"})"},
      {R"({"hint":"KNOT"})", R"({"hint":"KNOT"})"},
      {R"({"model":7})", R"({"model":7})"},
      {R"({"hint":null,"knot":null,"model":null})", "{}"},
      {R"({"sparseSegmented":{"offsets":"+/8="}})", R"({"sparseSegmented":{"offsets":"+/8="}})"},
      {R"({"sparseSegmented":{"offsets":"-_8="}})", R"({"sparseSegmented":{"offsets":"+/8="}})"},
      {R"({"sparseSegmented":{"offsets":"-_8"}})", R"({"sparseSegmented":{"offsets":"+/8="}})"},
      {R"({"sparseSegmented":{"offsets":"+/8"}})", R"({"sparseSegmented":{"offsets":"+/8="}})"},
      {R"({"sparseSegmented":{"seed_word":"w","prewired":"STEP"}})",
       R"({"sparseSegmented":{"prewired":"STEP","seedWord":"w"}})"},
      {R"({"learner":{"load":"NaN"}})", R"({"learner":{"load":"NaN"}})"},
      {R"({"learner":{"load":"-Infinity"}})", R"({"learner":{"load":"-Infinity"}})"},
      {R"({"learner":{"load":1e3}})", R"({"learner":{"load":1000}})"},
      {R"({"vector":{"coords":[]}})", R"({"vector":{}})"},
      {R"(  { "knot" : { "parts" : [ { } , {"hint":"SET"} ] } }  )",
       R"({"knot":{"parts":[{},{"hint":"SET"}]}})"},
  };
  for (const auto& c : table) {
    HyperBinaryProto m;
    base::Error e = DecodeJson(c.text, &m);
    ASSERT_TRUE(e.ok()) << c.text << ": " << e.Text();
    auto out = EncodeJson(m);
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(*out, c.canonical) << c.text;
  }

  Chunk chunk;
  base::Error e = DecodeJson(
      R"({"extra":{"token":"t","@type":"type.googleapis.com/mirvanta.api.ChunkReference"},"category":"SET"})",
      &chunk);
  ASSERT_TRUE(e.ok()) << e.Text();
  ChunkReference ref;
  ASSERT_TRUE(chunk.extra().UnpackTo(&ref));
  EXPECT_EQ(ref.token(), "t");
  e = DecodeJson(R"({"extra":{"@type":"type.googleapis.com/google.protobuf.Duration","value":"1.5s"}})",
                 &chunk);
  EXPECT_TRUE(e.ok()) << e.Text();

  LoggerConfig log;
  ASSERT_TRUE(DecodeJson(R"({"level":-1})", &log).ok());
  EXPECT_EQ(log.level(), LoggerConfig::DEBUG);
}

// JSON holds the message-level bound of the binary form, in its words: the
// raw nesting bound alone let through messages that no form could write back.
TEST(JsonStrict, MessageLevelsBoundedAsInBinary) {
  // A chain of pickers, each the next one's semantic_of: one JSON object per
  // message level.
  auto chain = [](int levels) {
    std::string text;
    for (int i = 1; i < levels; ++i) text += R"({"semanticOf":)";
    text += "{}";
    text.append(levels - 1, '}');
    return text;
  };
  const google::protobuf::Descriptor* type = CodePickerProto::descriptor();
  EXPECT_TRUE(CheckJson(chain(kMaxDepth), type).ok());
  // The same one level deeper, in binary: field 4 (semantic_of) wrapping
  // field 4 wrapping ... an empty picker.
  std::string bytes;
  for (int i = 1; i <= kMaxDepth; ++i) {
    std::string wrapped = "\x22";
    for (size_t n = bytes.size();; n >>= 7) {
      if (n < 0x80) {
        wrapped.push_back(static_cast<char>(n));
        break;
      }
      wrapped.push_back(static_cast<char>((n & 0x7f) | 0x80));
    }
    bytes = wrapped + bytes;
  }
  CodePickerProto m;
  const base::Error binary = DecodeBinary(bytes, &m);
  ASSERT_FALSE(binary.ok());
  for (int levels : {kMaxDepth + 1, 13400, 15000, 20000}) {
    const std::string text = chain(levels);
    base::Error e = CheckJson(text, type);
    EXPECT_EQ(e.Text(), binary.Text()) << levels;
    m.mutable_semantic_of()->mutable_item_key()->set_seed(1);  // stale content
    e = DecodeJson(text, &m);
    EXPECT_EQ(e.Text(), binary.Text()) << levels;
    EXPECT_EQ(m.ByteSizeLong(), 0u) << levels;
  }
  // Lists count by the messages in them, not by the arrays around them: knots
  // of knots take two message levels per three JSON nestings.
  auto knots = [](int repeats) {
    std::string text;
    for (int i = 0; i < repeats; ++i) text += R"({"knot":{"parts":[)";
    text += "{}";
    for (int i = 0; i < repeats; ++i) text += "]}}";
    return text;
  };
  EXPECT_TRUE(CheckJson(knots(kMaxDepth / 2 - 1), HyperBinaryProto::descriptor()).ok());
  EXPECT_EQ(CheckJson(knots(kMaxDepth / 2), HyperBinaryProto::descriptor()).Text(),
            "message mirvanta.api.HyperBinaryProto nests deeper than 10000 levels");
}

TEST(JsonStrict, NestingIsBoundedWithoutRecursion) {
  std::string text;
  for (int i = 0; i < 1000000; ++i) text += '[';
  HyperBinaryProto m;
  base::Error e = DecodeJson(text, &m);
  ASSERT_FALSE(e.ok());
  EXPECT_NE(e.Text().find("nested deeper"), std::string::npos) << e.Text();
  EXPECT_FALSE(CheckJson("{}", nullptr).ok());
}

}  // namespace
}  // namespace mirvanta::api
