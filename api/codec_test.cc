#include "api/codec.h"

#include <pthread.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <thread>
#include <vector>
#include <string>

#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include "api/test_util.h"
#include "mirvanta/api/annotations.pb.h"
#include "mirvanta/api/chunk.pb.h"
#include "mirvanta/api/hv.pb.h"
#include "mirvanta/api/memory.pb.h"
#include "mirvanta/api/misc.pb.h"
#include "mirvanta/api/processor.pb.h"
#include "mirvanta/api/quenlith.pb.h"

namespace mirvanta::api {
namespace {

using google::protobuf::Message;
using testing::Hex;
using testing::ToHex;

std::string Bin(const Message& m) {
  auto r = EncodeBinary(m);
  EXPECT_TRUE(r.ok()) << r.error().Text();
  return r.ok() ? *r : "";
}

std::string Json(const Message& m) {
  auto r = EncodeJson(m);
  EXPECT_TRUE(r.ok()) << r.error().Text();
  return r.ok() ? *r : "";
}

TEST(Codec, EveryMessageEmptyAndFilledRoundTrips) {
  const auto types = testing::AllSchemaMessages();
  ASSERT_EQ(types.size(), 48u);
  for (const auto* type : types) {
    SCOPED_TRACE(type->full_name());
    auto empty = testing::Filled(type, -1);
    EXPECT_EQ(Bin(*empty), "");
    EXPECT_EQ(Json(*empty), "{}");

    auto full = testing::Filled(type);
    const std::string bytes = Bin(*full);
    EXPECT_FALSE(bytes.empty());
    auto back = testing::Filled(type, -1);
    ASSERT_TRUE(DecodeBinary(bytes, back.get()).ok());
    EXPECT_EQ(Bin(*back), bytes);
    EXPECT_TRUE(Equal(*back, *full));

    const std::string text = Json(*full);
    auto from_json = testing::Filled(type, -1);
    base::Error e = DecodeJson(text, from_json.get());
    ASSERT_TRUE(e.ok()) << e.Text() << "\n" << text;
    EXPECT_EQ(Bin(*from_json), bytes) << text;
    // Decoding clears the target first.
    ASSERT_TRUE(DecodeBinary("", back.get()).ok());
    EXPECT_EQ(back->ByteSizeLong(), 0u);
    ASSERT_TRUE(DecodeJson("{}", from_json.get()).ok());
    EXPECT_EQ(from_json->ByteSizeLong(), 0u);
  }
}

// Byte strings and JSON texts that stored data and callers rely on.
TEST(Codec, BinaryForms) {
  struct Case {
    const char* name;
    std::function<void(Message**)> build;
    const char* hex;
  };
  ChunkProducerProto producer;
  producer.set_note("n");
  producer.set_domain("d");
  producer.mutable_set();
  EXPECT_EQ(ToHex(Bin(producer)), "72 01 6e 7a 01 64 12 00");
  SetRequest set_request;
  *set_request.mutable_producer() = producer;
  set_request.mutable_session()->set_limit(3);
  EXPECT_EQ(ToHex(Bin(set_request)), "0a 08 72 01 6e 7a 01 64 12 00 1a 02 10 03");
  StreamRequest stream;
  *stream.mutable_set() = set_request;
  EXPECT_EQ(ToHex(Bin(stream)), "12 0e 0a 08 72 01 6e 7a 01 64 12 00 1a 02 10 03");

  ChunkProducerProto terminal;
  terminal.mutable_terminal();
  EXPECT_EQ(ToHex(Bin(terminal)), "0a 00");
  EXPECT_EQ(Json(terminal), R"({"terminal":{}})");
  terminal.set_note("x");
  EXPECT_EQ(ToHex(Bin(terminal)), "72 01 78 0a 00");
  EXPECT_EQ(Json(terminal), R"({"terminal":{},"note":"x"})");
  ChunkReference ref;
  ref.set_token("t");
  producer.mutable_extra()->PackFrom(ref);
  EXPECT_EQ(ToHex(Bin(producer)).substr(0, 24), "72 01 6e 7a 01 64 82 01 ");
  EXPECT_EQ(ToHex(Bin(producer)).substr(ToHex(Bin(producer)).size() - 5), "12 00");

  // Records in number order decode to the same message.
  ChunkProducerProto decoded;
  ASSERT_TRUE(DecodeBinary(Hex("12 00 72 01 6e 7a 01 64"), &decoded).ok());
  EXPECT_TRUE(decoded.has_set());
  EXPECT_EQ(decoded.note(), "n");
  EXPECT_EQ(ToHex(Bin(decoded)), "72 01 6e 7a 01 64 12 00");

  Chunk chunk;
  chunk.mutable_ref()->set_domain("a");
  EXPECT_EQ(ToHex(Bin(chunk)), "42 03 0a 01 61");

  CodePickerProto picker;
  EXPECT_EQ(Bin(picker), "");
  picker.mutable_item_key();
  EXPECT_EQ(ToHex(Bin(picker)), "12 00");
  ASSERT_TRUE(DecodeBinary(Hex("0a 00 1a 00"), &picker).ok());
  EXPECT_EQ(picker.p_case(), CodePickerProto::kRefKey);
  ASSERT_TRUE(DecodeBinary(Hex("0a 00 12 00"), &stream).ok());
  EXPECT_EQ(stream.request_case(), StreamRequest::kSet);

  HyperBinaryProto hv;
  hv.set_hint(HyperBinaryProto::SPARSE_SEGMENTED);
  hv.set_model(MODEL_64K_8BIT);
  EXPECT_EQ(Bin(hv), "");
  hv.mutable_sparse_segmented()->mutable_exponent();
  EXPECT_EQ(ToHex(Bin(hv)), "2a 02 2a 00");
  hv.Clear();
  hv.mutable_periodic()->mutable_exponent();
  EXPECT_EQ(ToHex(Bin(hv)), "72 02 1a 00");
  hv.Clear();
  hv.mutable_set();
  hv.mutable_sequence();
  ASSERT_TRUE(DecodeBinary(Bin(hv), &hv).ok());
  EXPECT_TRUE(hv.has_set() && hv.has_sequence());

  HyperBinaryProto::VectorPayload vec;
  vec.add_coords(1.0);
  vec.add_coords(-2.0);
  EXPECT_EQ(ToHex(Bin(vec)), "1a 10 00 00 00 00 00 00 f0 3f 00 00 00 00 00 00 00 c0");
  ASSERT_TRUE(DecodeBinary(Hex("19 00 00 00 00 00 00 f0 3f 19 00 00 00 00 00 00 00 c0"), &vec).ok());
  ASSERT_EQ(vec.coords_size(), 2);
  EXPECT_EQ(vec.coords(1), -2.0);

  MemoryOpt opt;
  opt.set_name("m");
  EXPECT_EQ(ToHex(Bin(opt)), "0a 01 6d");
  opt.mutable_substrate_opt();
  EXPECT_EQ(ToHex(Bin(opt)), "0a 01 6d 22 00");
  MemoryStats stats;
  stats.set_item_memory_entry_count(1);
  stats.set_ref_memory_entry_count(2);
  EXPECT_EQ(ToHex(Bin(stats)), "a8 01 01 b0 01 02");

  LoggerConfig log;
  log.set_level(LoggerConfig::DEBUG);
  EXPECT_EQ(ToHex(Bin(log)), "08 ff ff ff ff ff ff ff ff ff 01");
  log.set_level(LoggerConfig::INFO);
  EXPECT_EQ(Bin(log), "");
  ASSERT_TRUE(DecodeBinary(Hex("08 09"), &log).ok());
  EXPECT_EQ(log.level(), 9);

  GrammarRule::Literal literal;
  literal.add_alternatives("a");
  literal.add_alternatives("");
  EXPECT_EQ(ToHex(Bin(literal)), "0a 01 61 0a 00");
  ASSERT_TRUE(DecodeBinary(Bin(literal), &literal).ok());
  ASSERT_EQ(literal.alternatives_size(), 2);
  EXPECT_EQ(literal.alternatives(1), "");

  GetRequest get;
  get.mutable_session();
  ASSERT_TRUE(DecodeBinary(Bin(get), &get).ok());
  EXPECT_FALSE(get.has_picker());
}

TEST(Codec, UnknownFieldsKeptInBinaryDroppedInJson) {
  HyperBinaryProto hv;
  // field 99 varint 5, then domain (field 4, fixed64).
  const std::string input = Hex("98 06 05 21 01 00 00 00 00 00 00 00");
  ASSERT_TRUE(DecodeBinary(input, &hv).ok());
  EXPECT_EQ(hv.domain(), 1u);
  EXPECT_EQ(ToHex(Bin(hv)), "21 01 00 00 00 00 00 00 00 98 06 05");
  EXPECT_EQ(Json(hv), R"({"domain":"1"})");

  // Also behind the oneof member when our own writer runs.
  ChunkProducerProto producer;
  ASSERT_TRUE(DecodeBinary(Hex("98 06 05 0a 00 72 01 78"), &producer).ok());
  EXPECT_EQ(ToHex(Bin(producer)), "72 01 78 0a 00 98 06 05");
}

TEST(Codec, JsonForms) {
  HyperBinaryProto hv;
  hv.set_stable_hash(~uint64_t{0});
  hv.set_hint(HyperBinaryProto::KNOT);
  EXPECT_EQ(Json(hv), R"({"hint":"KNOT","stableHash":"18446744073709551615"})");
  HyperBinaryProto back;
  ASSERT_TRUE(DecodeJson(R"({"stableHash":18446744073709551615})", &back).ok());
  EXPECT_EQ(back.stable_hash(), ~uint64_t{0});
  hv.Clear();
  hv.set_model(static_cast<Model>(7));
  EXPECT_EQ(Json(hv), R"({"model":7})");
  ASSERT_TRUE(DecodeJson(Json(hv), &back).ok());
  EXPECT_EQ(back.model(), 7);

  HyperBinarySetProto set;
  set.set_hint(HyperBinarySetProto::WEIGHTED_SET);
  set.add_weights(0.5);
  EXPECT_EQ(Json(set), R"({"hint":"WEIGHTED_SET","weights":[0.5]})");

  MemoryStats stats;
  stats.set_item_memory_disk_size_in_bytes(1024);
  stats.set_item_memory_entry_count(3);
  EXPECT_EQ(Json(stats), R"({"itemMemoryDiskSizeInBytes":"1024","itemMemoryEntryCount":3})");

  Capability cap;
  cap.set_privilege(TRAINER_CLASS);
  EXPECT_EQ(Json(cap), R"({"privilege":"TRAINER_CLASS"})");
  cap.set_privilege(static_cast<Privilege>(300));
  EXPECT_EQ(Json(cap), R"({"privilege":300})");

  StreamEntry entry;
  entry.set_sequence_id(5);
  EXPECT_EQ(Json(entry), R"({"sequenceId":"5"})");
  LoggerConfig log;
  log.set_level(LoggerConfig::DEBUG);
  EXPECT_EQ(Json(log), R"({"level":"DEBUG"})");

  HyperBinaryProto::SparseSegmentedPayload ss;
  ss.set_offsets(std::string("\xfb\xff", 2));
  ss.set_seed_word("w");
  EXPECT_EQ(Json(ss), R"({"offsets":"+/8=","seedWord":"w"})");

  Chunk chunk;
  ChunkReference ref;
  ref.set_token("t");
  chunk.mutable_extra()->PackFrom(ref);
  EXPECT_EQ(Json(chunk), R"({"extra":{"@type":"type.googleapis.com/mirvanta.api.ChunkReference","token":"t"}})");
  ASSERT_TRUE(DecodeJson(Json(chunk), &chunk).ok());
  ASSERT_TRUE(chunk.extra().UnpackTo(&ref));
  EXPECT_EQ(ref.token(), "t");
}

// A negative zero keeps its sign through JSON, also where nesting takes the
// writer and reader of deep messages; text that merely looks like one stays.
TEST(Codec, NegativeZeroKeepsItsSignInJson) {
  HyperBinarySetProto set;
  for (double w : {-0.0, 0.0, -0.5, -1e-05, -0.0}) set.add_weights(w);
  EXPECT_EQ(Json(set), R"({"weights":[-0.0,0,-0.5,-1e-05,-0.0]})");
  HyperBinarySetProto back;
  ASSERT_TRUE(DecodeJson(Json(set), &back).ok());
  ASSERT_EQ(back.weights_size(), 5);
  EXPECT_TRUE(std::signbit(back.weights(0)));
  EXPECT_FALSE(std::signbit(back.weights(1)));
  EXPECT_TRUE(std::signbit(back.weights(4)));
  EXPECT_TRUE(Equal(back, set));

  ChunkReference ref;
  ref.set_token(R"(-0 "-0" \-0)");
  EXPECT_EQ(Json(ref), R"({"token":"-0 \"-0\" \\-0"})");
  // A string ending in an escaped backslash ends at the quote after it.
  ChunkProducerProto::AssociationProducer assoc;
  assoc.set_decorator("-0\\");
  assoc.set_weight(-0.0);
  EXPECT_EQ(Json(assoc), R"({"decorator":"-0\\","weight":-0.0})");

  CodePickerProto deep;
  CodePickerProto* p = &deep;
  for (int level = 0; level < 60; ++level) p = p->mutable_semantic_of();
  p->mutable_code()->mutable_vector()->add_coords(-0.0);
  const std::string text = Json(deep);
  EXPECT_NE(text.find(R"("coords":[-0.0])"), std::string::npos);
  CodePickerProto deep_back;
  ASSERT_TRUE(DecodeJson(text, &deep_back).ok());
  EXPECT_TRUE(Equal(deep_back, deep));
}

TEST(Codec, InvalidUtf8RefusedOnEncodeAndDecode) {
  const std::string bad("a\xff", 2);
  std::vector<std::pair<const char*, std::function<void(ChunkProducerProto*)>>> table = {
      {"mirvanta.api.ChunkProducerProto.note", [&](auto* p) { p->set_note(bad); }},
      {"mirvanta.api.CodePickerProto.RefMemoryKey.namespace",
       [&](auto* p) { p->mutable_set()->add_members()->mutable_ref_key()->set_namespace_(bad); }},
      {"mirvanta.api.HyperBinaryProto.SparseSegmentedPayload.seed_word",
       [&](auto* p) {
         p->mutable_vector()->mutable_vector()->mutable_sparse_segmented()->set_seed_word(bad);
       }},
  };
  for (const auto& [field, build] : table) {
    SCOPED_TRACE(field);
    ChunkProducerProto p;
    build(&p);
    auto b = EncodeBinary(p);
    ASSERT_FALSE(b.ok());
    EXPECT_NE(b.error().Text().find(field), std::string::npos) << b.error().Text();
    EXPECT_NE(b.error().Text().find("invalid UTF-8"), std::string::npos) << b.error().Text();
    EXPECT_FALSE(b.error().RootCode().has_value());
    auto j = EncodeJson(p);
    ASSERT_FALSE(j.ok());
    EXPECT_EQ(j.error().Text(), b.error().Text());
  }
  GrammarRule::Literal literal;
  literal.add_alternatives("ok");
  literal.add_alternatives(bad);
  EXPECT_FALSE(EncodeBinary(literal).ok());

  // The runtime's own decoder refuses it; its text reaches the caller.
  Chunk chunk;
  base::Error e = DecodeBinary(Hex("22 02 61 ff"), &chunk);
  ASSERT_FALSE(e.ok());
  EXPECT_NE(e.Text().find("mirvanta.api.Chunk.note"), std::string::npos) << e.Text();
  EXPECT_EQ(chunk.ByteSizeLong(), 0u);
  // bytes fields take anything.
  HyperBinaryProto::LearnerPayload learner;
  learner.set_buffer(bad);
  EXPECT_TRUE(EncodeBinary(learner).ok());
}

TEST(Codec, RuntimeWritesNoLog) {
  ::testing::internal::CaptureStderr();
  Chunk chunk;
  chunk.set_note(std::string("\xff", 1));
  std::string out;
  chunk.SerializeToString(&out);  // the runtime complains through its log
  (void)EncodeBinary(chunk);
  (void)DecodeBinary(Hex("22 01 ff"), &chunk);
  (void)DecodeBinary(Hex("ff ff"), &chunk);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(Codec, MalformedBinaryRefused) {
  const char* table[] = {
      "0a",              // length missing
      "0a 05 00",        // length past the end
      "12 01 ff",        // sub-message with a bad tag
      "08",              // truncated varint
      "08 01",           // a varint record for the message field `code`
      "1d 00 00 00 00",  // a 4-byte record for the message field `ref_key`
      "12 02 09 00",     // ItemMemoryKey.domain (fixed64) as a varint
      "0b",              // a group that never ends
      "00 00",           // field number 0
      "ff ff ff ff ff ff ff ff ff ff 01",
      // A tag of more than 32 bits (the runtime keeps its low bits) before a
      // varint record for `code`.
      "a0 a0 a0 a0 2f 00 08 01",
  };
  for (const char* hex : table) {
    CodePickerProto p;
    p.mutable_code();
    base::Error e = DecodeBinary(Hex(hex), &p);
    EXPECT_FALSE(e.ok()) << hex;
    EXPECT_FALSE(e.Text().empty());
    EXPECT_EQ(p.ByteSizeLong(), 0u) << hex;
  }
  CodePickerProto p;
  base::Error e = DecodeBinary(Hex("08 01"), &p);
  EXPECT_EQ(e.Text(), "cannot parse mirvanta.api.CodePickerProto: field mirvanta.api.CodePickerProto.code has the wrong wire type");
  // Unknown fields may be of any wire type, groups included.
  ASSERT_TRUE(DecodeBinary(Hex("9b 06 08 01 9c 06 a5 06 01 02 03 04"), &p).ok());
  EXPECT_EQ(ToHex(Bin(p)), "9b 06 08 01 9c 06 a5 06 01 02 03 04");
  EXPECT_FALSE(DecodeBinary("", nullptr).ok());
  EXPECT_EQ(DecodeJson("{}", nullptr).misuse(), base::Misuse::Missing);
}

// Runs `fn` on a thread with a stack of `stack_bytes`.
void OnThread(size_t stack_bytes, std::function<void()> fn) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t thread;
  auto* arg = new std::function<void()>(std::move(fn));
  ASSERT_EQ(pthread_create(
                &thread, &attr,
                [](void* p) -> void* {
                  auto* f = static_cast<std::function<void()>*>(p);
                  (*f)();
                  delete f;
                  return nullptr;
                },
                arg),
            0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

// Runs `fn` on a thread with an ordinary 8 MiB stack.
void OnEightMiBThread(std::function<void()> fn) { OnThread(8 << 20, std::move(fn)); }

TEST(Codec, NestingBound) {
  OnEightMiBThread([] {
    // Levels 1..kMaxDepth: each picker holds the next as semantic_of.
    auto chain = std::make_unique<CodePickerProto>();
    CodePickerProto* p = chain.get();
    for (int level = 1; level < kMaxDepth; ++level) p = p->mutable_semantic_of();
    p->mutable_item_key()->set_seed(9);
    EXPECT_EQ(NestingDepth(*chain), kMaxDepth + 1);  // the ItemMemoryKey is a level too
    base::Result<std::string> bytes = EncodeBinary(*chain);
    EXPECT_FALSE(bytes.ok());

    p->clear_item_key();
    EXPECT_EQ(NestingDepth(*chain), kMaxDepth);
    bytes = EncodeBinary(*chain);
    ASSERT_TRUE(bytes.ok()) << bytes.error().Text();
    CodePickerProto back;
    base::Error e = DecodeBinary(*bytes, &back);
    ASSERT_TRUE(e.ok()) << e.Text();
    EXPECT_TRUE(Equal(back, *chain));
    EXPECT_FALSE(OneLineText(back).empty());

    // One level more, written by hand.
    std::string deeper = Hex("22");
    std::string len;
    for (size_t n = bytes->size(); ; n >>= 7) {
      if (n < 0x80) { len.push_back(static_cast<char>(n)); break; }
      len.push_back(static_cast<char>((n & 0x7f) | 0x80));
    }
    deeper += len + *bytes;
    e = DecodeBinary(deeper, &back);
    ASSERT_FALSE(e.ok());
    EXPECT_NE(e.Text().find("deeper than 10000"), std::string::npos) << e.Text();
    EXPECT_EQ(back.ByteSizeLong(), 0u);
    // Far deeper input is refused just the same, without recursion.
    std::string huge;
    for (int i = 0; i < 100000; ++i) huge += Hex("22 00");
    EXPECT_TRUE(DecodeBinary(huge, &back).ok());  // siblings, not nesting
    chain.reset();
  });
}

TEST(Codec, OversizedInputRefusedUpFront) {
  static const char byte = 0;
  // Never read: the size alone is refused.
  const std::string_view huge(&byte, kMaxMessageBytes + 1);
  HyperBinaryProto hv;
  base::Error e = DecodeBinary(huge, &hv);
  ASSERT_FALSE(e.ok());
  EXPECT_NE(e.Text().find("2 GiB"), std::string::npos);
  EXPECT_FALSE(DecodeJson(huge, &hv).ok());
}

TEST(Codec, EqualAndText) {
  ChunkProducerProto a, b;
  a.set_note("x");
  a.mutable_terminal();
  b.mutable_terminal();
  EXPECT_FALSE(Equal(a, b));
  b.set_note("x");
  EXPECT_TRUE(Equal(a, b));
  EXPECT_FALSE(Equal(a, ChunkReference()));
  EXPECT_EQ(OneLineText(a), "terminal { } note: \"x\"");
}

}  // namespace
}  // namespace mirvanta::api

namespace mirvanta::api {
namespace {

// JSON at depths the runtime's own JSON code does not reach: the result must
// be what the runtime would write if it had no limit, and read back equal.
TEST(Codec, DeepJson) {
#if defined(MIRVANTA_TSAN)
  // ThreadSanitizer's shadow of a text this deep and its parsed tree runs to
  // tens of gigabytes; nothing here is threaded.
  GTEST_SKIP() << "too large for ThreadSanitizer";
#endif
  // Mixed kinds of nesting, with lists and scalars on the way.
  auto build = [](int levels) {
    auto top = std::make_unique<ChunkProducerProto>();
    top->set_note("top");
    auto* seq = top->mutable_sequence();
    seq->mutable_seq()->set_stable_hash(1);
    CodePickerProto* p = seq->add_members();
    seq->add_members()->mutable_item_key()->set_seed(2);
    for (int level = 0; level < levels; ++level) {
      switch (level % 3) {
        case 0: p = p->mutable_semantic_of(); break;
        case 1: p->mutable_seq_members_of()->set_limit(level); p = p->mutable_seq_members_of()->mutable_sequence(); break;
        case 2: p = p->mutable_near()->mutable_picker(); break;
      }
    }
    auto* code = p->mutable_code();
    code->set_hint(HyperBinaryProto::KNOT);
    code->mutable_knot()->add_parts()->mutable_vector()->add_coords(0.1);
    code->mutable_knot()->add_parts()->set_domain(~uint64_t{0});
    return top;
  };
  // Where the runtime still works alone, both paths agree.
  for (int levels : {10, 30, 60}) {
    auto m = build(levels);
    std::string ours = Json(*m);
    auto deep = EncodeJson(*m);
    ASSERT_TRUE(deep.ok());
    if (levels <= 30) {
      EXPECT_EQ(levels > 10, NestingDepth(*m) > 32);
      std::string runtime;
      ASSERT_TRUE(google::protobuf::util::MessageToJsonString(*m, &runtime).ok());
      EXPECT_EQ(ours, runtime);
    }
    ChunkProducerProto back;
    base::Error e = DecodeJson(ours, &back);
    ASSERT_TRUE(e.ok()) << levels << ": " << e.Text();
    EXPECT_TRUE(Equal(back, *m)) << levels;
  }
  OnEightMiBThread([&] {
    auto m = build(5900);
    ASSERT_LE(NestingDepth(*m), kMaxDepth);
    ASSERT_GT(NestingDepth(*m), 9800);
    auto text = EncodeJson(*m);
    ASSERT_TRUE(text.ok()) << text.error().Text();
    EXPECT_EQ(text->substr(0, 50), R"({"sequence":{"seq":{"stableHash":"1"},"members":[{)");
    EXPECT_NE(text->find(R"({"code":{"hint":"KNOT","knot":{"parts":[{"vector":{"coords":[0.1]}},{"domain":"18446744073709551615"}]}}})"), std::string::npos);
    EXPECT_EQ(text->substr(text->size() - 41), R"(,{"itemKey":{"seed":"2"}}]},"note":"top"})");
    ChunkProducerProto back;
    base::Error e = DecodeJson(*text, &back);
    ASSERT_TRUE(e.ok()) << e.Text();
    EXPECT_TRUE(Equal(back, *m));
    // Errors deep down still come out, in the runtime's words.
    std::string bad = *text;
    bad.replace(bad.find("\"hint\":\"KNOT\""), 13, "\"hint\":\"KNOX\"");
    e = DecodeJson(bad, &back);
    EXPECT_FALSE(e.ok());
    EXPECT_EQ(back.ByteSizeLong(), 0u);
    bad = *text;
    bad.replace(bad.find("\"hint\":\"KNOT\""), 13, "\"hintx\":\"KNOT\"");
    e = DecodeJson(bad, &back);
    EXPECT_NE(e.Text().find("hintx: Cannot find field."), std::string::npos) << e.Text();
  });
}

}  // namespace
}  // namespace mirvanta::api

namespace mirvanta::api {
namespace {

TEST(Codec, AnyHoldsOurBinaryForm) {
  ChunkProducerProto producer;
  producer.set_note("n");
  producer.mutable_set();
  Chunk chunk;
  ASSERT_TRUE(PackAny(producer, chunk.mutable_extra()).ok());
  EXPECT_EQ(chunk.extra().type_url(), "type.googleapis.com/mirvanta.api.ChunkProducerProto");
  EXPECT_EQ(ToHex(chunk.extra().value()), "72 01 6e 12 00");
  ChunkProducerProto unpacked;
  ASSERT_TRUE(chunk.extra().UnpackTo(&unpacked));
  EXPECT_TRUE(Equal(unpacked, producer));

  // Read from JSON, the Any holds the same bytes; so does one nested deeper.
  SetResponse response;
  base::Error e = DecodeJson(
      R"({"written":{"extra":{"@type":"type.googleapis.com/mirvanta.api.ChunkProducerProto","set":{},"note":"n"}}})",
      &response);
  ASSERT_TRUE(e.ok()) << e.Text();
  EXPECT_EQ(ToHex(response.written().extra().value()), "72 01 6e 12 00");
  EXPECT_FALSE(PackAny(producer, nullptr).ok());

  // An Any read in binary may hold its fields in any order; its JSON still
  // names each field once, and reads back.
  chunk.mutable_extra()->set_type_url("type.googleapis.com/mirvanta.api.HyperBinarySetProto");
  chunk.mutable_extra()->set_value(Hex("12 00 19 00 00 00 00 00 00 f0 3f 12 00"));  // members, weights, members
  auto text = EncodeJson(chunk);
  ASSERT_TRUE(text.ok()) << text.error().Text();
  EXPECT_EQ(*text, R"({"extra":{"@type":"type.googleapis.com/mirvanta.api.HyperBinarySetProto","members":[{},{}],"weights":[1]}})");
  Chunk back;
  e = DecodeJson(*text, &back);
  EXPECT_TRUE(e.ok()) << e.Text();
  // JSON carries an Any only under the usual prefix and a type we know.
  for (const char* url : {"tYpe.googleapis.com/mirvanta.api.HyperBinarySetProto",
                          "type.googleapis.com/mirvanta.api.NoSuchType", "", "example.com/x"}) {
    chunk.mutable_extra()->set_type_url(url);
    text = EncodeJson(chunk);
    ASSERT_FALSE(text.ok()) << url << ": " << *text;
    EXPECT_NE(text.error().Text().find("as JSON"), std::string::npos) << text.error().Text();
  }
}

}  // namespace
}  // namespace mirvanta::api

namespace mirvanta::api {
namespace {

// Any values nested in Any values count one level each, and so do the
// messages they hold: down to the nesting bound they are written as JSON and
// read back to the same bytes, also on a thread with a small stack; one
// level more is refused both ways.
TEST(Codec, DeepAnyChainsInJson) {
#if defined(MIRVANTA_TSAN)
  // ThreadSanitizer keeps the whole stack of every allocation, thousands of
  // frames deep here; nothing here is threaded beyond the deep stack, which
  // the other deep tests cover.
  GTEST_SKIP() << "too deep for ThreadSanitizer";
#endif
  constexpr char kUrl[] = "type.googleapis.com/mirvanta.api.ChunkProducerProto";
  // The binary form of a producer nesting 2 + `pickers` levels deep (a
  // sequence of one chain of pickers); with no pickers, of a producer
  // holding an empty set (2 levels), and with -1 of an empty producer.
  auto bottom = [](int pickers) {
    if (pickers <= 0) return pickers == 0 ? Hex("12 00") : std::string();
    ChunkProducerProto producer;
    CodePickerProto* p = producer.mutable_sequence()->add_members();
    for (int i = 1; i < pickers; ++i) p = p->mutable_semantic_of();
    return *EncodeBinary(producer);
  };
  // `anys` producers, each holding the next in its extra, around `inner`
  // (built back to front): 2 levels more per Any.
  auto chain = [&](int anys, const std::string& inner) {
    std::string reversed(inner.rbegin(), inner.rend());
    auto prepend = [&](const std::string& piece) { reversed.append(piece.rbegin(), piece.rend()); };
    auto varint = [](size_t n) {
      std::string out;
      for (; n >= 0x80; n >>= 7) out += static_cast<char>((n & 0x7f) | 0x80);
      return out + static_cast<char>(n);
    };
    for (int i = 0; i < anys; ++i) {
      prepend(varint(reversed.size()));
      prepend(Hex("12"));
      prepend(kUrl);
      prepend(Hex("0a") + varint(sizeof kUrl - 1));
      prepend(varint(reversed.size()));
      prepend(Hex("82 01"));
    }
    return std::string(reversed.rbegin(), reversed.rend());
  };
  struct Case {
    int anys, pickers;
    bool at_bound;
  };
  std::vector<Case> cases = {{33, 0, false}, {200, 0, false}, {500, kMaxDepth - 1002, true}};
#if !defined(MIRVANTA_ASAN)
  // Each Any's value holds all those below it: a chain this long moves
  // gigabytes, which AddressSanitizer makes minutes.
  cases.push_back({(kMaxDepth - 2) / 2, 0, true});
#endif
  for (const Case& c : cases) {
    const std::string bytes = chain(c.anys, bottom(c.pickers));
    const std::string deeper = c.pickers > 0 ? chain(c.anys, bottom(c.pickers + 1)) : chain(c.anys + 1, bottom(-1));
    OnThread(512 << 10, [&] {
      ChunkProducerProto m;
      ASSERT_TRUE(DecodeBinary(bytes, &m).ok());
      auto text = EncodeJson(m);
      ASSERT_TRUE(text.ok()) << c.anys << ": " << text.error().Text();
      const std::string head = std::string(R"({"extra":{"@type":")") + kUrl + "\"";
      EXPECT_EQ(text->substr(0, head.size()), head);
      if (c.pickers == 0) {
        const std::string tail = R"(,"set":{})" + std::string(c.anys + 1, '}');
        EXPECT_EQ(text->substr(text->size() - tail.size()), tail);
      }
      ChunkProducerProto back;
      base::Error e = DecodeJson(*text, &back);
      ASSERT_TRUE(e.ok()) << c.anys << ": " << e.Text();
      auto again = EncodeBinary(back);
      ASSERT_TRUE(again.ok());
      EXPECT_TRUE(*again == bytes) << c.anys;
      if (!c.at_bound) return;

      const std::string too_deep = "message mirvanta.api.ChunkProducerProto nests deeper than 10000 levels";
      ChunkProducerProto more;
      ASSERT_TRUE(DecodeBinary(deeper, &more).ok());  // binary sees two levels of it
      auto refused = EncodeJson(more);
      ASSERT_FALSE(refused.ok());
      EXPECT_EQ(refused.error().Text(), too_deep);
      const std::string wrapped = std::string(R"({"extra":{"@type":")") + kUrl + "\"," + text->substr(1) + "}";
      e = DecodeJson(wrapped, &back);
      EXPECT_EQ(e.Text(), too_deep);
      EXPECT_EQ(back.ByteSizeLong(), 0u);
    });
  }
}

// The per-type tables and the log capture are shared by all threads.
TEST(Codec, ConcurrentUse) {
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &bad] {
      for (int i = 0; i < 300; ++i) {
        SetRequest request;
        request.mutable_producer()->set_note("n" + std::to_string(t));
        request.mutable_producer()->mutable_set()->add_members()->mutable_item_key()->set_seed(i);
        if (i % 3 == 0) request.mutable_producer()->set_domain(std::string("\xff", 1));
        auto bytes = EncodeBinary(request);
        if (bytes.ok() == (i % 3 == 0)) ++bad;
        if (!bytes.ok()) {
          if (bytes.error().Text().find("ChunkProducerProto.domain") == std::string::npos) ++bad;
          continue;
        }
        SetRequest back;
        if (!DecodeBinary(*bytes, &back).ok() || !Equal(back, request)) ++bad;
        auto text = EncodeJson(request);
        if (!text.ok() || !DecodeJson(*text, &back).ok() || !Equal(back, request)) ++bad;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace mirvanta::api
