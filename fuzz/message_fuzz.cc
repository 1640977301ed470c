// Decoding one of the six exchanged messages from outside bytes, in the
// binary form or the JSON form (MIRVANTA_FUZZ_MESSAGE names the message,
// MIRVANTA_FUZZ_JSON picks the form). Besides not crashing, what decodes must
// hold the codec's promises: a refused input leaves the message empty, and a
// decoded message writes back and reads back as itself.
#include <string>
#include <string_view>

#include "fuzz/fuzz_target.h"
#include "fuzz/seed_values.h"
#include "internal/hv/messages.h"

namespace {

using mirvanta::fuzz::Fail;
using mirvanta::fuzz::Form;
namespace hv = mirvanta::hv;

constexpr std::string_view kName = MIRVANTA_FUZZ_MESSAGE;
constexpr Form kForm = MIRVANTA_FUZZ_JSON ? Form::kJson : Form::kBinary;

std::shared_ptr<google::protobuf::Message> Decoded(std::string_view input, Form form,
                                                   std::string_view what) {
  auto m = hv::NewMessage(kName);
  const auto e = form == Form::kJson ? hv::UnmarshalJSON(input, m.get()) : hv::Unmarshal(input, m.get());
  if (e.ok()) return m;
  if (m->ByteSizeLong() != 0) Fail("a refused input left content behind", e.Text());
  if (!what.empty()) Fail(what, e.Text());
  return nullptr;
}

std::string Binary(const google::protobuf::Message& m, std::string_view what) {
  auto bytes = hv::Marshal(&m);
  if (!bytes.ok()) Fail(what, bytes.error().Text());
  return *bytes;
}

}  // namespace

std::vector<std::string> mirvanta::fuzz::Seeds() { return MessageSeeds(kName, kForm); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto m = Decoded(input, kForm, "");
  if (m == nullptr) return 0;

  // Whatever decodes can be written in binary, and reads back the same.
  const std::string bytes = Binary(*m, "a decoded message cannot be written");
  auto again = Decoded(bytes, Form::kBinary, "a written message does not read back");
  if (Binary(*again, "a re-read message cannot be written") != bytes) {
    Fail("binary round trip changed the message", bytes);
  }

  // JSON cannot carry everything binary can (an Any of an unknown type, a
  // timestamp out of range), so only a message that came as JSON must write
  // as JSON; where it writes, it reads back to the same text.
  auto text = hv::MarshalJSON(m.get());
  if (!text.ok()) {
    if (kForm == Form::kJson) Fail("a message decoded from JSON cannot be written as JSON", text.error().Text());
    return 0;
  }
  auto from_text = Decoded(*text, Form::kJson, "written JSON does not read back");
  auto text_again = hv::MarshalJSON(from_text.get());
  if (!text_again.ok() || *text_again != *text) Fail("JSON round trip changed the message", *text);
  // A message that came as JSON has nothing JSON leaves out (unknown fields),
  // and the values of its Any fields are in the binary form of their
  // messages: read back, it writes the same bytes.
  if (kForm == Form::kJson && Binary(*from_text, "a re-read message cannot be written") != bytes) {
    Fail("JSON round trip changed the binary form", *text);
  }
  return 0;
}
