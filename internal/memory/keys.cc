/*
 * Builds, marshals, decodes and prints binary keys whose kind is not stored but worked out by
 * comparing two prefix bytes with process-wide settings. Constructors take the bytes from their
 * kind's setting through PrefixBytesOf; sizing, marshalling, decoding and printing go through
 * Kind, which tries the settings in table order, and then use the kind's slot count. Both paths
 * end in PrefixSetting::ReadHead, which answers from a per-thread copy while two change counts
 * still agree and otherwise reads again under locks. Since the settings can change at run time, a
 * key built under one setting may name another kind, or none, once that setting is replaced.
 */
#include "internal/memory/keys.h"

#include <array>
#include <cinttypes>
#include <new>
#include <vector>

#include "internal/base/coding.h"
#include "internal/hv/xxhash.h"

namespace mirvanta::memory {

using base::Code;
using base::Error;
using base::Result;

namespace {

// One row per kind. The initial text only seeds the setting at its creation, while the slot count
// stays fixed and decides the marshalled length, so changing it changes the stored format.
struct KindInfo {
  std::string_view name;
  std::string_view initial;
  int slots;
};

// Indexed by KeyKind, in the order of kind determination.
constexpr std::array<KindInfo, kKeyKindCount> kKinds = {{
    {"SemanticNodeKeyPrefix", "sn", 1},
    {"ItemMemoryKeyPrefix", "im", 2},
    {"SemanticIndexEntryKeyPrefix", "si", 2},
    {"InternalUsageKeyPrefix", "IN", 2},
    {"SemanticEdgeKeyPrefix", "se", 3},
    {"JumpMemoryKeyPrefix", "jm", 4},
    {"SemanticUpdateKeyPrefix", "su", 4},
}};

// There is no range check: the kind must be one of the seven enumerators, and the table rows must
// stay in enumerator order.
const KindInfo& Info(KeyKind kind) { return kKinds[static_cast<size_t>(kind)]; }

Error ShortSetting(KeyKind kind, size_t size) {
  std::string_view name = Info(kind).name;
  // The name is a string_view, which carries no promise of a terminating zero, so its length is
  // passed along with the pointer.
  return Error::Refuse(base::Misuse::BadValue,
                       base::Sprintf("%.*s holds %zu byte(s); a key prefix needs 2",
                                     static_cast<int>(name.size()), name.data(), size));
}

Error UnknownBranch() { return Error::New(Code::FailedPrecondition, "unknown branch"); }

// Whether the prefix bytes (p0, p1) are those of the kind's setting; the
// setting's second byte is looked at only when its first matches.
Result<bool> Matches(KeyKind kind, uint8_t p0, uint8_t p1) {
  // One head serves the whole comparison, so the length and both bytes belong to the same state of
  // the setting.
  PrefixSetting::Head head = PrefixSettingOf(kind)->ReadHead();
  // This must come before the byte comparison: a missing first byte reads as 0 and would otherwise
  // match a key whose first prefix byte is 0.
  if (head.size == 0) return ShortSetting(kind, 0);
  if (head.first != p0) return false;
  // With a setting of just "s", a key starting with 'i' has already returned false above, while a
  // key starting with 's' is refused here because its second byte cannot be decided.
  if (head.size < 2) return ShortSetting(kind, head.size);
  return head.second == p1;
}

// The first match wins, so if two settings hold the same two bytes the later kind is never found.
// For ('s','e') at the load-time prefixes, "sn" matches only its first byte, "im", "si" and "IN"
// fail, and "se" matches at index 4; the settings of the two kinds after it are not consulted.
Result<std::optional<KeyKind>> KindOf(uint8_t p0, uint8_t p1) {
  for (int i = 0; i < kKeyKindCount; ++i) {
    auto kind = static_cast<KeyKind>(i);
    auto match = Matches(kind, p0, p1);
    // A setting too short to decide ends the search at once, even if a later kind would have
    // matched.
    if (!match.ok()) return match.error();
    if (*match) return std::optional<KeyKind>(kind);
  }
  // No match is a successful result holding nothing, which lets callers tell unknown prefix bytes
  // from a setting that could not be used.
  return std::optional<KeyKind>();
}

// The character whose code point is the byte's value, in UTF-8.
void AppendByteAsChar(std::string* out, uint8_t b) {
  if (b < 0x80) {
    out->push_back(static_cast<char>(b));
  } else {
    // Two bytes are enough for values up to 0xFF. For 0xE9, the top two bits give 0xC0 | 0x03 =
    // 0xC3 and the low six give 0x80 | 0x29 = 0xA9.
    out->push_back(static_cast<char>(0xC0 | (b >> 6)));
    out->push_back(static_cast<char>(0x80 | (b & 0x3F)));
  }
}

Result<Key> MakeKey(KeyKind kind, uint64_t s0, uint64_t s1, uint64_t s2, uint64_t s3) {
  auto prefix = PrefixBytesOf(kind);
  if (!prefix.ok()) return prefix.error();
  return Key(prefix->first, prefix->second, s0, s1, s2, s3);
}

// The two prefix bytes followed by each slot, 8 bytes big-endian.
Bytes BuildPrefix(uint8_t p0, uint8_t p1, std::initializer_list<uint64_t> slots) {
  std::string out;
  out.reserve(2 + 8 * slots.size());
  out.push_back(static_cast<char>(p0));
  out.push_back(static_cast<char>(p1));
  for (uint64_t s : slots) base::AppendFixed64BE(&out, s);
  return Bytes::Own(std::move(out));
}

// Passing fewer slots than the kind has gives a scan prefix: big-endian slots at fixed offsets
// make these bytes the exact start of each key that shares the leading slot values.
Result<Bytes> BuildKindPrefix(KeyKind kind, std::initializer_list<uint64_t> slots) {
  auto prefix = PrefixBytesOf(kind);
  if (!prefix.ok()) return prefix.error();
  return BuildPrefix(prefix->first, prefix->second, slots);
}

// A setting too short or a key of no kind becomes size 0 here, because the static initializers
// that call this have no way to pass an error on.
int64_t SizeAtLoad(Result<Key> key) {
  if (!key.ok()) return 0;
  auto size = key->Size();
  return size.ok() ? *size : 0;
}

}  // namespace

int SlotCount(KeyKind kind) { return Info(kind).slots; }

std::string_view PrefixSettingName(KeyKind kind) { return Info(kind).name; }

namespace {

// Every setting made gets an id of its own, never given again.
std::atomic<uint64_t> next_setting_id{1};

// The head a thread last read of a setting, and what it was read from: the
// header (which keeps its block alive), the count of the header's changes
// and of the block's writes at that moment.
struct KeptHead {
  // Setting ids start at 1, so a fresh entry matches no setting.
  uint64_t id = 0;  // 0: none
  uint64_t changes = 0;
  uint64_t writes = 0;
  base::Slice<uint8_t> header;
  PrefixSetting::Head head;
};

// Direct-mapped by setting id: the seven settings of the process each have
// a place of their own. On the heap: the module's thread-local space is
// small and shared with the interpreter's.
constexpr size_t kKeptHeads = 8;
using KeptHeads = std::array<KeptHead, kKeptHeads>;
constinit thread_local KeptHeads* kept_heads = nullptr;
// Once set, it stops ReadHeadAgain from allocating a new array that nothing would free, for
// instance when another thread-local's destructor reads a key late in the thread's life.
constinit thread_local bool kept_heads_ended = false;

// Frees the thread's kept heads when it ends; reads after that keep none.
struct KeptHeadsEnd {
  ~KeptHeadsEnd() {
    delete kept_heads;
    kept_heads = nullptr;
    kept_heads_ended = true;
  }
};
thread_local KeptHeadsEnd kept_heads_end;

}  // namespace

PrefixSetting::PrefixSetting(std::string_view initial)
    : id_(next_setting_id.fetch_add(1, std::memory_order_relaxed)),
      slice_(base::Slice<uint8_t>::FromVector(std::vector<uint8_t>(initial.begin(), initial.end()))) {}

base::Slice<uint8_t> PrefixSetting::Header() const {
  std::lock_guard<std::mutex> lock(mu_);
  return slice_;
}

std::optional<base::Slice<uint8_t>> PrefixSetting::Find() const {
  std::lock_guard<std::mutex> lock(mu_);
  if (!present_) return std::nullopt;
  return slice_;
}

void PrefixSetting::Append(uint8_t byte) {
  std::lock_guard<std::mutex> lock(mu_);
  slice_.Append(byte);
  present_ = true;
  // A plain load and store cannot lose a count because writers hold mu_. The release store pairs
  // with the acquire load in ReadHead, and it must follow the header change it announces.
  changes_.store(changes_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

void PrefixSetting::Assign(base::Slice<uint8_t> slice) {
  std::lock_guard<std::mutex> lock(mu_);
  slice_ = std::move(slice);
  present_ = true;
  changes_.store(changes_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

void PrefixSetting::Clear() {
  std::lock_guard<std::mutex> lock(mu_);
  // The header is emptied as well as marked absent, so ReadHeadAgain sees size 0 without looking
  // at present_.
  slice_ = base::Slice<uint8_t>();
  present_ = false;
  changes_.store(changes_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

Bytes PrefixSetting::Value() const {
  std::optional<base::Slice<uint8_t>> header = Find();
  // Absence and emptiness stay distinct: a cleared setting gives a default Bytes, while a present
  // one of length zero still gives a shared sequence.
  return header ? Bytes::Share(std::move(*header)) : Bytes();
}

PrefixSetting::Head PrefixSetting::ReadHead() const {
  // Every key decoded reads a head or two, from every thread: the kept head
  // is checked with two loads and no write to anything shared. The header's
  // count comes first, so that a header replaced since is never taken for
  // the one whose block's count follows.
  if (const KeptHeads* heads = kept_heads) {
    // Ids that differ by a multiple of 8 share a place, such as 1 and 9, so the id test below is
    // what keeps one setting from answering with another's head.
    const KeptHead& kept = (*heads)[id_ % kKeptHeads];
    // The two counts catch different changes: changes_ moves when the setting's own header is
    // replaced or appended to, and the block's count moves when bytes are written through another
    // sequence that shares it.
    if (kept.id == id_ && kept.changes == changes_.load(std::memory_order_acquire) &&
        kept.writes == kept.header.Writes()) {
      return kept.head;
    }
  }
  return ReadHeadAgain();
}

PrefixSetting::Head PrefixSetting::ReadHeadAgain() const {
  // After the thread's array has been freed, the pointer is null and the ended flag is true, so
  // this is skipped and the read goes through scratch.
  if (kept_heads == nullptr && !kept_heads_ended) {
    try {
      kept_heads = new KeptHeads();
    } catch (const std::bad_alloc&) {
      // Read all the same, keeping nothing.
    }
    // Reaching the end marker makes the thread free them when it ends.
    KeptHeadsEnd* volatile end = &kept_heads_end;
    (void)end;
  }
  KeptHead scratch;  // when there is no room to keep it: read all the same
  KeptHead& kept = kept_heads != nullptr ? (*kept_heads)[id_ % kKeptHeads] : scratch;
  // The lock order is mu_ first, then the block's lock inside WithItems. Code run under a block's
  // lock must therefore not call into a setting that uses that block.
  std::lock_guard<std::mutex> lock(mu_);
  // Taking the place evicts whichever setting held it before; that one is simply read again under
  // the locks next time.
  kept.id = id_;
  // Relaxed is enough because changes_ is written only under mu_, which is held here, so the count
  // and the header copied next belong together.
  kept.changes = changes_.load(std::memory_order_relaxed);
  kept.header = slice_;
  // Under the block's lock no write can come between the count and the
  // bytes.
  kept.head = slice_.WithItems([&](std::span<const uint8_t> bytes) {
    kept.writes = slice_.Writes();
    Head head;
    head.size = bytes.size();
    if (head.size >= 1) head.first = bytes[0];
    if (head.size >= 2) head.second = bytes[1];
    return head;
  });
  return kept.head;
}

const std::shared_ptr<PrefixSetting>& PrefixSettingOf(KeyKind kind) {
  // A function-local static is built on first use, with concurrent callers waiting for it. That
  // matters because the size settings reach this during static initialization. The objects stay
  // the same for the life of the process; only their contents are replaced.
  static const std::array<std::shared_ptr<PrefixSetting>, kKeyKindCount> settings = [] {
    std::array<std::shared_ptr<PrefixSetting>, kKeyKindCount> s;
    for (int i = 0; i < kKeyKindCount; ++i) s[i] = std::make_shared<PrefixSetting>(kKinds[i].initial);
    return s;
  }();
  return settings[static_cast<size_t>(kind)];
}

const std::shared_ptr<PrefixSetting>& SemanticNodeKeyPrefix() {
  return PrefixSettingOf(KeyKind::kSemanticNode);
}
const std::shared_ptr<PrefixSetting>& ItemMemoryKeyPrefix() {
  return PrefixSettingOf(KeyKind::kItemMemory);
}
const std::shared_ptr<PrefixSetting>& SemanticIndexEntryKeyPrefix() {
  return PrefixSettingOf(KeyKind::kSemanticIndexEntry);
}
const std::shared_ptr<PrefixSetting>& InternalUsageKeyPrefix() {
  return PrefixSettingOf(KeyKind::kInternalUsage);
}
const std::shared_ptr<PrefixSetting>& SemanticEdgeKeyPrefix() {
  return PrefixSettingOf(KeyKind::kSemanticEdge);
}
const std::shared_ptr<PrefixSetting>& JumpMemoryKeyPrefix() {
  return PrefixSettingOf(KeyKind::kJumpMemory);
}
const std::shared_ptr<PrefixSetting>& SemanticUpdateKeyPrefix() {
  return PrefixSettingOf(KeyKind::kSemanticUpdate);
}

const std::shared_ptr<SizeSetting>& SemanticNodeKeySize() {
  // The argument values do not affect the result, since size depends on the kind alone: one slot
  // gives 2 + 8 = 10. The static keeps this number, so replacing a prefix later does not recompute
  // it.
  static const auto s = std::make_shared<SizeSetting>(SizeAtLoad(NewSemanticNodeKey(0)));
  return s;
}
const std::shared_ptr<SizeSetting>& InternalUsageKeySize() {
  static const auto s = std::make_shared<SizeSetting>(SizeAtLoad(NewInternalUsageKey("", "")));
  return s;
}
const std::shared_ptr<SizeSetting>& SemanticEdgeKeySize() {
  static const auto s = std::make_shared<SizeSetting>(SizeAtLoad(NewSemanticEdgeKey(0, 0, 0)));
  return s;
}
const std::shared_ptr<SizeSetting>& SemanticUpdateKeySize() {
  static const auto s =
      std::make_shared<SizeSetting>(SizeAtLoad(NewSemanticUpdateKey(0, 0, 0, 0)));
  return s;
}

namespace {
// The sizes are fixed when the library loads, from the prefixes as they
// stand then, not at their first read.
[[maybe_unused]] const bool kSizesFixedAtLoad = [] {
  SemanticNodeKeySize();
  InternalUsageKeySize();
  SemanticEdgeKeySize();
  SemanticUpdateKeySize();
  return true;
}();
}  // namespace

Result<PrefixPair> PrefixBytesOf(KeyKind kind) {
  PrefixSetting::Head head = PrefixSettingOf(kind)->ReadHead();
  if (head.size < 2) return ShortSetting(kind, head.size);
  return PrefixPair{head.first, head.second};
}

Result<Bytes> KindScanPrefix(KeyKind kind) {
  Bytes value = PrefixSettingOf(kind)->Value();
  if (value.size() < 2) return ShortSetting(kind, value.size());
  return value;
}

// Leftover slots count: a key that held four slots and then unmarshals a one-slot key keeps its
// old slot1 to slot3, and so differs from a freshly built key with the same marshalled bytes.
bool Key::Equal(const Key& other) const {
  return prefix0 == other.prefix0 && prefix1 == other.prefix1 && slot0 == other.slot0 &&
         slot1 == other.slot1 && slot2 == other.slot2 && slot3 == other.slot3;
}

Result<std::optional<KeyKind>> Key::Kind() const { return KindOf(prefix0, prefix1); }

Result<int> Key::Size() const {
  auto kind = Kind();
  if (!kind.ok()) return kind.error();
  if (!*kind) return UnknownBranch();
  return KindSize(**kind);
}

Result<Bytes> Key::Marshal() const {
  // One kind determination for both the size and the bytes, so that a
  // setting replaced meanwhile cannot make them disagree.
  auto kind = Kind();
  if (!kind.ok()) return kind.error();
  if (!*kind) return UnknownBranch();
  // The string gets its full length first because WriteSlots writes through a raw pointer and does
  // not grow it.
  std::string out(static_cast<size_t>(KindSize(**kind)), '\0');
  WriteSlots(**kind, reinterpret_cast<uint8_t*>(out.data()));
  return Bytes::Own(std::move(out));
}

Error Key::MarshalTo(std::span<uint8_t> data) const {
  auto kind = Kind();
  if (!kind.ok()) return kind.error();
  if (!*kind) return UnknownBranch();
  size_t size = static_cast<size_t>(KindSize(**kind));
  // An item key needs 2 + 8 * 2 = 18 bytes, so a buffer of 17 is refused and a longer one is
  // accepted.
  if (data.size() < size) {
    return Error::Refuse(base::Misuse::IndexOutOfRange,
                         base::Sprintf("buffer of %zu bytes for a key of %zu", data.size(), size));
  }
  WriteSlots(**kind, data.data());
  return Error();
}

// No bounds are checked here, so both callers size or test the buffer first, using the same kind
// they pass in. Slot i starts at 2 + 8 * i, which puts slot2 in bytes 18 to 25.
void Key::WriteSlots(KeyKind kind, uint8_t* out) const {
  out[0] = prefix0;
  out[1] = prefix1;
  const uint64_t slots[4] = {slot0, slot1, slot2, slot3};
  for (int i = 0; i < SlotCount(kind); ++i) base::PutFixed64BE(out + 2 + 8 * i, slots[i]);
}

Error Key::Unmarshal(std::string_view data) {
  KeyKind kind;
  return Unmarshal(data, &kind);
}

Error Key::Unmarshal(std::string_view data, KeyKind* found) {
  if (data.size() < 2) {
    return Error::Newf(Code::FailedPrecondition, "key of %zu byte(s) has no prefix", data.size());
  }
  // The prefix bytes are stored before the kind is known because Kind reads them from this object.
  prefix0 = static_cast<uint8_t>(data[0]);
  prefix1 = static_cast<uint8_t>(data[1]);
  auto kind = Kind();
  if (!kind.ok()) return kind.error();
  if (!*kind) {
    std::string text = "unknown key with prefix (";
    AppendByteAsChar(&text, prefix0);
    text += ",";
    AppendByteAsChar(&text, prefix1);
    text += ")";
    return Error::New(Code::FailedPrecondition, std::move(text));
  }
  size_t size = static_cast<size_t>(KindSize(**kind));
  // The length is tested before any slot is touched, so a truncated key leaves the slots
  // unchanged. A jump key cut to 30 bytes fails because its kind needs 34.
  if (data.size() < size) {
    return Error::Newf(Code::FailedPrecondition, "key of %zu bytes, its kind needs %zu",
                       data.size(), size);
  }
  uint64_t* slots[4] = {&slot0, &slot1, &slot2, &slot3};
  for (int i = 0; i < SlotCount(**kind); ++i) *slots[i] = base::GetFixed64BE(data.data() + 2 + 8 * i);
  *found = **kind;
  return Error();
}

Result<std::string> Key::String() const {
  auto kind = Kind();
  if (!kind.ok()) return kind.error();
  if (!*kind) return UnknownBranch();
  std::string out;
  AppendByteAsChar(&out, prefix0);
  AppendByteAsChar(&out, prefix1);
  out += "(";
  const uint64_t slots[4] = {slot0, slot1, slot2, slot3};
  for (int i = 0; i < SlotCount(**kind); ++i) {
    if (i > 0) out += ", ";
    // Zero padding to 16 digits gives each slot the same width: a node key with seed 255 prints as
    // sn(0x00000000000000ff).
    out += base::Sprintf("0x%016" PRIx64, slots[i]);
  }
  out += ")";
  return out;
}

// Unlike Kind, this ignores table order and the other settings. It can answer while another
// setting is too short, and it can be true for two kinds whose settings hold the same bytes.
Result<bool> Key::IsKind(KeyKind kind) const { return Matches(kind, prefix0, prefix1); }
Result<bool> Key::IsItemMemoryKey() const { return IsKind(KeyKind::kItemMemory); }
Result<bool> Key::IsJumpMemoryKey() const { return IsKind(KeyKind::kJumpMemory); }
Result<bool> Key::IsSemanticUpdateKey() const { return IsKind(KeyKind::kSemanticUpdate); }
Result<bool> Key::IsSemanticEdgeKey() const { return IsKind(KeyKind::kSemanticEdge); }
Result<bool> Key::IsSemanticNodeKey() const { return IsKind(KeyKind::kSemanticNode); }
Result<bool> Key::IsSemanticIndexKey() const { return IsKind(KeyKind::kSemanticIndexEntry); }
Result<bool> Key::IsInternalUsageKey() const { return IsKind(KeyKind::kInternalUsage); }

Result<Key> NewItemMemoryKey(uint64_t domain, uint64_t seed) {
  return MakeKey(KeyKind::kItemMemory, domain, seed, 0, 0);
}

Result<Key> NewJumpMemoryKey(uint64_t domain, std::string_view ns, std::string_view token,
                             uint64_t seed) {
  // Only the hashes enter the key, so the texts cannot be read back from it. The slot order is
  // what lets the prefix builders below select a domain, then a namespace, then a token.
  return MakeKey(KeyKind::kJumpMemory, domain, hv::Hash64FromString(ns),
                 hv::Hash64FromString(token), seed);
}

Result<Key> NewSemanticIndexEntryKey(uint64_t domain, uint32_t on_idx) {
  // The 32-bit index is widened to a full slot, so its upper four bytes are zero and numeric order
  // is kept in the marshalled form.
  return MakeKey(KeyKind::kSemanticIndexEntry, domain, on_idx, 0, 0);
}

Result<Key> NewSemanticNodeKey(uint64_t seed) {
  return MakeKey(KeyKind::kSemanticNode, seed, 0, 0, 0);
}

Result<Key> NewSemanticEdgeKey(uint64_t src_seed, uint64_t edge, uint64_t dst_seed) {
  return MakeKey(KeyKind::kSemanticEdge, src_seed, edge, dst_seed, 0);
}

Result<Key> NewSemanticUpdateKey(uint64_t src_seed, uint64_t edge, uint64_t dst_seed,
                                 uint64_t version) {
  // With the version in the last slot, the updates of one source, edge and destination lie
  // together in ascending version order.
  return MakeKey(KeyKind::kSemanticUpdate, src_seed, edge, dst_seed, version);
}

Result<Key> NewInternalUsageKey(std::string_view layer, std::string_view label) {
  return MakeKey(KeyKind::kInternalUsage, hv::Hash64FromString(layer),
                 hv::Hash64FromString(label), 0, 0);
}

Bytes PrefixWithOneSlot(uint8_t prefix0, uint8_t prefix1, uint64_t slot0) {
  // The prefix bytes come from the caller and no setting is read, so there is no refusal to
  // report, unlike the builders that take a kind.
  return BuildPrefix(prefix0, prefix1, {slot0});
}

Bytes PrefixWithTwoSlots(uint8_t prefix0, uint8_t prefix1, uint64_t slot0, uint64_t slot1) {
  return BuildPrefix(prefix0, prefix1, {slot0, slot1});
}

Bytes PrefixWithThreeSlots(uint8_t prefix0, uint8_t prefix1, uint64_t slot0, uint64_t slot1,
                           uint64_t slot2) {
  return BuildPrefix(prefix0, prefix1, {slot0, slot1, slot2});
}

Result<Bytes> ItemMemoryPrefixWithDomain(uint64_t domain) {
  return BuildKindPrefix(KeyKind::kItemMemory, {domain});
}

Result<Bytes> JumpMemoryPrefixWithDomain(uint64_t domain) {
  return BuildKindPrefix(KeyKind::kJumpMemory, {domain});
}

Result<Bytes> JumpMemoryPrefixWithDomainNamespace(uint64_t domain, std::string_view ns) {
  // The namespace must be hashed exactly as in NewJumpMemoryKey, or the prefix would select none
  // of the keys built there.
  return BuildKindPrefix(KeyKind::kJumpMemory, {domain, hv::Hash64FromString(ns)});
}

Result<Bytes> JumpMemoryPrefixWithRef(uint64_t domain, std::string_view ns,
                                      std::string_view token) {
  return BuildKindPrefix(KeyKind::kJumpMemory,
                         {domain, hv::Hash64FromString(ns), hv::Hash64FromString(token)});
}

Result<Bytes> ItemMemoryPrefix(uint64_t domain, uint32_t hint) {
  auto prefix = PrefixBytesOf(KeyKind::kItemMemory);
  if (!prefix.ok()) return prefix.error();
  std::string out;
  out.reserve(12);
  out.push_back(static_cast<char>(prefix->first));
  out.push_back(static_cast<char>(prefix->second));
  base::AppendFixed64BE(&out, domain);
  char low[2];
  // This writes only the first two of the seed's eight bytes, which are its most significant ones
  // in big-endian order. A hint of 0x12345 is cut to 0x2345 and selects seeds from
  // 0x2345000000000000 to 0x2345ffffffffffff.
  base::PutFixed16BE(low, static_cast<uint16_t>(hint & 0xffff));
  out.append(low, 2);
  return Bytes::Own(std::move(out));
}

}  // namespace mirvanta::memory
