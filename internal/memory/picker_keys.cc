// The key pickers: item memory by domain and seed, jump memory by
// reference.
#include <utility>

#include "internal/hv/domain.h"
#include "internal/memory/consumers.h"
#include "internal/memory/keys.h"
#include "internal/memory/picker.h"
#include "internal/memory/picker_proto.h"
#include "internal/memory/selectors.h"
#include "internal/memory/substrate.h"

namespace mirvanta::memory {

using base::Code;
using base::Error;

namespace {

// The bytes alone do not say whether they are a whole key or the start of many, so the caller must
// name it: kSingleCell goes with a full marshalled key, kPrefix with anything shorter.
enum class Run { kPrefix, kSingleCell };

// Scans the latest versions of the cells that `bytes` selects, as a prefix
// or as one key, into `consumer`; a failure to build the bytes (a prefix
// setting too short) is returned first.
Error ScanBytes(const std::shared_ptr<base::Context>& ctx, SubstrateView& view,
                base::Result<Bytes> bytes, Run run, CellConsumer& consumer) {
  if (!bytes.ok()) return bytes.error();
  std::shared_ptr<RowColumnSelector> selector =
      run == Run::kPrefix ? Prefix(std::move(*bytes)) : SingleCell(std::move(*bytes));
  // One null test covers both factories, since the scan below dereferences the selector.
  if (!selector) return Error::Refuse(base::Misuse::InternalFault, "key picker without selector?");
  return view.Scan(ctx, *selector, nullptr, consumer);
}

// Key errors stay inside the returned Result, which ScanBytes unpacks, so Pick can pass the call
// straight on without a check of its own.
base::Result<Bytes> ItemKeyBytes(uint64_t domain, uint64_t seed) {
  base::Result<Key> key = NewItemMemoryKey(domain, seed);
  if (!key.ok()) return key.error();
  return key->Marshal();
}

base::Result<Bytes> JumpKeyBytes(uint64_t domain, std::string_view ns, std::string_view token,
                                 uint64_t seed) {
  base::Result<Key> key = NewJumpMemoryKey(domain, ns, token, seed);
  if (!key.ok()) return key.error();
  return key->Marshal();
}

}  // namespace

Error ItemKeyPicker::Pick(const std::shared_ptr<base::Context>& ctx, SubstrateView& view,
                          const OnPickedCode& callback) {
  ElementalFromItemMemory consumer(callback);
  // Domain 0 has two readings, told apart by the mark. (0, false, 3) means no domain was chosen:
  // it reads all item memory and ignores the seed. (0, true, 3) is the default domain, and reads
  // the one cell with seed 3.
  if (domain_ == 0 && !default_domain_) {
    return ScanBytes(ctx, view, KindScanPrefix(KeyKind::kItemMemory), Run::kPrefix, consumer);
  }
  // Seed 0 stands for "no seed", so a cell whose seed is 0 cannot be singled out here; the request
  // becomes a scan of its domain.
  if (seed_ != 0) return ScanBytes(ctx, view, ItemKeyBytes(domain_, seed_), Run::kSingleCell, consumer);
  return ScanBytes(ctx, view, ItemMemoryPrefixWithDomain(domain_), Run::kPrefix, consumer);
}

base::Result<std::shared_ptr<api::CodePickerProto>> ItemKeyPicker::ProtoLoad() const {
  return PickerMessage(*this);
}

Error RefKeyPicker::Pick(const std::shared_ptr<base::Context>& ctx, SubstrateView& view,
                         const OnPickedCode& callback) {
  if (domain_ == 0 && !default_domain_) {
    ElementalFromItemMemory items(callback);
    return ScanBytes(ctx, view, KindScanPrefix(KeyKind::kItemMemory), Run::kPrefix, items);
  }
  // Without a namespace no jump key prefix is built: the pick falls back to the domain's items,
  // and token and seed are ignored.
  if (ns_.empty()) {
    ElementalFromItemMemory items(callback);
    return ScanBytes(ctx, view, ItemMemoryPrefixWithDomain(domain_), Run::kPrefix, items);
  }
  ElementalFromJumpMemory jumps(callback);
  // The fields narrow from left to right, so the token is tested before the seed; a seed given
  // without a token has no effect.
  if (token_.empty()) {
    return ScanBytes(ctx, view, JumpMemoryPrefixWithDomainNamespace(domain_, ns_), Run::kPrefix,
                     jumps);
  }
  if (seed_ == 0) {
    return ScanBytes(ctx, view, JumpMemoryPrefixWithRef(domain_, ns_, token_), Run::kPrefix, jumps);
  }
  return ScanBytes(ctx, view, JumpKeyBytes(domain_, ns_, token_, seed_), Run::kSingleCell, jumps);
}

base::Result<std::shared_ptr<api::CodePickerProto>> RefKeyPicker::ProtoLoad() const {
  return PickerMessage(*this);
}

std::shared_ptr<ItemKeyPicker> All() { return std::make_shared<ItemKeyPicker>(0, false, 0); }

std::shared_ptr<ItemKeyPicker> ByDomain(uint64_t domain) {
  // The mark is derived from the id, so ByDomain(0) reads the default domain only, where All()
  // with its false mark reads all items.
  return std::make_shared<ItemKeyPicker>(domain, domain == 0, 0);
}

std::shared_ptr<ItemKeyPicker> ByDomainSeed(uint64_t domain, uint64_t seed) {
  return std::make_shared<ItemKeyPicker>(domain, domain == 0, seed);
}

std::shared_ptr<RefKeyPicker> ByReference(std::string_view domain, std::string_view ns,
                                          std::string_view token) {
  // The name becomes an id once, at construction. The mark follows that id and not the text, so an
  // empty name that resolves to a nonzero id leaves the mark false.
  uint64_t id = hv::FromDomain(domain).ID();
  return std::make_shared<RefKeyPicker>(id, id == 0, std::string(ns), std::string(token), 0);
}

std::shared_ptr<RefKeyPicker> ByDomainNamespace(uint64_t domain, std::string_view ns) {
  return std::make_shared<RefKeyPicker>(domain, domain == 0, std::string(ns), std::string(), 0);
}

}  // namespace mirvanta::memory
