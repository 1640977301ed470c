#include "api/json_deep.h"

#include <algorithm>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <google/protobuf/any.pb.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/util/json_util.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "api/nesting.h"
#include "api/scalar_calls.h"

namespace mirvanta::api {
namespace {

using base::Error;
using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// Messages whose JSON form is not an object of their fields; they are always
// handed to the runtime whole.
bool Opaque(const Descriptor* type) {
  return type->file()->name().rfind("google/protobuf/", 0) == 0 &&
         type->full_name() != "google.protobuf.Empty";
}

bool IsAny(const Descriptor* type) { return type == google::protobuf::Any::descriptor(); }

// The message type an Any's URL names, when it is one whose JSON is an
// object of its fields; null for every other Any, which the runtime writes
// and reads whole.
const Descriptor* PlainAnyType(std::string_view url) {
  const auto slash = url.rfind('/');
  const std::string name(slash == std::string_view::npos ? url : url.substr(slash + 1));
  const Descriptor* type = google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(name);
  return type == nullptr || Opaque(type) ? nullptr : type;
}

std::unique_ptr<Message> NewOf(const Descriptor* type) {
  return std::unique_ptr<Message>(
      google::protobuf::MessageFactory::generated_factory()->GetPrototype(type)->New());
}

Error RuntimeError(const google::protobuf::util::Status& status) {
  return Error::Uncoded(std::string(status.message()));
}

base::Result<std::string> RuntimeJson(const Message& m) {
  std::string text;
  auto status = google::protobuf::util::MessageToJsonString(m, &text);
  if (!status.ok()) return RuntimeError(status);
  return text;
}

// Copies field `f` of `from` into the empty message `to` of the same type.
void CopyField(const Message& from, const FieldDescriptor* f, Message* to) {
  const Reflection* r = from.GetReflection();
  const int n = f->is_repeated() ? r->FieldSize(from, f) : 1;
  for (int i = 0; i < n; ++i) {
    const bool rep = f->is_repeated();
    switch (f->cpp_type()) {
      case FieldDescriptor::CPPTYPE_INT32: kInt32Calls.Copy(from, f, i, to); break;
      case FieldDescriptor::CPPTYPE_INT64: kInt64Calls.Copy(from, f, i, to); break;
      case FieldDescriptor::CPPTYPE_UINT32: kUInt32Calls.Copy(from, f, i, to); break;
      case FieldDescriptor::CPPTYPE_UINT64: kUInt64Calls.Copy(from, f, i, to); break;
      case FieldDescriptor::CPPTYPE_DOUBLE: kDoubleCalls.Copy(from, f, i, to); break;
      case FieldDescriptor::CPPTYPE_FLOAT: kFloatCalls.Copy(from, f, i, to); break;
      case FieldDescriptor::CPPTYPE_BOOL: kBoolCalls.Copy(from, f, i, to); break;
      case FieldDescriptor::CPPTYPE_STRING: kStringCalls.Copy(from, f, i, to); break;
      case FieldDescriptor::CPPTYPE_ENUM: kEnumValueCalls.Copy(from, f, i, to); break;
      case FieldDescriptor::CPPTYPE_MESSAGE:
        if (rep) r->AddMessage(to, f)->CopyFrom(r->GetRepeatedMessage(from, f, i));
        else r->MutableMessage(to, f)->CopyFrom(r->GetMessage(from, f));
        break;
    }
  }
}

Error WriteObject(const Message& m, std::string_view url, Message* owned, std::string* out);

__attribute__((noinline)) Error AppendRuntimeJson(const Message& m, std::string* out) {
  auto text = RuntimeJson(m);
  if (!text.ok()) return text.error();
  *out += *text;
  return Error();
}

// An Any holding a message whose JSON is an object of its fields: the
// object, with "@type" first. Its value is in our binary form already.
// `owned`, when given, is `any` itself, which may be emptied meanwhile: each
// value holds those below it, and a chain of them is then held once rather
// than once per level while the levels below are written.
__attribute__((noinline)) Error WriteAny(const google::protobuf::Any& any, google::protobuf::Any* owned,
                                         std::string* out) {
  const Descriptor* type = PlainAnyType(any.type_url());
  if (type == nullptr) return AppendRuntimeJson(any, out);
  std::unique_ptr<Message> inner = NewOf(type);
  // The value was decoded and checked when it was put in our form; the
  // runtime's parse needs only our nesting bound.
  google::protobuf::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(any.value().data()),
                                            static_cast<int>(any.value().size()));
  in.SetRecursionLimit(kMaxDepth);
  if (!inner->ParseFromCodedStream(&in) || !in.ConsumedEntireMessage()) {
    return Error::Uncoded(base::Sprintf("cannot parse %s: invalid wire-format data",
                                        type->full_name().c_str()));
  }
  if (owned != nullptr) std::string().swap(*owned->mutable_value());
  return WriteObject(*inner, any.type_url(), inner.get(), out);
}

// Writes `m`; `owned`, when given, is `m` itself, ours to empty meanwhile.
Error WriteValue(const Message& m, Message* owned, std::string* out) {
  const Descriptor* type = m.GetDescriptor();
  if (IsAny(type)) {
    return WriteAny(static_cast<const google::protobuf::Any&>(m), static_cast<google::protobuf::Any*>(owned),
                    out);
  }
  const int limit = RuntimeJsonWriteDepth(FactsOf(type));
  // The runtime counts the levels inside Any values too, which NestingDepth
  // does not see: a message holding one is walked here.
  if (Opaque(type) || (NestingDepth(m, limit) <= limit && !HoldsAny(m))) {
    return AppendRuntimeJson(m, out);
  }
  return WriteObject(m, "", owned, out);
}

// Writes the key of field `f` and, unless `deep`, its value, both taken
// from the runtime's form of a message holding that field alone (a deep
// sub-message is left empty there, and its value is written by the caller).
// Kept out of line: WriteObject's frame repeats once per level.
__attribute__((noinline)) Error WriteField(const Message& m, const FieldDescriptor* f, bool deep,
                                           bool* first, std::string* out) {
  std::unique_ptr<Message> alone(m.New());
  const Reflection* r = m.GetReflection();
  if (!deep) {
    CopyField(m, f, alone.get());
  } else if (f->is_repeated()) {
    r->AddMessage(alone.get(), f);
  } else {
    r->MutableMessage(alone.get(), f);
  }
  auto piece = RuntimeJson(*alone);
  if (!piece.ok()) return piece.error();
  const std::string& text = *piece;
  if (text.size() < 2 || text.front() != '{' || text.back() != '}') {
    return Error::Uncoded("unexpected JSON from the runtime: " + text);
  }
  if (text == "{}") return Error();  // a value the JSON form leaves out
  if (!*first) *out += ',';
  *first = false;
  if (!deep) {
    out->append(text, 1, text.size() - 2);
    return Error();
  }
  // text is {"key":{}} or {"key":[{}]}: keep the key.
  const size_t colon = text.find("\":");
  if (colon == std::string::npos) return Error::Uncoded("unexpected JSON from the runtime: " + text);
  out->append(text, 1, colon);
  *out += ':';
  return Error();
}

// One object, keys in declaration order, recursing into the values of
// sub-messages that are still too deep for the runtime; the object of an
// Any of type URL `url` when that is not empty.
Error WriteObject(const Message& m, std::string_view url, Message* owned, std::string* out) {
  const Reflection* r = m.GetReflection();
  std::vector<const FieldDescriptor*> fields;
  r->ListFields(m, &fields);
  std::sort(fields.begin(), fields.end(), [](auto* a, auto* b) { return a->index() < b->index(); });
  *out += '{';
  bool first = true;
  if (!url.empty()) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> key(buffer);
    key.String(url.data(), static_cast<rapidjson::SizeType>(url.size()));
    *out += "\"@type\":";
    out->append(buffer.GetString(), buffer.GetSize());
    first = false;
  }
  for (const FieldDescriptor* f : fields) {
    const bool deep = f->message_type() != nullptr && (!Opaque(f->message_type()) || IsAny(f->message_type()));
    Error e = WriteField(m, f, deep, &first, out);
    if (!e.ok()) return e;
    if (!deep) continue;
    if (!f->is_repeated()) {
      e = WriteValue(r->GetMessage(m, f), owned != nullptr ? r->MutableMessage(owned, f) : nullptr, out);
      if (!e.ok()) return e;
      continue;
    }
    *out += '[';
    const int n = r->FieldSize(m, f);
    for (int i = 0; i < n; ++i) {
      if (i > 0) *out += ',';
      e = WriteValue(r->GetRepeatedMessage(m, f, i),
                     owned != nullptr ? r->MutableRepeatedMessage(owned, f, i) : nullptr, out);
      if (!e.ok()) return e;
    }
    *out += ']';
  }
  *out += '}';
  return Error();
}

// Nesting of every object and array under a value, computed once, in a
// post-order walk with a work list rather than recursion.
class Nesting {
 public:
  explicit Nesting(const rapidjson::Value& root) {
    struct Frame {
      const rapidjson::Value* v;
      bool children_done;
    };
    std::vector<Frame> todo = {{&root, false}};
    while (!todo.empty()) {
      Frame f = todo.back();
      todo.pop_back();
      const rapidjson::Value& v = *f.v;
      if (!v.IsObject() && !v.IsArray()) continue;
      if (!f.children_done) {
        todo.push_back({f.v, true});
        if (v.IsObject()) {
          for (auto it = v.MemberBegin(); it != v.MemberEnd(); ++it) todo.push_back({&it->value, false});
        } else {
          for (auto it = v.Begin(); it != v.End(); ++it) todo.push_back({&*it, false});
        }
        continue;
      }
      int d = 0;
      if (v.IsObject()) {
        for (auto it = v.MemberBegin(); it != v.MemberEnd(); ++it) d = std::max(d, Of(it->value));
      } else {
        for (auto it = v.Begin(); it != v.End(); ++it) d = std::max(d, Of(*it));
      }
      depth_[&v] = d + 1;
    }
  }

  int Of(const rapidjson::Value& v) const {
    auto it = depth_.find(&v);
    return it == depth_.end() ? 0 : it->second;
  }

 private:
  std::unordered_map<const rapidjson::Value*, int> depth_;
};

std::string Text(const rapidjson::Value& v) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  v.Accept(writer);
  return std::string(buffer.GetString(), buffer.GetSize());
}

Error ParseRuntime(const std::string& text, Message* m) {
  auto status = google::protobuf::util::JsonStringToMessage(text, m);
  if (!status.ok()) return RuntimeError(status);
  return Error();
}

const FieldDescriptor* FieldFor(const Descriptor* type, const std::string& key) {
  for (int i = 0; i < type->field_count(); ++i) {
    const FieldDescriptor* f = type->field(i);
    if (f->json_name() == key || f->name() == key) return f;
  }
  return nullptr;
}

Error ReadObject(const rapidjson::Value& v, const Nesting& nesting, bool in_any, Message* m);

__attribute__((noinline)) Error ReadRuntime(const rapidjson::Value& v, Message* m) {
  return ParseRuntime(Text(v), m);
}

// An Any too deep for the runtime: when it holds a message whose JSON is an
// object of its fields, that message is read from the object's other keys
// and stored in the runtime's binary form (the caller puts every Any value
// in our form afterwards).
__attribute__((noinline)) Error ReadAny(const rapidjson::Value& v, const Nesting& nesting,
                                        google::protobuf::Any* any) {
  const rapidjson::Value* url = nullptr;
  if (v.IsObject()) {
    auto it = v.FindMember("@type");
    if (it != v.MemberEnd() && it->value.IsString()) url = &it->value;
  }
  const std::string_view name =
      url == nullptr ? std::string_view() : std::string_view(url->GetString(), url->GetStringLength());
  const Descriptor* type = url == nullptr ? nullptr : PlainAnyType(name);
  if (type == nullptr) return ReadRuntime(v, any);  // refused or read in the runtime's words
  if (name.rfind("type.googleapis.com/", 0) != 0) {
    return Error::Uncoded(base::Sprintf(
        "invalid value Invalid type URL, type URLs must be of the form "
        "'type.googleapis.com/<typename>', got: %.*s for type Any",
        static_cast<int>(name.size()), name.data()));
  }
  std::unique_ptr<Message> inner = NewOf(type);
  Error e = ReadObject(v, nesting, true, inner.get());
  if (!e.ok()) return e;
  std::string bytes;
  if (!inner->SerializeToString(&bytes)) {
    return Error::Uncoded(base::Sprintf("cannot write %s", type->full_name().c_str()));
  }
  any->set_type_url(std::string(name));
  any->set_value(std::move(bytes));
  return Error();
}

Error ReadValue(const rapidjson::Value& v, const Nesting& nesting, Message* m) {
  const Descriptor* type = m->GetDescriptor();
  const int limit = RuntimeJsonReadNesting(FactsOf(type));
  if (IsAny(type) && nesting.Of(v) > limit) {
    return ReadAny(v, nesting, static_cast<google::protobuf::Any*>(m));
  }
  if (Opaque(type) || nesting.Of(v) <= limit) return ReadRuntime(v, m);
  return ReadObject(v, nesting, false, m);
}

// The field of a member whose value is a message still too deep for the
// runtime; null for every other member.
const FieldDescriptor* DeepField(const Message& m, const rapidjson::Value& key,
                                 const rapidjson::Value& value, const Nesting& nesting) {
  const FieldDescriptor* f =
      FieldFor(m.GetDescriptor(), std::string(key.GetString(), key.GetStringLength()));
  if (f == nullptr || f->message_type() == nullptr) return nullptr;
  if (Opaque(f->message_type()) && !IsAny(f->message_type())) return nullptr;
  return nesting.Of(value) > RuntimeJsonReadNesting(FactsOf(f->message_type())) ? f : nullptr;
}

// Hands every member of `v` except the deep ones to the runtime, as one
// object, and merges the result into `m`. Kept out of line: ReadObject's
// frame repeats once per level.
__attribute__((noinline)) Error ReadShallowMembers(const rapidjson::Value& v, const Nesting& nesting,
                                                   bool in_any, Message* m) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> shallow(buffer);
  shallow.StartObject();
  for (auto it = v.MemberBegin(); it != v.MemberEnd(); ++it) {
    if (in_any && std::string_view(it->name.GetString(), it->name.GetStringLength()) == "@type") continue;
    if (DeepField(*m, it->name, it->value, nesting) != nullptr) continue;
    // Keys that name no field go too: the runtime refuses them in its words.
    shallow.Key(it->name.GetString(), it->name.GetStringLength());
    it->value.Accept(shallow);
  }
  shallow.EndObject();
  std::unique_ptr<Message> part(m->New());
  Error e = ParseRuntime(std::string(buffer.GetString(), buffer.GetSize()), part.get());
  if (!e.ok()) return e;
  m->MergeFrom(*part);
  return Error();
}

// The members of object `v` into `m` (but "@type" when `in_any`).
Error ReadObject(const rapidjson::Value& v, const Nesting& nesting, bool in_any, Message* m) {
  Error e = ReadShallowMembers(v, nesting, in_any, m);
  if (!e.ok()) return e;
  const Reflection* r = m->GetReflection();
  for (auto it = v.MemberBegin(); it != v.MemberEnd(); ++it) {
    const FieldDescriptor* f = DeepField(*m, it->name, it->value, nesting);
    if (f == nullptr) continue;
    if (!f->is_repeated()) {
      e = ReadValue(it->value, nesting, r->MutableMessage(m, f));
      if (!e.ok()) return e;
      continue;
    }
    for (auto el = it->value.Begin(); el != it->value.End(); ++el) {
      e = ReadValue(*el, nesting, r->AddMessage(m, f));
      if (!e.ok()) return e;
    }
  }
  return Error();
}

}  // namespace

int RuntimeJsonWriteDepth(const TypeFacts& type) { return type.plain_json ? 64 : 32; }

int RuntimeJsonReadNesting(const TypeFacts& type) { return type.plain_json ? 96 : 48; }

base::Result<std::string> DeepMessageToJson(const Message& m) {
  std::string out;
  Error e = WriteValue(m, nullptr, &out);
  if (!e.ok()) return e;
  return out;
}

Error DeepJsonToMessage(const rapidjson::Value& value, Message* m) {
  Nesting nesting(value);
  return ReadValue(value, nesting, m);
}

}  // namespace mirvanta::api
