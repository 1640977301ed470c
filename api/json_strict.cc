#include "api/json_strict.h"

#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>

#include "api/nesting.h"

namespace mirvanta::api {
namespace {

using base::Error;
using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using Value = rapidjson::Value;

// Strict RFC 8259 (rapidjson's defaults admit no comments, no trailing
// commas and no NaN), valid UTF-8, and no recursion on our stack. Text of
// ASCII alone is valid UTF-8 as it stands and skips the byte-by-byte check.
constexpr unsigned kParseFlags = rapidjson::kParseValidateEncodingFlag | rapidjson::kParseIterativeFlag;
constexpr unsigned kAsciiParseFlags = rapidjson::kParseIterativeFlag;

bool IsAscii(std::string_view text) {
  uint64_t high = 0;
  size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    high |= word;
  }
  for (; i < text.size(); ++i) high |= static_cast<uint8_t>(text[i]);
  return (high & 0x8080808080808080ULL) == 0;
}

// Feeds the reader's events into the document and stops at kMaxJsonNesting,
// so that neither our walk nor the document's destructor can recurse deeper.
class BoundedBuilder {
 public:
  explicit BoundedBuilder(std::string_view text) : text_(text) {}

  bool operator()(JsonDocument& doc) {
    doc_ = &doc;
    rapidjson::Reader reader;
    rapidjson::MemoryStream ms(text_.data(), text_.size());
    rapidjson::EncodedInputStream<rapidjson::UTF8<>, rapidjson::MemoryStream> in(ms);
    result_ = IsAscii(text_) ? reader.Parse<kAsciiParseFlags>(in, *this) : reader.Parse<kParseFlags>(in, *this);
    return !result_.IsError();
  }

  bool Null() { return doc_->Null(); }
  bool Bool(bool b) { return doc_->Bool(b); }
  bool Int(int i) { return doc_->Int(i); }
  bool Uint(unsigned i) { return doc_->Uint(i); }
  bool Int64(int64_t i) { return doc_->Int64(i); }
  bool Uint64(uint64_t i) { return doc_->Uint64(i); }
  bool Double(double d) { return doc_->Double(d); }
  bool RawNumber(const char* s, rapidjson::SizeType n, bool copy) { return doc_->RawNumber(s, n, copy); }
  bool String(const char* s, rapidjson::SizeType n, bool copy) { return doc_->String(s, n, copy); }
  bool Key(const char* s, rapidjson::SizeType n, bool copy) { return doc_->Key(s, n, copy); }
  bool StartObject() { return Enter() && doc_->StartObject(); }
  bool EndObject(rapidjson::SizeType n) { --depth_; return doc_->EndObject(n); }
  int deepest() const { return deepest_; }
  bool StartArray() { return Enter() && doc_->StartArray(); }
  bool EndArray(rapidjson::SizeType n) { --depth_; return doc_->EndArray(n); }

  bool too_deep() const { return too_deep_; }
  const rapidjson::ParseResult& result() const { return result_; }

 private:
  bool Enter() {
    if (++depth_ > deepest_) deepest_ = depth_;
    if (depth_ <= kMaxJsonNesting) return true;
    too_deep_ = true;
    return false;
  }

  std::string_view text_;
  JsonDocument* doc_ = nullptr;
  rapidjson::ParseResult result_;
  int depth_ = 0;
  int deepest_ = 0;
  bool too_deep_ = false;
};

// Types whose JSON form is not an object of their fields. Their inner shape
// is left to the runtime; we only refuse duplicate keys inside them.
// (Timestamp, Duration, FieldMask, Struct, Value, ListValue and the
// wrappers: the well-known types other than Any.)
bool HasOwnJsonForm(const Descriptor* type) {
  const auto known = type->well_known_type();
  return known != Descriptor::WELLKNOWNTYPE_UNSPECIFIED && known != Descriptor::WELLKNOWNTYPE_ANY;
}

bool IsAny(const Descriptor* type) { return type->well_known_type() == Descriptor::WELLKNOWNTYPE_ANY; }

std::string KeyOf(const Value& v) { return std::string(v.GetString(), v.GetStringLength()); }

const char* JsonKind(const Value& v) {
  switch (v.GetType()) {
    case rapidjson::kNullType: return "null";
    case rapidjson::kFalseType:
    case rapidjson::kTrueType: return "a bool";
    case rapidjson::kObjectType: return "an object";
    case rapidjson::kArrayType: return "an array";
    case rapidjson::kStringType: return "a string";
    case rapidjson::kNumberType: return "a number";
  }
  return "a value";
}

// Walks the document with a work list instead of recursion, so that its
// stack use does not grow with the nesting.
//
// Messages nest no deeper than binary decoding allows (kMaxDepth levels, the
// outermost message being level 1, refused in the same words), so whatever
// decodes from JSON can be written again in every form. The message inside
// an Any counts one level below the Any, as it does when written as JSON.
class Checker {
 public:
  Error Run(const Value& root, const Descriptor* type) {
    root_ = type;
    todo_.push_back({Item::kMessage, &root, type, nullptr, 1, kNoFrame, nullptr});
    while (!todo_.empty()) {
      const Item item = todo_.back();
      todo_.pop_back();
      Error e;
      switch (item.kind) {
        case Item::kMessage: e = Message(*item.value, item.type, item.level, item.frame); break;
        case Item::kField:
          e = FieldValue(*item.value, item.field, item.type, item.level, item.frame, item.key);
          break;
        case Item::kLoose: e = Loose(*item.value); break;
      }
      if (!e.ok()) return e;
    }
    return Error();
  }

 private:
  // Where an object stands, for error texts: the key of the field holding
  // it, after its parent's, and its index when it is a list element.
  static constexpr int kNoFrame = -1;  // the outermost object, or the contents of an Any
  struct Frame {
    int parent;
    const Value* key;
    int index;  // -1 outside a list
  };

  struct Item {
    enum Kind { kMessage, kField, kLoose } kind;
    const Value* value;
    const Descriptor* type;       // the message type, or the field's owner
    const FieldDescriptor* field;  // for kField
    int level;                     // of the message, or of the field's owner
    int frame;                     // of the message, or of the field's owner
    const Value* key;              // for kField
  };

  void Later(Item::Kind kind, const Value& v, const Descriptor* type = nullptr,
             const FieldDescriptor* field = nullptr, int level = 0, int frame = kNoFrame,
             const Value* key = nullptr) {
    todo_.push_back({kind, &v, type, field, level, frame, key});
  }

  // The runtime's prefix to an error inside the object at `frame`:
  // "(set.members[0]) ", or nothing at the top.
  std::string PathOf(int frame) const {
    std::vector<const Frame*> path;
    for (; frame != kNoFrame; frame = frames_[frame].parent) path.push_back(&frames_[frame]);
    if (path.empty()) return "";
    std::string out = "(";
    for (auto it = path.rbegin(); it != path.rend(); ++it) {
      if (it != path.rbegin()) out += '.';
      out += KeyOf(*(*it)->key);
      if ((*it)->index >= 0) out += "[" + std::to_string((*it)->index) + "]";
    }
    return out + ") ";
  }

  Error Message(const Value& v, const Descriptor* type, int level, int frame) {
    if (level > kMaxDepth) {
      return Error::Uncoded(base::Sprintf("message %s nests deeper than %d levels",
                                          root_->full_name().c_str(), kMaxDepth));
    }
    if (IsAny(type)) return Any(v, level);
    if (HasOwnJsonForm(type)) {
      Later(Item::kLoose, v);
      return Error();
    }
    if (!v.IsObject()) return Bad(type, "", "an object", v);
    return Members(v, type, false, level, frame);
  }

  static const FieldDescriptor* Field(const Descriptor* type, std::string_view key) {
    for (int i = 0; i < type->field_count(); ++i) {
      const FieldDescriptor* f = type->field(i);
      if (f->json_name() == key || f->name() == key) return f;
    }
    return nullptr;
  }

  static Error Bad(const Descriptor* type, const std::string& field, const char* want, const Value& v) {
    if (field.empty()) {
      return Error::Uncoded(base::Sprintf("invalid JSON for %s: want %s, got %s",
                                          type->full_name().c_str(), want, JsonKind(v)));
    }
    return Error::Uncoded(base::Sprintf("invalid JSON for %s: field \"%s\" wants %s, got %s",
                                        type->full_name().c_str(), field.c_str(), want, JsonKind(v)));
  }

  Error FieldValue(const Value& v, const FieldDescriptor* f, const Descriptor* owner, int level, int frame,
                   const Value* key) {
    if (v.IsNull()) return Error();  // an absent field
    if (!f->is_repeated()) return Single(v, f, owner, level, frame, key, -1);
    if (!v.IsArray()) return Bad(owner, f->name(), "an array", v);
    const bool null_allowed = f->message_type() != nullptr &&
                              f->message_type()->full_name() == "google.protobuf.Value";
    int index = 0;
    for (auto it = v.Begin(); it != v.End(); ++it, ++index) {
      if (it->IsNull() && !null_allowed) return Bad(owner, f->name(), "no null elements", *it);
      Error e = Single(*it, f, owner, level, frame, key, index);
      if (!e.ok()) return e;
    }
    return Error();
  }

  Error Single(const Value& v, const FieldDescriptor* f, const Descriptor* owner, int level, int frame,
               const Value* key, int index) {
    switch (f->cpp_type()) {
      case FieldDescriptor::CPPTYPE_MESSAGE:
        if (v.IsNull()) return Error();
        frames_.push_back({frame, key, index});
        Later(Item::kMessage, v, f->message_type(), nullptr, level + 1, static_cast<int>(frames_.size()) - 1);
        return Error();
      case FieldDescriptor::CPPTYPE_BOOL:
        if (!v.IsBool()) return Bad(owner, f->name(), "true or false", v);
        return Error();
      case FieldDescriptor::CPPTYPE_STRING:
        if (!v.IsString()) return Bad(owner, f->name(), "a string", v);
        return Error();
      case FieldDescriptor::CPPTYPE_ENUM:
        if (v.IsNumber()) return Error();
        if (v.IsNull() && f->enum_type()->full_name() == "google.protobuf.NullValue") return Error();
        if (!v.IsString()) return Bad(owner, f->name(), "an enum name or number", v);
        if (f->enum_type()->FindValueByName(KeyOf(v)) == nullptr) {
          return Error::Uncoded(base::Sprintf("invalid JSON for %s: field \"%s\": %s has no value \"%s\"",
                                              owner->full_name().c_str(), f->name().c_str(),
                                              f->enum_type()->full_name().c_str(), KeyOf(v).c_str()));
        }
        return Error();
      default:  // every number: a JSON number or a string holding one
        if (!v.IsNumber() && !v.IsString()) return Bad(owner, f->name(), "a number", v);
        return Error();
    }
  }

  // An Any at `level`: its fields are those of the type "@type" names, when
  // we know it, one level further down; otherwise the runtime refuses it.
  Error Any(const Value& v, int level) {
    if (!v.IsObject()) {
      Later(Item::kLoose, v);
      return Error();
    }
    const Value* url = nullptr;
    for (auto it = v.MemberBegin(); it != v.MemberEnd(); ++it) {
      if (KeyOf(it->name) != "@type") continue;
      if (url != nullptr) {
        return Error::Uncoded("invalid JSON for google.protobuf.Any: duplicate field \"@type\"");
      }
      url = &it->value;
    }
    const Descriptor* type = nullptr;
    if (url != nullptr && url->IsString()) {
      const std::string s = KeyOf(*url);
      const auto slash = s.rfind('/');
      type = google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(
          slash == std::string::npos ? s : s.substr(slash + 1));
    }
    if (type == nullptr || IsAny(type) || HasOwnJsonForm(type)) {
      Later(Item::kLoose, v);
      return Error();
    }
    return Members(v, type, true, level + 1, kNoFrame);
  }

  // The members of object `v` as fields of `type` (skipping "@type" inside
  // an Any).
  Error Members(const Value& v, const Descriptor* type, bool in_any, int level, int frame) {
    seen_.assign(type->field_count(), false);
    oneofs_.assign(type->oneof_decl_count(), false);
    for (auto it = v.MemberBegin(); it != v.MemberEnd(); ++it) {
      const std::string_view key(it->name.GetString(), it->name.GetStringLength());
      if (in_any && key == "@type") continue;
      const FieldDescriptor* f = Field(type, key);
      if (f == nullptr) {
        // Refused here, in the runtime's words and with its path to the
        // object: the runtime itself lets an empty key through in the
        // elements of a list. Extensions, named in
        // brackets, are the runtime's to find.
        if (key.empty()) return Error::Uncoded(PathOf(frame) + ": Proto fields must have a name.");
        if (key.front() != '[' || type->extension_range_count() == 0) {
          return Error::Uncoded(PathOf(frame) + std::string(key) + ": Cannot find field.");
        }
        Later(Item::kLoose, it->value);
        continue;
      }
      if (seen_[f->index()]) {
        return Error::Uncoded(base::Sprintf("invalid JSON for %s: duplicate field \"%s\"",
                                            type->full_name().c_str(), KeyOf(it->name).c_str()));
      }
      seen_[f->index()] = true;
      const auto* oneof = f->real_containing_oneof();
      if (oneof != nullptr && !IsAbsent(it->value, f)) {
        if (oneofs_[oneof->index()]) {
          return Error::Uncoded(base::Sprintf(
              "invalid JSON for %s: oneof %s is already set, cannot set \"%s\"",
              type->full_name().c_str(), oneof->name().c_str(), KeyOf(it->name).c_str()));
        }
        oneofs_[oneof->index()] = true;
      }
      Later(Item::kField, it->value, type, f, level, frame, &it->name);
    }
    return Error();
  }

  // Null stands for an absent field, except where null is a value of the
  // field's type.
  static bool IsAbsent(const Value& v, const FieldDescriptor* f) {
    if (!v.IsNull() || f->is_repeated()) return false;
    if (f->message_type() != nullptr) return f->message_type()->full_name() != "google.protobuf.Value";
    return f->enum_type() == nullptr || f->enum_type()->full_name() != "google.protobuf.NullValue";
  }

  // Outside the schema's own messages only one rule is ours: no key twice.
  Error Loose(const Value& v) {
    if (v.IsArray()) {
      for (auto it = v.Begin(); it != v.End(); ++it) Later(Item::kLoose, *it);
    } else if (v.IsObject()) {
      keys_.clear();
      for (auto it = v.MemberBegin(); it != v.MemberEnd(); ++it) {
        const std::string key = KeyOf(it->name);
        if (!keys_.insert(key).second) {
          return Error::Uncoded(base::Sprintf("invalid JSON: duplicate key \"%s\"", key.c_str()));
        }
        Later(Item::kLoose, it->value);
      }
    }
    return Error();
  }

  const Descriptor* root_ = nullptr;
  std::vector<Item> todo_;
  std::vector<Frame> frames_;  // of every object met so far
  std::vector<bool> seen_;    // by field index, in the object being checked
  std::vector<bool> oneofs_;  // by oneof index, likewise
  std::unordered_set<std::string> keys_;
};

}  // namespace

Error CheckJson(std::string_view text, const Descriptor* type, JsonDocument* out, int* nesting) {
  if (type == nullptr) return Error::Refuse(base::Misuse::Missing, "CheckJson: no message type");
  JsonDocument local;
  JsonDocument& doc = out != nullptr ? *out : local;
  BoundedBuilder builder(text);
  doc.Populate(builder);
  if (builder.too_deep()) {
    return Error::Uncoded(base::Sprintf("invalid JSON for %s: nested deeper than %d levels",
                                        type->full_name().c_str(), kMaxJsonNesting));
  }
  if (builder.result().IsError()) {
    return Error::Uncoded(base::Sprintf("invalid JSON for %s at offset %zu: %s",
                                        type->full_name().c_str(), builder.result().Offset(),
                                        rapidjson::GetParseError_En(builder.result().Code())));
  }
  if (nesting != nullptr) *nesting = builder.deepest();
  return Checker().Run(doc, type);
}

}  // namespace mirvanta::api
