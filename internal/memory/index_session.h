// The "session" index kind: entries kept in process memory for the lifetime
// of the index, one packed record per slot, nothing written anywhere else.
//
// What a caller may rely on:
//  - Every Impress and Iterate reads IndexEntryPrototype16 afresh and refuses
//    a broken layout (no functions, hint bits other than 16, a stride that
//    is not the size of its entries) with FailedPrecondition, as it refuses a
//    record whose length is not a multiple of the stride (one written under
//    another layout).
//  - Entries of the 2-byte layout are kept as their bare hints in compact
//    slot records (HintRecords); readers under another layout see the
//    bytes those entries stand for. The first impression under another
//    layout turns the records of the shards it touches (slots are dealt to
//    16 shards by their page of 256) into bytes, kept as that layout writes
//    them.
//  - ImpressAll records a whole batch at once: an iteration sees all of a
//    batch's entries of its slot or none, under every layout. Entries go in
//    up to the first one whose slot's record is not a whole number of
//    entries, which is refused.
//  - Staging is bounded: beside its records a shard keeps at most one
//    buffer's room of staged entries once a flush has run, except while
//    readers hold the records (then up to the hard bound, or beyond it for
//    writers that read themselves, whose batches that cannot be staged
//    wait beside the records as well until the next flush).
//  - Iterations of one index run in parallel at all times, and so do
//    counts, and each sees every impression that returned before it began.
//    The read lock of the slot's shard (of every shard, for a count) is
//    held while the callbacks run, so a callback may iterate other indexes
//    (nested to any depth, in any order across threads) and impress into
//    them, but is refused when it impresses into, or iterates, the index it
//    is called from.
//  - What a reader waits for: a writer that holds its shard's records, for
//    one flush of waiting entries or one batch under another layout; and,
//    unless the thread already holds a read lock of a session index (a
//    nested read, which never waits for a writer that only waits), a
//    writer that asked for the records before the read began. A count's
//    locks are taken as one read.
//  - What a writer waits for: a single impression or a batch of 2-byte
//    entries copies them into the staging of the shards it touches (a
//    lock held only for copies by other writers and readers) and returns;
//    the writer that fills a shard's buffer flushes it when the records
//    are free. Past the hard bound of staged entries (eight buffers'
//    room) it waits for the records, that is for the reads that held them
//    when it asked, plus one flush or batch of another writer, unless the
//    thread holds a read lock of a session index: then it leaves its
//    entries staged. A batch under another layout, or into a shard whose
//    records of bytes may hold an odd number of bytes (or beside entries
//    parked there), waits in the same way for the records of every shard
//    it touches, one shard at a time and holding none while it waits.
//    Made from a callback (the thread holds a read lock of a session
//    index), it takes the records only when all are free at once;
//    otherwise it waits only for a writer that holds them, for one flush
//    or batch, and leaves its entries parked beside the records, where
//    reads find them and the next flush brings them in. So a callback may
//    impress under any layout, into any other index.
//  - When an allocation fails, std::bad_alloc reaches the caller and the
//    index holds exactly what it held before the call; the thread's
//    counting state is left clear.
//  - Iterate reuses its thread's seen-set of its nesting depth (made at the
//    thread's first iteration at that depth) and clears only the words it
//    set, so its cost follows the record it walks, not the 8 KiB set.
#ifndef MIRVANTA_MEMORY_INDEX_SESSION_H_
#define MIRVANTA_MEMORY_INDEX_SESSION_H_

#include <cstddef>
#include <memory>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/memory/associative_index.h"
#include "mirvanta/api/memory.pb.h"

namespace mirvanta::memory {

// A new, empty "session" index keeping a copy of *opt; FailedPrecondition
// "hint mismatch?" when opt->hint() is not exactly "session".
base::Result<std::shared_ptr<AssociativeIndex>> NewSessionIndex(
    const std::shared_ptr<base::Context>& ctx, const api::IndexOpt* opt);

// The heap bytes a "session" index holds for its compact records (what it
// asked the allocator for); 0 for any other index.
size_t SessionIndexHeapBytes(const AssociativeIndex& index);

}  // namespace mirvanta::memory

#endif  // MIRVANTA_MEMORY_INDEX_SESSION_H_
