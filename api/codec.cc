#include "api/codec.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include <google/protobuf/any.pb.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/parse_context.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/wire_format.h>
#include <google/protobuf/wire_format_lite.h>

#include "api/deep_stack.h"
#include "api/json_deep.h"
#include "api/json_strict.h"
#include "api/registry.h"
#include "api/runtime_log.h"
#include "api/type_facts.h"
#include "api/wire_scan.h"

namespace mirvanta::api {
namespace {

using base::Error;
using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;
using google::protobuf::internal::WireFormat;
using google::protobuf::internal::WireFormatLite;
using google::protobuf::io::CodedOutputStream;
using google::protobuf::io::EpsCopyOutputStream;

Error Missing(const char* what) {
  return Error::Refuse(base::Misuse::Missing, base::Sprintf("%s: no message given", what));
}

Error TooLarge(const Descriptor* type, size_t size) {
  return Error::Uncoded(base::Sprintf("message %s of %zu bytes exceeds the limit of 2 GiB",
                                      type->full_name().c_str(), size));
}

Error TooDeep(const Descriptor* type) {
  return Error::Uncoded(base::Sprintf("message %s nests deeper than %d levels",
                                      type->full_name().c_str(), kMaxDepth));
}

// True when `root` nests deeper than `limit`, found without recursion.
// Needs the sizes that ByteSizeLong caches: every level below a message
// costs at least two bytes of it (tag and length), so a sub-tree whose size
// leaves no room for too many levels is not walked at all.
bool DeeperThan(const Message& root, const TypeFacts& facts, bool compiled, int limit) {
  auto may_exceed = [limit](const Message& m, int depth) {
    return depth + static_cast<int64_t>(m.GetCachedSize()) / 2 > limit;
  };
  if (!may_exceed(root, 1)) return false;
  struct Item {
    const Message* m;
    const TypeFacts* facts;
    int depth;
  };
  std::vector<Item> todo = {{&root, &facts, 1}};
  while (!todo.empty()) {
    // Field by field: a whole item read back just after it was stored would
    // stall on store forwarding.
    const Message* m = todo.back().m;
    const TypeFacts* f = todo.back().facts;
    const int depth = todo.back().depth;
    todo.pop_back();
    const Reflection* r = ReflectionOf(*m, *f, compiled);
    for (const google::protobuf::OneofDescriptor* oneof : f->message_oneofs) {
      const FieldDescriptor* field = r->GetOneofFieldDescriptor(*m, oneof);
      if (field == nullptr || field->message_type() == nullptr) continue;
      if (depth + 1 > limit) return true;
      const Message& sub = r->GetMessage(*m, field);
      if (may_exceed(sub, depth + 1)) todo.push_back({&sub, f->sub_by_index[field->index()], depth + 1});
    }
    for (const auto& [field, type] : f->plain_message_fields) {
      if (field->is_repeated()) {
        const int n = r->FieldSize(*m, field);
        if (n > 0 && depth + 1 > limit) return true;
        for (int i = 0; i < n; ++i) {
          const Message& sub = r->GetRepeatedMessage(*m, field, i);
          if (may_exceed(sub, depth + 1)) todo.push_back({&sub, type, depth + 1});
        }
      } else if (r->HasField(*m, field)) {
        if (depth + 1 > limit) return true;
        const Message& sub = r->GetMessage(*m, field);
        if (may_exceed(sub, depth + 1)) todo.push_back({&sub, type, depth + 1});
      }
    }
  }
  return false;
}

// The facts of `m`'s type, and whether `m` is of the type's compiled class.
std::pair<const TypeFacts*, bool> FactsFor(const Message& m) {
  if (const TypeFacts* facts = CompiledFactsOf(m)) return {facts, true};
  return {&FactsOf(m.GetDescriptor()), false};
}

// Refuses nesting beyond kMaxDepth: the runtime's write passes recurse, so
// they must never see deeper messages. Strings are checked by the runtime
// while it writes: it reports invalid UTF-8 only through its log, which the
// encoders capture.
Error CheckDepth(const Message& root, const TypeFacts& facts, bool compiled) {
  return DeeperThan(root, facts, compiled, kMaxDepth) ? TooDeep(facts.type) : Error();
}

// The runtime's complaint about what it just wrote, if any.
Error Complaint(const RuntimeLogCapture& capture) {
  if (capture.empty()) return Error();
  return Error::Uncoded(capture.text());
}

// Runs `work` on a deep stack (api/deep_stack.h) and gives its outcome.
template <typename Work>
auto Deep(Work work) -> decltype(work()) {
  std::optional<decltype(work())> out;
  Error e = RunOnDeepStack([&] { out.emplace(work()); });
  if (!e.ok()) return e;
  return std::move(*out);
}

// True when work on `m` is to leave the caller's stack: the caller is short
// of stack and `m` nests deeper than kCallerStackDepth.
bool GoesDeep(const Message& m) {
  return ShortOfStack() && NestingDepth(m, kCallerStackDepth) > kCallerStackDepth;
}

// Where a message is written: into a buffer of the size ByteSizeLong
// cached, by messages of compiled classes or not.
struct Sink {
  EpsCopyOutputStream* out;
  bool compiled;
};

uint8_t* WriteOwn(const Message& m, const TypeFacts& facts, uint8_t* target, Sink sink);

// Writes message field `number` holding `sub`, whose facts are `facts`.
uint8_t* WriteSubMessage(int number, const Message& sub, const TypeFacts& facts, uint8_t* target,
                         Sink sink) {
  if (!facts.own_writer) {
    return WireFormatLite::InternalWriteMessage(number, sub, sub.GetCachedSize(), target, sink.out);
  }
  target = sink.out->EnsureSpace(target);
  target = WireFormatLite::WriteTagToArray(number, WireFormatLite::WIRETYPE_LENGTH_DELIMITED, target);
  target = CodedOutputStream::WriteVarint32ToArray(static_cast<uint32_t>(sub.GetCachedSize()), target);
  return WriteOwn(sub, facts, target, sink);
}

// Writes field `f` of `m`, if set; `sub` are the facts of its message type
// when it holds length-delimited messages.
uint8_t* WriteField(const Message& m, const Reflection* r, const FieldDescriptor* f, const TypeFacts* sub,
                    uint8_t* target, Sink sink) {
  if (f->is_repeated()) {
    const int n = r->FieldSize(m, f);
    if (n == 0) return target;
    if (sub == nullptr) return WireFormat::InternalSerializeField(f, m, target, sink.out);
    for (int i = 0; i < n; ++i) {
      target = WriteSubMessage(f->number(), r->GetRepeatedMessage(m, f, i), *sub, target, sink);
    }
    return target;
  }
  if (!r->HasField(m, f)) return target;
  if (sub == nullptr) return WireFormat::InternalSerializeField(f, m, target, sink.out);
  return WriteSubMessage(f->number(), r->GetMessage(m, f), *sub, target, sink);
}

// Writes `m` (of a type whose facts are `facts`) in our order.
uint8_t* WriteOwn(const Message& m, const TypeFacts& facts, uint8_t* target, Sink sink) {
  const Reflection* r = ReflectionOf(m, facts, sink.compiled);
  if (!facts.extendable) {
    for (const FieldWire& w : facts.write_order) target = WriteField(m, r, w.field, w.sub, target, sink);
  } else {
    std::vector<const FieldDescriptor*> fields;
    r->ListFields(m, &fields);
    std::stable_sort(fields.begin(), fields.end(),
                     [](auto* a, auto* b) { return OrderKey(a) < OrderKey(b); });
    for (const FieldDescriptor* f : fields) {
      const TypeFacts* sub =
          f->type() == FieldDescriptor::TYPE_MESSAGE ? &FactsOf(f->message_type()) : nullptr;
      target = WriteField(m, r, f, sub, target, sink);
    }
  }
  return WireFormat::InternalSerializeUnknownFieldsToArray(r->GetUnknownFields(m), target, sink.out);
}

// Writes `m`, whose type has facts.member_last set, into `bytes`, or
// returns false without writing where that way does not apply (unknown
// fields, which go last). `size` is m's cached size.
//
// The runtime writes the message as [member][others]; it is written S =
// size - |member| bytes into a buffer of size + S, and [others] (S bytes)
// then copied to the front: [others][member]. Only the other fields move,
// which are small beside the member in every message that matters.
bool WriteMemberLast(const Message& m, const TypeFacts& facts, bool compiled, size_t size,
                     std::string* bytes, bool* failed) {
  const Reflection* r = ReflectionOf(m, facts, compiled);
  if (!r->GetUnknownFields(m).empty()) return false;
  size_t member = 0;
  if (const FieldDescriptor* f = r->GetOneofFieldDescriptor(m, facts.member_last)) {
    if (f->type() == FieldDescriptor::TYPE_MESSAGE) {
      const size_t sub = static_cast<size_t>(r->GetMessage(m, f).GetCachedSize());
      member = WireFormat::TagSize(f->number(), FieldDescriptor::TYPE_MESSAGE) +
               CodedOutputStream::VarintSize32(static_cast<uint32_t>(sub)) + sub;
    } else {
      member = WireFormat::FieldByteSize(f, m);
    }
  }
  if (member > size) return false;
  const size_t others = size - member;
  bytes->resize(size + others);
  uint8_t* start = reinterpret_cast<uint8_t*>(bytes->data());
  EpsCopyOutputStream out(start + others, static_cast<int>(size),
                          CodedOutputStream::IsDefaultSerializationDeterministic());
  uint8_t* end = m._InternalSerialize(start + others, &out);
  *failed = out.HadError() || end != start + others + size;
  if (!*failed) std::memcpy(start, start + others + member, others);
  bytes->resize(size);
  return true;
}

// Checks that a message may be encoded at all; on success `*size` is its
// binary size.
Error CheckEncodable(const Message& m, const TypeFacts& facts, bool compiled, size_t* size) {
  // ByteSizeLong recurses too, but with a small frame: it only runs out of
  // stack hundreds of thousands of levels down, where destroying the message
  // would as well.
  *size = m.ByteSizeLong();
  Error e = CheckDepth(m, facts, compiled);
  if (!e.ok()) return e;
  if (*size > kMaxMessageBytes) return TooLarge(facts.type, *size);
  return Error();
}

// The type URL prefix of every Any that JSON can carry.
constexpr char kAnyUrlPrefix[] = "type.googleapis.com/";

// What RewriteAnyValues does with an Any it cannot read.
enum class AnyUse {
  kStored,   // leave it as it is (read from JSON, it named a type we know)
  kWritten,  // refuse it: about to be written as JSON, which cannot name it
};

// Where RewriteAnyValues stands: the outermost message's type (for the
// error text), and the deepest level reached so far, counting the message
// inside an Any one level below the Any.
struct AnyWalk {
  const Descriptor* outermost;
  int deepest;
};

// Rewrites the value of every Any below `root` whose type is known in our
// binary form, the canonical one: the bytes that decoding the message it
// holds and encoding it again give. Values inside those values are
// rewritten first, at any depth. `level` is root's level in the whole
// message, counted through the Any values around it; a message deeper than
// kMaxDepth counted that way is refused.
//
// The runtime fills Any values it reads from JSON with the fields in the
// order the text gives them and lists of numbers unpacked; rewritten, an Any
// read from JSON holds the bytes that binary decoding of the same message
// and PackAny give. And the runtime writes an Any's JSON straight from its
// value's bytes, in the order they come: a value read from outside whose
// list is interrupted by another field would come out with the list's key
// twice, which is not JSON we read. Written from a copy whose Any values
// are all rewritten, it is.
Error RewriteAnyValues(Message* root, AnyUse use, int level, AnyWalk* walk);

// The same, for the message inside an Any at `level`; one level of the
// recursion through nested Any values, handed to a deep stack when it goes
// deep on a thread short of stack.
Error RewriteInner(Message* inner, AnyUse use, int level, AnyWalk* walk) {
  if (level > kCallerStackDepth && ShortOfStack()) {
    return Deep([&] { return RewriteAnyValues(inner, use, level, walk); });
  }
  return RewriteAnyValues(inner, use, level, walk);
}

Error RewriteAnyValues(Message* root, AnyUse use, int level, AnyWalk* walk) {
  const auto [root_facts, compiled] = FactsFor(*root);
  if (!root_facts->holds_any) return Error();
  struct Item {
    Message* m;
    const TypeFacts* facts;
    int level;
  };
  std::vector<Item> todo = {{root, root_facts, level}};
  while (!todo.empty()) {
    Message* m = todo.back().m;  // field by field, as in DeeperThan
    const TypeFacts* facts = todo.back().facts;
    const int at = todo.back().level;
    todo.pop_back();
    if (facts->type == google::protobuf::Any::descriptor()) {
      auto* any = static_cast<google::protobuf::Any*>(m);
      const std::string& url = any->type_url();
      if (url.empty() && any->value().empty()) continue;  // the empty Any, JSON {}
      const auto* type = google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(
          url.substr(url.rfind('/') + 1));
      if (use == AnyUse::kWritten && (type == nullptr || url.rfind(kAnyUrlPrefix, 0) != 0)) {
        // JSON names an Any's type by this prefix and a type we know, or it
        // does not read back.
        return Error::Uncoded(base::Sprintf(
            "cannot write google.protobuf.Any of type URL \"%s\" as JSON: not %s<a known type>",
            url.c_str(), kAnyUrlPrefix));
      }
      if (type == nullptr) continue;
      std::unique_ptr<Message> inner(
          google::protobuf::MessageFactory::generated_factory()->GetPrototype(type)->New());
      Error e = DecodeBinary(any->value(), inner.get());
      if (!e.ok()) return e;
      // Each value holds those below it: dropped now, a chain of them is
      // held once rather than once per level while the levels below are
      // rewritten.
      std::string().swap(*any->mutable_value());
      const int depth = NestingDepth(*inner, kMaxDepth - at);
      if (at + depth > kMaxDepth) return TooDeep(walk->outermost);
      walk->deepest = std::max(walk->deepest, at + depth);
      e = RewriteInner(inner.get(), use, at + 1, walk);
      if (!e.ok()) return e;
      auto bytes = EncodeBinary(*inner);
      if (!bytes.ok()) return bytes.error();
      any->set_value(std::move(*bytes));
      continue;
    }
    // Sub-messages in field-number order; those that cannot hold an Any are
    // left alone.
    const Reflection* r = ReflectionOf(*m, *facts, compiled);
    for (const auto& [f, type] : facts->message_fields) {
      if (!type->holds_any) continue;
      if (!f->is_repeated()) {
        if (r->HasField(*m, f)) todo.push_back({r->MutableMessage(m, f), type, at + 1});
        continue;
      }
      const int n = r->FieldSize(*m, f);
      for (int i = 0; i < n; ++i) todo.push_back({r->MutableRepeatedMessage(m, f, i), type, at + 1});
    }
  }
  return Error();
}

// Rewrites every Any below `root`, the outermost message; `*deepest`, when
// given, receives the deepest level counted through Any values (0 when no
// Any holds a message).
Error RewriteAnyValues(Message* root, AnyUse use, int* deepest = nullptr) {
  AnyWalk walk{root->GetDescriptor(), 0};
  Error e = RewriteAnyValues(root, use, 1, &walk);
  if (deepest != nullptr) *deepest = walk.deepest;
  return e;
}

// The runtime's parse of `data` into the empty `m`, after the scan's verdict.
Error Parse(std::string_view data, WireVerdict verdict, Message* m) {
  if (verdict == WireVerdict::kOk) {
    // The runtime's own flat-buffer parse, as ParseFromString runs it, but
    // with our nesting bound: its depth counts the messages below the
    // outermost one. The scan has already refused deeper input; this only
    // backs it up. A failure is parsed again below, where its text is taken.
    const char* ptr = nullptr;
    google::protobuf::internal::ParseContext ctx(
        kMaxDepth - 1, false, &ptr, google::protobuf::StringPiece(data.data(), data.size()));
    ptr = m->_InternalParse(ptr, &ctx);
    if (ptr != nullptr && ctx.EndedAtLimit() && m->IsInitialized()) return Error();
    m->Clear();
  }
  RuntimeLogCapture capture;
  google::protobuf::io::ArrayInputStream stream(data.data(), static_cast<int>(data.size()));
  google::protobuf::io::CodedInputStream in(&stream);
  in.SetRecursionLimit(kMaxDepth - 1);
  // What the scan found malformed stays refused even where the runtime takes
  // it (it cuts a tag of more than 32 bits down to its low bits, say): the
  // scan stopped there, so nothing after that point was checked.
  if (m->ParseFromCodedStream(&in) && in.ConsumedEntireMessage() &&
      verdict != WireVerdict::kMalformed) {
    return Error();
  }
  m->Clear();
  if (!capture.empty()) return Error::Uncoded(capture.text());
  return Error::Uncoded(base::Sprintf("cannot parse %s: invalid wire-format data",
                                      m->GetDescriptor()->full_name().c_str()));
}

}  // namespace

Error PackAny(const Message& m, google::protobuf::Any* any) {
  if (any == nullptr) return Missing("PackAny");
  auto bytes = EncodeBinary(m);
  if (!bytes.ok()) return bytes.error();
  any->set_type_url("type.googleapis.com/" + m.GetDescriptor()->full_name());
  any->set_value(std::move(*bytes));
  return Error();
}

base::Result<std::string> EncodeBinary(const Message& m) {
  EnsureRegistered();
  if (GoesDeep(m)) return Deep([&] { return EncodeBinary(m); });
  const auto [facts, compiled] = FactsFor(m);
  size_t size = 0;
  Error e = CheckEncodable(m, *facts, compiled, &size);
  if (!e.ok()) return e;
  RuntimeLogCapture capture;
  std::string bytes;
  bool failed = false;
  if (facts->member_last == nullptr || !WriteMemberLast(m, *facts, compiled, size, &bytes, &failed)) {
    // Written straight into the result, from the sizes CheckEncodable cached.
    bytes.resize(size);
    uint8_t* start = reinterpret_cast<uint8_t*>(bytes.data());
    EpsCopyOutputStream out(start, static_cast<int>(size),
                            CodedOutputStream::IsDefaultSerializationDeterministic());
    uint8_t* end = facts->own_writer ? WriteOwn(m, *facts, start, Sink{&out, compiled})
                                     : m._InternalSerialize(start, &out);
    failed = out.HadError() || end != start + size;
  }
  e = Complaint(capture);
  if (!e.ok()) return e;
  if (failed) {
    // Reflection and the generated code disagree, which a concurrent writer
    // of the message would cause; never hand out such bytes.
    return Error::Uncoded(base::Sprintf("message %s changed while it was written",
                                        facts->type->full_name().c_str()));
  }
  return bytes;
}

Error DecodeBinary(std::string_view data, Message* m) {
  if (m == nullptr) return Missing("DecodeBinary");
  EnsureRegistered();
  if (GoesDeep(*m)) return Deep([&] { return DecodeBinary(data, m); });  // clearing recurses
  m->Clear();
  const TypeFacts& facts = *FactsFor(*m).first;
  if (data.size() > kMaxMessageBytes) return TooLarge(facts.type, data.size());
  const FieldDescriptor* wrong = nullptr;
  int deepest = 1;
  const WireVerdict verdict = ScanWire(data, facts, kMaxDepth, &wrong, &deepest);
  switch (verdict) {
    case WireVerdict::kTooDeep:
      return TooDeep(facts.type);
    case WireVerdict::kWrongWireType:
      return Error::Uncoded(base::Sprintf("cannot parse %s: field %s has the wrong wire type",
                                          facts.type->full_name().c_str(), wrong->full_name().c_str()));
    case WireVerdict::kOk:
    case WireVerdict::kMalformed:  // the runtime says why below
      break;
  }
  if (deepest > kCallerStackDepth && ShortOfStack()) {
    return Deep([&] { return Parse(data, verdict, m); });
  }
  return Parse(data, verdict, m);
}

namespace {

// The runtime writes a float or double negative zero as the bare number -0,
// which its reader (like Python's) takes for the integer 0, dropping the sign.
// Written as -0.0 it reads back as itself. Integers never write -0 (an int64
// is quoted and an int32 zero writes 0), so every bare -0 outside a string is
// a negative zero.
void KeepNegativeZeros(std::string* text) {
  const std::string& in = *text;
  std::string out;
  size_t copied = 0;  // in[0, copied) is in `out`
  bool in_string = false;
  // Strings (base64 bytes above all) run long between few quotes: jump from
  // quote to quote, each found once. A quote after an odd run of
  // backslashes is escaped.
  size_t quote = in.find('"');
  for (size_t at = in.find("-0"); at != std::string::npos; at = in.find("-0", at + 2)) {
    for (; quote < at; quote = in.find('"', quote + 1)) {
      size_t slashes = 0;
      while (slashes < quote && in[quote - 1 - slashes] == '\\') ++slashes;
      if (slashes % 2 == 0) in_string = !in_string;
    }
    if (in_string) continue;
    const char before = at == 0 ? ',' : in[at - 1];
    const char after = at + 2 < in.size() ? in[at + 2] : ',';
    if (before == 'e' || before == 'E' || after == '.' || after == 'e' || after == 'E' ||
        (after >= '0' && after <= '9')) {
      continue;  // an exponent, or a number that is not zero or already has a fraction
    }
    out.append(in, copied, at + 2 - copied);
    out += ".0";
    copied = at + 2;
  }
  if (copied == 0) return;
  out.append(in, copied, std::string::npos);
  *text = std::move(out);
}

// The JSON of `source`, whose type's facts are `facts`, whose Any values are
// all in our binary form and which nests `deepest` levels deep through them.
base::Result<std::string> WriteJson(const Message& source, const TypeFacts& facts, bool compiled,
                                    int deepest) {
  // The runtime's JSON writer drops invalid UTF-8 silently; its binary pass
  // underneath still complains in the log.
  RuntimeLogCapture capture;
  base::Result<std::string> text = std::string();
  if (deepest > RuntimeJsonWriteDepth(facts) ||
      DeeperThan(source, facts, compiled, RuntimeJsonWriteDepth(facts))) {  // sizes cached
    text = DeepMessageToJson(source);
  } else {
    google::protobuf::util::JsonPrintOptions options;
    auto status = google::protobuf::util::MessageToJsonString(source, &*text, options);
    if (!status.ok()) text = Error::Uncoded(std::string(status.message()));
  }
  Error e = Complaint(capture);
  if (!e.ok()) return e;
  if (text.ok()) KeepNegativeZeros(&*text);
  return text;
}

}  // namespace

base::Result<std::string> EncodeJson(const Message& m) {
  EnsureRegistered();
  if (GoesDeep(m)) return Deep([&] { return EncodeJson(m); });
  const auto [facts, compiled] = FactsFor(m);
  size_t size = 0;
  Error e = CheckEncodable(m, *facts, compiled, &size);
  if (!e.ok()) return e;
  std::unique_ptr<Message> rewritten;
  int deepest = 0;
  if (HoldsAny(m)) {
    rewritten.reset(m.New());
    rewritten->CopyFrom(m);
    e = RewriteAnyValues(rewritten.get(), AnyUse::kWritten, &deepest);
    if (!e.ok()) return e;
    rewritten->ByteSizeLong();  // DeeperThan reads cached sizes
  }
  const Message& source = rewritten != nullptr ? *rewritten : m;
  // Nested Any values are written one level at a time, as deep messages are.
  if (deepest > kCallerStackDepth && ShortOfStack()) {
    const TypeFacts* source_facts = facts;
    const bool source_compiled = compiled;
    return Deep([&] { return WriteJson(source, *source_facts, source_compiled, deepest); });
  }
  return WriteJson(source, *facts, compiled, deepest);
}

Error DecodeJson(std::string_view text, Message* m) {
  if (m == nullptr) return Missing("DecodeJson");
  EnsureRegistered();
  if (GoesDeep(*m)) return Deep([&] { return DecodeJson(text, m); });  // clearing recurses
  m->Clear();
  const TypeFacts& facts = *FactsFor(*m).first;
  if (text.size() > kMaxMessageBytes) return TooLarge(facts.type, text.size());
  // The parsed text lives in a pool whose first block is here: no large
  // allocations for short texts (each would also make the allocator merge
  // the small free blocks the runtime is about to reuse).
  char first_block[4096];
  rapidjson::MemoryPoolAllocator<> pool(first_block, sizeof first_block);
  JsonDocument doc(&pool, 512, &pool);
  int nesting = 0;
  Error e = CheckJson(text, facts.type, &doc, &nesting);
  if (!e.ok()) return e;
  RuntimeLogCapture capture;
  if (nesting > RuntimeJsonReadNesting(facts)) {
    auto deep = [&] {
      Error err = DeepJsonToMessage(doc, m);
      if (err.ok()) err = RewriteAnyValues(m, AnyUse::kStored);
      if (!err.ok()) m->Clear();
      return err;
    };
    return nesting > kCallerStackDepth && ShortOfStack() ? Deep(deep) : deep();
  }
  google::protobuf::util::JsonParseOptions options;
  auto status = google::protobuf::util::JsonStringToMessage(
      google::protobuf::StringPiece(text.data(), text.size()), m, options);
  if (!status.ok()) {
    m->Clear();
    return Error::Uncoded(std::string(status.message()));
  }
  e = RewriteAnyValues(m, AnyUse::kStored);
  if (!e.ok()) m->Clear();
  return e;
}

bool Equal(const Message& a, const Message& b) {
  if (a.GetDescriptor() != b.GetDescriptor()) return false;
  auto x = EncodeBinary(a);
  auto y = EncodeBinary(b);
  return x.ok() && y.ok() && *x == *y;
}

std::string OneLineText(const Message& m) {
  // The runtime's printer takes about half a kilobyte of stack per level.
  constexpr int kMaxPrintedDepth = 1000;
  if (NestingDepth(m, kMaxPrintedDepth) > kMaxPrintedDepth) {
    return base::Sprintf("<%s nested deeper than %d levels>", m.GetDescriptor()->full_name().c_str(),
                         kMaxPrintedDepth);
  }
  if (GoesDeep(m)) {
    std::string text;
    if (RunOnDeepStack([&] { text = OneLineText(m); }).ok()) return text;
    return base::Sprintf("<%s nested too deeply to print here>", m.GetDescriptor()->full_name().c_str());
  }
  RuntimeLogCapture capture;
  return m.ShortDebugString();
}

}  // namespace mirvanta::api
