// PendingHints: the bare hints a session index took from writers and has not
// yet brought into its records, one append-only log per shard, read without
// locks.
//
// Writers of bare hints copy them into their shard's log, which is cheap and
// keeps their locks short; once a log holds enough, a writer seals it and
// brings it into the records at once, page by page, while later writers go
// on into a fresh log. A shard so has at most two logs: the current one and
// the sealed one being brought in. A reader of a slot reads the logs first
// (current, then sealed: see Take), then the records, and reports the
// records' units, then the sealed log's, then the current log's. An entry
// that reached the records after the logs were read is then reported twice,
// which the reader's seen-set or tally already absorbs: each hint of a slot
// counts once.
//
// A log is its entries in impress order, 8 bytes each, with a chain per
// bucket of slots from the bucket's newest entry back through each entry's
// `next`: an append writes its entry and its bucket's head, a read walks
// its slot's bucket. The entries below the log's published length are
// whole batches.
//
// What a caller may rely on:
//  - Take, ForEach and GatherEach run inside a ReadSection and never wait.
//  - Reserve, Append, AppendOne, Seal, Unseal, Reclaim and DropSpare of
//    shard k are called under that shard's append lock; Sealed is read by
//    the writer that brings the sealed log in, under the lock that guards
//    the shard's records.
//  - Reserve and Seal are the only calls that allocate; when Reserve
//    fails, std::bad_alloc reaches the caller, and when Seal does it
//    returns false, every log reading as it did.
#ifndef MIRVANTA_MEMORY_INDEX_PENDING_H_
#define MIRVANTA_MEMORY_INDEX_PENDING_H_

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "internal/memory/index_records.h"

namespace mirvanta::memory {

class PendingHints {
 public:
  // The most entries a log holds (its entries are numbered in 16 bits).
  static constexpr uint32_t kMaxLog = 65535;
  // The entries at which a writer seals its shard's log, at least and at
  // most: the index's own choice lies between.
  static constexpr uint32_t kSealMin = 1024;
  static constexpr uint32_t kSealMax = 32768;

  // One logged impression; `next` is the entry before it in its bucket
  // (numbered from 1), 0 for none.
  struct Entry {
    uint32_t slot;
    uint16_t unit;
    uint16_t next;
  };
  struct Log;
  // What a read found of one shard's logs: each log with the length it had.
  struct Snapshot {
    const Log* sealed = nullptr;
    uint32_t sealed_size = 0;
    const Log* current = nullptr;
    uint32_t current_size = 0;
    bool empty() const { return sealed_size == 0 && current_size == 0; }
  };
  // A snapshot of every shard's logs.
  using Snapshots = std::array<Snapshot, kShards>;

  PendingHints() = default;
  ~PendingHints();
  PendingHints(const PendingHints&) = delete;
  PendingHints& operator=(const PendingHints&) = delete;

  // The logs of `shard` as they stand: the current log first, so that an
  // entry a writer moved out of it meanwhile is in the sealed log read
  // next or in the records read after both.
  Snapshot Take(uint32_t shard) const;
  // Take of every shard.
  Snapshots TakeAll() const {
    Snapshots logs;
    for (uint32_t k = 0; k < kShards; ++k) logs[k] = Take(k);
    return logs;
  }
  // f(unit) for every entry of `slot` in the snapshot, sealed log first,
  // each in impress order.
  template <typename F>
  static void ForEach(const Snapshot& snap, uint32_t slot, F&& f);
  // For every slots[i] with entries in `logs` (the snapshots of every
  // shard), appends its units to *out in the order of ForEach and calls
  // done(i, where they begin in *out, how many). Several slots' chains are
  // walked at once, so that their misses overlap rather than follow one
  // another.
  template <typename F>
  static void GatherEach(const Snapshots& logs,
                         std::span<const uint32_t> slots, std::vector<uint16_t>* out, F&& done);

  // Reserves room in the current log of `shard` for `more` entries beyond
  // its entries and what others reserved, copying it into a larger one
  // when it is full, or making one of `room` entries (at least) when there
  // is none: false, with nothing changed, when the log would pass kMaxLog.
  // The log is not sealed while room in it is reserved.
  bool Reserve(uint32_t shard, size_t more, size_t room);
  // Gives back room that Reserve reserved.
  void Unreserve(uint32_t shard, size_t more) { shards_[shard].reserved -= more; }
  // Appends entries slots[i] -> units[i] (all of `shard`) to its current
  // log, in room that Reserve reserved for them, and publishes them at once.
  void Append(uint32_t shard, std::span<const uint32_t> slots, std::span<const uint16_t> units);
  // Appends slot -> unit to the current log of `shard` and publishes it,
  // when the log has room beyond what others reserved: false, with nothing
  // changed, otherwise (Reserve and Append then take it).
  bool AppendOne(uint32_t shard, uint32_t slot, uint16_t unit);
  // Starts fetching the bucket head that an append of `slot` to its
  // shard's current log writes, without a lock: a writer calls it before
  // it takes the append lock, so that it holds the lock for less.
  void PrefetchAppend(uint32_t slot) const {
    const Shard& s = shards_[ShardOf(slot)];
    const uintptr_t heads = s.heads_at.load(std::memory_order_relaxed);
    if (heads == 0) return;
    __builtin_prefetch(reinterpret_cast<const uint16_t*>(heads) +
                           Log::BucketOf(slot, s.bits_at.load(std::memory_order_relaxed)),
                       1);
  }
  // Entries in the current log of `shard`.
  uint32_t CurrentSize(uint32_t shard) const;
  // Seals the current log of `shard` when it holds entries and no log is
  // sealed: true when it did. Room reserved in it moves to a new current
  // log of `room` entries at least; when that cannot be made, nothing is
  // sealed.
  bool Seal(uint32_t shard, size_t room);
  // The entries of the sealed log of `shard`, in impress order; empty when
  // none is sealed.
  std::span<const Entry> Sealed(uint32_t shard) const;
  // Drops the sealed log of `shard`, whose entries the records now hold.
  void Unseal(uint32_t shard);
  // Frees the spare log of `shard`, kept for the next log a writer makes.
  void DropSpare(uint32_t shard) { FreeLog(std::exchange(shards_[shard].spare, nullptr)); }
  // Frees the logs `shard` retired that no read can reach any more: cheap
  // when there are none; otherwise it asks the readers at most once per
  // retirement or per millisecond.
  void Reclaim(uint32_t shard);

  // Heap bytes of the logs, retired ones not yet freed included.
  size_t HeapBytes() const { return heap_bytes_.load(std::memory_order_relaxed); }

  // A log: its header, its entries in impress order, then the newest entry
  // of each bucket (numbered from 1; 0 for none), whose chain runs back
  // through `next`.
  struct Log {
    uint32_t cap;
    uint32_t bits;  // log2 of the buckets
    std::atomic<uint32_t> size;
    uint32_t pad;
    Log* retired_next;  // in its shard's limbo
    uint64_t epoch;     // when it was retired
    Entry* entries() { return reinterpret_cast<Entry*>(this + 1); }
    const Entry* entries() const { return reinterpret_cast<const Entry*>(this + 1); }
    std::atomic<uint16_t>* heads() {
      return reinterpret_cast<std::atomic<uint16_t>*>(entries() + cap);
    }
    const std::atomic<uint16_t>* heads() const {
      return reinterpret_cast<const std::atomic<uint16_t>*>(entries() + cap);
    }
    // Slots of a shard numbered densely (its pages in turn), folded into
    // the buckets: neighbouring slots, which a batch's entries of a
    // vector's bits mostly are, land in neighbouring buckets, so that an
    // append writes few cache lines of heads.
    uint32_t Bucket(uint32_t slot) const { return BucketOf(slot, bits); }
    static uint32_t BucketOf(uint32_t slot, uint32_t bits) {
      const uint32_t local = ((slot >> (8 + kShardBits)) << 8) | (slot & 0xFF);
      return (local ^ (local >> bits) ^ (local >> (2 * bits))) & ((uint32_t{1} << bits) - 1);
    }
    static uint32_t BitsFor(uint32_t cap) {
      uint32_t bits = 4;
      while ((uint32_t{1} << bits) < cap / 4) ++bits;
      return bits;
    }
    static size_t Bytes(uint32_t cap) {
      return sizeof(Log) + sizeof(Entry) * cap + sizeof(uint16_t) * (size_t{1} << BitsFor(cap));
    }
    // Writes entry i (numbered from 0) and makes it its bucket's newest: a
    // reader that sees the new head sees the entry, and passes over
    // entries past the length it read, which the writer publishes after.
    void Link(uint32_t i, uint32_t slot, uint16_t unit) {
      Link(heads()[Bucket(slot)], entries()[i], i, slot, unit);
    }
    // The same, given entry i's place and its bucket's head.
    static void Link(std::atomic<uint16_t>& head, Entry& entry, uint32_t i, uint32_t slot,
                     uint16_t unit) {
      entry = {slot, unit, head.load(std::memory_order_relaxed)};
      head.store(static_cast<uint16_t>(i + 1), std::memory_order_release);
    }
  };

 private:
  // f(entry number) for the entries of `slot` in `log` below `size`,
  // newest first.
  template <typename F>
  static void ForEachNewestFirst(const Log* log, uint32_t size, uint32_t slot, F&& f);
  template <typename F>
  static void ForEachIn(const Log* log, uint32_t size, uint32_t slot, F&& f);
  // A log of `cap` entries at least: the shard's spare when it is about
  // that large, so that the pages of a log just brought in are written
  // again rather than new ones faulted in.
  Log* NewLog(uint32_t shard, uint32_t cap);
  void FreeLog(Log* log);
  void Retire(uint32_t shard, Log* log);

  struct Shard {
    std::atomic<Log*> current{nullptr};
    // Where the current log's bucket heads lie and the bits that number
    // them, for PrefetchAppend: addresses only, never read through, so a
    // stale pair fetches a useless line and nothing worse.
    std::atomic<uintptr_t> heads_at{0};
    std::atomic<uint32_t> bits_at{0};
    std::atomic<Log*> sealed{nullptr};
    size_t reserved = 0;  // room in `current` reserved for writers
    // Retired logs, oldest first, tagged with their epochs.
    Log* limbo_head = nullptr;
    Log* limbo_tail = nullptr;
    Log* spare = nullptr;  // freed from the limbo, kept for the next log
    bool fresh = false;  // retired since the readers were last asked
    int64_t asked = 0;   // when, in microseconds
  };
  // Publishes `log` (null for none) as the current log of shard `s`.
  static void SetCurrent(Shard& s, Log* log) {
    s.current.store(log, std::memory_order_release);
    s.heads_at.store(log == nullptr ? 0 : reinterpret_cast<uintptr_t>(log->heads()),
                     std::memory_order_relaxed);
    s.bits_at.store(log == nullptr ? 0 : log->bits, std::memory_order_relaxed);
  }
  std::array<Shard, kShards> shards_;
  std::atomic<size_t> heap_bytes_{0};
};

template <typename F>
void PendingHints::ForEachNewestFirst(const Log* log, uint32_t size, uint32_t slot, F&& f) {
  if (size == 0) return;
  const Entry* entries = log->entries();
  // Entries past `size` came after the read, and are passed over.
  for (uint32_t i = log->heads()[log->Bucket(slot)].load(std::memory_order_acquire); i != 0;
       i = entries[i - 1].next) {
    if (i <= size && entries[i - 1].slot == slot) f(i);
  }
}

template <typename F>
void PendingHints::ForEachIn(const Log* log, uint32_t size, uint32_t slot, F&& f) {
  if (size == 0) return;
  // The chain runs newest first: its entries of the slot are reported in
  // reverse, from a buffer on the stack while they fit.
  constexpr size_t kOnStack = 64;
  std::array<uint16_t, kOnStack> found;
  std::vector<uint16_t> more;
  size_t n = 0;
  ForEachNewestFirst(log, size, slot, [&](uint32_t i) {
    if (n < kOnStack) {
      found[n] = static_cast<uint16_t>(i);
    } else {
      more.push_back(static_cast<uint16_t>(i));
    }
    ++n;
  });
  const Entry* entries = log->entries();
  for (size_t j = more.size(); j-- > 0;) f(entries[more[j] - 1].unit);
  for (size_t j = std::min(n, kOnStack); j-- > 0;) f(entries[found[j] - 1].unit);
}

template <typename F>
void PendingHints::ForEach(const Snapshot& snap, uint32_t slot, F&& f) {
  ForEachIn(snap.sealed, snap.sealed_size, slot, f);
  ForEachIn(snap.current, snap.current_size, slot, f);
}

inline bool PendingHints::AppendOne(uint32_t shard, uint32_t slot, uint16_t unit) {
  const Shard& s = shards_[shard];
  Log* log = s.current.load(std::memory_order_relaxed);
  if (log == nullptr) return false;
  const uint32_t n = log->size.load(std::memory_order_relaxed);
  if (n + s.reserved >= log->cap) return false;
  log->Link(n, slot, unit);
  log->size.store(n + 1, std::memory_order_release);
  return true;
}

template <typename F>
void PendingHints::GatherEach(const Snapshots& logs,
                              std::span<const uint32_t> slots, std::vector<uint16_t>* out,
                              F&& done) {
  // Each lane walks one slot's chains, the sealed log's and then the
  // current log's, one entry a turn, fetching the next entry as it goes;
  // the turns go round the lanes, so that a lane's fetch has the other
  // lanes' turns to arrive in.
  constexpr size_t kLanes = 16;
  struct Lane {
    const Snapshot* snap;
    const Log* log;  // the log walked: the sealed one, then the current one
    uint32_t size;   // of `log`, as the snapshot read it
    uint32_t slot;
    uint32_t at;         // the entry the lane reads next (from 1); 0 at the end
    uint32_t i;          // into `slots`
    uint32_t found;      // units found so far
    uint32_t in_sealed;  // of them, those of the sealed log
    bool sealed;         // walking the sealed log
  };
  // What each lane found, newest first. A slot with more entries than a
  // lane holds is walked again on its own (ForEach), which its length
  // amortizes.
  constexpr uint32_t kFound = 64;
  std::array<std::array<uint16_t, kFound>, kLanes> found;
  std::array<Lane, kLanes> lanes;
  auto head = [](const Log* log, uint32_t slot) -> uint32_t {
    const uint32_t at = log->heads()[log->Bucket(slot)].load(std::memory_order_acquire);
    if (at != 0) __builtin_prefetch(&log->entries()[at - 1]);
    return at;
  };
  size_t next = 0;  // the next slot a lane takes
  // Gives lane j the next slot with entries in the logs: false when none
  // is left.
  auto take = [&](size_t j) {
    Lane& l = lanes[j];
    for (; next < slots.size(); ++next) {
      const Snapshot& snap = logs[ShardOf(slots[next])];
      if (snap.empty()) continue;
      l.snap = &snap;
      l.slot = slots[next];
      l.i = static_cast<uint32_t>(next++);
      l.found = 0;
      l.in_sealed = 0;
      l.sealed = snap.sealed_size != 0;
      l.log = l.sealed ? snap.sealed : snap.current;
      l.size = l.sealed ? snap.sealed_size : snap.current_size;
      l.at = head(l.log, l.slot);
      return true;
    }
    return false;
  };
  size_t active = 0;
  while (active < kLanes && take(active)) ++active;
  while (active != 0) {
    for (size_t j = 0; j < active;) {
      Lane& l = lanes[j];
      if (l.at != 0) {
        const Entry& e = l.log->entries()[l.at - 1];
        // Entries past `size` came after the read, and are passed over.
        if (l.at <= l.size && e.slot == l.slot) {
          if (l.found == kFound) {
            // Too many for the lane: the whole slot on its own.
            const size_t from = out->size();
            ForEach(*l.snap, l.slot, [out](uint16_t u) { out->push_back(u); });
            done(size_t{l.i}, from, out->size() - from);
            // Nothing is left to walk or to hand on.
            l.at = 0;
            l.sealed = false;
            l.found = 0;
            continue;
          }
          found[j][l.found++] = e.unit;
        }
        l.at = e.next;
        if (l.at != 0) __builtin_prefetch(&l.log->entries()[l.at - 1]);
        ++j;
        continue;
      }
      if (l.sealed) {
        l.sealed = false;
        l.in_sealed = l.found;
        if (l.snap->current_size != 0) {
          l.log = l.snap->current;
          l.size = l.snap->current_size;
          l.at = head(l.log, l.slot);
          ++j;
          continue;
        }
      }
      if (l.found != 0) {
        const uint16_t* units = found[j].data();
        const size_t from = out->size();
        for (size_t k = l.in_sealed; k-- > 0;) out->push_back(units[k]);
        for (size_t k = l.found; k-- > l.in_sealed;) out->push_back(units[k]);
        done(size_t{l.i}, from, size_t{l.found});
      }
      if (take(j)) {
        ++j;
        continue;
      }
      // No slot is left for the lane: the last active lane takes its place.
      --active;
      if (j != active) {
        lanes[j] = lanes[active];
        found[j] = found[active];
      }
    }
  }
}

}  // namespace mirvanta::memory

#endif  // MIRVANTA_MEMORY_INDEX_PENDING_H_
