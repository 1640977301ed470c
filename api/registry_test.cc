/*
 * Compares the descriptors in the generated pool with expected tables, so that a change to the
 * schema's imports, fields, enum numbers, service bindings or options fails a test. Schema files
 * are looked up by name, and recursive helpers descend from their top-level messages to the nested
 * ones. Messages and enums are each rendered as one line of text and compared as a whole, which
 * shows the differing part in the failure. The tests only read the pool, so they share no state
 * and may run in any order. The last one covers the conversion between enum numbers and names.
 */
#include "api/registry.h"

#include <set>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include "api/enum_text.h"
#include "google/api/annotations.pb.h"
#include "google/api/field_behavior.pb.h"
#include "mirvanta/api/annotations.pb.h"
#include "mirvanta/api/hv.pb.h"
#include "mirvanta/api/misc.pb.h"
#include "mirvanta/api/quenlith.pb.h"

namespace mirvanta::api {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::FileDescriptor;

// Gives nullptr for a file that is not registered; the first test turns that into a failure.
const FileDescriptor* File(std::string_view name) {
  return DescriptorPool::generated_pool()->FindFileByName(std::string(name));
}

// Adds to the counters instead of setting them, so one pair can run over all top-level messages of
// a file. Each call counts `d` itself and the enums declared directly in it, then descends.
void CountNested(const Descriptor* d, int* messages, int* enums) {
  ++*messages;
  *enums += d->enum_type_count();
  for (int i = 0; i < d->nested_type_count(); ++i) CountNested(d->nested_type(i), messages, enums);
}

// Nothing in this binary names processor.proto's or misc.proto's types
// except through the registry, so finding them proves every file registers.
TEST(Registry, EveryFileRegisteredWithItsImports) {
  // `imports` is compared element by element, so it must keep the import order of the .proto file.
  // `messages` includes the top-level ones: chunk.proto has 4 at the top and 14 in all, hence 10
  // nested.
  struct Expect {
    std::string_view file;
    std::vector<std::string> imports;
    int top_messages, messages, enums, extensions, services;
  };
  const Expect table[] = {
      {"mirvanta/api/quenlith.proto",
       {"google/api/annotations.proto", "google/api/field_behavior.proto",
        "google/rpc/status.proto", "mirvanta/api/annotations.proto", "mirvanta/api/chunk.proto"},
       7, 7, 0, 0, 1},
      {"mirvanta/api/annotations.proto", {"google/protobuf/descriptor.proto"}, 2, 2, 1, 2, 0},
      {"mirvanta/api/chunk.proto",
       {"google/protobuf/any.proto", "google/protobuf/empty.proto", "mirvanta/api/hv.proto"},
       4, 14, 1, 0, 0},
      {"mirvanta/api/hv.proto", {}, 2, 13, 4, 0, 0},
      {"mirvanta/api/memory.proto", {"mirvanta/api/hv.proto"}, 5, 5, 0, 0, 0},
      {"mirvanta/api/misc.proto", {}, 1, 1, 1, 0, 0},
      {"mirvanta/api/processor.proto", {}, 3, 6, 1, 0, 0},
  };
  int all_messages = 0, all_top = 0, all_enums = 0, all_ext = 0;
  for (const auto& e : table) {
    // Adds the file name to any failure below, which would otherwise not tell which row failed.
    SCOPED_TRACE(std::string(e.file));
    const FileDescriptor* f = File(e.file);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->package(), kPackage);
    EXPECT_EQ(f->syntax(), FileDescriptor::SYNTAX_PROTO3);
    std::vector<std::string> imports;
    for (int i = 0; i < f->dependency_count(); ++i) imports.push_back(f->dependency(i)->name());
    EXPECT_EQ(imports, e.imports);
    // Starts from the file-level enums, because CountNested only sees enums declared inside a
    // message.
    int messages = 0, enums = f->enum_type_count();
    for (int i = 0; i < f->message_type_count(); ++i) CountNested(f->message_type(i), &messages, &enums);
    EXPECT_EQ(f->message_type_count(), e.top_messages);
    EXPECT_EQ(messages, e.messages);
    EXPECT_EQ(enums, e.enums);
    EXPECT_EQ(f->extension_count(), e.extensions);
    EXPECT_EQ(f->service_count(), e.services);
    all_messages += messages;
    all_top += f->message_type_count();
    all_enums += enums;
    all_ext += f->extension_count();
  }
  // The sums of the table's columns, for example 7+2+4+2+5+1+3 = 24 top-level messages. Adding or
  // dropping a row has to be matched here.
  EXPECT_EQ(all_messages, 48);
  EXPECT_EQ(all_top, 24);
  EXPECT_EQ(all_enums, 8);
  EXPECT_EQ(all_ext, 2);
  // Two of these are nested types, whose full names run through the enclosing message.
  for (const char* name : {"mirvanta.api.StreamEntry", "mirvanta.api.GrammarRule.TokenSpec",
                           "mirvanta.api.LoggerConfig", "mirvanta.api.SemanticIndexEntry",
                           "mirvanta.api.HyperBinaryProto.SparseSegmentedPayload"}) {
    EXPECT_NE(DescriptorPool::generated_pool()->FindMessageTypeByName(name), nullptr) << name;
  }
}

// The schema's own shape, as the data that other code and stored bytes rely
// on: every message with its fields in declaration order as
// "number name type[label] json", oneof members marked with their oneof.
std::string Shape(const Descriptor* d) {
  // Cuts the package and the dot after it, 12 + 1 characters: "mirvanta.api.GrammarRule.TokenSpec"
  // becomes "GrammarRule.TokenSpec". The name must therefore lie in the package.
  std::string out = d->full_name().substr(kPackage.size() + 1) + " {";
  for (int i = 0; i < d->field_count(); ++i) {
    const auto* f = d->field(i);
    out += " " + std::to_string(f->number()) + " " + f->name() + " ";
    // For messages and enums type_name() would only say "message" or "enum", so the full name is
    // used; it keeps its package, which tells imported types from our own.
    if (f->message_type() != nullptr) {
      out += f->message_type()->full_name();
    } else if (f->enum_type() != nullptr) {
      out += f->enum_type()->full_name();
    } else {
      out += f->type_name();
    }
    // Packed and unpacked lists differ in their bytes on the wire, so the two get different marks.
    if (f->is_repeated()) out += f->is_packed() ? "[packed]" : "[]";
    // The real oneof only: a proto3 `optional` field sits in a synthetic one, which is not
    // reported here.
    if (f->real_containing_oneof() != nullptr) out += "|" + f->real_containing_oneof()->name();
    // Written only when it differs from the field name: batch_get with its default JSON name adds
    // " batchGet", while a one-word lower-case name adds nothing.
    if (f->json_name() != f->name()) out += " " + f->json_name();
    out += ";";
  }
  out += " }";
  return out;
}

// Puts a message before its nested ones, in declaration order. The position of each line matters,
// as the result is compared by index.
void Shapes(const Descriptor* d, std::vector<std::string>* out) {
  out->push_back(Shape(d));
  for (int i = 0; i < d->nested_type_count(); ++i) Shapes(d->nested_type(i), out);
}

TEST(Registry, MessageShapes) {
  std::vector<std::string> got;
  for (auto name : kSchemaFiles) {
    const FileDescriptor* f = File(name);
    ASSERT_NE(f, nullptr);
    for (int i = 0; i < f->message_type_count(); ++i) Shapes(f->message_type(i), &got);
  }
  // The included text supplies the list's elements, one string per message, in the order of
  // kSchemaFiles and, within a file, of Shapes. Reordering kSchemaFiles means reordering that text
  // too.
  const std::vector<std::string> want = {
#include "api/testdata/shapes.inc"
  };
  EXPECT_EQ(got.size(), want.size());
  // Stops at the shorter list. The size check above does not end the test, so the first line that
  // differs is still reported; after an inserted message the later lines differ as well, being
  // shifted by one.
  for (size_t i = 0; i < got.size() && i < want.size(); ++i) EXPECT_EQ(got[i], want[i]);
}

// Values appear in declaration order, not by number, so DEBUG=-1 follows INFO=0 in LoggingLevel.
std::string EnumShape(const google::protobuf::EnumDescriptor* e) {
  std::string out = e->full_name().substr(kPackage.size() + 1) + " {";
  for (int i = 0; i < e->value_count(); ++i) {
    out += " " + e->value(i)->name() + "=" + std::to_string(e->value(i)->number());
  }
  return out + " }";
}

TEST(Registry, EnumValues) {
  const auto* pool = DescriptorPool::generated_pool();
  // Eight rows, as many as the enum total in the first test, so a new enum needs a row here as
  // well.
  const std::vector<std::pair<const char*, const char*>> table = {
      {"mirvanta.api.Model",
       "Model { MODEL_64K_8BIT=0 MODEL_1M_10BIT=1 MODEL_16M_12BIT=2 MODEL_256M_14BIT=3 "
       "MODEL_4G_16BIT=4 }"},
      {"mirvanta.api.Prewired",
       "Prewired { PREWIRED_UNKNOWN=0 STEP=1 SET_MARKER=2 SEQUENCE_MARKER=3 EAV_MARKER=4 "
       "ASSOCIATION_MARKER=5 }"},
      {"mirvanta.api.HyperBinaryProto.Hint",
       "HyperBinaryProto.Hint { SPARSE_SEGMENTED=0 NECKLACE=1 KNOT=2 LEARNER=3 SEQUENCE=4 SET=5 "
       "EAV=6 ASSOCIATION=7 VECTOR=8 PERIODIC=9 }"},
      {"mirvanta.api.HyperBinarySetProto.Hint",
       "HyperBinarySetProto.Hint { UNIFORM_SET=0 WEIGHTED_SET=1 }"},
      {"mirvanta.api.Category",
       "Category { CATEGORY_UNKNOWN=0 TERMINAL=1 SEQUENCE=2 SET=3 EAV=4 ASSOCIATION=5 VECTOR=6 "
       "BUNDLER=7 }"},
      {"mirvanta.api.Privilege",
       "Privilege { UNKNOWN=0 READER_CLASS=256 TRAINER_CLASS=16384 POWERUSER_CLASS=32768 "
       "ROOT_CLASS=49152 MAX=65536 }"},
      {"mirvanta.api.LoggerConfig.LoggingLevel",
       "LoggerConfig.LoggingLevel { INFO=0 DEBUG=-1 WARN=1 ERROR=2 DPANIC=3 PANIC=4 FATAL=5 }"},
      {"mirvanta.api.PartOfSpeech",
       "PartOfSpeech { PART_OF_SPEECH_UNKNOWN=0 ARTICLE=1 PRONOUN=2 PREPOSITION=3 CONJUNCTION=4 "
       "NOUN=5 VERB=6 ADJECTIVE=7 ADVERB=8 }"},
  };
  for (const auto& [name, shape] : table) {
    const auto* e = pool->FindEnumTypeByName(name);
    ASSERT_NE(e, nullptr) << name;
    EXPECT_EQ(EnumShape(e), shape);
  }
}

TEST(Registry, ServiceBindingsAndOptions) {
  // Session is declared in quenlith.proto, so its file is the one that holds the service.
  const auto* s = Session::descriptor()->file()->FindServiceByName("QuenlithService");
  ASSERT_NE(s, nullptr);
  // Fatal on a mismatch, because the loop below indexes methods 0 to 2.
  ASSERT_EQ(s->method_count(), 3);
  struct Expect {
    const char *name, *input, *output, *post;
    bool streams;
    int privilege;  // -1: no metadata option
  };
  // Rows follow the declaration order of the methods. `streams` stands for both directions at
  // once.
  const Expect table[] = {
      {"Get", "GetRequest", "GetResponse", "/api/v1/get", false, 256},
      {"Set", "SetRequest", "SetResponse", "/api/v1/set", false, 16384},
      {"Stream", "StreamRequest", "StreamResponse", "/api/v1/stream", true, -1},
  };
  for (int i = 0; i < 3; ++i) {
    const auto& e = table[i];
    const auto* m = s->method(i);
    SCOPED_TRACE(e.name);
    EXPECT_EQ(m->name(), e.name);
    EXPECT_EQ(m->input_type()->name(), e.input);
    EXPECT_EQ(m->output_type()->name(), e.output);
    EXPECT_EQ(m->client_streaming(), e.streams);
    EXPECT_EQ(m->server_streaming(), e.streams);
    // An unset extension reads as a default message, whose empty path would then fail the
    // comparison with `post`.
    const auto& rule = m->options().GetExtension(google::api::http);
    EXPECT_EQ(rule.post(), e.post);
    EXPECT_EQ(rule.body(), "*");
    EXPECT_EQ(rule.selector(), "");
    EXPECT_EQ(rule.response_body(), "");
    EXPECT_EQ(rule.additional_bindings_size(), 0);
    // Presence is checked apart from the content, since GetExtension on Stream would return a
    // default instead of failing. Its -1 makes the expected presence false and skips the block
    // below.
    EXPECT_EQ(m->options().HasExtension(metadata), e.privilege >= 0);
    if (e.privilege >= 0) {
      const auto& md = m->options().GetExtension(metadata);
      ASSERT_EQ(md.capabilities_size(), 1);
      EXPECT_EQ(md.capabilities(0).privilege(), e.privilege);
      EXPECT_EQ(md.capabilities(0).batch_get_size(), 0u);
      EXPECT_EQ(md.capabilities(0).batch_set_size(), 0u);
    }
  }

  // Option values are stored under the extension's number, so changing a number would make
  // existing ones unreadable under the new definition.
  const auto* ext_p = DescriptorPool::generated_pool()->FindExtensionByName("mirvanta.api.proprietary");
  const auto* ext_m = DescriptorPool::generated_pool()->FindExtensionByName("mirvanta.api.metadata");
  ASSERT_NE(ext_p, nullptr);
  ASSERT_NE(ext_m, nullptr);
  EXPECT_EQ(ext_p->number(), 452641);
  EXPECT_EQ(ext_p->containing_type()->full_name(), "google.protobuf.FieldOptions");
  EXPECT_EQ(ext_p->type(), google::protobuf::FieldDescriptor::TYPE_BOOL);
  EXPECT_EQ(ext_m->number(), 444148);
  EXPECT_EQ(ext_m->containing_type()->full_name(), "google.protobuf.MethodOptions");
  EXPECT_EQ(ext_m->message_type(), MethodMetadata::descriptor());

  // The only field options: REQUIRED marks on the two request fields.
  int marked = 0;
  for (auto name : kSchemaFiles) {
    const FileDescriptor* f = File(name);
    std::vector<const Descriptor*> todo;
    for (int i = 0; i < f->message_type_count(); ++i) todo.push_back(f->message_type(i));
    // A worklist over all messages, nested ones included. The visiting order is irrelevant, as
    // only checks and a count come out of it.
    while (!todo.empty()) {
      const Descriptor* d = todo.back();
      todo.pop_back();
      for (int i = 0; i < d->nested_type_count(); ++i) todo.push_back(d->nested_type(i));
      // Zero serialized bytes means that no option is set. A map field would fail here, because
      // its generated entry type carries the map_entry option.
      EXPECT_EQ(d->options().ByteSizeLong(), 0u) << d->full_name();
      for (int i = 0; i < d->field_count(); ++i) {
        const auto& opts = d->field(i)->options();
        // Any option counts, not only field_behavior: a field with just another option, such as an
        // explicit `packed`, gets past this line and fails the assertion below.
        if (opts.ByteSizeLong() == 0) continue;
        ++marked;
        ASSERT_EQ(opts.ExtensionSize(google::api::field_behavior), 1) << d->field(i)->full_name();
        EXPECT_EQ(opts.GetExtension(google::api::field_behavior, 0), google::api::REQUIRED);
        EXPECT_FALSE(opts.GetExtension(proprietary));
      }
    }
  }
  // Together with the two lookups that follow, this pins the marks to exactly `picker` and
  // `producer`.
  EXPECT_EQ(marked, 2);
  EXPECT_EQ(GetRequest::descriptor()->FindFieldByName("picker")->options().ExtensionSize(
                google::api::field_behavior), 1);
  EXPECT_EQ(SetRequest::descriptor()->FindFieldByName("producer")->options().ExtensionSize(
                google::api::field_behavior), 1);
}

// Numbers without a name come out as decimal text, also between named ones: 300 lies between
// READER_CLASS (256) and TRAINER_CLASS (16384). Without a descriptor the number is printed too.
// The way back is case-sensitive, so "root_class" is not found.
TEST(EnumText, NameOrNumber) {
  EXPECT_EQ(EnumText(MODEL_16M_12BIT), "MODEL_16M_12BIT");
  EXPECT_EQ(EnumText(static_cast<Model>(7)), "7");
  EXPECT_EQ(EnumText(static_cast<Category>(8)), "8");
  EXPECT_EQ(EnumText(HyperBinaryProto::KNOT), "KNOT");
  EXPECT_EQ(EnumText(LoggerConfig::DEBUG), "DEBUG");
  EXPECT_EQ(EnumText(static_cast<LoggerConfig::LoggingLevel>(9)), "9");
  EXPECT_EQ(EnumText(static_cast<Privilege>(300)), "300");
  EXPECT_EQ(EnumText(nullptr, -4), "-4");
  int n = 0;
  EXPECT_TRUE(EnumNumber(Privilege_descriptor(), "ROOT_CLASS", &n));
  EXPECT_EQ(n, 0xC000);
  EXPECT_FALSE(EnumNumber(Privilege_descriptor(), "root_class", &n));
}

}  // namespace
}  // namespace mirvanta::api
