/*
 * Keeps each shard's pending hints in logs that readers use without a lock. A writer calls
 * Reserve, which may grow the log, then Append, which links the entries into bucket chains and
 * publishes them through the log's size. Seal sets the current log aside for Sealed to hand out,
 * and Unseal retires it. Replaced logs wait in a limbo list until Reclaim finds no read old enough
 * to hold them. The reserved count, spare and limbo are plain fields, so calls that change one
 * shard must not overlap.
 */
#include "internal/memory/index_pending.h"

#include <algorithm>
#include <array>
#include <new>
#include <utility>

#include "internal/memory/index_reclaim.h"

namespace mirvanta::memory {
namespace {

// Entries of a shard's first log.
constexpr uint32_t kFirstLog = 64;

}  // namespace

// Frees every log without looking at epochs, so no reader or writer may be active any more.
PendingHints::~PendingHints() {
  for (Shard& s : shards_) {
    FreeLog(s.current.load(std::memory_order_relaxed));
    FreeLog(s.sealed.load(std::memory_order_relaxed));
    FreeLog(s.spare);
    while (s.limbo_head != nullptr) {
      Log* next = s.limbo_head->retired_next;
      FreeLog(s.limbo_head);
      s.limbo_head = next;
    }
  }
}

PendingHints::Log* PendingHints::NewLog(uint32_t shard, uint32_t cap) {
  Log*& spare = shards_[shard].spare;
  Log* log = nullptr;
  // A spare is reused if it is big enough but not far too big: for cap 64, a spare of 256 is taken
  // and one of 512 is left.
  if (spare != nullptr && spare->cap >= cap && spare->cap / 4 <= cap) {
    log = std::exchange(spare, nullptr);
    // The real capacity is kept, because FreeLog subtracts the bytes worked out from it.
    cap = log->cap;
  } else {
    log = static_cast<Log*>(::operator new(Log::Bytes(cap)));
    heap_bytes_.fetch_add(Log::Bytes(cap), std::memory_order_relaxed);
  }
  log->cap = cap;
  log->bits = Log::BitsFor(cap);
  new (&log->size) std::atomic<uint32_t>(0);
  log->pad = 0;
  log->retired_next = nullptr;
  log->epoch = 0;
  // Head 0 means an empty bucket, which is why entries are numbered from 1. The entries stay
  // uninitialised; only those below size may be read.
  for (uint32_t b = 0; b < uint32_t{1} << log->bits; ++b) {
    new (&log->heads()[b]) std::atomic<uint16_t>(0);
  }
  return log;
}

void PendingHints::FreeLog(Log* log) {
  if (log == nullptr) return;
  heap_bytes_.fetch_sub(Log::Bytes(log->cap), std::memory_order_relaxed);
  ::operator delete(log);
}

void PendingHints::Retire(uint32_t shard, Log* log) {
  // After the store that unpublished it: no read that begins from now on
  // reaches it.
  log->epoch = AdvanceEpoch();
  log->retired_next = nullptr;
  Shard& s = shards_[shard];
  if (s.limbo_tail == nullptr) {
    s.limbo_head = log;
  } else {
    s.limbo_tail->retired_next = log;
  }
  s.limbo_tail = log;
  // Lets the next Reclaim skip its waiting time.
  s.fresh = true;
}

PendingHints::Snapshot PendingHints::Take(uint32_t shard) const {
  const Shard& s = shards_[shard];
  Snapshot snap;
  // Current is read before sealed, the reverse of Seal's stores, so a log moving between them is
  // not missed. It can turn up in both fields if Seal runs between the two loads.
  snap.current = s.current.load(std::memory_order_acquire);
  if (snap.current != nullptr) {
    snap.current_size = snap.current->size.load(std::memory_order_acquire);
  }
  snap.sealed = s.sealed.load(std::memory_order_acquire);
  if (snap.sealed != nullptr) snap.sealed_size = snap.sealed->size.load(std::memory_order_acquire);
  return snap;
}

bool PendingHints::Reserve(uint32_t shard, size_t more, size_t room) {
  Shard& s = shards_[shard];
  Log* old = s.current.load(std::memory_order_relaxed);
  // Counts room already promised to other writers as used.
  const size_t size = (old == nullptr ? 0 : old->size.load(std::memory_order_relaxed)) + s.reserved;
  if (size + more > kMaxLog) return false;
  if (old != nullptr && size + more <= old->cap) {
    s.reserved += more;
    return true;
  }
  // Doubles, or jumps straight to what is needed: 60 entries in a log of 64 with 10 more give 128.
  // The cap at kMaxLog still fits them, as larger sums were refused above.
  size_t cap = old == nullptr ? std::max<size_t>(room, kFirstLog) : 2 * size_t{old->cap};
  cap = std::min<size_t>(std::max(cap, size + more), kMaxLog);
  // May throw; nothing has changed by then, so the old log and the reserved count stay valid.
  Log* log = NewLog(shard, static_cast<uint32_t>(cap));
  if (old != nullptr) {
    // The same entries under the same numbers, chained anew for the new
    // buckets.
    const uint32_t n = old->size.load(std::memory_order_relaxed);
    Entry* entries = log->entries();
    std::atomic<uint16_t>* heads = log->heads();
    for (uint32_t i = 0; i < n; ++i) {
      entries[i] = old->entries()[i];
      std::atomic<uint16_t>& head = heads[log->Bucket(entries[i].slot)];
      // Replaces the link copied from the old log, whose chains followed its own buckets. Relaxed
      // stores are enough, as no reader has this log before SetCurrent.
      entries[i].next = head.load(std::memory_order_relaxed);
      head.store(static_cast<uint16_t>(i + 1), std::memory_order_relaxed);
    }
    log->size.store(n, std::memory_order_relaxed);
  }
  SetCurrent(s, log);
  if (old != nullptr) Retire(shard, old);
  s.reserved += more;
  return true;
}

void PendingHints::Append(uint32_t shard, std::span<const uint32_t> slots,
                          std::span<const uint16_t> units) {
  if (slots.empty()) return;
  // Needs an earlier Reserve of at least this many entries: there is no capacity check here, and
  // units must be as long as slots.
  shards_[shard].reserved -= slots.size();
  Log* log = shards_[shard].current.load(std::memory_order_relaxed);
  const uint32_t n = log->size.load(std::memory_order_relaxed);
  // Read once: the entries' stores could otherwise alias the header.
  const uint32_t bits = log->bits;
  std::atomic<uint16_t>* const heads = log->heads();
  Entry* const out = log->entries() + n;
  const size_t count = slots.size();
  // Each entry's bucket is worked out once, kAhead entries before it is
  // linked, and its head fetched then, so that the heads' misses overlap.
  constexpr size_t kAhead = 32;
  std::array<uint32_t, kAhead> ahead;
  for (size_t j = 0; j < std::min(kAhead, count); ++j) {
    ahead[j] = Log::BucketOf(slots[j], bits);
    __builtin_prefetch(&heads[ahead[j]], 1);
  }
  for (size_t j = 0; j < count; ++j) {
    // The array works as a ring. With 40 slots, step 3 uses place 3 and refills it with the bucket
    // of slot 35, which step 35 then takes; from step 8 on nothing is left to refill.
    const uint32_t bucket = ahead[j % kAhead];
    if (j + kAhead < count) {
      const uint32_t later = Log::BucketOf(slots[j + kAhead], bits);
      ahead[j % kAhead] = later;
      __builtin_prefetch(&heads[later], 1);
    }
    Log::Link(heads[bucket], out[j], static_cast<uint32_t>(n + j), slots[j], units[j]);
  }
  // Stored once after the whole batch, so a snapshot's size covers all of it or none. The release
  // pairs with the acquire in Take.
  log->size.store(n + static_cast<uint32_t>(count), std::memory_order_release);
}

uint32_t PendingHints::CurrentSize(uint32_t shard) const {
  const Log* log = shards_[shard].current.load(std::memory_order_relaxed);
  return log == nullptr ? 0 : log->size.load(std::memory_order_relaxed);
}

bool PendingHints::Seal(uint32_t shard, size_t room) {
  Shard& s = shards_[shard];
  Log* log = s.current.load(std::memory_order_relaxed);
  if (log == nullptr || log->size.load(std::memory_order_relaxed) == 0) return false;
  // One sealed log at a time: Unseal must come first. The current log keeps taking entries
  // meanwhile.
  if (s.sealed.load(std::memory_order_relaxed) != nullptr) return false;
  // Room that writers reserved moves to the next log.
  Log* next = nullptr;
  // Those writers will call Append without another Reserve, so they need a current log with room;
  // otherwise it stays null until the next Reserve. If memory runs out, nothing is sealed.
  if (s.reserved != 0) {
    try {
      const size_t cap = std::min<size_t>(std::max(room, s.reserved), kMaxLog);
      next = NewLog(shard, static_cast<uint32_t>(cap));
    } catch (const std::bad_alloc&) {
      return false;
    }
  }
  // Sealed before the current log goes, so that a reader that read the
  // current log as null finds it sealed.
  s.sealed.store(log, std::memory_order_release);
  SetCurrent(s, next);
  return true;
}

std::span<const PendingHints::Entry> PendingHints::Sealed(uint32_t shard) const {
  const Log* log = shards_[shard].sealed.load(std::memory_order_acquire);
  if (log == nullptr) return {};
  // The size no longer changes, since Append writes to the current log only. The span is valid
  // until the log is unsealed and reclaimed.
  return {log->entries(), log->size.load(std::memory_order_relaxed)};
}

void PendingHints::Unseal(uint32_t shard) {
  Shard& s = shards_[shard];
  Log* log = s.sealed.load(std::memory_order_relaxed);
  if (log == nullptr) return;
  s.sealed.store(nullptr, std::memory_order_release);
  Retire(shard, log);
}

void PendingHints::Reclaim(uint32_t shard) {
  Shard& s = shards_[shard];
  if (s.limbo_head == nullptr) return;
  const int64_t now = NowMicros();
  // With nothing newly retired, the read epochs are asked for at most once per 1000 microseconds.
  if (!s.fresh && now - s.asked < 1000) return;
  s.fresh = false;
  s.asked = now;
  // Epochs only grow along the limbo, so what may go is a prefix.
  const uint64_t oldest = OldestReadEpoch();
  while (s.limbo_head != nullptr && s.limbo_head->epoch <= oldest) {
    Log* next = s.limbo_head->retired_next;
    Log* freed = s.limbo_head;
    // Keeps the larger log as the spare and frees the other: with a spare of 64 and a freed log of
    // 128, the 64 goes. With no spare yet, FreeLog gets null and does nothing.
    if (s.spare == nullptr || s.spare->cap < freed->cap) std::swap(s.spare, freed);
    FreeLog(freed);
    s.limbo_head = next;
  }
  // Otherwise Retire would link the next log to one that is gone.
  if (s.limbo_head == nullptr) s.limbo_tail = nullptr;
}

}  // namespace mirvanta::memory
