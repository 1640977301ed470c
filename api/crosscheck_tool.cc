// Half of the cross-check against an independent runtime. `write DIR` writes
// each case's binary and JSON form as DIR/<name>.cc.bin and .cc.json;
// `read DIR` decodes DIR/<name>.py.bin and .py.json, written by the other
// runtime, and compares them with the cases. Exits non-zero on any mismatch.
//
// Two modes answer for texts the other side made, one per line of IN (a
// type's short name, a tab, the input) with one line of OUT each, "ok " and
// the result or "error " and our error text:
//   `json IN OUT`    decodes JSON; the result is the binary form, in hex.
//   `binary IN OUT`  decodes binary (given in hex) and writes it as JSON;
//                    the JSON must read back to the same binary form.
#include <cmath>
#include <memory>
#include <vector>
#include <cstdio>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>

#include "api/codec.h"
#include "mirvanta/api/chunk.pb.h"
#include "mirvanta/api/hv.pb.h"
#include "mirvanta/api/memory.pb.h"
#include "mirvanta/api/misc.pb.h"
#include "mirvanta/api/processor.pb.h"
#include "mirvanta/api/annotations.pb.h"
#include "mirvanta/api/quenlith.pb.h"

namespace mirvanta::api::testing {

// One message to carry across, with the name that forms its file names and marks its lines on
// stderr. Holding the message by its base class lets cases of unrelated types share one vector;
// the unique_ptr makes a case movable but not copyable.
struct CrossCase {
  std::string name;
  std::unique_ptr<google::protobuf::Message> message;
};

namespace {
// Takes its argument by value, so passing a named message copies it and the original can still be
// nested in later cases. T must be the concrete type, since make_unique<T> builds exactly that
// type.
template <typename T>
std::unique_ptr<google::protobuf::Message> Own(T m) {
  return std::make_unique<T>(std::move(m));
}
}  // namespace

// Builds the full list afresh on each call. Writing and reading both walk this list, so a changed
// value or name needs files made anew on both sides. Names must stay unique, as two equal ones
// would share files. Order matters inside: sparse, picker, ref and chunk are filled before later
// cases copy or pack them.
std::vector<CrossCase> CrossCases() {
  std::vector<CrossCase> out;
  const uint64_t max = std::numeric_limits<uint64_t>::max();

  HyperBinaryProto sparse;
  sparse.set_hint(HyperBinaryProto::SPARSE_SEGMENTED);
  sparse.set_model(MODEL_256M_14BIT);
  sparse.set_stable_hash(max);
  sparse.set_domain(12345);
  auto* ss = sparse.mutable_sparse_segmented();
  // The length is given because the data starts with a zero byte: without it the string would end
  // there and be empty. 0xff and 0xfb are also not valid UTF-8.
  ss->set_offsets(std::string("\x00\xff\x10\xfb", 4));
  // 2^63 is one past the largest signed 64-bit value, so a reader going through int64 would turn
  // it negative.
  ss->set_seed(uint64_t{1} << 63);
  ss->set_prewired(SET_MARKER);
  ss->set_seed_word("w\xc3\xb6rd");
  // Setting zero through mutable_ still makes the submessage present, which differs from leaving
  // it out.
  ss->mutable_exponent()->set_value(0);
  out.push_back({"hv_sparse", Own(sparse)});

  HyperBinaryProto vector;
  vector.set_hint(HyperBinaryProto::VECTOR);
  auto* vp = vector.mutable_vector();
  vp->set_seed(7);
  vp->set_origin("o");
  // Covers the awkward doubles: infinity, which plain JSON numbers cannot express, and 5e-324, the
  // smallest positive double, which becomes zero if digits or subnormals are lost.
  for (double c : {1.5, -0.25, 1e300, std::numeric_limits<double>::infinity(), 5e-324}) vp->add_coords(c);
  vp->mutable_step()->mutable_sparse_segmented()->set_prewired(STEP);
  out.push_back({"hv_vector", Own(vector)});

  HyperBinaryProto unknown_enums;
  // The casts put bare numbers in the enum fields, so that a number without a name can be carried
  // through both forms.
  unknown_enums.set_model(static_cast<Model>(7));
  unknown_enums.set_hint(static_cast<HyperBinaryProto::Hint>(42));
  unknown_enums.mutable_learner()->set_pcg_state(std::string(16, '\x7f'));
  unknown_enums.mutable_learner()->set_load(0.1);
  out.push_back({"hv_unknown_enums", Own(unknown_enums)});

  HyperBinarySetProto set;
  set.set_hint(HyperBinarySetProto::WEIGHTED_SET);
  *set.add_members() = sparse;
  set.add_members()->mutable_knot()->add_parts()->set_domain(1);
  set.add_weights(0.5);
  set.add_weights(2.0);
  out.push_back({"set_weighted", Own(set)});

  CodePickerProto picker;
  auto* seq = picker.mutable_seq_members_of();
  auto* key = seq->mutable_sequence()->mutable_ref_key();
  // 2^64 - 2 needs all 64 bits: passed through a double it would round to 2^64, so JSON readers
  // must keep the integer exact.
  key->set_domain(max - 1);
  key->set_default_domain(true);
  key->set_namespace_("ns");
  key->set_token("tok");
  key->set_seed(3);
  seq->set_start(2);
  seq->set_limit(3);
  out.push_back({"picker_nested", Own(picker)});

  ChunkReference ref;
  ref.set_domain("dom");
  ref.set_namespace_("ns");
  ref.set_token("t");

  ChunkProducerProto producer;
  producer.set_note("n");
  producer.set_domain("d");
  producer.mutable_set()->mutable_set()->set_hint(HyperBinaryProto::SET);
  producer.mutable_set()->add_members()->mutable_item_key()->set_seed(11);
  // PackFrom stores ref's type name along with its serialized bytes, so the JSON side has to look
  // up that type to write or read the content.
  producer.mutable_extra()->PackFrom(ref);
  out.push_back({"producer_set", Own(producer)});

  Chunk chunk;
  chunk.set_category(BUNDLER);
  *chunk.mutable_elemental() = sparse;
  chunk.set_note("note");
  chunk.set_domain("dom");
  // Above 2147483647 but within 32 unsigned bits, so treating it as signed would show.
  chunk.set_weight(4000000000u);
  *chunk.mutable_ref() = ref;
  chunk.mutable_extra()->PackFrom(picker);
  out.push_back({"chunk", Own(chunk)});

  MemoryOpt opt;
  opt.set_name("mem");
  opt.set_model(MODEL_1M_10BIT);
  opt.set_seed(max);
  // The call alone makes the submessage present though it has no fields set.
  opt.mutable_substrate_opt();
  opt.mutable_index_opt()->set_hint("session");
  opt.mutable_index_opt()->set_noise_multiplier_over_nominal(16);
  out.push_back({"memory_opt", Own(opt)});

  MemoryStats stats;
  stats.set_item_memory_disk_size_in_bytes(uint64_t{1} << 40);
  stats.set_item_memory_entry_count(1);
  stats.set_ref_memory_entry_count(2);
  out.push_back({"memory_stats", Own(stats)});

  LoggerConfig log;
  log.set_level(LoggerConfig::DEBUG);
  log.set_log_file("/tmp/x.log");
  log.set_max_size_in_mb(10);
  out.push_back({"logger_config", Own(log)});

  SetRequest set_request;
  set_request.mutable_producer()->mutable_terminal();
  set_request.mutable_producer()->set_note("x");
  *set_request.add_refs() = ref;
  set_request.mutable_session()->set_timestamp(uint64_t{1} << 63);
  set_request.mutable_session()->set_debug(true);
  out.push_back({"set_request", Own(set_request)});

  GetResponse get_response;
  get_response.mutable_status()->set_code(5);
  get_response.mutable_status()->set_message("not found");
  get_response.mutable_status()->add_details()->PackFrom(ref);
  *get_response.add_read() = chunk;
  out.push_back({"get_response", Own(get_response)});

  Grammar grammar;
  grammar.set_note("g");
  auto* rule = grammar.add_rules();
  rule->set_note("r");
  rule->add_tokens()->mutable_literal()->add_alternatives("a");
  // Adds to the first token, not a new one. An empty string in a repeated field is still an
  // element, so two alternatives must arrive.
  rule->mutable_tokens(0)->mutable_literal()->add_alternatives("");
  rule->add_tokens()->mutable_placeholder()->set_name("p");
  rule->mutable_tokens(1)->mutable_placeholder()->set_pos(ADVERB);
  // A token with nothing set still counts: the rule has three tokens and must not come back with
  // two.
  rule->add_tokens();
  out.push_back({"grammar", Own(grammar)});

  Capability capability;
  // 300 does not fit in one varint byte; it is written as ac 02.
  capability.set_privilege(static_cast<Privilege>(300));
  capability.set_batch_set_size(9);
  out.push_back({"capability", Own(capability)});
  return out;
}

}  // namespace mirvanta::api::testing

namespace {

// Returns false, leaving *out alone, only if the file cannot be opened. An empty file gives true
// and an empty string. Binary mode keeps line-end translation from altering the bytes.
bool ReadFile(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  *out = s.str();
  return true;
}

// Replaces an existing file but creates no directories, so DIR must already exist.
bool WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary);
  out << data;
  return static_cast<bool>(out);
}

}  // namespace

namespace {

using mirvanta::api::DecodeBinary;
using mirvanta::api::DecodeJson;
using mirvanta::api::EncodeBinary;
using mirvanta::api::EncodeJson;

// The loop variable is unsigned so that bytes from 0x80 up do not shift to a negative index: 0xfb
// gives 15 and 11, hence "fb".
std::string ToHex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string FromHex(const std::string& hex) {
  std::string out;
  // "0afb" becomes the bytes 0x0a and 0xfb. Adding to i, rather than subtracting from the unsigned
  // size, keeps empty input from wrapping round; it yields no bytes, which is the binary form of a
  // message with no fields set.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// One line of OUT for one line of IN (see the top of this file).
std::string Answer(const std::string& mode, const std::string& line) {
  // Only the first tab separates, so later tabs stay part of the input.
  const size_t tab = line.find('\t');
  if (tab == std::string::npos) return "error no tab";
  // The generated pool knows just the message types linked into this program, found by their full
  // name.
  const auto* type = google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(
      "mirvanta.api." + line.substr(0, tab));
  if (type == nullptr) return "error no type " + line.substr(0, tab);
  const std::string input = line.substr(tab + 1);
  // The prototype belongs to the factory and must not be changed; New() gives an empty message of
  // the same type that we own. `back` gets its own for the return trip.
  std::unique_ptr<google::protobuf::Message> m(
      google::protobuf::MessageFactory::generated_factory()->GetPrototype(type)->New());
  std::unique_ptr<google::protobuf::Message> back(m->New());
  if (mode == "json") {
    mirvanta::base::Error e = DecodeJson(input, m.get());
    if (!e.ok()) return "error " + e.Text();
    auto bytes = EncodeBinary(*m);
    if (!bytes.ok()) return "error cannot write: " + bytes.error().Text();
    // What JSON gave is in our binary form throughout: it reads back as is.
    e = DecodeBinary(*bytes, back.get());
    auto again = EncodeBinary(*back);
    // e is tested before the bytes, so a failed decode counts even if what it left in `back` can
    // be encoded. The byte comparison relies on EncodeBinary giving equal messages equal bytes.
    if (!e.ok() || !again.ok() || *again != *bytes) return "error binary does not read back the same";
    return "ok " + ToHex(*bytes);
  }
  mirvanta::base::Error e = DecodeBinary(FromHex(input), m.get());
  if (!e.ok()) return "error " + e.Text();
  auto text = EncodeJson(*m);
  if (!text.ok()) return "error " + text.error().Text();
  e = DecodeJson(*text, back.get());
  if (!e.ok()) return "error written JSON does not read back: " + e.Text();
  // Compares the binary forms of the message before and after its trip through JSON, so a value
  // that the text rounded or dropped shows up as differing bytes.
  auto bytes = EncodeBinary(*m), again = EncodeBinary(*back);
  if (!bytes.ok() || !again.ok() || *bytes != *again) return "error written JSON reads back otherwise";
  return "ok " + *text;
}

// Returns 2 if either file cannot be opened and 1 if writing failed. "error" answers are results,
// not failures, and leave the status at 0. An empty line is answered too ("error no tab"), which
// keeps line N of OUT matched to line N of IN.
int AnswerAll(const std::string& mode, const std::string& in_path, const std::string& out_path) {
  std::ifstream in(in_path, std::ios::binary);
  std::ofstream out(out_path, std::ios::binary);
  if (!in || !out) return 2;
  for (std::string line; std::getline(in, line);) out << Answer(mode, line) << '\n';
  return out ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace mirvanta::api;
  if (argc == 4 && (std::string(argv[1]) == "json" || std::string(argv[1]) == "binary")) {
    return AnswerAll(argv[1], argv[2], argv[3]);
  }
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s write|read DIR, or %s json|binary IN OUT\n", argv[0], argv[0]);
    return 2;
  }
  const std::string mode = argv[1], dir = argv[2];
  // Counts failures instead of stopping, so one run reports every case that went wrong.
  int failures = 0;
  for (auto& c : testing::CrossCases()) {
    const std::string base = dir + "/" + c.name;
    if (mode == "write") {
      auto bin = EncodeBinary(*c.message);
      auto json = EncodeJson(*c.message);
      // The order of the tests matters: both results are known to be good before either is
      // dereferenced, and no file is written unless both forms were encoded.
      if (!bin.ok() || !json.ok() || !WriteFile(base + ".cc.bin", *bin) ||
          !WriteFile(base + ".cc.json", *json)) {
        std::fprintf(stderr, "%s: cannot write\n", c.name.c_str());
        ++failures;
      }
      continue;
    }
    // The two forms are judged apart, so a missing or bad .bin does not hide the outcome for
    // .json, and one case can count twice.
    for (const char* form : {"bin", "json"}) {
      std::string data;
      if (!ReadFile(base + ".py." + form, &data)) {
        std::fprintf(stderr, "%s: no .py.%s\n", c.name.c_str(), form);
        ++failures;
        continue;
      }
      // Made from the expected message, so the decoder fills an empty message of the right type
      // without a lookup by name.
      std::unique_ptr<google::protobuf::Message> got(c.message->New());
      mirvanta::base::Error e = std::string(form) == "bin" ? DecodeBinary(data, got.get())
                                                           : DecodeJson(data, got.get());
      if (!e.ok()) {
        std::fprintf(stderr, "%s.%s: %s\n", c.name.c_str(), form, e.Text().c_str());
        ++failures;
      } else if (!Equal(*got, *c.message)) {
        std::fprintf(stderr, "%s.%s: decodes to %s\n", c.name.c_str(), form, OneLineText(*got).c_str());
        ++failures;
      }
    }
  }
  // The count is reduced to 0 or 1 because an exit status commonly keeps only 8 bits, where 256
  // failures would read as success.
  return failures == 0 ? 0 : 1;
}
