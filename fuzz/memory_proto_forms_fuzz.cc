// Building pickers and producers from outside bytes: a message decoded in
// binary or JSON form (the first input byte picks the message and the form),
// then ToNativeCodePicker or ToNativeChunkProducer. Besides not crashing,
// what converts must write itself as a message that converts again to a
// picker or producer writing the same bytes.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_target.h"
#include "internal/base/context.h"
#include "internal/hv/composite_set.h"
#include "internal/hv/domain.h"
#include "internal/hv/messages.h"
#include "internal/memory/picker.h"
#include "internal/memory/picker_proto.h"
#include "internal/memory/producer.h"
#include "internal/memory/producer_proto.h"
#include "internal/memory/producer_set.h"
#include "internal/memory/relational.h"

namespace {

using mirvanta::fuzz::Fail;
namespace api = mirvanta::api;
namespace hv = mirvanta::hv;
namespace memory = mirvanta::memory;

// The first byte: bit 0 producer (else picker), bit 1 JSON (else binary).
std::string Tagged(char tag, const google::protobuf::Message& m) {
  // Only the JSON bit is acted on here. The producer bit is just stored, so the caller must pass a
  // tag that fits the message: 0 and 2 for a picker, 1 and 3 for a producer.
  auto body = (tag & 2) ? hv::MarshalJSON(&m) : hv::Marshal(&m);
  if (!body.ok()) Fail("a seed cannot be written", body.error().Text());
  return std::string(1, tag) + *body;
}

std::string Bytes(const google::protobuf::Message& m, std::string_view what) {
  auto b = hv::Marshal(&m);
  if (!b.ok()) Fail(what, b.error().Text());
  return *b;
}

// Compares the first writing with the second, not with the fuzz input, since different inputs can
// convert to the same picker or producer. The same convert serves both rounds.
template <typename Converted, typename Convert>
void CheckRoundTrip(const Converted& first, Convert convert) {
  auto m = first->ProtoLoad();
  if (!m.ok() || *m == nullptr) return;  // kinds and values without a way back
  const std::string bytes = Bytes(**m, "a written message cannot be encoded");
  auto second = convert(m->get());
  if (!second.ok()) Fail("a written message does not convert", second.error().Text());
  auto again = (*second)->ProtoLoad();
  // Having no written form is accepted on the first round only. What was converted from a written
  // message must be able to write itself again.
  if (!again.ok() || *again == nullptr) Fail("a converted message does not write again", bytes);
  if (Bytes(**again, "a rewritten message cannot be encoded") != bytes) {
    Fail("the message changed on its second round", bytes);
  }
}

}  // namespace

std::vector<std::string> mirvanta::fuzz::Seeds() {
  // One code shared by the pickers, the set and the sequence producer below.
  auto code = std::make_shared<hv::SparseSegmented>(
      *hv::Domain(0).NewSparseSegmentedFromSeed(hv::Model::MODEL_64K_8BIT, 7));
  // Several of these wrap other pickers, so the seeds include nested messages for the fuzzer to
  // build on. Six pickers and four producers, each in binary and JSON, make 20 seeds.
  std::vector<std::shared_ptr<memory::CodePicker>> pickers = {
      memory::All(),
      memory::ByReference("d", "n", "t"),
      memory::CodeAsPicker(code),
      memory::SetMembersOf(memory::SemanticCode(memory::ByDomainSeed(1, 2))),
      memory::SequenceMembers(memory::SetsWithMember(memory::All()), 2, -1),
      memory::SequencesWithMember(memory::CodeAsPicker(code), 3),
  };
  std::vector<std::string> seeds;
  for (const auto& p : pickers) {
    auto m = p->ProtoLoad();
    if (!m.ok()) Fail("a seed picker cannot be written", m.error().Text());
    seeds.push_back(Tagged(0, **m));
    seeds.push_back(Tagged(2, **m));
  }
  auto set = hv::NewSet(hv::Domain(0), {code});
  if (!set.ok()) Fail("no seed set", set.error().Text());
  std::vector<std::shared_ptr<memory::ChunkProducer>> producers = {
      memory::TerminalCode("x", "d", nullptr, {}),
      memory::FromTokenSet("ns", {"a", "b"}, "n", "", nullptr, {}),
      memory::FromSet(*set, "s", "", nullptr, {}),
      memory::NewSequenceProducer(nullptr, memory::CodePickerSlice::FromVector({memory::All()}),
                                  memory::CodeAsPicker(code),
                                  memory::NewProducerFields("q", "", nullptr, {})),
  };
  for (const auto& p : producers) {
    auto m = p->ProtoLoad();
    if (!m.ok()) Fail("a seed producer cannot be written", m.error().Text());
    seeds.push_back(Tagged(1, **m));
    seeds.push_back(Tagged(3, **m));
  }
  return seeds;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The tag byte must exist before it is read. A tag alone is still a valid input, with an empty
  // body.
  if (size == 0) return 0;
  // Only the two low bits count, so 0x06 acts like 0x02: a picker in JSON.
  const char tag = static_cast<char>(data[0]);
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  const bool producer = tag & 1;
  // The static casts further down are unchecked and rely on this choice of name, so the name and
  // the cast in each branch must change together.
  std::shared_ptr<google::protobuf::Message> m =
      hv::NewMessage(producer ? "ChunkProducerProto" : "CodePickerProto");
  const auto decoded = (tag & 2) ? hv::UnmarshalJSON(body, m.get()) : hv::Unmarshal(body, m.get());
  if (!decoded.ok()) return 0;
  const auto ctx = mirvanta::base::Background();
  if (producer) {
    auto convert = [&](const api::ChunkProducerProto* p) {
      return memory::ToNativeChunkProducer(ctx, p, {});
    };
    auto p = convert(static_cast<const api::ChunkProducerProto*>(m.get()));
    // A message that decodes may still be refused by the conversion, and that is a fine outcome.
    // Only what converts has to survive the round trip.
    if (p.ok()) CheckRoundTrip(*p, convert);
  } else {
    auto convert = [&](const api::CodePickerProto* p) { return memory::ToNativeCodePicker(ctx, p); };
    auto p = convert(static_cast<const api::CodePickerProto*>(m.get()));
    // The same rule as for producers, with the picker conversion.
    if (p.ok()) CheckRoundTrip(*p, convert);
  }
  return 0;
}
