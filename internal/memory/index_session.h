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
//  - Iterations of one index run in parallel at all times, and so do
//    counts: a reader waits only while a writer holds its shard's records
//    (for one flush of staged entries, or one batch under another layout),
//    never for a writer that is waiting, and it sees every impression that
//    returned before it began. The read lock is held while the callbacks
//    run, so a callback may iterate other indexes (nested to any depth, in
//    any order across threads) but is refused when it impresses into, or
//    iterates, the index it is called from. An Impress under another
//    layout waits for the iterations of the shards it touches.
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
