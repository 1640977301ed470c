// Memory keys: two prefix bytes that name the key space (the kind) and up to
// four unsigned 64-bit slots, marshalled as the prefix bytes followed by the
// kind's slots, 8 bytes big-endian each. This is the persisted key format of
// every store; the kind alone fixes the length. Byte order of marshalled
// keys is therefore the order of (prefix, slot0, slot1, slot2, slot3), so one
// kind, one domain within a kind or one namespace within a domain are each
// one run of keys, selected by a byte prefix.
//
// The process-wide settings live here too: the seven prefix settings (byte
// sequences, read at every use and replaceable at run time) and the four
// size settings (computed once at load, read by nothing but their getters).
//
// What a caller may rely on:
//  - Every key operation reads the settings it needs afresh, one consistent
//    copy per setting and operation; a setting replaced or edited by another
//    thread meanwhile is never read half changed and never freed under a
//    reader. Which of the two values an overlapping operation sees is not
//    defined.
//  - A prefix setting that holds fewer than two bytes is refused at use
//    (a base::Misuse refusal naming the setting), never read past. The kind
//    of a key is found by comparing its prefix bytes with the settings in
//    the fixed kind order; each comparison reads the setting's second byte
//    only when the first matches, so an empty setting is refused whenever it
//    is consulted and a one-byte setting only when its byte matches.
//  - Keys of no kind (the zero key among them) make Size, Marshal,
//    MarshalTo and String fail "unknown branch" (FailedPrecondition);
//    Unmarshal of bytes of no kind fails "unknown key with prefix (%c,%c)"
//    (FailedPrecondition), and of bytes shorter than their kind's size
//    FailedPrecondition too, so that stored bytes of any shape give a plain
//    error, never an over-read.
#ifndef MIRVANTA_MEMORY_KEYS_H_
#define MIRVANTA_MEMORY_KEYS_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/object.h"
#include "internal/base/result.h"
#include "internal/base/slice.h"
#include "internal/memory/bytes.h"

namespace mirvanta::memory {

// The seven kinds, in the order in which a key's kind is determined.
enum class KeyKind : uint8_t {
  kSemanticNode = 0,
  kItemMemory,
  kSemanticIndexEntry,
  kInternalUsage,
  kSemanticEdge,
  kJumpMemory,
  kSemanticUpdate,
};
inline constexpr int kKeyKindCount = 7;

// The number of slots a kind uses (1 to 4) and its marshalled size
// (2 + 8 per slot).
int SlotCount(KeyKind kind);
inline int KindSize(KeyKind kind) { return 2 + 8 * SlotCount(kind); }
// The setting's name ("ItemMemoryKeyPrefix").
std::string_view PrefixSettingName(KeyKind kind);

// The largest marshalled key.
inline constexpr size_t kMaxKeySize = 34;

// A prefix setting: a live byte sequence that the Python surface reads and
// writes in place (its getter hands out this very object, its setter takes
// over a sequence's storage). The header is guarded by a small lock; the
// bytes are guarded by their block's own lock, as for any shared sequence.
// ReadHead, which every key operation makes, takes neither: each thread
// keeps the head it last read, and reads it again under the locks only
// once the header was changed or the block written since.
class PrefixSetting final : public base::Object {
 public:
  explicit PrefixSetting(std::string_view initial);

  // A copy of the header (its elements stay shared with the setting); the
  // empty header when the setting is absent.
  base::Slice<uint8_t> Header() const;
  // The same, or none when the setting holds no sequence at all (Clear):
  // an absent prefix reads as empty everywhere but where absence counts.
  std::optional<base::Slice<uint8_t>> Find() const;
  // Appends one byte in place (the sequence entries' append); an absent
  // setting becomes present.
  void Append(uint8_t byte);
  // Takes over `slice` (its length and storage, no copy).
  void Assign(base::Slice<uint8_t> slice);
  // Makes the setting absent (a setter given no sequence).
  void Clear();
  // The whole setting as it stands, sharing its block; absent when it is.
  Bytes Value() const;

  // The length and the first two bytes (0 where missing), read consistently:
  // a change made through the setting, or through any sequence sharing its
  // block, that returned before this call began is seen.
  struct Head {
    size_t size = 0;
    uint8_t first = 0;
    uint8_t second = 0;
  };
  Head ReadHead() const;

 private:
  // ReadHead under the locks, kept for the calling thread.
  Head ReadHeadAgain() const;

  const uint64_t id_;  // tells this setting apart in a thread's kept heads
  mutable std::mutex mu_;
  base::Slice<uint8_t> slice_;  // guarded by mu_
  bool present_ = true;         // guarded by mu_
  // Counts the changes of the header; changed under mu_, read without it.
  std::atomic<uint64_t> changes_{0};
};

// A size setting: a signed 64-bit number (set once at load).
class SizeSetting final : public base::Object {
 public:
  explicit SizeSetting(int64_t initial) : value_(initial) {}
  int64_t Get() const { return value_.load(std::memory_order_relaxed); }
  void Set(int64_t v) { value_.store(v, std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> value_;
};

// The prefix setting of a kind.
const std::shared_ptr<PrefixSetting>& PrefixSettingOf(KeyKind kind);

// The seven prefix settings by name ("sn", "im", "si", "IN", "se", "jm", "su"
// at load).
const std::shared_ptr<PrefixSetting>& SemanticNodeKeyPrefix();
const std::shared_ptr<PrefixSetting>& ItemMemoryKeyPrefix();
const std::shared_ptr<PrefixSetting>& SemanticIndexEntryKeyPrefix();
const std::shared_ptr<PrefixSetting>& InternalUsageKeyPrefix();
const std::shared_ptr<PrefixSetting>& SemanticEdgeKeyPrefix();
const std::shared_ptr<PrefixSetting>& JumpMemoryKeyPrefix();
const std::shared_ptr<PrefixSetting>& SemanticUpdateKeyPrefix();

// The four size settings (10, 18, 26 and 34 under the prefixes at load).
const std::shared_ptr<SizeSetting>& SemanticNodeKeySize();
const std::shared_ptr<SizeSetting>& InternalUsageKeySize();
const std::shared_ptr<SizeSetting>& SemanticEdgeKeySize();
const std::shared_ptr<SizeSetting>& SemanticUpdateKeySize();

// The first two bytes of a kind's prefix setting; refused when it holds
// fewer.
struct PrefixPair {
  uint8_t first;
  uint8_t second;
};
base::Result<PrefixPair> PrefixBytesOf(KeyKind kind);

// The whole prefix setting of a kind as the scan prefix of every key of
// that kind (whole-kind scans: all items, statistics, category scans);
// refused when it holds fewer than two bytes.
base::Result<Bytes> KindScanPrefix(KeyKind kind);

// A memory key: a plain value record.
class Key final : public base::Object {
 public:
  Key() = default;
  Key(uint8_t p0, uint8_t p1, uint64_t s0 = 0, uint64_t s1 = 0, uint64_t s2 = 0,
      uint64_t s3 = 0)
      : prefix0(p0), prefix1(p1), slot0(s0), slot1(s1), slot2(s2), slot3(s3) {}
  Key(const Key&) = default;
  Key& operator=(const Key&) = default;

  // All six fields equal, used slots or not.
  bool Equal(const Key& other) const;

  // The kind that the prefix bytes name under the current settings, none
  // when they name no kind; refused when a consulted setting is too short.
  base::Result<std::optional<KeyKind>> Kind() const;

  // The marshalled size of the key's kind.
  base::Result<int> Size() const;
  // A new sequence of exactly Size() bytes.
  base::Result<Bytes> Marshal() const;
  // Writes the marshalled key into the first Size() bytes of `data`; bytes
  // after them are left as they were. A buffer with room for fewer is
  // refused before anything is written.
  base::Error MarshalTo(std::span<uint8_t> data) const;
  // Fills this key in place: the prefix bytes, then the kind's slots. Slots
  // the kind does not use keep their values; bytes after the kind's size
  // are ignored. On failure the key may hold the prefix bytes of `data`.
  base::Error Unmarshal(std::string_view data);
  // The same, and the kind the prefix bytes were found to be (the first
  // kind, in the order of KeyKind, whose setting they match).
  base::Error Unmarshal(std::string_view data, KeyKind* kind);
  // "%c%c(0x%016x, ...)" with the kind's slots; a prefix byte above 0x7f
  // is written as the UTF-8 form of the code point of that value.
  base::Result<std::string> String() const;

  uint64_t Slot0() const { return slot0; }
  uint64_t Slot1() const { return slot1; }
  uint64_t Slot2() const { return slot2; }
  uint64_t Slot3() const { return slot3; }

  // True when the prefix bytes equal the first two bytes of that kind's
  // setting; each test reads its own setting only.
  base::Result<bool> IsItemMemoryKey() const;
  base::Result<bool> IsJumpMemoryKey() const;
  base::Result<bool> IsSemanticUpdateKey() const;
  base::Result<bool> IsSemanticEdgeKey() const;
  base::Result<bool> IsSemanticNodeKey() const;
  base::Result<bool> IsSemanticIndexKey() const;
  base::Result<bool> IsInternalUsageKey() const;
  base::Result<bool> IsKind(KeyKind kind) const;

  uint8_t prefix0 = 0;
  uint8_t prefix1 = 0;
  uint64_t slot0 = 0;
  uint64_t slot1 = 0;
  uint64_t slot2 = 0;
  uint64_t slot3 = 0;

 private:
  // The marshalled form of a key of `kind` into `out`, which has room for it.
  void WriteSlots(KeyKind kind, uint8_t* out) const;
};

// Constructors: the first two bytes of the kind's setting at the moment of
// the call, the kind's slots, the other slots 0. Texts are hashed with
// XXH64 (seed 0) over their bytes; the empty text hashes like any other.
// Refused only when the kind's setting holds fewer than two bytes.
base::Result<Key> NewItemMemoryKey(uint64_t domain, uint64_t seed);
base::Result<Key> NewJumpMemoryKey(uint64_t domain, std::string_view ns, std::string_view token,
                                   uint64_t seed);
base::Result<Key> NewSemanticIndexEntryKey(uint64_t domain, uint32_t on_idx);
base::Result<Key> NewSemanticNodeKey(uint64_t seed);
base::Result<Key> NewSemanticEdgeKey(uint64_t src_seed, uint64_t edge, uint64_t dst_seed);
base::Result<Key> NewSemanticUpdateKey(uint64_t src_seed, uint64_t edge, uint64_t dst_seed,
                                       uint64_t version);
base::Result<Key> NewInternalUsageKey(std::string_view layer, std::string_view label);

// Scan-prefix builders: new sequences of exactly 10, 18 or 26 bytes.
Bytes PrefixWithOneSlot(uint8_t prefix0, uint8_t prefix1, uint64_t slot0);
Bytes PrefixWithTwoSlots(uint8_t prefix0, uint8_t prefix1, uint64_t slot0, uint64_t slot1);
Bytes PrefixWithThreeSlots(uint8_t prefix0, uint8_t prefix1, uint64_t slot0, uint64_t slot1,
                           uint64_t slot2);
// Every item (jump) cell of the domain: 10 bytes.
base::Result<Bytes> ItemMemoryPrefixWithDomain(uint64_t domain);
base::Result<Bytes> JumpMemoryPrefixWithDomain(uint64_t domain);
// Every jump cell of the namespace: 18 bytes.
base::Result<Bytes> JumpMemoryPrefixWithDomainNamespace(uint64_t domain, std::string_view ns);
// Every jump cell of one reference, whatever item it points to: 26 bytes.
base::Result<Bytes> JumpMemoryPrefixWithRef(uint64_t domain, std::string_view ns,
                                            std::string_view token);
// Every item cell of the domain whose seed has the low 16 bits of `hint` as
// its top 16 bits: 12 bytes. The index entry layouts find the items behind
// an index hint with it.
base::Result<Bytes> ItemMemoryPrefix(uint64_t domain, uint32_t hint);

}  // namespace mirvanta::memory

#endif  // MIRVANTA_MEMORY_KEYS_H_
