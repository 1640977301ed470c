// The pickers over cells of outside bytes: item and jump cells whose keys,
// metadata bytes and values come from the input are written into one view of
// an in-memory store (never committed), and every key picker, the category
// scan, the semantic-code picker and FirstResult read them back. Besides
// not crashing: every result carries a code and, from a key picker, a
// chunk; FirstResult agrees with the first result of the same pick.
//
// Input: records of [flags, meta, seed, length (2 bytes, big-endian),
// value]. The flags' bit 0 makes a jump cell (else an item cell), bits 1-2
// choose the domain, bits 3-4 the namespace and bits 5-6 the token.
#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/codec.h"
#include "fuzz/fuzz_target.h"
#include "fuzz/seed_values.h"
#include "internal/hv/composite_set.h"
#include "internal/hv/domain.h"
#include "internal/hv/proto_load.h"
#include "internal/memory/badger/store.h"
#include "internal/memory/keys.h"
#include "internal/memory/picker.h"
#include "internal/memory/substrate.h"

namespace {

namespace api = mirvanta::api;
namespace base = mirvanta::base;
namespace hv = mirvanta::hv;
namespace memory = mirvanta::memory;
using mirvanta::fuzz::Fail;

// The three tables have four entries each because two flag bits index them. Entry 2 is the domain
// "d" that the seeds' reference names, and the target's ByReference picker uses the same name.
const std::array<uint64_t, 4> kDomains = {0, 5, hv::FromDomain("d").ID(), 1};
const std::array<const char*, 4> kNames = {"", "fruit", "veg", "n"};
const std::array<const char*, 4> kTokens = {"", "apple", "pear", "t"};

// One cell to write. The seed is 64 bits wide here but a single byte in the input, so parsed seeds
// lie between 0 and 255. Item cells carry a namespace and a token too; Write ignores them, but the
// pickers built from the record use them.
struct Record {
  bool jump = false;
  uint64_t domain = 0;
  std::string ns, token;
  uint8_t meta = 0;
  uint64_t seed = 0;
  std::string value;
};

// Takes at most 64 records and stops when fewer than the 5 header bytes are left, so any input
// parses, perhaps to nothing. Flags 0x2b, for example, give a jump cell in domain 5 with namespace
// "fruit" and token "apple"; bit 7 is ignored.
std::vector<Record> Parse(std::string_view in) {
  std::vector<Record> out;
  while (in.size() >= 5 && out.size() < 64) {
    const auto* b = reinterpret_cast<const uint8_t*>(in.data());
    Record r;
    r.jump = b[0] & 1;
    r.domain = kDomains[(b[0] >> 1) & 3];
    r.ns = kNames[(b[0] >> 3) & 3];
    r.token = kTokens[(b[0] >> 5) & 3];
    r.meta = b[1];
    r.seed = b[2];
    // Big-endian: bytes 0x01 0x02 mean 258.
    size_t len = (size_t{b[3]} << 8) | b[4];
    in.remove_prefix(5);
    // A length past the end is cut to what is left, so the last record takes the rest instead of
    // being refused.
    if (len > in.size()) len = in.size();
    r.value = std::string(in.substr(0, len));
    in.remove_prefix(len);
    out.push_back(std::move(r));
  }
  return out;
}

// The inverse of Parse, for records whose domain, namespace and token come from the tables; a
// value not found there is written as index 0. The value must fit the two length bytes, at most
// 65535, and the seed one byte.
std::string Encode(const std::vector<Record>& records) {
  std::string out;
  for (const Record& r : records) {
    int domain = 0, ns = 0, token = 0;
    for (int i = 0; i < 4; ++i) {
      if (kDomains[i] == r.domain) domain = i;
      if (r.ns == kNames[i]) ns = i;
      if (r.token == kTokens[i]) token = i;
    }
    // A jump cell with domain 5, namespace "n" and token "t" has indexes 1, 3 and 3, so its flags
    // are 1 + 2 + 24 + 96 = 123.
    out += static_cast<char>((r.jump ? 1 : 0) | domain << 1 | ns << 3 | token << 5);
    out += static_cast<char>(r.meta);
    out += static_cast<char>(r.seed);
    out += static_cast<char>(r.value.size() >> 8);
    out += static_cast<char>(r.value.size() & 0xff);
    out += r.value;
  }
  return out;
}

// One store serves all inputs, built on the first call. Inputs stay apart because each writes to
// its own view, which is discarded at the end.
std::shared_ptr<mirvanta::badger::Memory> Store() {
  static std::shared_ptr<mirvanta::badger::Memory> store = [] {
    api::MemoryOpt opt;
    opt.set_name("picker-fuzz");
    opt.set_model(api::MODEL_64K_8BIT);
    opt.set_seed(3);
    auto made = mirvanta::badger::Create(base::Background(), "", &opt);
    if (!made.ok()) Fail("no store", made.error().Text());
    return *made;
  }();
  return store;
}

// An item key is made from domain and seed alone, a jump key from namespace and token as well. The
// value is stored as it came, without decoding, so malformed chunks are first met by the pickers.
base::Error Write(const std::shared_ptr<base::Context>& ctx, memory::SubstrateMutableView& view,
                  const Record& r) {
  auto key = r.jump ? memory::NewJumpMemoryKey(r.domain, r.ns, r.token, r.seed)
                    : memory::NewItemMemoryKey(r.domain, r.seed);
  if (!key.ok()) return key.error();
  auto bytes = key->Marshal();
  if (!bytes.ok()) return bytes.error();
  memory::Cell cell(*bytes, memory::Bytes::Copy(r.value), 0, 0, r.meta);
  return view.Set(ctx, cell, true);
}

// What one pick gave. Both parts can be filled: a pick may report some codes and then fail.
struct Outcome {
  std::vector<std::shared_ptr<hv::HyperBinary>> codes;
  base::Error error;
};

// Runs a pick to its end, since the callback never asks to stop. An error of the pick is kept for
// the caller, not treated as a broken property; with chunks set, each result must also bring its
// chunk.
Outcome Run(memory::SubstrateView& view, memory::CodePicker& picker, bool chunks) {
  Outcome out;
  out.error = picker.Pick(base::Background(), view,
                          [&](const std::shared_ptr<base::Context>&,
                              const std::shared_ptr<hv::HyperBinary>& code,
                              const std::shared_ptr<api::Chunk>& chunk) {
                            if (!code) Fail("a result without a code", "");
                            if (chunks && !chunk) Fail("a key picker's result without a chunk", "");
                            out.codes.push_back(code);
                            return base::Error();
                          });
  return out;
}

void CheckFirst(memory::SubstrateView& view, const std::shared_ptr<memory::CodePicker>& picker,
                const Outcome& all) {
  auto first = memory::FirstResult(base::Background(), view, picker);
  // Three cases. If the pick reported anything, FirstResult must succeed with the same first code,
  // even if the pick failed later. If it ended well with nothing, FirstResult must say NotFound.
  // If it failed before any result, FirstResult must fail with the same text.
  if (!all.codes.empty()) {
    if (!first.ok()) Fail("FirstResult failed where the pick reported", first.error().Text());
    if (!(*first)->Equal(*all.codes[0])) Fail("FirstResult is not the first result", "");
  } else if (all.error.ok()) {
    if (first.ok() || !first.error().Is(base::Code::NotFound)) {
      Fail("FirstResult found what the pick did not", first.ok() ? "" : first.error().Text());
    }
  } else if (first.ok() || first.error().Text() != all.error.Text()) {
    Fail("FirstResult reports another failure", all.error.Text());
  }
}

}  // namespace

std::vector<std::string> mirvanta::fuzz::Seeds() {
  // Item chunks over records of every vector kind (as elemental and as
  // semantic), terminals and a set as producers write them, and references
  // to them.
  std::vector<std::string> seeds;
  // The seeds 7 and 8 are also the seeds of the item cells that carry these codes below.
  auto a = hv::Domain(0).NewSparseSegmentedFromSeed(hv::Model::MODEL_64K_8BIT, 7).value();
  auto b = hv::Domain(0).NewSparseSegmentedFromSeed(hv::Model::MODEL_64K_8BIT, 8).value();
  auto set = hv::NewSet(hv::Domain(0), {std::make_shared<hv::SparseSegmented>(a),
                                        std::make_shared<hv::SparseSegmented>(b)})
                 .value();
  api::Chunk terminal;
  terminal.set_category(api::TERMINAL);
  *terminal.mutable_elemental() = *hv::ProtoLoad(a).value();
  *terminal.mutable_semantic() = terminal.elemental();
  terminal.set_note("a");
  api::Chunk composite;
  composite.set_category(api::SET);
  *composite.mutable_elemental() = *hv::ProtoLoad(b).value();
  *composite.mutable_semantic() = *hv::ProtoLoad(*set).value();
  api::Chunk ref;
  ref.mutable_ref()->set_domain("d");
  ref.mutable_ref()->set_namespace_("fruit");
  ref.mutable_ref()->set_token("apple");
  const std::string t = terminal.SerializeAsString(), c = composite.SerializeAsString(),
                    r = ref.SerializeAsString();
  seeds.push_back(Encode({{false, 0, "", "", api::TERMINAL, 7, t},
                          {false, 0, "", "", api::SET, 8, c},
                          {true, 0, "fruit", "apple", 0, 7, r},
                          {true, 0, "fruit", "pear", 0, 8, r}}));
  // The same terminal again, now in the domain that the reference names, with one jump cell that
  // has an empty token.
  seeds.push_back(Encode({{false, kDomains[2], "", "", api::TERMINAL, 7, t},
                          {true, kDomains[2], "fruit", "", 0, 7, r},
                          {true, kDomains[2], "veg", "t", 0, 9, r}}));
  // Pairs each record's item cell with a jump cell of the same seed. The counter moves on only for
  // records that decode, so skipped ones leave no gap.
  uint8_t seed = 1;
  for (const std::string& record : VectorRecords(Form::kBinary)) {
    api::Chunk chunk;
    chunk.set_category(api::SEQUENCE);
    if (!api::DecodeBinary(record, chunk.mutable_elemental()).ok()) continue;
    *chunk.mutable_semantic() = chunk.elemental();
    seeds.push_back(Encode({{false, 5, "", "", api::SEQUENCE, seed, chunk.SerializeAsString()},
                            {true, 5, "n", "t", 0, seed, r}}));
    ++seed;
  }
  return seeds;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<Record> records =
      Parse(std::string_view(reinterpret_cast<const char*>(data), size));
  auto ctx = base::Background();
  auto opened = Store()->NewMutableView(nullptr);
  if (!opened.ok()) Fail("no view", opened.error().Text());
  memory::SubstrateMutableView& view = **opened;
  for (const Record& r : records) {
    // The keys come from the fixed tables and a seed byte, so no input gives a write an excuse to
    // fail.
    if (base::Error err = Write(ctx, view, r); !err.ok()) Fail("a write failed", err.Text());
  }

  std::vector<std::shared_ptr<memory::CodePicker>> keyed = {memory::All(),
                                                            memory::WithCategory(api::TERMINAL)};
  // All four domains are asked for, whether or not a record wrote to them, so picks over nothing
  // are covered too.
  for (uint64_t d : kDomains) keyed.push_back(memory::ByDomain(d));
  // Five pickers for each record, aimed at what it wrote. With 64 records that makes 2 + 4 + 320 =
  // 326 pickers, each run once in full and once through FirstResult.
  for (const Record& r : records) {
    keyed.push_back(memory::ByDomainSeed(r.domain, r.seed));
    keyed.push_back(memory::WithCategory(r.meta));
    keyed.push_back(memory::ByDomainNamespace(r.domain, r.ns));
    keyed.push_back(std::make_shared<memory::RefKeyPicker>(r.domain, true, r.ns, r.token, 0));
    keyed.push_back(std::make_shared<memory::RefKeyPicker>(r.domain, true, r.ns, r.token, r.seed));
  }
  for (const auto& picker : keyed) {
    Outcome all = Run(view, *picker, true);
    CheckFirst(view, picker, all);
  }
  // Here only the checks inside Run count: each result needs a code and a chunk. The pick may
  // fail, and FirstResult is not compared.
  for (auto inner : {std::shared_ptr<memory::CodePicker>(memory::All()),
                     std::shared_ptr<memory::CodePicker>(memory::ByReference("d", "fruit", ""))}) {
    auto semantic = memory::SemanticCode(inner);
    Outcome all = Run(view, *semantic, true);
    (void)all;
  }
  // Drops this input's cells, so the next input does not start from them. It has to come after the
  // last pick, since the pickers read through this view.
  view.Discard();
  return 0;
}
