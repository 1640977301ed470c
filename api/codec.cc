#include "api/codec.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <google/protobuf/any.pb.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/wire_format.h>
#include <google/protobuf/wire_format_lite.h>

#include "api/deep_stack.h"
#include "api/json_deep.h"
#include "api/json_strict.h"
#include "api/registry.h"
#include "api/runtime_log.h"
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
bool DeeperThan(const Message& root, int limit) {
  auto may_exceed = [limit](const Message& m, int depth) {
    return depth + static_cast<int64_t>(m.GetCachedSize()) / 2 > limit;
  };
  if (!may_exceed(root, 1)) return false;
  std::vector<std::pair<const Message*, int>> todo = {{&root, 1}};
  while (!todo.empty()) {
    const auto [m, depth] = todo.back();
    todo.pop_back();
    const Descriptor* d = m->GetDescriptor();
    const Reflection* r = m->GetReflection();
    for (int k = 0; k < d->field_count(); ++k) {
      const FieldDescriptor* f = d->field(k);
      if (f->message_type() == nullptr) continue;
      if (f->is_repeated()) {
        const int n = r->FieldSize(*m, f);
        if (n > 0 && depth + 1 > limit) return true;
        for (int i = 0; i < n; ++i) {
          const Message& sub = r->GetRepeatedMessage(*m, f, i);
          if (may_exceed(sub, depth + 1)) todo.push_back({&sub, depth + 1});
        }
      } else if (r->HasField(*m, f)) {
        if (depth + 1 > limit) return true;
        const Message& sub = r->GetMessage(*m, f);
        if (may_exceed(sub, depth + 1)) todo.push_back({&sub, depth + 1});
      }
    }
  }
  return false;
}

// Refuses nesting beyond kMaxDepth: the runtime's write passes recurse, so
// they must never see deeper messages. Strings are checked by the runtime
// while it writes: it reports invalid UTF-8 only through its log, which the
// encoders capture.
Error CheckDepth(const Message& root) {
  return DeeperThan(root, kMaxDepth) ? TooDeep(root.GetDescriptor()) : Error();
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

// Where a field goes in our order: fields outside oneofs first, then each
// oneof's member, oneofs in declaration order; by number within each group.
std::pair<int, int> OrderKey(const FieldDescriptor* f) {
  const auto* oneof = f->real_containing_oneof();
  return {oneof == nullptr ? 0 : oneof->index() + 1, f->number()};
}

// True when our order differs from pure number order for `type` itself.
bool OrderDiffers(const Descriptor* type) {
  std::vector<const FieldDescriptor*> fields;
  for (int i = 0; i < type->field_count(); ++i) fields.push_back(type->field(i));
  std::sort(fields.begin(), fields.end(),
            [](auto* a, auto* b) { return OrderKey(a) < OrderKey(b); });
  for (size_t i = 1; i < fields.size(); ++i) {
    if (fields[i - 1]->number() > fields[i]->number()) return true;
  }
  return false;
}

// True when `type` or a message type reachable from it satisfies `test`.
template <typename Test>
bool Reaches(const Descriptor* type, Test test) {
  std::vector<const Descriptor*> todo = {type};
  std::unordered_set<const Descriptor*> seen = {type};
  while (!todo.empty()) {
    const Descriptor* d = todo.back();
    todo.pop_back();
    if (test(d)) return true;
    for (int i = 0; i < d->field_count(); ++i) {
      const Descriptor* sub = d->field(i)->message_type();
      if (sub != nullptr && seen.insert(sub).second) todo.push_back(sub);
    }
  }
  return false;
}

bool IsAnyType(const Descriptor* d) { return d == google::protobuf::Any::descriptor(); }

// What the encoders need to know of a type, answered for every message type
// of the schema and its imports once, at first use, and read without locks
// afterwards; other types are answered under a lock.
struct TypeFacts {
  bool own_writer;  // our order differs somewhere below this type
  bool holds_any;   // an Any may occur below this type
};

class FactTable {
 public:
  FactTable() {
    std::vector<const google::protobuf::FileDescriptor*> files;
    for (auto name : kSchemaFiles) {
      files.push_back(google::protobuf::DescriptorPool::generated_pool()->FindFileByName(std::string(name)));
    }
    for (size_t i = 0; i < files.size(); ++i) {
      if (files[i] == nullptr) continue;
      for (int k = 0; k < files[i]->dependency_count(); ++k) files.push_back(files[i]->dependency(k));
      for (int k = 0; k < files[i]->message_type_count(); ++k) Add(files[i]->message_type(k), &frozen_);
    }
  }

  TypeFacts Of(const Descriptor* type) {
    if (auto it = frozen_.find(type); it != frozen_.end()) return it->second;
    std::lock_guard<std::mutex> lock(mu_);
    if (auto it = others_.find(type); it != others_.end()) return it->second;
    return others_[type] = Compute(type);
  }

 private:
  static TypeFacts Compute(const Descriptor* type) {
    return {Reaches(type, OrderDiffers), Reaches(type, IsAnyType)};
  }
  static void Add(const Descriptor* type, std::unordered_map<const Descriptor*, TypeFacts>* map) {
    map->emplace(type, Compute(type));
    for (int i = 0; i < type->nested_type_count(); ++i) Add(type->nested_type(i), map);
  }

  // Filled once by the constructor, then only read.
  std::unordered_map<const Descriptor*, TypeFacts> frozen_;
  std::mutex mu_;
  std::unordered_map<const Descriptor*, TypeFacts> others_;  // guarded by mu_
};

TypeFacts FactsOf(const Descriptor* type) {
  static FactTable* table = new FactTable();  // never destroyed: used until exit
  return table->Of(type);
}

bool NeedsOwnWriter(const Descriptor* type) { return FactsOf(type).own_writer; }
bool MayHoldAny(const Descriptor* type) { return FactsOf(type).holds_any; }

void Write(const Message& m, google::protobuf::io::CodedOutputStream* out);

void WriteSubMessage(int number, const Message& sub, google::protobuf::io::CodedOutputStream* out) {
  WireFormatLite::WriteTag(number, WireFormatLite::WIRETYPE_LENGTH_DELIMITED, out);
  out->WriteVarint32(static_cast<uint32_t>(sub.ByteSizeLong()));
  Write(sub, out);
}

void Write(const Message& m, google::protobuf::io::CodedOutputStream* out) {
  if (!NeedsOwnWriter(m.GetDescriptor())) {
    m.ByteSizeLong();  // the runtime writes from cached sizes
    m.SerializeWithCachedSizes(out);
    return;
  }
  const Reflection* r = m.GetReflection();
  std::vector<const FieldDescriptor*> fields;
  r->ListFields(m, &fields);
  std::stable_sort(fields.begin(), fields.end(),
                   [](auto* a, auto* b) { return OrderKey(a) < OrderKey(b); });
  for (const FieldDescriptor* f : fields) {
    if (f->message_type() == nullptr) {
      WireFormat::SerializeFieldWithCachedSizes(f, m, out);
    } else if (f->is_repeated()) {
      const int n = r->FieldSize(m, f);
      for (int i = 0; i < n; ++i) WriteSubMessage(f->number(), r->GetRepeatedMessage(m, f, i), out);
    } else {
      WriteSubMessage(f->number(), r->GetMessage(m, f), out);
    }
  }
  WireFormat::SerializeUnknownFields(r->GetUnknownFields(m), out);
}

// Checks that a message may be encoded at all; on success `*size` is its
// binary size.
Error CheckEncodable(const Message& m, size_t* size) {
  // ByteSizeLong recurses too, but with a small frame: it only runs out of
  // stack hundreds of thousands of levels down, where destroying the message
  // would as well.
  *size = m.ByteSizeLong();
  Error e = CheckDepth(m);
  if (!e.ok()) return e;
  if (*size > kMaxMessageBytes) return TooLarge(m.GetDescriptor(), *size);
  return Error();
}

// The type URL prefix of every Any that JSON can carry.
constexpr char kAnyUrlPrefix[] = "type.googleapis.com/";

// Any values nested in Any values that are rewritten below, at most; the
// runtime's JSON code goes no deeper than this either.
constexpr int kMaxAnyNesting = 32;

// Rewrites the value of Any messages below `root` in our binary form: with
// `every`, of every Any whose type is known; otherwise only of those whose
// type our order affects. `levels` counts the Any values around `root`.
//
// The runtime fills Any values it reads from JSON with its own binary form
// of the named message; rewriting those whose type our order affects makes
// an Any read from JSON hold the same bytes as one packed with PackAny. And
// the runtime writes an Any's JSON straight from its value's bytes, in the
// order they come: a value read from outside whose list is interrupted by
// another field would come out with the list's key twice, which is not JSON
// we read. Written from a copy whose Any values are all rewritten, it is.
Error RewriteAnyValues(Message* root, bool every, int levels = 0) {
  if (!MayHoldAny(root->GetDescriptor())) return Error();
  std::vector<Message*> todo = {root};
  std::vector<const FieldDescriptor*> fields;
  while (!todo.empty()) {
    Message* m = todo.back();
    todo.pop_back();
    if (m->GetDescriptor() == google::protobuf::Any::descriptor()) {
      auto* any = static_cast<google::protobuf::Any*>(m);
      const std::string& url = any->type_url();
      const auto* type = google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(
          url.substr(url.rfind('/') + 1));
      if (every && (type == nullptr || url.rfind(kAnyUrlPrefix, 0) != 0)) {
        // JSON names an Any's type by this prefix and a type we know, or it
        // does not read back.
        return Error::Uncoded(base::Sprintf(
            "cannot write google.protobuf.Any of type URL \"%s\" as JSON: not %s<a known type>",
            url.c_str(), kAnyUrlPrefix));
      }
      if (type == nullptr || (!every && !NeedsOwnWriter(type))) continue;
      if (levels + 1 > kMaxAnyNesting) {
        return Error::Uncoded(base::Sprintf("Any values nest deeper than %d levels", kMaxAnyNesting));
      }
      std::unique_ptr<Message> inner(
          google::protobuf::MessageFactory::generated_factory()->GetPrototype(type)->New());
      Error e = DecodeBinary(any->value(), inner.get());
      if (e.ok() && every) e = RewriteAnyValues(inner.get(), every, levels + 1);
      if (!e.ok()) return e;
      auto bytes = EncodeBinary(*inner);
      if (!bytes.ok()) return bytes.error();
      any->set_value(std::move(*bytes));
      continue;
    }
    const Reflection* r = m->GetReflection();
    fields.clear();
    r->ListFields(*m, &fields);
    for (const FieldDescriptor* f : fields) {
      if (f->message_type() == nullptr) continue;
      if (!f->is_repeated()) {
        todo.push_back(r->MutableMessage(m, f));
        continue;
      }
      const int n = r->FieldSize(*m, f);
      for (int i = 0; i < n; ++i) todo.push_back(r->MutableRepeatedMessage(m, f, i));
    }
  }
  return Error();
}

// True when an Any with a type or a value occurs below `root`, found without
// recursion.
bool HoldsAny(const Message& root) {
  if (!MayHoldAny(root.GetDescriptor())) return false;
  std::vector<const Message*> todo = {&root};
  std::vector<const FieldDescriptor*> fields;
  while (!todo.empty()) {
    const Message* m = todo.back();
    todo.pop_back();
    if (m->GetDescriptor() == google::protobuf::Any::descriptor()) {
      const auto* any = static_cast<const google::protobuf::Any*>(m);
      if (!any->type_url().empty() || !any->value().empty()) return true;
      continue;
    }
    const Reflection* r = m->GetReflection();
    fields.clear();
    r->ListFields(*m, &fields);
    for (const FieldDescriptor* f : fields) {
      if (f->message_type() == nullptr || !MayHoldAny(f->message_type())) continue;
      const int n = f->is_repeated() ? r->FieldSize(*m, f) : 1;
      for (int i = 0; i < n; ++i) {
        todo.push_back(f->is_repeated() ? &r->GetRepeatedMessage(*m, f, i) : &r->GetMessage(*m, f));
      }
    }
  }
  return false;
}

// The runtime's parse of `data` into the empty `m`, after the scan's verdict.
Error Parse(std::string_view data, WireVerdict verdict, Message* m) {
  RuntimeLogCapture capture;
  google::protobuf::io::ArrayInputStream stream(data.data(), static_cast<int>(data.size()));
  google::protobuf::io::CodedInputStream in(&stream);
  // The runtime's limit counts the messages below the outermost one; the
  // scan above has already refused deeper input, this only backs it up.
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
  size_t size = 0;
  Error e = CheckEncodable(m, &size);
  if (!e.ok()) return e;
  RuntimeLogCapture capture;
  std::string bytes;
  if (!NeedsOwnWriter(m.GetDescriptor())) {
    // Sizes are cached by CheckEncodable.
    bytes.resize(size);
    uint8_t* end = m.SerializeWithCachedSizesToArray(reinterpret_cast<uint8_t*>(bytes.data()));
    bytes.resize(end - reinterpret_cast<uint8_t*>(bytes.data()));
  } else {
    bytes.reserve(size);
    google::protobuf::io::StringOutputStream stream(&bytes);
    google::protobuf::io::CodedOutputStream out(&stream);
    Write(m, &out);
    out.Trim();
    if (out.HadError()) {
      return Error::Uncoded(base::Sprintf("writing %s failed", m.GetDescriptor()->full_name().c_str()));
    }
  }
  e = Complaint(capture);
  if (!e.ok()) return e;
  if (bytes.size() != size) {
    // Reflection and the generated code disagree, which a concurrent writer
    // of the message would cause; never hand out such bytes.
    return Error::Uncoded(base::Sprintf("message %s changed while it was written",
                                        m.GetDescriptor()->full_name().c_str()));
  }
  return bytes;
}

Error DecodeBinary(std::string_view data, Message* m) {
  if (m == nullptr) return Missing("DecodeBinary");
  EnsureRegistered();
  if (GoesDeep(*m)) return Deep([&] { return DecodeBinary(data, m); });  // clearing recurses
  m->Clear();
  if (data.size() > kMaxMessageBytes) return TooLarge(m->GetDescriptor(), data.size());
  const FieldDescriptor* wrong = nullptr;
  int deepest = 1;
  const WireVerdict verdict = ScanWire(data, m->GetDescriptor(), kMaxDepth, &wrong, &deepest);
  switch (verdict) {
    case WireVerdict::kTooDeep:
      return TooDeep(m->GetDescriptor());
    case WireVerdict::kWrongWireType:
      return Error::Uncoded(base::Sprintf("cannot parse %s: field %s has the wrong wire type",
                                          m->GetDescriptor()->full_name().c_str(),
                                          wrong->full_name().c_str()));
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
  if (in.find("-0") == std::string::npos) return;
  std::string out;
  out.reserve(in.size() + 8);
  bool in_string = false;
  for (size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    out.push_back(c);
    if (in_string) {
      if (c == '\\' && i + 1 < in.size()) {
        out.push_back(in[++i]);
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '-' && i + 1 < in.size() && in[i + 1] == '0' && (i == 0 || (in[i - 1] != 'e' && in[i - 1] != 'E'))) {
      const char after = i + 2 < in.size() ? in[i + 2] : ',';
      if (after != '.' && after != 'e' && after != 'E' && (after < '0' || after > '9')) {
        out += "0.0";
        ++i;
      }
    }
  }
  *text = std::move(out);
}

}  // namespace

base::Result<std::string> EncodeJson(const Message& m) {
  EnsureRegistered();
  if (GoesDeep(m)) return Deep([&] { return EncodeJson(m); });
  size_t size = 0;
  Error e = CheckEncodable(m, &size);
  if (!e.ok()) return e;
  std::unique_ptr<Message> rewritten;
  if (HoldsAny(m)) {
    rewritten.reset(m.New());
    rewritten->CopyFrom(m);
    e = RewriteAnyValues(rewritten.get(), true);
    if (!e.ok()) return e;
    rewritten->ByteSizeLong();  // DeeperThan reads cached sizes
  }
  const Message& source = rewritten != nullptr ? *rewritten : m;
  // The runtime's JSON writer drops invalid UTF-8 silently; its binary pass
  // underneath still complains in the log.
  RuntimeLogCapture capture;
  base::Result<std::string> text = std::string();
  if (DeeperThan(source, kRuntimeJsonWriteDepth)) {  // sizes cached
    text = DeepMessageToJson(source);
  } else {
    google::protobuf::util::JsonPrintOptions options;
    auto status = google::protobuf::util::MessageToJsonString(source, &*text, options);
    if (!status.ok()) text = Error::Uncoded(std::string(status.message()));
  }
  e = Complaint(capture);
  if (!e.ok()) return e;
  if (text.ok()) KeepNegativeZeros(&*text);
  return text;
}

Error DecodeJson(std::string_view text, Message* m) {
  if (m == nullptr) return Missing("DecodeJson");
  EnsureRegistered();
  if (GoesDeep(*m)) return Deep([&] { return DecodeJson(text, m); });  // clearing recurses
  m->Clear();
  if (text.size() > kMaxMessageBytes) return TooLarge(m->GetDescriptor(), text.size());
  rapidjson::Document doc;
  int nesting = 0;
  Error e = CheckJson(text, m->GetDescriptor(), &doc, &nesting);
  if (!e.ok()) return e;
  RuntimeLogCapture capture;
  if (nesting > kRuntimeJsonReadNesting) {
    auto deep = [&] {
      Error err = DeepJsonToMessage(doc, m);
      if (err.ok()) err = RewriteAnyValues(m, false);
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
  e = RewriteAnyValues(m, false);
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
