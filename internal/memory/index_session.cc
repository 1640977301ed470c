#include "internal/memory/index_session.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstdint>
#include <mutex>
#include <pthread.h>
#include <new>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "internal/memory/index_count.h"
#include "internal/memory/index_pending.h"
#include "internal/memory/index_records.h"
#include "internal/memory/index_reclaim.h"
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

// The entries ordered by slot, those of a slot in their order, into
// *slots and *units: a log brought into the records so meets each page,
// and each slot's word and block, once and in address order, rather than
// at random. A stable radix sort from the lowest digit, up to 12 bits at a
// time, over the bits in which the slots differ, leaving out the shard's
// bits that a log's slots share: one pass for vectors of up to 2^16 bits,
// two up to 2^24. Each digit's counts are taken in one pass before the
// first.
void SortBySlot(std::span<const PendingHints::Entry> entries, std::vector<uint32_t>* slots,
                std::vector<uint16_t>* units) {
  using Entry = PendingHints::Entry;
  const size_t n = entries.size();
  slots->resize(n);
  units->resize(n);
  uint32_t differ = 0;
  for (const Entry& e : entries) differ |= e.slot ^ entries[0].slot;
  constexpr uint32_t kShardMask = (kShards - 1) << 8;
  const bool one_shard = (differ & kShardMask) == 0;
  auto key = [one_shard](uint32_t slot) {
    return one_shard ? (slot & 0xFF) | (slot >> (8 + kShardBits) << 8) : slot;
  };
  constexpr uint32_t kDigitBits = 12;
  struct Digit {
    uint32_t shift;
    uint32_t mask;
  };
  std::array<Digit, 3> digits{};
  size_t count = 0;
  if (const uint32_t kdiffer = key(differ); kdiffer != 0) {
    const auto top = static_cast<uint32_t>(32 - std::countl_zero(kdiffer));
    for (auto at = static_cast<uint32_t>(std::countr_zero(kdiffer)); at < top; at += kDigitBits) {
      digits[count++] = {at, (uint32_t{1} << std::min(kDigitBits, top - at)) - 1};
    }
  }
  if (count == 0) {
    for (size_t i = 0; i < n; ++i) {
      (*slots)[i] = entries[i].slot;
      (*units)[i] = entries[i].unit;
    }
    return;
  }
  thread_local std::vector<uint32_t> tally;
  tally.assign(count << kDigitBits, 0);
  for (const Entry& e : entries) {
    const uint32_t k = key(e.slot);
    for (size_t d = 0; d < count; ++d) {
      ++tally[(d << kDigitBits) + ((k >> digits[d].shift) & digits[d].mask)];
    }
  }
  thread_local std::vector<Entry> sorted;
  thread_local std::vector<Entry> spare;
  std::span<const Entry> from = entries;
  for (size_t d = 0; d < count; ++d) {
    uint32_t* at = tally.data() + (d << kDigitBits);
    uint32_t sum = 0;
    for (uint32_t b = 0; b <= digits[d].mask; ++b) sum += std::exchange(at[b], sum);
    const uint32_t shift = digits[d].shift;
    const uint32_t mask = digits[d].mask;
    if (d + 1 == count) {
      // The last digit puts the entries where they go.
      for (const Entry& e : from) {
        const uint32_t to = at[(key(e.slot) >> shift) & mask]++;
        (*slots)[to] = e.slot;
        (*units)[to] = e.unit;
      }
      break;
    }
    std::vector<Entry>& into = d % 2 == 0 ? sorted : spare;
    into.resize(n);
    for (const Entry& e : from) into[at[(key(e.slot) >> shift) & mask]++] = e;
    from = into;
  }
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

// A writers' lock that spins a little before it sleeps (the C library's
// adaptive mutex): writers hold a shard's locks for a copy of a few
// cache lines, far shorter than a sleep and a wake-up take.
class WriterMutex {
 public:
  WriterMutex() = default;
  ~WriterMutex() { pthread_mutex_destroy(&mu_); }
  WriterMutex(const WriterMutex&) = delete;
  WriterMutex& operator=(const WriterMutex&) = delete;
  void lock() { pthread_mutex_lock(&mu_); }
  bool try_lock() { return pthread_mutex_trylock(&mu_) == 0; }
  void unlock() { pthread_mutex_unlock(&mu_); }

 private:
  pthread_mutex_t mu_ = PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP;
};

// The index: one HintRecords and one PendingHints, both read without locks,
// and two locks per shard (slots are dealt to the shards by their page of
// 256). A batch of bare hints reserves room in the log of each shard it
// touches, then copies its part in, holding each shard's append lock for
// that shard's part only; a writer that fills a log brings it into the
// records under that shard's write lock alone, while others append to the
// next log. Other batches take the write and then the append locks of
// their shards, in shard order, and go into the records after what the
// logs hold. Reads never wait for a lock: a count that finds a shard's
// logs standing still brings them in afterwards only if it gets the
// shard's locks at once.
//
// When an allocation fails, std::bad_alloc reaches the caller of Impress,
// ImpressAll, Iterate or CountHints, and the index holds what it held
// before the call.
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
    if (SeenSetScope::Reading(this)) return Reentered("Impress");
    const IndexEntryLayout layout = IndexEntryPrototype16()->Load();
    if (Error err = layout.Check(); !err.ok()) return err;
    if (layout.BareEntries() && batch.size() <= PendingHints::kMaxLog && LogBare(batch)) {
      return Error();
    }
    return WriteThrough(batch, layout);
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
    ReadSection read;
    const PendingHints::Snapshot pending = pending_.Take(ShardOf(slot));
    SeenSetScope scope(this);
    SeenSet& seen = scope.set();
    if (layout.BareHints()) {
      Error err;
      auto report = [&](uint16_t h) {
        if (!err.ok() || seen.TestAndSet(h)) return;
        err = cb(ctx, h, std::string_view());
      };
      records_.ForEach(slot, report);
      PendingHints::ForEach(pending, slot, report);
      return err;
    }
    std::vector<uint8_t> record;
    auto add = [&record](uint16_t u) {
      record.push_back(static_cast<uint8_t>(u >> 8));
      record.push_back(static_cast<uint8_t>(u));
    };
    records_.ForEach(slot, add);
    PendingHints::ForEach(pending, slot, add);
    return IterateRecord(ctx, slot, record, layout, cb, seen);
  }

  Error CountHints(const std::shared_ptr<base::Context>& ctx, std::span<const uint32_t> slots,
                   std::span<uint32_t> counts, std::vector<uint16_t>* touched) const override {
    if (SeenSetScope::Reading(this)) return Reentered("Iterate");
    const IndexEntryLayout layout = IndexEntryPrototype16()->Load();
    if (Error err = layout.Check(); !err.ok()) return err;
    if (layout.BareHints() && counts.size() >= kHintCount) {
      uint32_t quiet = 0;
      {
        ReadSection read;
        SeenSetScope scope(this);
        const PendingHints::Snapshots logs = pending_.TakeAll();
        quiet = QuietLogs(logs);
        CountCompact(records_, logs, slots, counts.data(), touched, scope.set());
      }
      // Bringing logs in changes how the index holds its entries, not
      // which it holds.
      auto* self = const_cast<SessionIndex*>(this);
      for (; quiet != 0; quiet &= quiet - 1) {
        self->BringInQuiet(static_cast<uint32_t>(__builtin_ctz(quiet)));
      }
      return Error();
    }
    return AssociativeIndex::CountHints(ctx, slots, counts, touched);
  }

  size_t HeapBytes() const { return records_.HeapBytes() + pending_.HeapBytes(); }

 private:
  // Entries a shard's log takes before a writer brings it into the
  // records: a 256th of the index (a 16th of the shard) rounded up to a
  // power of two, within bounds, so that each brings in several entries
  // per page while the logs stay small beside the records. The rounding
  // keeps a growing index's logs of one size until it doubles, so that
  // each new log is the one just brought in, whose pages are mapped
  // already, rather than a slightly larger one faulted in anew; rounding
  // down instead brought logs in twice as often, which cost more.
  size_t SealAt() const {
    static_assert(std::has_single_bit(PendingHints::kSealMax));
    return std::bit_ceil(std::clamp<size_t>(records_.size() / 256, PendingHints::kSealMin,
                                            PendingHints::kSealMax));
  }

  // Copies a batch of bare hints into the logs of its shards, then brings
  // in the logs it filled. False, with nothing changed, when a log has no
  // room left: the batch then goes into the records itself.
  bool LogBare(std::span<const IndexImpression> batch) {
    std::array<uint32_t, kShards + 1> at{};
    if (batch.size() == 1) {
      const uint32_t slot = batch[0].slot;
      const auto unit = static_cast<uint16_t>(batch[0].target >> 48);
      if (LogOne(slot, unit)) return true;
      for (uint32_t k = ShardOf(slot) + 1; k <= kShards; ++k) at[k] = 1;
      return LogParts({&slot, 1}, {&unit, 1}, at);
    }
    // Kept per thread: no call out of the index runs while they are in use.
    thread_local std::vector<uint32_t> slots;
    thread_local std::vector<uint16_t> units;
    for (const IndexImpression& e : batch) ++at[ShardOf(e.slot) + 1];
    for (uint32_t k = 0; k < kShards; ++k) at[k + 1] += at[k];
    slots.resize(batch.size());
    units.resize(batch.size());
    std::array<uint32_t, kShards> put{};
    for (uint32_t k = 0; k < kShards; ++k) put[k] = at[k];
    for (const IndexImpression& e : batch) {
      const uint32_t i = put[ShardOf(e.slot)]++;
      slots[i] = e.slot;
      units[i] = static_cast<uint16_t>(e.target >> 48);
    }
    return LogParts(slots, units, at);
  }

  // One entry into its shard's log under one short hold of the append
  // lock, while the log has room: false, with nothing changed, when it has
  // none (LogParts then makes it).
  bool LogOne(uint32_t slot, uint16_t unit) {
    const uint32_t k = ShardOf(slot);
    const size_t seal_at = SealAt();
    pending_.PrefetchAppend(slot);
    Full full = Full::kNo;
    {
      std::lock_guard lock(appending_[k]);
      if (!pending_.AppendOne(k, slot, unit)) return false;
      full = SealIfFull(k, seal_at);
    }
    AfterLogging(k, full);
    return true;
  }

  enum class Full { kNo, kSealed, kStuck };
  // After an append to shard k's log, under its append lock: frees what
  // its logs retired, and seals the log once it holds `seal_at` entries.
  // A log that is still sealed after its writer is done was left there by
  // a failed allocation: the writer that finds the next one full tries
  // again (kStuck), if no one else is bringing it in.
  Full SealIfFull(uint32_t k, size_t seal_at) {
    pending_.Reclaim(k);
    if (pending_.CurrentSize(k) < seal_at) return Full::kNo;
    return pending_.Seal(k, seal_at + seal_at / 4) ? Full::kSealed : Full::kStuck;
  }

  // After the append lock of shard k is given back: brings in the log the
  // writer sealed, or frees what the records retired while reads held it
  // once they end, also when no log fills meanwhile.
  void AfterLogging(uint32_t k, Full full) {
    if (full != Full::kNo) {
      BringIn(k, full == Full::kSealed);
      return;
    }
    if (!records_.MayReclaim(k)) return;
    std::unique_lock lock(writing_[k], std::try_to_lock);
    if (lock.owns_lock()) records_.Reclaim(k);
  }

  // LogBare's copy: shard k's entries are slots[i] -> units[i] for i in
  // [at[k], at[k + 1]).
  bool LogParts(std::span<const uint32_t> slots, std::span<const uint16_t> units,
                const std::array<uint32_t, kShards + 1>& at) {
    const size_t seal_at = SealAt();
    uint32_t parts = 0;  // the shards with entries
    for (uint32_t k = 0; k < kShards; ++k) parts |= at[k + 1] != at[k] ? uint32_t{1} << k : 0;
    auto each = [](uint32_t mask, auto&& f) {
      for (; mask != 0; mask &= mask - 1) f(static_cast<uint32_t>(__builtin_ctz(mask)));
    };
    // Room in every log first, each shard's lock held for its own part
    // only, so that an allocation that fails leaves every log as it was
    // and writers of one shard do not wait for the others. A batch of one
    // shard appends under the same hold.
    uint32_t reserved = 0;
    auto unreserve = [&] {
      each(reserved, [&](uint32_t k) {
        std::lock_guard lock(appending_[k]);
        pending_.Unreserve(k, at[k + 1] - at[k]);
      });
    };
    std::unique_lock<WriterMutex> held;
    bool room = true;
    try {
      each(parts, [&](uint32_t k) {
        if (!room) return;
        std::unique_lock lock(appending_[k]);
        if (!pending_.Reserve(k, at[k + 1] - at[k], seal_at + seal_at / 4)) {
          room = false;
          return;
        }
        reserved |= uint32_t{1} << k;
        if ((parts & (parts - 1)) == 0) held = std::move(lock);
      });
    } catch (...) {
      unreserve();
      throw;
    }
    if (!room) {
      unreserve();
      return false;
    }
    uint32_t sealed = 0;
    uint32_t stuck = 0;
    each(parts, [&](uint32_t k) {
      std::unique_lock lock = held.owns_lock() ? std::move(held) : std::unique_lock(appending_[k]);
      pending_.Append(k, slots.subspan(at[k], at[k + 1] - at[k]),
                      units.subspan(at[k], at[k + 1] - at[k]));
      const Full full = SealIfFull(k, seal_at);
      sealed |= full == Full::kSealed ? uint32_t{1} << k : 0;
      stuck |= full == Full::kStuck ? uint32_t{1} << k : 0;
    });
    each(sealed, [&](uint32_t k) { AfterLogging(k, Full::kSealed); });
    each(stuck, [&](uint32_t k) { AfterLogging(k, Full::kStuck); });
    each(parts & ~(sealed | stuck), [&](uint32_t k) { AfterLogging(k, Full::kNo); });
    return true;
  }

  // Brings shard k's sealed log into the records under the shard's write
  // lock (when `wait`; otherwise only if no one holds it). When an
  // allocation fails the log stays sealed, where reads find its entries.
  void BringIn(uint32_t k, bool wait) {
    std::unique_lock lock(writing_[k], std::defer_lock);
    if (wait) {
      lock.lock();
    } else if (!lock.try_lock()) {
      return;
    }
    try {
      if (!AppendSealed(k)) return;
    } catch (const std::bad_alloc&) {
      return;
    }
    {
      std::lock_guard append(appending_[k]);
      pending_.Unseal(k);
      pending_.Reclaim(k);
    }
    records_.Reclaim(k);
  }

  // Appends the entries of shard k's sealed log to the records, under the
  // shard's write lock: false when no log is sealed.
  bool AppendSealed(uint32_t k) {
    const std::span<const PendingHints::Entry> entries = pending_.Sealed(k);
    if (entries.empty()) return false;
    thread_local std::vector<uint32_t> slots;
    thread_local std::vector<uint16_t> units;
    // The sort is the same at every try, so the entries that an earlier
    // try brought in are its first `applied_[k]`.
    SortBySlot(entries, &slots, &units);
    size_t done = 0;
    try {
      records_.AppendSorted(std::span(slots).subspan(applied_[k]),
                            std::span(units).subspan(applied_[k]), &done);
    } catch (...) {
      applied_[k] += done;
      throw;
    }
    applied_[k] = 0;
    return true;
  }

  // The shards whose logs hold entries and have not changed for kQuietUs,
  // as counts saw them (`logs`, this count's): a count brings those in
  // after it is done, since a logged entry costs a count several times
  // what one in the records does, and no writer is there to do it.
  static constexpr int64_t kQuietUs = 1000;
  uint32_t QuietLogs(const PendingHints::Snapshots& logs) const {
    uint32_t quiet = 0;
    int64_t now = -1;
    for (uint32_t k = 0; k < kShards; ++k) {
      const PendingHints::Snapshot& snap = logs[k];
      if (snap.empty()) continue;
      const uint64_t mark = (reinterpret_cast<uintptr_t>(snap.current) ^
                             (uint64_t{snap.current_size} << 48)) +
                            (reinterpret_cast<uintptr_t>(snap.sealed) ^
                             (uint64_t{snap.sealed_size} << 32)) * 0x9E3779B97F4A7C15ull;
      if (now < 0) now = NowMicros();
      Look& look = looks_[k];
      if (look.mark.load(std::memory_order_relaxed) != mark) {
        look.mark.store(mark, std::memory_order_relaxed);
        look.since.store(now, std::memory_order_relaxed);
      } else if (now - look.since.load(std::memory_order_relaxed) >= kQuietUs) {
        quiet |= uint32_t{1} << k;
      }
    }
    return quiet;
  }

  // Brings shard k's logs into the records when no writer holds the
  // shard's locks; otherwise leaves them, so that a count never waits. A
  // writer that comes meanwhile waits for the bring-in as for a writer's.
  // When an allocation fails, what was not brought in stays in the logs.
  void BringInQuiet(uint32_t k) {
    std::unique_lock write(writing_[k], std::try_to_lock);
    if (!write.owns_lock()) return;
    std::unique_lock append(appending_[k], std::try_to_lock);
    if (!append.owns_lock()) return;
    try {
      Drain(k);
    } catch (const std::bad_alloc&) {
      return;
    }
    // No writer has come for a while: the log kept for the next one goes.
    pending_.DropSpare(k);
    append.unlock();
    records_.Reclaim(k);
  }

  // Brings both logs of shard k into the records, under both its locks.
  void Drain(uint32_t k) {
    for (;;) {
      if (AppendSealed(k)) pending_.Unseal(k);
      if (pending_.CurrentSize(k) == 0) break;
      // What the batch writes must come after every logged entry.
      if (!pending_.Seal(k, 0)) throw std::bad_alloc();
    }
    pending_.Reclaim(k);
  }

  // A batch straight into the records (entries of another layout, or bare
  // hints that do not fit the logs), holding the write and append locks of
  // every shard it touches, after what their logs hold.
  Error WriteThrough(std::span<const IndexImpression> batch, const IndexEntryLayout& layout) {
    // Every layout that passes Check writes entries of 2 or 16 bytes.
    const auto width = static_cast<uint32_t>(layout.Stride / 2);
    // Kept per thread: no call out of the index runs while they are in use.
    thread_local std::vector<uint32_t> slots;
    thread_local std::vector<uint16_t> units;
    slots.resize(batch.size());
    units.resize(batch.size() * width);
    uint32_t touched = 0;
    const bool bare = layout.BareEntries();
    for (size_t i = 0; i < batch.size(); ++i) {
      const IndexImpression& e = batch[i];
      slots[i] = e.slot;
      touched |= uint32_t{1} << ShardOf(e.slot);
      if (bare) {
        units[i] = static_cast<uint16_t>(e.target >> 48);
        continue;
      }
      const IndexEntry entry = layout.New(e.target, e.debug);
      const std::span<const uint8_t> b = entry.bytes();
      for (uint32_t j = 0; j < width; ++j) {
        units[i * width + j] = static_cast<uint16_t>((uint32_t{b[2 * j]} << 8) | b[2 * j + 1]);
      }
    }
    if (batch.size() >= 16) {
      ReadSection read;
      records_.Warm(slots);
    }
    std::array<std::unique_lock<WriterMutex>, kShards> writes;
    std::array<std::unique_lock<WriterMutex>, kShards> appends;
    for (uint32_t k = 0; k < kShards; ++k) {
      if ((touched >> k & 1) != 0) writes[k] = std::unique_lock(writing_[k]);
    }
    for (uint32_t k = 0; k < kShards; ++k) {
      if ((touched >> k & 1) != 0) appends[k] = std::unique_lock(appending_[k]);
    }
    for (uint32_t k = 0; k < kShards; ++k) {
      if ((touched >> k & 1) != 0) Drain(k);
    }
    // Entries go in up to the first whose slot's record is not a whole
    // number of entries. Appends of whole entries keep a record whole or
    // not, so the records as they stand decide.
    size_t end = batch.size();
    Error refused;
    if (width > 1) {
      for (size_t i = 0; i < batch.size(); ++i) {
        const size_t length = 2 * records_.Count(slots[i]);
        if (length % (2 * width) != 0) {
          end = i;
          refused = Misaligned(slots[i], length, layout.Stride);
          break;
        }
      }
    }
    records_.AppendAll(std::span(slots).first(end), std::span(units).first(end * width), width);
    for (uint32_t k = 0; k < kShards; ++k) {
      if ((touched >> k & 1) != 0) records_.Reclaim(k);
    }
    return refused;
  }

  const std::shared_ptr<const api::IndexOpt> opt_;
  HintRecords records_;
  PendingHints pending_;
  // Shard k's locks: `writing_` guards its records, `appending_` its logs.
  // Taken in one order: write locks before append locks, each kind in
  // shard order.
  std::array<WriterMutex, kShards> writing_;
  std::array<WriterMutex, kShards> appending_;
  // Of shard k's sealed log, in slot order, the entries already in the
  // records (left by a failed allocation); guarded by writing_[k].
  std::array<size_t, kShards> applied_{};
  // What counts last saw of each shard's logs, and since when, in
  // microseconds; read and written by counts without a lock (a lost
  // update only brings a log in a little earlier or later).
  struct Look {
    std::atomic<uint64_t> mark{0};
    std::atomic<int64_t> since{0};
  };
  mutable std::array<Look, kShards> looks_{};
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
