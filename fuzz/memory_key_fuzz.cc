// Memory keys from outside bytes: Unmarshal of any bytes into a key that
// already holds slots, and the scan protocol over any walk of entries.
// Whatever the bytes, the key layer gives a key or a plain error; a key that
// unmarshals marshals back to the bytes it came from.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_target.h"
#include "internal/base/context.h"
#include "internal/memory/consumers.h"
#include "internal/memory/keys.h"
#include "internal/memory/selectors.h"
#include "internal/memory/substrate.h"

namespace mm = mirvanta::memory;
namespace base = mirvanta::base;

namespace {

// A view with nothing behind it: lookups give an empty cell, no key exists and Scan delivers
// nothing. ScanRun needs a view to be built, while the entries of the walk come from Offer.
class NoView final : public mm::SubstrateView {
 public:
  void Discard() override {}
  base::Result<mm::Cell> Get(const std::shared_ptr<base::Context>&, const mm::Bytes&) override {
    return mm::Cell();
  }
  std::shared_ptr<mm::Substrate> Host() override { return nullptr; }
  base::Result<bool> KeyExists(const std::shared_ptr<base::Context>&, const mm::Bytes&) override {
    return false;
  }
  base::Error Scan(const std::shared_ptr<base::Context>&, const mm::RowColumnSelector&,
                   mm::VersionSelector*, mm::CellConsumer&) override {
    return base::Error();
  }
  std::shared_ptr<mirvanta::api::Session> Session() override { return nullptr; }
};

// Selects even versions only. The walk below numbers its entries from 1, so this takes the second,
// fourth and so on, a selection with gaps, as Continuous says.
class EveryOther final : public mm::VersionSelector {
 public:
  bool Continuous() const override { return false; }
  base::Error Reset(const std::shared_ptr<base::Context>&, std::string_view, uint64_t) override {
    return base::Error();
  }
  bool Selected(uint64_t version) override { return version % 2 == 0; }
};

// Refused bytes are a fine outcome; once Unmarshal accepts, Size, Marshal and String must all
// succeed too.
void CheckKey(std::string_view data) {
  mm::Key key(0, 0, 1, 2, 3, 4);
  if (!key.Unmarshal(data).ok()) return;
  auto size = key.Size();
  auto bytes = key.Marshal();
  auto text = key.String();
  if (!size.ok() || !bytes.ok() || !text.ok()) {
    mirvanta::fuzz::Fail("a key that unmarshals does not marshal", std::string(data));
  }
  // Trailing bytes are allowed: if 20 bytes go in and the key has size 17, the first 17 must match
  // and the other 3 are ignored. The bound on size comes first, so a key can't claim more bytes
  // than it was read from.
  if (static_cast<size_t>(*size) > data.size() || bytes->size() != static_cast<size_t>(*size) ||
      !bytes->Equals(data.substr(0, *size))) {
    mirvanta::fuzz::Fail("a key marshals to other bytes than it came from", std::string(data));
  }
  // The answers are dropped; asking about each kind in turn is only meant to run without a crash.
  for (int k = 0; k < mm::kKeyKindCount; ++k) (void)key.IsKind(static_cast<mm::KeyKind>(k));
}

}  // namespace

std::vector<std::string> mirvanta::fuzz::Seeds() {
  std::vector<std::string> seeds;
  const base::Result<mm::Key> keys[] = {
      mm::NewSemanticNodeKey(1),           mm::NewItemMemoryKey(1, 2),
      mm::NewSemanticIndexEntryKey(3, 4),  mm::NewInternalUsageKey("BOOTSTRAP", "BOOTSTRAP"),
      mm::NewSemanticEdgeKey(5, 6, 7),     mm::NewJumpMemoryKey(8, "ns", "token", 9),
      mm::NewSemanticUpdateKey(1, 2, 3, 4)};
  std::string walk;
  for (const auto& key : keys) {
    std::string bytes = key->Marshal()->ToString();
    seeds.push_back(bytes);
    // The 0xff closes an entry for the splitting loop in the target, so a key that itself held
    // 0xff would come back as several entries.
    walk += bytes + "\xff";
  }
  // A walk under the item prefix, and one under every key.
  seeds.push_back(std::string("\x02im") + walk);
  seeds.push_back(std::string("\x00") + walk);
  return seeds;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  CheckKey(in);

  // The rest as a walk: a selector byte string, then entries split at 0xff.
  if (in.empty()) return 0;
  // The first byte gives a selector length of 0 to 7. For 0x02 'i' 'm' the cut is 2, the selector
  // is "im" and the entries start at offset 3. The check after it keeps both substr calls within
  // the input.
  size_t cut = static_cast<uint8_t>(in[0]) % 8;
  if (cut + 1 > in.size()) return 0;
  std::string_view selector = in.substr(1, cut);
  std::vector<std::string_view> keys;
  std::string_view rest = in.substr(1 + cut);
  // Two separators in a row give an empty entry, which is kept, but a separator at the very end
  // adds none: "a", 0xff, 0xff, "b", 0xff splits into "a", "" and "b".
  while (!rest.empty()) {
    size_t at = rest.find('\xff');
    keys.push_back(rest.substr(0, at));
    if (at == std::string_view::npos) break;
    rest = rest.substr(at + 1);
  }
  auto ctx = base::Background();
  NoView view;
  int delivered = 0;
  mm::WithoutContent count([&](const std::shared_ptr<base::Context>&, std::string_view key,
                               uint64_t, uint8_t) {
    // Keys that the scan lets through must hold to the same rules as the whole input.
    CheckKey(key);
    ++delivered;
    return base::Error();
  });
  EveryOther versions;
  const std::shared_ptr<mm::RowColumnSelector> selectors[] = {
      mm::Prefix(mm::Bytes::Copy(selector)), mm::SingleCell(mm::Bytes::Copy(selector))};
  for (const auto& rcs : selectors) {
    // Each selector runs once without a version selector and once with the even versions, four
    // runs in all, each with its own ScanRun and versions restarting at 1.
    for (mm::VersionSelector* vs : {static_cast<mm::VersionSelector*>(nullptr),
                                    static_cast<mm::VersionSelector*>(&versions)}) {
      mm::ScanRun run(ctx, view, *rcs, vs, count);
      uint64_t version = 0;
      for (std::string_view key : keys) {
        mm::ScanEntry entry;
        entry.key = key;
        entry.version = ++version;
        // An empty entry has no first byte to read, so its meta is 0.
        entry.meta = key.empty() ? 0 : static_cast<uint8_t>(key[0]);
        bool stop = false;
        // Offer runs before stop is read, so the flag it sets counts at once. An error or a stop
        // ends the walk, and Finish is still called after it.
        if (!run.Offer(entry, &stop).ok() || stop) break;
      }
      (void)run.Finish();
    }
  }
  return 0;
}
