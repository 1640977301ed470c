#include "internal/memory/index_session.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "internal/memory/index_count.h"
#include "internal/memory/index_records.h"
#include "internal/memory/index_shard.h"
#include "internal/memory/records_mutex.h"
#include "internal/memory/seen_set.h"

namespace mirvanta::memory {
namespace {

using base::Code;
using base::Error;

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

// Reports each distinct hint of one record kept as bytes, read with
// `layout`, marking them in the read's seen-set.
Error IterateRecord(const std::shared_ptr<base::Context>& ctx, uint32_t slot,
                    std::span<const uint8_t> record, const IndexEntryLayout& layout,
                    const IndexEntryCallback& cb, SeenSet& seen) {
  if (record.empty()) return Error();
  if (record.size() % static_cast<size_t>(layout.Stride) != 0) {
    return Misaligned(slot, record.size(), layout.Stride);
  }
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

// The index over kShards shards (index_shard.h says how a shard keeps its
// entries and stages bare hints). Readers under another layout see a
// compact record as the bytes it stands for, and the waiting bare hints of
// a shard of bytes as their two bytes after the record.
//
// A batch of bare hints holds the staging locks of every shard it touches
// while it copies, so it is staged whole or, when an allocation fails, not
// at all. A batch under another layout (or into a shard whose records of
// bytes may be misaligned for bare hints) holds the records' write locks
// of every shard it touches, taken all or none: it waits for one only
// while it holds none, then tries the others, and lets all go and waits
// for the one it could not take when one is held. Made from a callback,
// such a batch waits for none: when the locks are not all free it parks
// its entries under the read locks. A probe's count holds every shard's
// read lock at once, taken as one read.
//
// When an allocation fails, std::bad_alloc reaches the caller of Impress,
// ImpressAll, Iterate or CountHints, and the index holds what it held
// before the call. A flush that a call makes on the side (of entries that
// are already part of the index) keeps its entries waiting when it fails,
// and the call goes on.
class SessionIndex final : public AssociativeIndex {
 public:
  explicit SessionIndex(std::shared_ptr<const api::IndexOpt> opt) : opt_(std::move(opt)) {
    for (uint32_t k = 0; k < kShards; ++k) shards_[k].number = k;
  }

  Error Impress(const std::shared_ptr<base::Context>& ctx, uint32_t slot, uint64_t domain,
                uint64_t target, std::string_view debug) override {
    const IndexImpression one{slot, target, debug};
    return ImpressAll(ctx, domain, std::span<const IndexImpression>(&one, 1));
  }

  Error ImpressAll(const std::shared_ptr<base::Context>&, uint64_t,
                   std::span<const IndexImpression> batch) override {
    if (batch.empty()) return Error();
    // The write lock would wait forever for this thread's own read lock.
    if (SeenSetScope::Reading(this)) return Reentered("Impress");
    const IndexEntryLayout layout = IndexEntryPrototype16()->Load();
    if (Error err = layout.Check(); !err.ok()) return err;
    const bool bare = layout.BareEntries();
    if (bare && batch.size() == 1 && StageOne(batch[0])) return Error();
    // Kept per thread: no call out of the index runs while it is in use.
    thread_local ShardedBatch parts;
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
    if (SeenSetScope::Reading(this)) return Reentered("Iterate");
    const IndexEntryLayout layout = IndexEntryPrototype16()->Load();
    if (Error err = layout.Check(); !err.ok()) return err;

    HintRecords::DeferredFrees frees;  // freed after the locks
    const IndexShard& sh = shards_[ShardOf(slot)];
    sh.TryFlush();
    std::shared_lock lock(sh.mu);
    const uint32_t local = LocalSlot(slot);
    SeenSetScope scope(this);
    std::vector<uint16_t>& waiting = scope.set().scratch;
    waiting.clear();
    std::vector<uint8_t> parked;  // the slot's parked entries, rarely any
    sh.Waiting(slot, &waiting, &parked);
    auto add_waiting = [&waiting, &parked](std::vector<uint8_t>* record) {
      for (const uint16_t h : waiting) {
        record->push_back(static_cast<uint8_t>(h >> 8));
        record->push_back(static_cast<uint8_t>(h));
      }
      record->insert(record->end(), parked.begin(), parked.end());
    };
    if (!sh.compact) {
      const std::span<const uint8_t> kept = sh.records.Find(slot);
      if (waiting.empty() && parked.empty()) {
        return IterateRecord(ctx, slot, kept, layout, cb, scope.set());
      }
      std::vector<uint8_t> record(kept.begin(), kept.end());
      add_waiting(&record);
      return IterateRecord(ctx, slot, record, layout, cb, scope.set());
    }
    if (!layout.BareHints() || !parked.empty()) {
      std::vector<uint8_t> record;
      sh.hints.ForEach(local, [&record](uint16_t h) {
        record.push_back(static_cast<uint8_t>(h >> 8));
        record.push_back(static_cast<uint8_t>(h));
      });
      add_waiting(&record);
      return IterateRecord(ctx, slot, record, layout, cb, scope.set());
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
    if (SeenSetScope::Reading(this)) return Reentered("Iterate");
    const IndexEntryLayout layout = IndexEntryPrototype16()->Load();
    if (Error err = layout.Check(); !err.ok()) return err;
    if (layout.BareHints() && counts.size() >= kHintCount) {
      HintRecords::DeferredFrees frees;  // freed after the locks
      for (const IndexShard& sh : shards_) sh.TryFlush();
      // The shards' read locks, taken as one read: behind the writers that
      // wait unless this thread reads already.
      const bool nested = RecordsMutex::ThreadReads();
      std::array<std::shared_lock<RecordsMutex>, kShards> locks;
      bool compact = true;
      for (uint32_t k = 0; k < kShards; ++k) {
        shards_[k].mu.LockShared(nested);
        locks[k] = std::shared_lock(shards_[k].mu, std::adopt_lock);
        // Parked entries may be of another layout: counted through Iterate.
        compact = compact && shards_[k].compact && !shards_[k].HasParked();
      }
      if (compact) {
        uint32_t waiting = 0;  // shards with entries waiting, one bit each
        for (uint32_t k = 0; k < kShards; ++k) {
          if (shards_[k].pending.load(std::memory_order_acquire)) waiting |= uint32_t{1} << k;
        }
        SeenSetScope scope(this);
        if (waiting == 0) {
          CountCompact(shards_, slots, counts.data(), touched, nullptr, scope.set());
          return Error();
        }
        thread_local WaitingOfProbe extra;
        CollectWaiting(shards_, slots, waiting, &extra);
        CountCompact(shards_, slots, counts.data(), touched, &extra, scope.set());
        return Error();
      }
    }
    return AssociativeIndex::CountHints(ctx, slots, counts, touched);
  }

  size_t HeapBytes() const {
    size_t bytes = 0;
    for (const IndexShard& sh : shards_) bytes += sh.HeapBytes();
    return bytes;
  }

 private:
  // Stages one entry of a bare hint; false, with nothing staged, when its
  // shard's records of bytes may be misaligned or entries are parked there.
  // Flushes the buffer it fills when it can.
  bool StageOne(const IndexImpression& e) {
    const IndexShard& sh = shards_[ShardOf(e.slot)];
    const uint32_t local = LocalSlot(e.slot);
    const auto hint = static_cast<uint16_t>(e.target >> 48);
    size_t held = 0, room = 0;
    {
      std::lock_guard staging(sh.stage_mu);
      if (sh.odd_records || !sh.parked.empty()) return false;
      held = sh.StageLocked({&local, 1}, {&hint, 1});
      room = sh.room;
    }
    if (held >= room) sh.FlushFull(held);
    return true;
  }

  // Stages a batch of bare hints, holding the staging locks of every shard
  // it touches; false, with nothing staged, when the records of bytes of
  // one of them may be misaligned or entries are parked in one. Flushes the
  // buffers it fills when it can.
  bool StageAll(const ShardedBatch& parts) {
    std::array<size_t, kShards> held{};
    std::array<size_t, kShards> room{};
    {
      std::array<std::unique_lock<std::mutex>, kShards> staging;
      for (uint32_t k = 0; k < kShards; ++k) {
        if (parts.Of(k) == 0) continue;
        staging[k] = std::unique_lock(shards_[k].stage_mu);
        if (shards_[k].odd_records || !shards_[k].parked.empty()) return false;
      }
      for (uint32_t k = 0; k < kShards; ++k) {
        if (parts.Of(k) != 0) shards_[k].staged.Reserve(parts.Of(k), shards_[k].room);
      }
      for (uint32_t k = 0; k < kShards; ++k) {
        if (parts.Of(k) == 0) continue;
        held[k] = shards_[k].StageLocked(parts.SlotsOf(k, parts.Of(k)),
                                         parts.HintsOf(k, parts.Of(k)));
        room[k] = shards_[k].room;
      }
    }
    for (uint32_t k = 0; k < kShards; ++k) {
      if (parts.Of(k) != 0 && held[k] >= room[k]) shards_[k].FlushFull(held[k]);
    }
    return true;
  }

  // The records' write locks of the shards in `touched` (one bit each),
  // all or none: waits for the lowest while holding none, then asks for
  // the rest, each for a short while only; when one is not had in that
  // time, lets all go and waits for that one first. The lowest goes first
  // because a count holds every shard from the lowest up for its whole
  // length: once the lowest is free the counts that held it have ended,
  // and those behind it hold none of the others.
  void LockAll(uint32_t touched, std::array<std::unique_lock<RecordsMutex>, kShards>* locks) {
    constexpr std::chrono::microseconds kPatience{50};
    uint32_t first = static_cast<uint32_t>(__builtin_ctz(touched));
    for (;;) {
      (*locks)[first] = std::unique_lock(shards_[first].mu);
      uint32_t missed = kShards;
      for (uint32_t k = 0; k < kShards && missed == kShards; ++k) {
        if (k == first || (touched >> k & 1) == 0) continue;
        if (shards_[k].mu.TryLockFor(kPatience)) {
          (*locks)[k] = std::unique_lock(shards_[k].mu, std::adopt_lock);
        } else {
          missed = k;
        }
      }
      if (missed == kShards) return;
      for (std::unique_lock<RecordsMutex>& lock : *locks) {
        if (lock.owns_lock()) lock.unlock();
      }
      first = missed;
    }
  }

  // The records' write locks of the shards in `touched`, when each is
  // free now; otherwise none.
  bool TryLockAll(uint32_t touched, std::array<std::unique_lock<RecordsMutex>, kShards>* locks) {
    for (uint32_t k = 0; k < kShards; ++k) {
      if ((touched >> k & 1) == 0) continue;
      (*locks)[k] = std::unique_lock(shards_[k].mu, std::try_to_lock);
      if ((*locks)[k].owns_lock()) continue;
      for (std::unique_lock<RecordsMutex>& lock : *locks) {
        if (lock.owns_lock()) lock.unlock();
      }
      return false;
    }
    return true;
  }

  // Writes a batch holding the records' write locks of every shard it
  // touches: under another layout, as bytes, turning compact shards into
  // bytes first; under the 2-byte layout (some shard's records of bytes
  // possibly misaligned, or entries parked), as bytes where the shard has
  // left the compact form and staged where not, flushing at the room. What
  // waited in a shard of bytes, or was parked, comes into its records
  // first. A thread that reads (a callback's) takes the locks only when all
  // are free at once, and parks the batch otherwise. Entries go in batch
  // order up to the first whose record is not a whole number of entries,
  // which is refused; when an allocation fails, none goes in.
  Error WriteLocked(std::span<const IndexImpression> batch, const ShardedBatch& parts,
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

    HintRecords::DeferredFrees frees;  // freed after the locks
    uint32_t touched = 0;
    for (uint32_t k = 0; k < kShards; ++k) {
      if (parts.Of(k) != 0) touched |= uint32_t{1} << k;
    }
    std::array<std::unique_lock<RecordsMutex>, kShards> locks;
    if (!RecordsMutex::ThreadReads()) {
      LockAll(touched, &locks);
    } else if (!TryLockAll(touched, &locks)) {
      // A reader of this thread's stack may be what keeps a lock held.
      return Park(batch, parts, bare, stride, bytes, touched);
    }
    for (uint32_t k = 0; k < kShards; ++k) {
      if ((touched >> k & 1) == 0) continue;
      const IndexShard& sh = shards_[k];
      if (sh.compact && !bare) sh.ToBytes();
      if (!sh.compact || !sh.parked.empty()) sh.Flush();
    }
    // Appends of whole entries keep a record's length a multiple of the
    // stride or not, so the records as they stand decide the refusal.
    size_t end = batch.size();
    Error refused;
    for (size_t i = 0; i < batch.size(); ++i) {
      const IndexShard& sh = shards_[ShardOf(batch[i].slot)];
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
      if ((touched >> k & 1) == 0) continue;
      staging[k] = std::unique_lock(shards_[k].stage_mu);
      if (shards_[k].compact) shards_[k].staged.Reserve(staged_of[k], shards_[k].room);
    }
    size_t i = 0;
    try {
      for (; i < end; ++i) {
        const IndexImpression& e = batch[i];
        IndexShard& sh = shards_[ShardOf(e.slot)];
        if (sh.compact) continue;
        std::vector<uint8_t>& record = sh.records.Open(e.slot, stride * kFirstRecordEntries);
        before[i] = record.size();
        const uint8_t* entry = bytes.data() + i * stride;
        record.insert(record.end(), entry, entry + stride);
      }
    } catch (...) {
      while (i-- > 0) {
        IndexShard& sh = shards_[ShardOf(batch[i].slot)];
        if (!sh.compact) sh.records.Truncate(batch[i].slot, before[i]);
      }
      throw;
    }
    std::array<bool, kShards> full{};
    for (uint32_t k = 0; k < kShards; ++k) {
      if ((touched >> k & 1) == 0) continue;
      IndexShard& sh = shards_[k];
      if (sh.compact) {
        if (staged_of[k] != 0) {
          full[k] = sh.StageLocked(parts.SlotsOf(k, staged_of[k]),
                                   parts.HintsOf(k, staged_of[k])) >= sh.room;
        }
      } else if (stride % 2 != 0) {
        sh.odd_records = true;
      }
      staging[k].unlock();
    }
    // The write locks are held: a buffer this batch filled is flushed now.
    for (uint32_t k = 0; k < kShards; ++k) {
      if (full[k]) shards_[k].FlushKeepingOnFailure();
    }
    return refused;
  }

  // WriteLocked's batch when the write locks are not all free and this
  // thread reads: under the read locks of the shards it touches (nested
  // reads, which wait only for a writer that holds the records) and their
  // staging locks, the batch joins what waits: as bare hints where it may
  // be staged (2-byte entries, aligned records, nothing parked), parked as
  // bytes elsewhere. The refusal and all-or-none are WriteLocked's; the
  // next flush of each shard brings the entries in.
  Error Park(std::span<const IndexImpression> batch, const ShardedBatch& parts, bool bare,
             size_t stride, const std::vector<uint8_t>& bytes, uint32_t touched) {
    std::array<std::shared_lock<RecordsMutex>, kShards> reads;
    for (uint32_t k = 0; k < kShards; ++k) {
      if ((touched >> k & 1) == 0) continue;
      shards_[k].mu.LockShared(true);
      reads[k] = std::shared_lock(shards_[k].mu, std::adopt_lock);
    }
    std::array<std::unique_lock<std::mutex>, kShards> staging;
    for (uint32_t k = 0; k < kShards; ++k) {
      if ((touched >> k & 1) != 0) staging[k] = std::unique_lock(shards_[k].stage_mu);
    }
    size_t end = batch.size();
    Error refused;
    for (size_t i = 0; i < batch.size(); ++i) {
      const size_t length = shards_[ShardOf(batch[i].slot)].LengthLocked(batch[i].slot);
      if (length % stride != 0) {
        end = i;
        refused = Misaligned(batch[i].slot, length, static_cast<int64_t>(stride));
        break;
      }
    }
    std::array<size_t, kShards> of{};
    for (size_t i = 0; i < end; ++i) ++of[ShardOf(batch[i].slot)];
    std::array<bool, kShards> stage{};
    for (uint32_t k = 0; k < kShards; ++k) {
      if (of[k] == 0) continue;
      const IndexShard& sh = shards_[k];
      stage[k] = bare && !sh.odd_records && sh.parked.empty();
      if (stage[k]) {
        sh.staged.Reserve(of[k], sh.room);
      } else {
        sh.parked.Reserve(of[k], of[k] * stride);
      }
    }
    std::array<size_t, kShards> held{};  // of the buffers this batch filled
    for (uint32_t k = 0; k < kShards; ++k) {
      if (!stage[k]) continue;
      held[k] = shards_[k].StageLocked(parts.SlotsOf(k, of[k]), parts.HintsOf(k, of[k]));
      if (held[k] < shards_[k].room) held[k] = 0;
    }
    for (size_t i = 0; i < end; ++i) {
      const uint32_t k = ShardOf(batch[i].slot);
      if (stage[k]) continue;
      shards_[k].parked.Append(batch[i].slot, std::span(bytes).subspan(i * stride, stride));
      shards_[k].pending.store(true, std::memory_order_release);
    }
    for (std::unique_lock<std::mutex>& lock : staging) {
      if (lock.owns_lock()) lock.unlock();
    }
    for (std::shared_lock<RecordsMutex>& lock : reads) {
      if (lock.owns_lock()) lock.unlock();
    }
    for (uint32_t k = 0; k < kShards; ++k) {
      if (held[k] != 0) shards_[k].FlushFull(held[k]);
    }
    return refused;
  }

  const std::shared_ptr<const api::IndexOpt> opt_;
  std::array<IndexShard, kShards> shards_;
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
