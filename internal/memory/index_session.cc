#include "internal/memory/index_session.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "internal/memory/index_records.h"

namespace mirvanta::memory {
namespace {

using base::Code;
using base::Error;

// Entries a slot's record has room for when it is first used.
constexpr size_t kFirstRecordEntries = 8;

// One bit per possible 16-bit hint: 8 KiB.
class SeenSet {
 public:
  // True when `hint` was seen before in this iteration; marks it seen.
  bool TestAndSet(uint32_t hint) {
    uint64_t& word = words_[hint >> 6];
    const uint64_t bit = uint64_t{1} << (hint & 63);
    if (word & bit) return true;
    if (word == 0) touched_.push_back(hint >> 6);
    word |= bit;
    return false;
  }

  // Clears the words this iteration set, and nothing else.
  void Clear() {
    for (uint32_t w : touched_) words_[w] = 0;
    touched_.clear();
  }

  // The set's words, for a reader that clears what it sets itself.
  uint64_t* words() { return words_.data(); }

  const void* owner = nullptr;  // the index iterating with this set
  std::vector<uint16_t> scratch;  // hints a reader gathers, kept for reuse

 private:
  std::array<uint64_t, (uint32_t{1} << 16) / 64> words_{};
  std::vector<uint32_t> touched_;  // indexes of the words that are not 0
};

// The seen-sets of one thread, one per nesting depth of iterations: a
// callback may iterate another index, which then takes the next set. Sets
// are made once per thread and depth and reused by every later iteration.
struct SeenSetStack {
  std::vector<std::unique_ptr<SeenSet>> sets;
  size_t depth = 0;  // sets[0..depth) are in use

  bool Iterating(const void* index) const {
    for (size_t i = 0; i < depth; ++i) {
      if (sets[i]->owner == index) return true;
    }
    return false;
  }
};

thread_local SeenSetStack seen_sets;

// Takes the thread's next seen-set for one iteration and gives it back clear.
class SeenSetScope {
 public:
  explicit SeenSetScope(const void* index) {
    if (seen_sets.depth == seen_sets.sets.size()) {
      seen_sets.sets.push_back(std::make_unique<SeenSet>());
    }
    set_ = seen_sets.sets[seen_sets.depth++].get();
    set_->owner = index;
  }
  ~SeenSetScope() {
    set_->Clear();
    set_->owner = nullptr;
    --seen_sets.depth;
  }
  SeenSetScope(const SeenSetScope&) = delete;
  SeenSetScope& operator=(const SeenSetScope&) = delete;

  SeenSet& set() { return *set_; }

 private:
  SeenSet* set_;
};

Error Reentered(const char* what) {
  return Error::Refuse(
      base::Misuse::BadValue,
      base::Sprintf("%s of a session index from a callback of its own iteration", what));
}

Error Misaligned(uint32_t slot, size_t length, int64_t stride) {
  return Error::Newf(Code::FailedPrecondition,
                     "index record of slot %u has %zu bytes, not a multiple of the stride %lld",
                     slot, length, static_cast<long long>(stride));
}

// Reports each distinct hint of one record kept as bytes, read with `layout`.
Error IterateRecord(const std::shared_ptr<base::Context>& ctx, const void* index, uint32_t slot,
                    std::span<const uint8_t> record, const IndexEntryLayout& layout,
                    const IndexEntryCallback& cb) {
  if (record.empty()) return Error();
  if (record.size() % static_cast<size_t>(layout.Stride) != 0) {
    return Misaligned(slot, record.size(), layout.Stride);
  }
  SeenSetScope scope(index);
  SeenSet& seen = scope.set();
  if (layout.BareHints()) {
    for (size_t pt = 0; pt + 1 < record.size(); pt += 2) {
      const uint32_t hint = (uint32_t{record[pt]} << 8) | record[pt + 1];
      if (seen.TestAndSet(hint)) continue;
      if (Error err = cb(ctx, hint, std::string_view()); !err.ok()) return err;
    }
    return Error();
  }
  for (size_t pt = 0; pt < record.size(); pt += static_cast<size_t>(layout.Stride)) {
    base::Result<IndexEntry> entry = layout.LoadFrom(record, static_cast<int64_t>(pt));
    if (!entry.ok()) return entry.error();
    const uint32_t hint = entry->Hint();
    if (seen.TestAndSet(hint)) continue;
    const std::string debug = entry->Debug();
    if (Error err = cb(ctx, hint, debug); !err.ok()) return err;
  }
  return Error();
}

// The records' lock of a shard: a reader-writer lock under which a reader
// waits only while a writer holds the lock, never for one that is only
// waiting, so read locks of several indexes nest in any order on any
// thread without a deadlock, whatever the writers do. A writer waits until
// no reader holds the lock (readers coming and going all the while may
// keep it waiting). Meets the requirements of std::unique_lock and
// std::shared_lock.
class RecordsMutex {
 public:
  RecordsMutex() = default;
  RecordsMutex(const RecordsMutex&) = delete;
  RecordsMutex& operator=(const RecordsMutex&) = delete;

  void lock_shared() {
    uint32_t s = state_.load(std::memory_order_relaxed);
    for (;;) {
      if (s & kWriter) {
        state_.wait(s);
        s = state_.load(std::memory_order_relaxed);
      } else if (state_.compare_exchange_weak(s, s + 1, std::memory_order_acquire,
                                              std::memory_order_relaxed)) {
        return;
      }
    }
  }

  void unlock_shared() {
    if (state_.fetch_sub(1) == 1 && waiting_.load() != 0) state_.notify_all();
  }

  bool try_lock() {
    uint32_t free = 0;
    return state_.compare_exchange_strong(free, kWriter, std::memory_order_acquire,
                                          std::memory_order_relaxed);
  }

  void lock() {
    if (try_lock()) return;
    // Announced before the state is read again, so that the last reader to
    // leave either sees a writer waiting and wakes it, or left before.
    waiting_.fetch_add(1);
    uint32_t s = 0;
    while (!state_.compare_exchange_weak(s, kWriter)) {
      if (s != 0) {
        state_.wait(s);
        s = 0;
      }
    }
    waiting_.fetch_sub(1);
  }

  void unlock() {
    state_.store(0, std::memory_order_release);
    state_.notify_all();
  }

 private:
  static constexpr uint32_t kWriter = uint32_t{1} << 31;
  std::atomic<uint32_t> state_{0};    // kWriter, or the number of readers
  std::atomic<uint32_t> waiting_{0};  // writers waiting in lock()
};

// The index keeps its entries as bare hints (HintRecords) for as long as
// every impression used the 2-byte layout, which is what the records'
// bytes would be. An impression under another layout turns the records of
// the shards it touches into bytes (IndexRecords), which from then on are
// appended to and read exactly as the layout in force says, mismatches
// refused. Readers under another layout see a compact record as the bytes
// it stands for.
//
// Slots are spread over kShards shards by their page (slot / 256). A
// writer of bare hints does not touch a shard's records: it stages its
// entries in the shard's buffer under a lock of their own, held for a copy,
// and returns. The buffer reaches the records in one grouped append (a
// flush) under the records' write lock, so that each page's records come
// in from memory once for many entries: by the writer that fills the
// buffer, and by a reader before it reads, each only when it can take the
// write lock without waiting (a writer far past the buffer's room waits).
//
// A shard's entries are its records, then the entries a failed flush took
// (`flushing`), then the staged ones, in impress order. A reader holds the
// records' read lock, under which no flush runs, and reads the records and,
// under the staging lock, the slot's entries that wait, so it sees every
// impression that returned before it began, and of those running alongside
// it, each batch's entries of its slot whole or not at all. The waiting
// entries are found through `overlay`, the same map as the records, which
// readers extend under the staging lock to cover what was staged since and
// a flush empties.
//
// Locks are taken in one order: records' locks before staging locks, and
// each kind in shard order. A batch holds the staging locks of every shard
// it touches while it copies, so it is staged whole or, when an allocation
// fails, not at all; a batch under another layout holds the records' write
// locks of every shard it touches. A probe's count holds every shard's read
// lock at once.
//
// When an allocation fails, std::bad_alloc reaches the caller of Impress,
// ImpressAll, Iterate or CountHints, and the index holds what it held
// before the call. A flush that a call makes on the side (of entries that
// are already part of the index) keeps its entries waiting when it fails,
// and the call goes on.
class SessionIndex final : public AssociativeIndex {
 public:
  explicit SessionIndex(std::shared_ptr<const api::IndexOpt> opt) : opt_(std::move(opt)) {}

  Error Impress(const std::shared_ptr<base::Context>& ctx, uint32_t slot, uint64_t domain,
                uint64_t target, std::string_view debug) override {
    const IndexImpression one{slot, target, debug};
    return ImpressAll(ctx, domain, std::span<const IndexImpression>(&one, 1));
  }

  Error ImpressAll(const std::shared_ptr<base::Context>&, uint64_t,
                   std::span<const IndexImpression> batch) override {
    if (batch.empty()) return Error();
    // The write lock would wait forever for this thread's own read lock.
    if (seen_sets.Iterating(this)) return Reentered("Impress");
    const IndexEntryLayout layout = IndexEntryPrototype16()->Load();
    if (Error err = layout.Check(); !err.ok()) return err;
    const bool bare = layout.BareEntries();
    if (bare && batch.size() == 1 && StageOne(batch[0])) return Error();
    // Kept per thread: no call out of the index runs while it is in use.
    thread_local Parts parts;
    parts.Split(batch);
    if (bare && StageAll(parts)) return Error();
    return WriteLocked(batch, parts, layout);
  }

  memory::IndexEntryPrototype IndexEntryPrototype() const override {
    return *IndexEntryPrototype16();
  }

  std::shared_ptr<const api::IndexOpt> IndexOpt() const override { return opt_; }

  Error Iterate(const std::shared_ptr<base::Context>& ctx, uint32_t slot,
                const IndexEntryCallback& cb) const override {
    if (seen_sets.Iterating(this)) return Reentered("Iterate");
    const IndexEntryLayout layout = IndexEntryPrototype16()->Load();
    if (Error err = layout.Check(); !err.ok()) return err;

    HintRecords::DeferredFrees frees;  // freed after the locks
    const Shard& sh = shards_[ShardOf(slot)];
    TryFlush(sh);
    std::shared_lock lock(sh.mu);
    if (!sh.compact) return IterateRecord(ctx, this, slot, sh.records.Find(slot), layout, cb);
    const uint32_t local = LocalSlot(slot);
    SeenSetScope scope(this);
    std::vector<uint16_t>& waiting = scope.set().scratch;
    waiting.clear();
    WaitingHints(sh, local, &waiting);
    if (!layout.BareHints()) {
      std::vector<uint8_t> record;
      auto add = [&record](uint16_t h) {
        record.push_back(static_cast<uint8_t>(h >> 8));
        record.push_back(static_cast<uint8_t>(h));
      };
      sh.hints.ForEach(local, add);
      for (const uint16_t h : waiting) add(h);
      return IterateRecord(ctx, this, slot, record, layout, cb);
    }
    SeenSet& seen = scope.set();
    Error err;
    auto report = [&](uint16_t h) {
      if (!err.ok() || seen.TestAndSet(h)) return;
      err = cb(ctx, h, std::string_view());
    };
    sh.hints.ForEach(local, report);
    for (const uint16_t h : waiting) report(h);
    return err;
  }

  Error CountHints(const std::shared_ptr<base::Context>& ctx, std::span<const uint32_t> slots,
                   std::span<uint32_t> counts, std::vector<uint16_t>* touched) const override {
    if (seen_sets.Iterating(this)) return Reentered("Iterate");
    const IndexEntryLayout layout = IndexEntryPrototype16()->Load();
    if (Error err = layout.Check(); !err.ok()) return err;
    if (layout.BareHints() && counts.size() >= kHintCount) {
      HintRecords::DeferredFrees frees;  // freed after the locks
      for (const Shard& sh : shards_) TryFlush(sh);
      std::array<std::shared_lock<RecordsMutex>, kShards> locks;
      bool compact = true;
      for (uint32_t k = 0; k < kShards; ++k) {
        locks[k] = std::shared_lock(shards_[k].mu);
        compact = compact && shards_[k].compact;
      }
      if (compact) {
        uint32_t waiting = 0;  // shards with entries waiting, one bit each
        for (uint32_t k = 0; k < kShards; ++k) {
          if (shards_[k].pending.load(std::memory_order_acquire)) waiting |= uint32_t{1} << k;
        }
        if (waiting == 0) {
          CountCompact(slots, counts.data(), touched, nullptr);
          return Error();
        }
        thread_local Waiting extra;
        CollectWaiting(slots, waiting, &extra);
        CountCompact(slots, counts.data(), touched, &extra);
        return Error();
      }
    }
    return AssociativeIndex::CountHints(ctx, slots, counts, touched);
  }

  size_t HeapBytes() const {
    size_t bytes = 0;
    for (const Shard& sh : shards_) {
      std::shared_lock lock(sh.mu);
      bytes += sh.hints.HeapBytes() + sh.flushing.HeapBytes();
      std::lock_guard staging(sh.stage_mu);
      bytes += sh.staged.HeapBytes() + sh.overlay.HeapBytes();
    }
    return bytes;
  }

 private:
  static constexpr size_t kHintCount = size_t{1} << 16;
  // The most slots a probe counted through the tally may have: the slot
  // numbers and the counts of the tally's words fit 16 bits.
  static constexpr size_t kTallySlots = 0xFFFF;
  static constexpr uint32_t kShardBits = 4;
  static constexpr uint32_t kShards = uint32_t{1} << kShardBits;

  // Entries of bare hints waiting for a flush, by local slot, in order.
  struct Staged {
    std::vector<uint32_t> slots;
    std::vector<uint16_t> hints;
    size_t size() const { return slots.size(); }
    bool empty() const { return slots.empty(); }
    // Room for `n` more, grown geometrically; the appends that follow
    // cannot fail.
    void Reserve(size_t n) {
      const size_t want = slots.size() + n;
      if (want > slots.capacity()) slots.reserve(std::max(want, 2 * slots.capacity()));
      if (want > hints.capacity()) hints.reserve(std::max(want, 2 * hints.capacity()));
    }
    size_t HeapBytes() const {
      return slots.capacity() * sizeof(uint32_t) + hints.capacity() * sizeof(uint16_t);
    }
  };

  // A batch by shard, as bare hints: shard k's entries are slots[i] (local
  // slots) and hints[i] for i in [at[k], at[k + 1]), in batch order.
  struct Parts {
    std::array<uint32_t, kShards + 1> at{};
    std::vector<uint32_t> slots;
    std::vector<uint16_t> hints;

    void Split(std::span<const IndexImpression> batch) {
      slots.resize(batch.size());
      hints.resize(batch.size());
      at.fill(0);
      for (const IndexImpression& e : batch) ++at[ShardOf(e.slot) + 1];
      for (uint32_t k = 0; k < kShards; ++k) at[k + 1] += at[k];
      std::array<uint32_t, kShards> fill{};
      for (const IndexImpression& e : batch) {
        const uint32_t k = ShardOf(e.slot);
        const uint32_t i = at[k] + fill[k]++;
        slots[i] = LocalSlot(e.slot);
        hints[i] = static_cast<uint16_t>(e.target >> 48);
      }
    }
    size_t Of(uint32_t k) const { return at[k + 1] - at[k]; }
    // The first n entries of shard k.
    std::span<const uint32_t> SlotsOf(uint32_t k, size_t n) const {
      return {slots.data() + at[k], n};
    }
    std::span<const uint16_t> HintsOf(uint32_t k, size_t n) const {
      return {hints.data() + at[k], n};
    }
  };

  // The entries that wait (not yet in the records) of each slot of a
  // probe: those of slots[i] are hints[begin[i]..begin[i + 1]).
  struct Waiting {
    std::vector<uint32_t> begin;
    std::vector<uint16_t> hints;
    std::span<const uint16_t> Of(size_t i) const {
      return {hints.data() + begin[i], begin[i + 1] - begin[i]};
    }
  };

  // A shard holds at most this many staged entries before a writer
  // flushes: a sixteenth of its entries, within these bounds. Past the
  // hard bound (readers holding the records all the while) a writer waits
  // for them rather than staging more.
  static constexpr size_t kMinStaged = 1024;
  static constexpr size_t kMaxStaged = 32768;
  static constexpr size_t kHardStaged = 8 * kMaxStaged;
  static constexpr size_t kStagedPerPage = 512;

  struct Shard {
    mutable RecordsMutex mu;  // the records
    // Written under mu and stage_mu both, so read under either.
    bool compact = true;
    mutable HintRecords hints;     // guarded by mu, by local slot, while compact
    IndexRecords records;          // guarded by mu, by slot, once not compact
    // Entries a flush took and could not bring into the records, which
    // come before the staged ones; guarded by mu.
    mutable Staged flushing;
    mutable std::mutex stage_mu;   // taken after mu when both are held
    mutable Staged staged;         // guarded by stage_mu
    // flushing + staged[0, covered - flushing.size()), by local slot, for
    // readers; guarded by stage_mu (and mu, which a reader holds shared).
    mutable HintRecords overlay;
    mutable size_t covered = 0;        // guarded by stage_mu
    mutable size_t room = kMinStaged;  // guarded by stage_mu
    // Whether `flushing` or `staged` hold entries: written under
    // stage_mu, read without it by readers deciding whether to flush.
    mutable std::atomic<bool> pending{false};
  };

  // Stages one entry of a bare hint; false, with nothing staged, when its
  // shard has left the compact form. Flushes the buffer it fills when it
  // can.
  bool StageOne(const IndexImpression& e) {
    Shard& sh = shards_[ShardOf(e.slot)];
    const uint32_t local = LocalSlot(e.slot);
    const auto hint = static_cast<uint16_t>(e.target >> 48);
    size_t held = 0, room = 0;
    {
      std::lock_guard staging(sh.stage_mu);
      if (!sh.compact) return false;
      held = StageLocked(sh, {&local, 1}, {&hint, 1});
      room = sh.room;
    }
    if (held >= room) FlushFull(sh, held);
    return true;
  }

  // Stages a batch of bare hints, holding the staging locks of every shard
  // it touches; false, with nothing staged, when one of them has left the
  // compact form. Flushes the buffers it fills when it can.
  bool StageAll(const Parts& parts) {
    std::array<size_t, kShards> held{};
    std::array<size_t, kShards> room{};
    {
      std::array<std::unique_lock<std::mutex>, kShards> staging;
      for (uint32_t k = 0; k < kShards; ++k) {
        if (parts.Of(k) == 0) continue;
        staging[k] = std::unique_lock(shards_[k].stage_mu);
        if (!shards_[k].compact) return false;
      }
      for (uint32_t k = 0; k < kShards; ++k) {
        if (parts.Of(k) != 0) shards_[k].staged.Reserve(parts.Of(k));
      }
      for (uint32_t k = 0; k < kShards; ++k) {
        if (parts.Of(k) == 0) continue;
        held[k] = StageLocked(shards_[k], parts.SlotsOf(k, parts.Of(k)),
                              parts.HintsOf(k, parts.Of(k)));
        room[k] = shards_[k].room;
      }
    }
    for (uint32_t k = 0; k < kShards; ++k) {
      if (parts.Of(k) != 0 && held[k] >= room[k]) FlushFull(shards_[k], held[k]);
    }
    return true;
  }

  // Appends entries (local slots) to the shard's staging buffer, under its
  // staging lock; returns how many it holds. Fails only when the buffer
  // has to grow and cannot, before it changes.
  static size_t StageLocked(Shard& sh, std::span<const uint32_t> local,
                            std::span<const uint16_t> hints) {
    sh.staged.Reserve(local.size());
    sh.staged.slots.insert(sh.staged.slots.end(), local.begin(), local.end());
    sh.staged.hints.insert(sh.staged.hints.end(), hints.begin(), hints.end());
    sh.pending.store(true, std::memory_order_release);
    return sh.staged.size();
  }

  // Writes a batch holding the records' write locks of every shard it
  // touches: under another layout, as bytes, turning compact shards into
  // bytes first; under the 2-byte layout (some shard having left the
  // compact form), as bytes where the shard has left it and staged where
  // not. Entries go in batch order up to the first whose record is not a
  // whole number of entries, which is refused; when an allocation fails,
  // none goes in.
  Error WriteLocked(std::span<const IndexImpression> batch, const Parts& parts,
                    const IndexEntryLayout& layout) {
    const bool bare = layout.BareEntries();
    const size_t stride = bare ? 2 : static_cast<size_t>(layout.Stride);
    // The entries' bytes, and room to note the records' lengths, made
    // before any lock is taken.
    std::vector<uint8_t> bytes;
    bytes.reserve(batch.size() * stride);
    // (Every entry of a layout that passed Check is `stride` bytes.)
    for (const IndexImpression& e : batch) {
      (bare ? IndexEntry::Hint16(e.target) : layout.New(e.target, e.debug)).AppendTo(&bytes);
    }
    // The length of each record before its append, to take them back.
    std::vector<size_t> before(batch.size());

    std::array<std::unique_lock<RecordsMutex>, kShards> locks;
    for (uint32_t k = 0; k < kShards; ++k) {
      if (parts.Of(k) != 0) locks[k] = std::unique_lock(shards_[k].mu);
    }
    if (!bare) {
      for (uint32_t k = 0; k < kShards; ++k) {
        if (parts.Of(k) != 0 && shards_[k].compact) ToBytes(shards_[k], k);
      }
    }
    // Appends of whole entries keep a record's length a multiple of the
    // stride or not, so the records as they stand decide the refusal.
    size_t end = batch.size();
    Error refused;
    for (size_t i = 0; i < batch.size(); ++i) {
      const Shard& sh = shards_[ShardOf(batch[i].slot)];
      if (sh.compact) continue;
      const size_t length = sh.records.Find(batch[i].slot).size();
      if (length % stride != 0) {
        end = i;
        refused = Misaligned(batch[i].slot, length, static_cast<int64_t>(stride));
        break;
      }
    }
    // Entries of compact shards (under the 2-byte layout only) are staged:
    // those before `end`, the first ones of each shard's part.
    std::array<size_t, kShards> staged_of{};
    for (size_t i = 0; i < end; ++i) ++staged_of[ShardOf(batch[i].slot)];
    std::array<std::unique_lock<std::mutex>, kShards> staging;
    for (uint32_t k = 0; k < kShards; ++k) {
      if (parts.Of(k) == 0 || !shards_[k].compact) continue;
      staging[k] = std::unique_lock(shards_[k].stage_mu);
      shards_[k].staged.Reserve(staged_of[k]);
    }
    size_t i = 0;
    try {
      for (; i < end; ++i) {
        const IndexImpression& e = batch[i];
        Shard& sh = shards_[ShardOf(e.slot)];
        if (sh.compact) continue;
        std::vector<uint8_t>& record = sh.records.Open(e.slot, stride * kFirstRecordEntries);
        before[i] = record.size();
        const uint8_t* entry = bytes.data() + i * stride;
        record.insert(record.end(), entry, entry + stride);
      }
    } catch (...) {
      while (i-- > 0) {
        Shard& sh = shards_[ShardOf(batch[i].slot)];
        if (!sh.compact) sh.records.Truncate(batch[i].slot, before[i]);
      }
      throw;
    }
    for (uint32_t k = 0; k < kShards; ++k) {
      if (staging[k].owns_lock() && staged_of[k] != 0) {
        (void)StageLocked(shards_[k], parts.SlotsOf(k, staged_of[k]),
                          parts.HintsOf(k, staged_of[k]));
      }
    }
    return refused;
  }

  // A writer's flush of a buffer it filled: when no one holds the records,
  // or once they are free when the buffer is far past its room.
  static void FlushFull(const Shard& sh, size_t held) {
    HintRecords::DeferredFrees frees;  // freed after the lock
    std::unique_lock lock(sh.mu, std::try_to_lock);
    if (!lock.owns_lock()) {
      if (held < kHardStaged) return;  // the next writer or reader flushes
      lock.lock();
    }
    FlushKeepingOnFailure(sh);
  }

  // A reader's flush of what waits, when it can take the write lock
  // without waiting; otherwise the reader reads the waiting entries.
  static void TryFlush(const Shard& sh) {
    if (!sh.pending.load(std::memory_order_acquire)) return;
    HintRecords::DeferredFrees frees;  // freed after the lock
    std::unique_lock lock(sh.mu, std::try_to_lock);
    if (lock.owns_lock()) FlushKeepingOnFailure(sh);
  }

  // A flush on the side of a call: the entries it cannot bring in for want
  // of memory stay waiting, where reads find them, and the call goes on.
  static void FlushKeepingOnFailure(const Shard& sh) {
    try {
      Flush(sh);
    } catch (const std::bad_alloc&) {
    }
  }

  // Brings the shard's waiting entries into its records; under mu held
  // for writing. When an allocation fails, they all still wait.
  static void Flush(const Shard& sh) {
    {
      std::lock_guard staging(sh.stage_mu);
      if (sh.staged.empty()) {
        if (sh.flushing.empty()) return;
      } else if (sh.flushing.empty()) {
        std::swap(sh.staged, sh.flushing);
      } else {
        // What a failed flush left comes first. The overlay's order
        // (flushing, then staged) is the same before and after.
        sh.flushing.Reserve(sh.staged.size());
        sh.flushing.slots.insert(sh.flushing.slots.end(), sh.staged.slots.begin(),
                                 sh.staged.slots.end());
        sh.flushing.hints.insert(sh.flushing.hints.end(), sh.staged.hints.begin(),
                                 sh.staged.hints.end());
        sh.staged.slots.clear();
        sh.staged.hints.clear();
      }
    }
    sh.hints.AppendAll(sh.flushing.slots, sh.flushing.hints);
    const size_t room = std::clamp(sh.hints.size() / 16, kMinStaged,
                                   std::max(kMaxStaged, kStagedPerPage * sh.hints.pages()));
    Staged drained;
    HintRecords overlay;
    {
      std::lock_guard staging(sh.stage_mu);
      std::swap(drained, sh.flushing);
      sh.overlay.swap(overlay);
      sh.covered = 0;
      sh.room = room;
      sh.pending.store(!sh.staged.empty(), std::memory_order_release);
      // The drained buffer comes back for the next entries unless writers
      // have begun another meanwhile; one buffer's room is all a shard keeps.
      if (sh.staged.empty() && sh.staged.slots.capacity() < drained.slots.capacity()) {
        drained.slots.clear();
        drained.hints.clear();
        std::swap(sh.staged, drained);
      }
    }
  }

  // Extends the overlay over every waiting entry; under stage_mu, with mu
  // held. When an allocation fails the overlay stays as it was.
  static void Cover(const Shard& sh) {
    const size_t flushing = sh.flushing.size();
    if (sh.covered < flushing) {
      sh.overlay.AppendAll(std::span(sh.flushing.slots).subspan(sh.covered),
                           std::span(sh.flushing.hints).subspan(sh.covered));
      sh.covered = flushing;
    }
    const size_t from = sh.covered - flushing;
    if (from < sh.staged.size()) {
      sh.overlay.AppendAll(std::span(sh.staged.slots).subspan(from),
                           std::span(sh.staged.hints).subspan(from));
      sh.covered = flushing + sh.staged.size();
    }
  }

  // Appends the waiting hints of local slot `local` to *out, in order;
  // under mu held shared.
  static void WaitingHints(const Shard& sh, uint32_t local, std::vector<uint16_t>* out) {
    if (!sh.pending.load(std::memory_order_acquire)) return;
    std::lock_guard staging(sh.stage_mu);
    Cover(sh);
    sh.overlay.ForEach(local, [out](uint16_t h) { out->push_back(h); });
  }

  // The waiting hints of each slot of a probe, from the shards of
  // `waiting` (one bit each); under every shard's read lock.
  void CollectWaiting(std::span<const uint32_t> slots, uint32_t waiting, Waiting* out) const {
    std::array<std::unique_lock<std::mutex>, kShards> staging;
    for (uint32_t k = 0; k < kShards; ++k) {
      if ((waiting >> k & 1) == 0) continue;
      staging[k] = std::unique_lock(shards_[k].stage_mu);
      Cover(shards_[k]);
    }
    out->begin.resize(slots.size() + 1);
    out->hints.clear();
    for (size_t i = 0; i < slots.size(); ++i) {
      out->begin[i] = static_cast<uint32_t>(out->hints.size());
      const uint32_t k = ShardOf(slots[i]);
      if ((waiting >> k & 1) == 0) continue;
      shards_[k].overlay.ForEach(LocalSlot(slots[i]),
                                 [out](uint16_t h) { out->hints.push_back(h); });
    }
    out->begin[slots.size()] = static_cast<uint32_t>(out->hints.size());
  }

  // Pages are dealt to the shards in turn; a shard's records see the slot
  // without the shard's bits, so that its pages are numbered densely.
  static uint32_t ShardOf(uint32_t slot) { return (slot >> 8) & (kShards - 1); }
  static uint32_t LocalSlot(uint32_t slot) {
    return ((slot >> (8 + kShardBits)) << 8) | (slot & 0xFF);
  }
  static uint32_t GlobalSlot(uint32_t shard, uint32_t local) {
    return ((local >> 8) << (8 + kShardBits)) | (shard << 8) | (local & 0xFF);
  }

  // Turns a shard's compact records, and what waits, into bytes; under its
  // write lock. The bytes are made whole before the shard takes them, so
  // that a failed allocation leaves it compact, as it was.
  static void ToBytes(Shard& sh, uint32_t shard) {
    IndexRecords bytes;
    auto add = [&bytes, shard](uint32_t local, uint16_t h) {
      std::vector<uint8_t>& record =
          bytes.Open(GlobalSlot(shard, local), 2 * kFirstRecordEntries);
      record.push_back(static_cast<uint8_t>(h >> 8));
      record.push_back(static_cast<uint8_t>(h));
    };
    sh.hints.ForAll(add);
    for (size_t i = 0; i < sh.flushing.size(); ++i) add(sh.flushing.slots[i], sh.flushing.hints[i]);
    Staged staged;
    HintRecords overlay;
    {
      // Later writers append bytes.
      std::lock_guard staging(sh.stage_mu);
      for (size_t i = 0; i < sh.staged.size(); ++i) add(sh.staged.slots[i], sh.staged.hints[i]);
      sh.records.swap(bytes);
      sh.compact = false;
      std::swap(sh.staged, staged);
      sh.overlay.swap(overlay);
      sh.covered = 0;
      sh.pending.store(false, std::memory_order_release);
    }
    sh.hints.Clear();
    Staged none;
    std::swap(sh.flushing, none);
  }

  // The count over compact shards, under every shard's read lock, with the
  // entries that wait in `waiting` (null when none does).
  //
  // A probe's entries are counted into a tally of the thread's own, one
  // word per hint holding the number of the last slot that counted it
  // (from 1) above its count in this pass: an entry is the first of its
  // hint in a slot exactly when that number is not the slot's, so one load
  // and one store per entry do what a seen-set and its clearing did. The
  // loop has no branch that depends on the data (at large fills about half
  // of the entries are the first of their hint in the pass, which a branch
  // would mispredict at every other entry): each entry is written to the
  // list of first-counted hints, whose end moves only for a hint the pass
  // had not counted. The tally is added to `c` at the end, hint by hint in
  // first-counted order, and left zero again, also when there is no room
  // to list the touched hints.
  //
  // A probe of more than kTallySlots slots would overflow the tally's
  // fields and is counted with the seen-set instead.
  void CountCompact(std::span<const uint32_t> slots, uint32_t* c,
                    std::vector<uint16_t>* touched, const Waiting* waiting) const {
    if (slots.size() > kTallySlots) {
      CountCompactSeen(slots, c, touched, waiting);
      return;
    }
    SeenSetScope scope(this);
    thread_local std::vector<uint32_t> tallies;
    // One more than the hints, for the write past the last first count.
    thread_local std::vector<uint16_t> firsts;
    if (tallies.size() < kHintCount) tallies.resize(kHintCount);
    if (firsts.size() < kHintCount + 1) firsts.resize(kHintCount + 1);
    uint32_t* tally = tallies.data();
    uint16_t* first = firsts.data();
    size_t n = 0;
    ForEachRecord(slots, waiting, scope.set().scratch,
                  [&](size_t i, std::span<const uint16_t> rec) {
                    const auto mark = static_cast<uint32_t>(i + 1) << 16;
                    for (const uint16_t h : rec) {
                      const uint32_t t = tally[h];
                      const uint32_t fresh = static_cast<uint32_t>((t & 0xFFFF0000u) != mark);
                      tally[h] = mark | ((t + fresh) & 0xFFFFu);
                      first[n] = h;
                      n += static_cast<uint32_t>(t == 0);
                    }
                  });
    try {
      touched->reserve(touched->size() + n);
    } catch (...) {
      for (size_t k = 0; k < n; ++k) tally[first[k]] = 0;
      throw;
    }
    for (size_t k = 0; k < n; ++k) {
      const uint16_t h = first[k];
      if (c[h] == 0) touched->push_back(h);
      c[h] += tally[h] & 0xFFFFu;
      tally[h] = 0;
    }
  }

  // The count of CountCompact with a seen-set per slot, for probes of any
  // number of slots.
  void CountCompactSeen(std::span<const uint32_t> slots, uint32_t* c,
                        std::vector<uint16_t>* touched, const Waiting* waiting) const {
    SeenSetScope scope(this);
    uint64_t* seen = scope.set().words();
    ForEachRecord(slots, waiting, scope.set().scratch,
                  [&](size_t, std::span<const uint16_t> rec) {
                    // Count each hint at its first entry in the slot, then
                    // clear the words this slot set by walking it again,
                    // also when there is no room to list a touched hint.
                    try {
                      for (const uint16_t h : rec) {
                        uint64_t& word = seen[h >> 6];
                        const uint64_t bit = uint64_t{1} << (h & 63);
                        if (word & bit) continue;
                        word |= bit;
                        if (c[h] == 0) touched->push_back(h);
                        ++c[h];
                      }
                    } catch (...) {
                      for (const uint16_t h : rec) seen[h >> 6] = 0;
                      throw;
                    }
                    for (const uint16_t h : rec) seen[h >> 6] = 0;
                  });
  }

  // f(i, hints of slots[i]) for every i in order, the hints in impress
  // order, those that wait (`waiting`, when not null) after the records'.
  // Two passes, so that neither waits on memory: the first finds every
  // slot's record (a dense page's own array; a sparse page's hints, or a
  // record with waiting hints, gathered into `gathered`), fetching headers
  // kHeadersAhead slots ahead; the second hands the records to f, fetching
  // the hints of the records that follow up to kHintBytesAhead bytes (and
  // kRecordsAhead records) ahead, so that short records are fetched far
  // enough ahead and long ones do not flood the memory system.
  template <typename F>
  void ForEachRecord(std::span<const uint32_t> slots, const Waiting* waiting,
                     std::vector<uint16_t>& gathered, F&& f) const {
    constexpr size_t kHeadersAhead = 16;
    constexpr size_t kRecordsAhead = 16;
    constexpr size_t kHintBytesAhead = 8192;
    struct Record {
      const uint16_t* data;  // null while the hints are in `gathered`, at `at`
      uint32_t size;
      uint32_t at;
    };
    thread_local std::vector<Record> records;
    records.resize(slots.size());
    gathered.clear();
    for (size_t i = 0; i < slots.size(); ++i) {
      if (i + kHeadersAhead < slots.size()) {
        const uint32_t ahead = slots[i + kHeadersAhead];
        shards_[ShardOf(ahead)].hints.Prefetch(LocalSlot(ahead));
      }
      const HintRecords& hints = shards_[ShardOf(slots[i])].hints;
      const uint32_t local = LocalSlot(slots[i]);
      const std::span<const uint16_t> more =
          waiting == nullptr ? std::span<const uint16_t>() : waiting->Of(i);
      std::span<const uint16_t> rec;
      if (more.empty() && hints.DenseHints(local, &rec)) {
        records[i] = {rec.data(), static_cast<uint32_t>(rec.size()), 0};
      } else {
        const size_t at = gathered.size();
        hints.ForEach(local, [&gathered](uint16_t h) { gathered.push_back(h); });
        gathered.insert(gathered.end(), more.begin(), more.end());
        records[i] = {nullptr, static_cast<uint32_t>(gathered.size() - at),
                      static_cast<uint32_t>(at)};
      }
    }
    for (Record& r : records) {
      if (r.data == nullptr) r.data = gathered.data() + r.at;
    }
    size_t fetched = 0;       // records [0, fetched) have been fetched
    size_t bytes_ahead = 0;   // of records [i, fetched)
    for (size_t i = 0; i < records.size(); ++i) {
      while (fetched < records.size() && fetched < i + kRecordsAhead &&
             (bytes_ahead < kHintBytesAhead || fetched == i)) {
        const Record& r = records[fetched++];
        const size_t bytes = size_t{r.size} * sizeof(uint16_t);
        for (size_t at = 0; at < bytes; at += 64) {
          __builtin_prefetch(reinterpret_cast<const char*>(r.data) + at);
        }
        bytes_ahead += bytes;
      }
      f(i, std::span<const uint16_t>(records[i].data, records[i].size));
      bytes_ahead -= size_t{records[i].size} * sizeof(uint16_t);
    }
  }

  const std::shared_ptr<const api::IndexOpt> opt_;
  std::array<Shard, kShards> shards_;
};

}  // namespace

base::Result<std::shared_ptr<AssociativeIndex>> NewSessionIndex(
    const std::shared_ptr<base::Context>&, const api::IndexOpt* opt) {
  if (opt == nullptr) return Error::Refuse(base::Misuse::Missing, "no index options");
  if (opt->hint() != "session") return Error::New(Code::FailedPrecondition, "hint mismatch?");
  return std::shared_ptr<AssociativeIndex>(
      std::make_shared<SessionIndex>(std::make_shared<const api::IndexOpt>(*opt)));
}

size_t SessionIndexHeapBytes(const AssociativeIndex& index) {
  const auto* session = dynamic_cast<const SessionIndex*>(&index);
  return session == nullptr ? 0 : session->HeapBytes();
}

}  // namespace mirvanta::memory
