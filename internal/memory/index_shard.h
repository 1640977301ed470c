// IndexShard: one of the shards over which a session index deals its slots
// (by their page of 256), with its records, the bare hints staged for them
// and the locks of both; and ShardedBatch, a batch of bare hints split by
// shard.
//
// A shard keeps its entries as bare hints (HintRecords, by local slot) for
// as long as every impression into it used the 2-byte layout; once an
// impression under another layout touches it, its records are bytes
// (IndexRecords, by slot). Writers of bare hints stage them in the shard's
// buffer under the staging lock, held for a copy, whatever the form; the
// buffer reaches the records in one grouped append (a flush) under the
// records' write lock. A writer that reads elsewhere and would have to wait
// for the records parks its entries instead, as bytes (`parked`), under
// the records' read lock. The shard's entries are its records, then the
// entries a failed flush took (`flushing`), then the staged ones, then the
// parked ones, in impress order. A reader holds the records' read lock, under which no
// flush runs, and finds the slot's waiting entries through `overlay`, a
// HintRecords over them that readers extend under the staging lock and a
// flush empties.
//
// Locks are taken in one order: records' locks before staging locks, and
// each kind in shard order.
#ifndef MIRVANTA_MEMORY_INDEX_SHARD_H_
#define MIRVANTA_MEMORY_INDEX_SHARD_H_

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

#include "internal/memory/associative_index.h"
#include "internal/memory/index_records.h"
#include "internal/memory/records_mutex.h"

namespace mirvanta::memory {

inline constexpr uint32_t kShardBits = 4;
inline constexpr uint32_t kShards = uint32_t{1} << kShardBits;
// Entries a slot's record of bytes has room for when it is first used.
inline constexpr size_t kFirstRecordEntries = 8;

// Pages are dealt to the shards in turn; a shard's records see the slot
// without the shard's bits, so that its pages are numbered densely.
inline uint32_t ShardOf(uint32_t slot) { return (slot >> 8) & (kShards - 1); }
inline uint32_t LocalSlot(uint32_t slot) {
  return ((slot >> (8 + kShardBits)) << 8) | (slot & 0xFF);
}
inline uint32_t GlobalSlot(uint32_t shard, uint32_t local) {
  return ((local >> 8) << (8 + kShardBits)) | (shard << 8) | (local & 0xFF);
}

// Entries of bare hints waiting for a flush, by local slot, in order.
struct StagedHints {
  std::vector<uint32_t> slots;
  std::vector<uint16_t> hints;
  size_t size() const { return slots.size(); }
  bool empty() const { return slots.empty(); }
  // Room for `n` more: at first the shard's room at once, beyond it grown
  // geometrically. The appends that follow cannot fail.
  void Reserve(size_t n, size_t room) {
    const size_t want = slots.size() + n;
    const size_t cap = slots.capacity();
    if (want <= cap) return;
    const size_t grown = std::max(want, cap < room ? room : 2 * cap);
    slots.reserve(grown);
    hints.reserve(grown);
  }
  size_t HeapBytes() const {
    return slots.capacity() * sizeof(uint32_t) + hints.capacity() * sizeof(uint16_t);
  }
};

// Entries of any layout, as the bytes they are written as, that a writer
// reading elsewhere (in a callback) left beside a shard's records rather
// than wait for the records: by slot (global), in impress order.
struct ParkedEntries {
  std::vector<uint32_t> slots;
  std::vector<uint32_t> ends;  // where each entry's bytes end
  std::vector<uint8_t> bytes;
  size_t size() const { return slots.size(); }
  bool empty() const { return slots.empty(); }
  std::span<const uint8_t> Entry(size_t i) const {
    const size_t from = i == 0 ? 0 : ends[i - 1];
    return {bytes.data() + from, ends[i] - from};
  }
  // Room for `n` more entries of `n_bytes` in all; the appends that follow
  // cannot fail.
  void Reserve(size_t n, size_t n_bytes) {
    slots.reserve(slots.size() + n);
    ends.reserve(ends.size() + n);
    bytes.reserve(bytes.size() + n_bytes);
  }
  void Append(uint32_t slot, std::span<const uint8_t> entry) {
    slots.push_back(slot);
    bytes.insert(bytes.end(), entry.begin(), entry.end());
    ends.push_back(static_cast<uint32_t>(bytes.size()));
  }
  // The bytes of `slot`'s entries, in order, appended to *out.
  void BytesOf(uint32_t slot, std::vector<uint8_t>* out) const {
    for (size_t i = 0; i < size(); ++i) {
      if (slots[i] != slot) continue;
      const std::span<const uint8_t> e = Entry(i);
      out->insert(out->end(), e.begin(), e.end());
    }
  }
  size_t LengthOf(uint32_t slot) const {
    size_t n = 0;
    for (size_t i = 0; i < size(); ++i) n += slots[i] == slot ? Entry(i).size() : 0;
    return n;
  }
  size_t HeapBytes() const {
    return slots.capacity() * sizeof(uint32_t) + ends.capacity() * sizeof(uint32_t) +
           bytes.capacity();
  }
};

// A batch by shard, as bare hints: shard k's entries are slots[i] (local
// slots) and hints[i] for i in [at[k], at[k + 1]), in batch order.
struct ShardedBatch {
  std::array<uint32_t, kShards + 1> at{};
  std::vector<uint32_t> slots;
  std::vector<uint16_t> hints;

  void Split(std::span<const IndexImpression> batch);
  size_t Of(uint32_t k) const { return at[k + 1] - at[k]; }
  // The first n entries of shard k.
  std::span<const uint32_t> SlotsOf(uint32_t k, size_t n) const {
    return {slots.data() + at[k], n};
  }
  std::span<const uint16_t> HintsOf(uint32_t k, size_t n) const {
    return {hints.data() + at[k], n};
  }
};

struct IndexShard {
  // A shard holds at most `room` staged entries before a writer flushes: a
  // sixteenth of its entries, within these bounds. Past the hard bound
  // (readers holding the records all the while) a writer waits for them,
  // unless it holds a read lock itself.
  static constexpr size_t kMinStaged = 1024;
  static constexpr size_t kMaxStaged = 32768;
  static constexpr size_t kHardStaged = 8 * kMaxStaged;
  static constexpr size_t kStagedPerPage = 512;

  uint32_t number = 0;  // in the index, set once before any use

  mutable RecordsMutex mu;  // the records
  // Written under mu and stage_mu both, so read under either.
  mutable bool compact = true;
  // Whether some record of bytes may hold an odd number of bytes (written
  // under an odd stride), which staged bare hints would misalign unseen;
  // written under mu and stage_mu both.
  mutable bool odd_records = false;
  mutable HintRecords hints;  // guarded by mu, by local slot, while compact
  mutable IndexRecords records;  // guarded by mu, by slot, once not compact
  // Entries a flush took and could not bring into the records, which come
  // before the staged ones; guarded by mu.
  mutable StagedHints flushing;
  mutable std::mutex stage_mu;  // taken after mu when both are held
  mutable StagedHints staged;   // guarded by stage_mu
  // flushing + staged[0, covered - flushing.size()), by local slot, for
  // readers; guarded by stage_mu (and mu, which a reader holds shared).
  mutable HintRecords overlay;
  mutable size_t covered = 0;        // guarded by stage_mu
  mutable size_t room = kMinStaged;  // guarded by stage_mu
  // Entries that come after the staged ones: appended under mu held
  // shared and stage_mu, so read under stage_mu or under mu held for
  // writing. While there are any, bare hints are not staged (they would
  // come before them) but written as a batch is.
  mutable ParkedEntries parked;
  // Whether `flushing`, `staged` or `parked` hold entries: written under
  // stage_mu, read without it by readers deciding whether to flush.
  mutable std::atomic<bool> pending{false};

  // Appends entries (local slots) to the staging buffer, under stage_mu;
  // returns how many it holds. Fails only when the buffer has to grow and
  // cannot, before it changes.
  size_t StageLocked(std::span<const uint32_t> local, std::span<const uint16_t> hints) const;

  // A writer's flush of a buffer it filled to `held` entries: when no one
  // holds the records; once they are free when the buffer is past the hard
  // bound, unless this thread holds a records' read lock (of any index),
  // which a reader of its own could keep held: then it leaves the entries
  // staged. Call with no lock held.
  void FlushFull(size_t held) const;
  // A reader's flush of what waits, when it can take the write lock
  // without waiting; otherwise the reader reads the waiting entries.
  void TryFlush() const;
  // A flush on the side of a call: the entries it cannot bring in for want
  // of memory stay waiting, where reads find them, and the call goes on.
  void FlushKeepingOnFailure() const;
  // Brings the waiting entries into the records (turning compact records
  // into bytes first when entries are parked); under mu held for writing.
  // When an allocation fails, what did not come in still waits, in order.
  void Flush() const;

  // Appends the staged hints of `slot` to *hints and its parked entries'
  // bytes to *bytes, in order, as one view; under mu held shared.
  void Waiting(uint32_t slot, std::vector<uint16_t>* hints, std::vector<uint8_t>* bytes) const;
  // Whether entries are parked; under no lock or mu held shared.
  bool HasParked() const {
    if (!pending.load(std::memory_order_acquire)) return false;
    std::lock_guard staging(stage_mu);
    return !parked.empty();
  }
  // The length in bytes of `slot`'s record as readers see it: its records,
  // then what waits; under mu held shared and stage_mu. Extends the
  // overlay, so it fails as Cover does.
  size_t LengthLocked(uint32_t slot) const;
  // Extends the overlay over every waiting entry; under stage_mu, with mu
  // held. When an allocation fails the overlay stays as it was.
  void Cover() const;

  // Turns compact records, and the staged hints, into bytes; under mu held
  // for writing. The bytes are made whole before the shard takes them, so
  // that a failed allocation leaves it compact, as it was. Parked entries
  // stay parked.
  void ToBytes() const;

  // Heap bytes of the compact records and the staging; under no lock.
  size_t HeapBytes() const;

 private:
  // Flush's grouped append of the staged hints.
  void FlushHints() const;
  // Flush's append of `flushing` to records of bytes, all or none.
  void AppendFlushingBytes() const;
  // Flush's append of `parked` to records of bytes, all or none.
  void ApplyParked() const;
};

}  // namespace mirvanta::memory

#endif  // MIRVANTA_MEMORY_INDEX_SHARD_H_
