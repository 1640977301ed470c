/*
 * Sorts batches by shard, buffers their hints and moves them into the records in bulk, while reads
 * see buffered entries in place. Writers fill `staged`; a flush swaps it into `flushing` under the
 * staging lock, then does the long append under the write lock alone, so staging continues
 * meanwhile. `flushing` and `overlay` are emptied only once that append has succeeded, so a
 * failure leaves the entries readable and next in line. Parked entries go in last, after any
 * compact records have become bytes.
 */
#include "internal/memory/index_shard.h"

#include <mutex>
#include <new>
#include <shared_mutex>
#include <utility>

namespace mirvanta::memory {

// A stable counting sort. Counts are stored one place up, so the running sum turns at[k] into
// shard k's start: counts 3, 0, 2 give starts 0, 3, 3 and an end of 5. Walking the batch in order
// keeps each shard's entries in batch order. Slot 0x1234 goes to shard 2 as local slot 0x134, and
// its hint is the top 16 bits of the target.
void ShardedBatch::Split(std::span<const IndexImpression> batch) {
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

size_t IndexShard::StageLocked(std::span<const uint32_t> local,
                               std::span<const uint16_t> hints_in) const {
  staged.Reserve(local.size(), room);
  staged.slots.insert(staged.slots.end(), local.begin(), local.end());
  staged.hints.insert(staged.hints.end(), hints_in.begin(), hints_in.end());
  // Set under the staging lock, as the flushes do when they recompute it, so a flush ending now
  // cannot overwrite it with a stale false.
  pending.store(true, std::memory_order_release);
  return staged.size();
}

void IndexShard::FlushFull(size_t held) const {
  HintRecords::DeferredFrees frees;  // freed after the lock
  std::unique_lock lock(mu, std::try_to_lock);
  if (!lock.owns_lock()) {
    // The next writer or reader flushes; past the bound this one waits,
    // only for the reads that hold the records now.
    if (held < kHardStaged || RecordsMutex::ThreadReads()) return;
    lock.lock();
  }
  FlushKeepingOnFailure();
}

void IndexShard::TryFlush() const {
  if (!pending.load(std::memory_order_acquire)) return;
  HintRecords::DeferredFrees frees;  // freed after the lock
  std::unique_lock lock(mu, std::try_to_lock);
  if (lock.owns_lock()) FlushKeepingOnFailure();
}

// Only a failed allocation is absorbed; any other exception still reaches the caller.
void IndexShard::FlushKeepingOnFailure() const {
  try {
    Flush();
  } catch (const std::bad_alloc&) {
  }
}

void IndexShard::Flush() const {
  // Parked entries may be of another layout, which compact records cannot
  // keep. (No one parks while the write lock is held.)
  if (compact && !parked.empty()) ToBytes();
  // Stays true when either branch below leaves entries in `flushing`, and turns false only if both
  // buffers were empty.
  bool hints_wait = true;
  {
    std::lock_guard staging(stage_mu);
    if (staged.empty()) {
      hints_wait = !flushing.empty();
    } else if (flushing.empty()) {
      std::swap(staged, flushing);
    } else {
      // What a failed flush left comes first. The overlay's order
      // (flushing, then staged) is the same before and after.
      flushing.Reserve(staged.size(), 0);
      flushing.slots.insert(flushing.slots.end(), staged.slots.begin(), staged.slots.end());
      flushing.hints.insert(flushing.hints.end(), staged.hints.begin(), staged.hints.end());
      staged.slots.clear();
      staged.hints.clear();
    }
  }
  // Hints go before parked entries because they were impressed earlier. If this throws, the parked
  // ones are not applied either, which keeps the order.
  if (hints_wait) FlushHints();
  if (!parked.empty()) ApplyParked();
}

void IndexShard::FlushHints() const {
  size_t next_room = kMaxStaged;
  if (compact) {
    hints.AppendAll(flushing.slots, flushing.hints);
    // With 800,000 entries on 100 pages, a sixteenth is 50,000 and the upper bound is max(32768,
    // 51200), so the room becomes 50,000. On 10 pages the bound would be 32768 and would win.
    next_room = std::clamp(hints.size() / 16, kMinStaged,
                           std::max(kMaxStaged, kStagedPerPage * hints.pages()));
  } else {
    AppendFlushingBytes();
  }
  StagedHints drained;
  StagedHints released;
  HintRecords emptied;
  {
    std::lock_guard staging(stage_mu);
    std::swap(drained, flushing);
    overlay.swap(emptied);
    covered = 0;
    room = next_room;
    // Recomputed rather than cleared: writers may have staged more during the append, and parked
    // entries are still to come.
    pending.store(!staged.empty() || !parked.empty(), std::memory_order_release);
    // The drained buffer comes back for the next entries unless writers
    // have begun another meanwhile, or it grew past the room in a burst
    // (readers holding the records): one buffer's room is all a shard
    // keeps beyond its records.
    if (staged.empty() && staged.slots.capacity() < drained.slots.capacity() &&
        drained.slots.capacity() <= room) {
      drained.slots.clear();
      drained.hints.clear();
      std::swap(staged, drained);
    } else if (staged.empty() && staged.slots.capacity() > room) {
      std::swap(staged, released);  // freed after the staging lock
    }
  }
}

void IndexShard::AppendFlushingBytes() const {
  // Each record's length just before its entry went in. The rollback runs backwards because a slot
  // can repeat: if entries 0 and 2 found its record at 6 and 8 bytes, it is cut to 8, then to 6.
  // Entry i itself, where the failure struck, added nothing and is skipped.
  std::vector<size_t> before(flushing.size());
  size_t i = 0;
  try {
    for (; i < flushing.size(); ++i) {
      std::vector<uint8_t>& record =
          records.Open(GlobalSlot(number, flushing.slots[i]), 2 * kFirstRecordEntries);
      before[i] = record.size();
      // High byte first, the same order ToBytes writes.
      const uint8_t entry[2] = {static_cast<uint8_t>(flushing.hints[i] >> 8),
                                static_cast<uint8_t>(flushing.hints[i])};
      record.insert(record.end(), entry, entry + 2);  // both bytes or neither
    }
  } catch (...) {
    while (i-- > 0) records.Truncate(GlobalSlot(number, flushing.slots[i]), before[i]);
    throw;
  }
}

void IndexShard::ApplyParked() const {
  std::vector<size_t> before(parked.size());
  bool odd = false;
  size_t i = 0;
  try {
    for (; i < parked.size(); ++i) {
      const std::span<const uint8_t> entry = parked.Entry(i);
      std::vector<uint8_t>& record =
          records.Open(parked.slots[i], entry.size() * kFirstRecordEntries);
      before[i] = record.size();
      record.insert(record.end(), entry.begin(), entry.end());  // all its bytes or none
      odd = odd || entry.size() % 2 != 0;
    }
  } catch (...) {
    while (i-- > 0) records.Truncate(parked.slots[i], before[i]);
    throw;
  }
  ParkedEntries taken;  // freed after the staging lock
  std::lock_guard staging(stage_mu);
  // Published only after every append succeeded, and never reset here, since an odd-length entry
  // may have shifted what follows it.
  odd_records = odd_records || odd;
  std::swap(parked, taken);
  pending.store(!staged.empty(), std::memory_order_release);
}

// `covered` counts across `flushing` and then `staged`. With 5 in `flushing` and `covered` at 7,
// the first two staged entries are already in, so copying starts at staged[2]. The first step
// leaves `covered` at least `held`, so the subtraction cannot wrap. Advancing after each append
// lets a retry resume without duplicates.
void IndexShard::Cover() const {
  const size_t held = flushing.size();
  if (covered < held) {
    overlay.AppendAll(std::span(flushing.slots).subspan(covered),
                      std::span(flushing.hints).subspan(covered));
    covered = held;
  }
  const size_t from = covered - held;
  if (from < staged.size()) {
    overlay.AppendAll(std::span(staged.slots).subspan(from),
                      std::span(staged.hints).subspan(from));
    covered = held + staged.size();
  }
}

void IndexShard::Waiting(uint32_t slot, std::vector<uint16_t>* hints_out,
                         std::vector<uint8_t>* bytes_out) const {
  if (!pending.load(std::memory_order_acquire)) return;
  std::lock_guard staging(stage_mu);
  Cover();
  overlay.ForEach(LocalSlot(slot), [hints_out](uint16_t h) { hints_out->push_back(h); });
  parked.BytesOf(slot, bytes_out);
}

// Counts two bytes per hint, recorded or waiting, plus parked bytes: 3 recorded hints, 2 waiting
// and 12 parked bytes give 6 + 4 + 12 = 22.
size_t IndexShard::LengthLocked(uint32_t slot) const {
  const uint32_t local = LocalSlot(slot);
  Cover();
  size_t length = compact ? 2 * hints.Count(local) : records.Find(slot).size();
  overlay.ForEach(local, [&length](uint16_t) { length += 2; });
  return length + parked.LengthOf(slot);
}

void IndexShard::ToBytes() const {
  IndexRecords bytes;
  auto add = [&bytes, this](uint32_t local, uint16_t h) {
    std::vector<uint8_t>& record = bytes.Open(GlobalSlot(number, local), 2 * kFirstRecordEntries);
    record.push_back(static_cast<uint8_t>(h >> 8));
    record.push_back(static_cast<uint8_t>(h));
  };
  hints.ForAll(add);
  for (size_t i = 0; i < flushing.size(); ++i) add(flushing.slots[i], flushing.hints[i]);
  StagedHints taken;
  HintRecords emptied;
  {
    // Later writers stage for bytes.
    std::lock_guard staging(stage_mu);
    // Copied under the same lock hold that empties `staged` below, so no hint can be staged
    // between the copy and the swap and be lost.
    for (size_t i = 0; i < staged.size(); ++i) add(staged.slots[i], staged.hints[i]);
    records.swap(bytes);
    compact = false;
    std::swap(staged, taken);
    overlay.swap(emptied);
    covered = 0;
    room = kMaxStaged;
    pending.store(!parked.empty(), std::memory_order_release);
  }
  hints.Clear();
  StagedHints none;
  std::swap(flushing, none);
}

size_t IndexShard::HeapBytes() const {
  std::shared_lock lock(mu);
  size_t bytes = hints.HeapBytes() + flushing.HeapBytes();
  std::lock_guard staging(stage_mu);
  return bytes + staged.HeapBytes() + overlay.HeapBytes() + parked.HeapBytes();
}

}  // namespace mirvanta::memory
