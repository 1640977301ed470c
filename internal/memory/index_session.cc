#include "internal/memory/index_session.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <thread>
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

// The index keeps its entries as bare hints (HintRecords) for as long as
// every impression used the 2-byte layout, which is what the records'
// bytes would be. An impression under another layout turns the records of
// its shard into bytes (IndexRecords), which from then on are appended to
// and read exactly as the layout in force says, mismatches refused.
// Readers under another layout see a compact record as the bytes it stands
// for.
//
// Slots are spread over kShards shards by their page (slot / 256). A
// writer of bare hints does not touch a shard's records: it stages its
// entries in the shard's buffer under a lock of their own, held for a copy,
// and returns. The buffer reaches the records in one grouped append (a
// flush) under the records' write lock, so that each page's records come
// in from memory once for many entries: by the writer that fills the
// buffer, when no one holds the records, and by any reader before it
// reads. A batch takes one shard's locks at a time and never holds two
// shards'. A probe's count holds every shard's read lock at once, taken in
// shard order.
//
// Every flush takes the whole buffer while it holds the records' write
// lock, so the records hold every slot's entries up to some point of the
// impress order, and whatever is staged comes after it. A reader flushes
// what was staged before it began, then reads records only: entries staged
// meanwhile belong to impressions running alongside the read, which it may
// see whole or not at all.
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
    if (!layout.BareEntries()) {
      // Entry by entry, in order, up to the first refusal.
      for (const IndexImpression& e : batch) {
        Shard& sh = shards_[ShardOf(e.slot)];
        std::unique_lock lock(sh.mu);
        if (sh.compact) ToBytes(sh, ShardOf(e.slot));
        if (Error err = AppendBytes(sh, e.slot, layout.New(e.target, e.debug)); !err.ok()) {
          return err;
        }
      }
      return Error();
    }
    if (batch.size() == 1) {
      const uint32_t k = ShardOf(batch[0].slot);
      const uint32_t local = LocalSlot(batch[0].slot);
      const auto hint = static_cast<uint16_t>(batch[0].target >> 48);
      Stage(shards_[k], k, {&local, 1}, {&hint, 1});
      return Error();
    }
    // The batch by shard, each shard's entries in batch order.
    std::vector<uint32_t> slots;
    std::vector<uint16_t> hints;
    std::array<uint32_t, kShards + 1> at{};
    for (const IndexImpression& e : batch) ++at[ShardOf(e.slot) + 1];
    for (uint32_t k = 0; k < kShards; ++k) at[k + 1] += at[k];
    std::array<uint32_t, kShards> fill{};
    slots.resize(batch.size());
    hints.resize(batch.size());
    for (const IndexImpression& e : batch) {
      const uint32_t k = ShardOf(e.slot);
      const uint32_t i = at[k] + fill[k]++;
      slots[i] = LocalSlot(e.slot);
      hints[i] = static_cast<uint16_t>(e.target >> 48);
    }
    // Writers start at shards of their own, so that they seldom meet.
    thread_local uint32_t next_start = static_cast<uint32_t>(
        std::hash<std::thread::id>()(std::this_thread::get_id()));
    const uint32_t start = next_start++;
    for (uint32_t n = 0; n < kShards; ++n) {
      const uint32_t k = (start + n) % kShards;
      if (at[k] == at[k + 1]) continue;
      Stage(shards_[k], k, {slots.data() + at[k], at[k + 1] - at[k]},
            {hints.data() + at[k], at[k + 1] - at[k]});
    }
    return Error();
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

    const Shard& sh = shards_[ShardOf(slot)];
    FlushStaged(sh);
    std::shared_lock lock(sh.mu);
    if (!sh.compact) return IterateRecord(ctx, this, slot, sh.records.Find(slot), layout, cb);
    const uint32_t local = LocalSlot(slot);
    if (!layout.BareHints()) {
      std::vector<uint8_t> record;
      sh.hints.ForEach(local, [&record](uint16_t h) {
        record.push_back(static_cast<uint8_t>(h >> 8));
        record.push_back(static_cast<uint8_t>(h));
      });
      return IterateRecord(ctx, this, slot, record, layout, cb);
    }
    SeenSetScope scope(this);
    SeenSet& seen = scope.set();
    Error err;
    sh.hints.ForEach(local, [&](uint16_t h) {
      if (!err.ok() || seen.TestAndSet(h)) return;
      err = cb(ctx, h, std::string_view());
    });
    return err;
  }

  Error CountHints(const std::shared_ptr<base::Context>& ctx, std::span<const uint32_t> slots,
                   std::span<uint32_t> counts, std::vector<uint16_t>* touched) const override {
    if (seen_sets.Iterating(this)) return Reentered("Iterate");
    const IndexEntryLayout layout = IndexEntryPrototype16()->Load();
    if (Error err = layout.Check(); !err.ok()) return err;
    if (layout.BareHints() && counts.size() >= kHintCount) {
      for (const Shard& sh : shards_) FlushStaged(sh);
      std::array<std::shared_lock<std::shared_mutex>, kShards> locks;
      bool compact = true;
      for (uint32_t k = 0; k < kShards; ++k) {
        locks[k] = std::shared_lock(shards_[k].mu);
        compact = compact && shards_[k].compact;
      }
      if (compact) {
        CountCompact(slots, counts.data(), touched);
        return Error();
      }
    }
    return AssociativeIndex::CountHints(ctx, slots, counts, touched);
  }

  size_t HeapBytes() const {
    size_t bytes = 0;
    for (const Shard& sh : shards_) {
      std::shared_lock lock(sh.mu);
      bytes += sh.hints.HeapBytes();
      std::lock_guard staging(sh.stage_mu);
      bytes += sh.staged.HeapBytes();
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
    size_t HeapBytes() const {
      return slots.capacity() * sizeof(uint32_t) + hints.capacity() * sizeof(uint16_t);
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
    mutable std::shared_mutex mu;  // the records
    // Written under mu and stage_mu both, so read under either.
    bool compact = true;
    mutable HintRecords hints;     // guarded by mu, by local slot, while compact
    IndexRecords records;          // guarded by mu, by slot, once not compact
    mutable std::mutex stage_mu;   // taken after mu when both are held
    mutable Staged staged;         // guarded by stage_mu
    mutable size_t room = kMinStaged;  // guarded by stage_mu
    // Whether `staged` holds entries: written under stage_mu, read
    // without it by readers deciding whether to flush.
    mutable std::atomic<bool> has_staged{false};
  };

  // Stages a batch's entries of shard `shard` (local slots), or appends
  // them as bytes once the shard has left the compact form; flushes when
  // the buffer is full and the records are free.
  void Stage(Shard& sh, uint32_t shard, std::span<const uint32_t> local,
             std::span<const uint16_t> hints) {
    bool compact = false;
    size_t held = 0, room = 0;
    {
      std::lock_guard staging(sh.stage_mu);
      compact = sh.compact;
      if (compact) {
        sh.staged.slots.insert(sh.staged.slots.end(), local.begin(), local.end());
        sh.staged.hints.insert(sh.staged.hints.end(), hints.begin(), hints.end());
        sh.has_staged.store(true, std::memory_order_release);
        held = sh.staged.hints.size();
        room = sh.room;
      }
    }
    if (!compact) {
      std::unique_lock lock(sh.mu);
      for (size_t i = 0; i < local.size(); ++i) {
        (void)AppendBytes(sh, GlobalSlot(shard, local[i]),
                          IndexEntry::Hint16(uint64_t{hints[i]} << 48));
      }
      return;
    }
    if (held < room) return;
    HintRecords::DeferredFrees frees;  // freed after the lock
    std::unique_lock lock(sh.mu, std::try_to_lock);
    if (!lock.owns_lock()) {
      if (held < kHardStaged) return;  // the next writer or reader flushes
      lock.lock();
    }
    Flush(sh);
  }

  // Brings the shard's staged entries into its records; under mu held for
  // writing.
  static void Flush(const Shard& sh) {
    Staged taken;
    {
      std::lock_guard staging(sh.stage_mu);
      std::swap(sh.staged, taken);
      sh.has_staged.store(false, std::memory_order_release);
    }
    sh.hints.AppendAll(taken.slots, taken.hints);
    taken.slots.clear();
    taken.hints.clear();
    const size_t room = std::clamp(sh.hints.size() / 16, kMinStaged,
                                   std::max(kMaxStaged, kStagedPerPage * sh.hints.pages()));
    std::lock_guard staging(sh.stage_mu);
    sh.room = room;
    // The drained buffer comes back for the next entries unless writers
    // have begun another meanwhile; one buffer's room is all a shard keeps.
    if (sh.staged.slots.empty() && sh.staged.slots.capacity() < taken.slots.capacity()) {
      std::swap(sh.staged, taken);
    }
  }

  // A reader's flush of what was staged before it began.
  static void FlushStaged(const Shard& sh) {
    if (!sh.has_staged.load(std::memory_order_acquire)) return;
    HintRecords::DeferredFrees frees;  // freed after the lock
    std::unique_lock lock(sh.mu);
    Flush(sh);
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

  static Error AppendBytes(Shard& sh, uint32_t slot, const IndexEntry& entry) {
    const size_t stride = entry.size();
    std::vector<uint8_t>& record = sh.records.Open(slot, stride * kFirstRecordEntries);
    if (record.size() % stride != 0) {
      return Misaligned(slot, record.size(), static_cast<int64_t>(stride));
    }
    entry.AppendTo(&record);
    return Error();
  }

  // Turns a shard's compact records into bytes; under its write lock.
  static void ToBytes(Shard& sh, uint32_t shard) {
    Staged taken;
    {
      // What is staged joins the records first; later writers append bytes.
      std::lock_guard staging(sh.stage_mu);
      std::swap(sh.staged, taken);
      sh.has_staged.store(false, std::memory_order_release);
      sh.compact = false;
    }
    sh.hints.AppendAll(taken.slots, taken.hints);
    sh.hints.ForAll([&](uint32_t local, uint16_t h) {
      std::vector<uint8_t>& record =
          sh.records.Open(GlobalSlot(shard, local), 2 * kFirstRecordEntries);
      record.push_back(static_cast<uint8_t>(h >> 8));
      record.push_back(static_cast<uint8_t>(h));
    });
    sh.hints.Clear();
  }

  // The count over compact shards, under every shard's read lock.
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
  // first-counted order, and left zero again.
  //
  // A probe of more than kTallySlots slots would overflow the tally's
  // fields and is counted with the seen-set instead.
  void CountCompact(std::span<const uint32_t> slots, uint32_t* c,
                    std::vector<uint16_t>* touched) const {
    if (slots.size() > kTallySlots) {
      CountCompactSeen(slots, c, touched);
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
    ForEachRecord(slots, scope.set().scratch, [&](size_t i, std::span<const uint16_t> rec) {
      const auto mark = static_cast<uint32_t>(i + 1) << 16;
      for (const uint16_t h : rec) {
        const uint32_t t = tally[h];
        const uint32_t fresh = static_cast<uint32_t>((t & 0xFFFF0000u) != mark);
        tally[h] = mark | ((t + fresh) & 0xFFFFu);
        first[n] = h;
        n += static_cast<uint32_t>(t == 0);
      }
    });
    touched->reserve(touched->size() + n);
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
                        std::vector<uint16_t>* touched) const {
    SeenSetScope scope(this);
    uint64_t* seen = scope.set().words();
    ForEachRecord(slots, scope.set().scratch, [&](size_t, std::span<const uint16_t> rec) {
      // Count each hint at its first entry in the slot, then clear the
      // words this slot set by walking it again.
      for (const uint16_t h : rec) {
        uint64_t& word = seen[h >> 6];
        const uint64_t bit = uint64_t{1} << (h & 63);
        if (word & bit) continue;
        word |= bit;
        if (c[h]++ == 0) touched->push_back(h);
      }
      for (const uint16_t h : rec) seen[h >> 6] = 0;
    });
  }

  // f(i, hints of slots[i]) for every i in order, the hints in impress
  // order. Two passes, so that neither waits on memory: the first finds
  // every slot's record (a dense page's own array; a sparse page's hints
  // gathered into `gathered`), fetching headers kHeadersAhead slots ahead;
  // the second hands the records to f, fetching the hints of the records
  // that follow up to kHintBytesAhead bytes (and kRecordsAhead records)
  // ahead, so that short records are fetched far enough ahead and long
  // ones do not flood the memory system.
  template <typename F>
  void ForEachRecord(std::span<const uint32_t> slots, std::vector<uint16_t>& gathered,
                     F&& f) const {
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
      std::span<const uint16_t> rec;
      if (hints.DenseHints(local, &rec)) {
        records[i] = {rec.data(), static_cast<uint32_t>(rec.size()), 0};
      } else {
        const size_t at = gathered.size();
        hints.ForEach(local, [&gathered](uint16_t h) { gathered.push_back(h); });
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
