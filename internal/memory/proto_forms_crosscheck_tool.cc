// Half of the cross-check of picker and producer messages against an
// independent runtime: prints, one line per case, the case's name, the
// binary form of what ProtoLoad writes (hex) and its JSON form, separated by
// tabs. proto_forms_crosscheck_test.py builds the same messages by hand in Python.
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "api/codec.h"
#include "internal/memory/picker.h"
#include "internal/memory/producer.h"
#include "internal/memory/producer_eav.h"
#include "internal/memory/producer_set.h"
#include "internal/memory/relational.h"

namespace mirvanta::memory {
namespace {

std::string Hex(const std::string& bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    char buf[3];
    std::snprintf(buf, sizeof buf, "%02x", c);
    out += buf;
  }
  return out;
}

template <typename P>
bool Print(const char* name, const P& p) {
  auto m = p->ProtoLoad();
  if (!m.ok() || !*m) {
    std::fprintf(stderr, "%s: no message: %s\n", name, m.ok() ? "null" : m.error().Text().c_str());
    return false;
  }
  auto bin = api::EncodeBinary(**m);
  auto json = api::EncodeJson(**m);
  if (!bin.ok() || !json.ok()) {
    std::fprintf(stderr, "%s: does not encode\n", name);
    return false;
  }
  std::printf("%s\t%s\t%s\n", name, Hex(*bin).c_str(), json->c_str());
  return true;
}

int Run() {
  bool ok = true;
  ok &= Print("all", All());
  ok &= Print("by_domain_seed", ByDomainSeed(7, 9));
  ok &= Print("ref_key", std::make_shared<RefKeyPicker>(3, true, "ns", "tok", 8));
  ok &= Print("set_members", SetMembersOf(SemanticCode(All())));
  ok &= Print("seq_members", SequenceMembers(All(), -3, -1));
  ok &= Print("seqs_with_member", SequencesWithMember(ByDomain(1), 4));
  ok &= Print("semantic_over_none", SemanticCode(EntityFromEAV(All())));
  ok &= Print("terminal", TerminalCode("x", "d", nullptr, {}));
  ok &= Print("token_set", FromTokenSet("ns", {"a", "b"}, "n", "", nullptr, {}));
  ok &= Print("eav_pickers", NewEAVProducer(nullptr, nullptr, All(), ByDomain(2),
                                            NewProducerFields("e", "", nullptr, {})));
  return ok ? 0 : 1;
}

}  // namespace
}  // namespace mirvanta::memory

int main() { return mirvanta::memory::Run(); }
