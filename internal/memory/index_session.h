// The "session" index kind: entries kept in process memory for the lifetime
// of the index, one packed record per slot, nothing written anywhere else.
//
// What a caller may rely on:
//  - Who waits for whom: an iteration or a count takes no lock and waits
//    for no one. A writer (Impress, ImpressAll) waits only for writers of
//    the shards it touches (slots are dealt to 16 shards by their page of
//    256), taking their locks in shard order, and never for a reader, so
//    any number of threads may read and write, and a callback may iterate
//    other indexes and impress into them, nested to any depth. A batch of
//    2-byte entries holds each shard's lock only to copy its part into the
//    shard's log; the writer that fills a log brings it into the records.
//    So does a count, once it is done, of a log that has stood still for a
//    millisecond, if it can take that shard's locks at once (it never
//    waits for them); a writer that comes meanwhile waits for it as for
//    another writer's.
//  - What an iteration sees: each hint of the slot once, with the label of
//    its first entry, in the order of first impression, as the slot stood
//    at one moment, which comes after every impression that returned
//    before the iteration began. A count sees each slot of its probe so.
//  - What a batch guarantees: ImpressAll is whole per slot (an iteration
//    sees all of the batch's entries of its slot or none), and entries go
//    in, in order, up to the first whose slot's record is not a whole
//    number of entries of the layout, which is refused.
//  - Every Impress and Iterate reads IndexEntryPrototype16 afresh and
//    refuses a broken layout (no functions, hint bits other than 16, a
//    stride that is not the size of its entries) with FailedPrecondition.
//    Entries are kept as 16-bit units (a bare hint, or the eight units of a
//    16-byte entry), and readers under another layout see the bytes they
//    stand for.
//  - A callback that impresses into, or iterates, the index it is called
//    from is refused.
//  - When an allocation fails, std::bad_alloc reaches the caller and the
//    index holds exactly what it held before the call; the thread's
//    counting state is left clear.
//  - Memory: 2-byte entries take about 2.25 bytes each once their page is
//    dense, and wait in their shard's log (8 bytes each, up to a 16th of
//    the shard's entries within bounds) until it is brought into the
//    records; a log a count brought in leaves nothing behind. What writers
//    replace while reads are under way is freed by a later write into its
//    shard once those reads have ended.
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

// The heap bytes a "session" index holds for its records (what it asked the
// allocator for, retired blocks not yet freed included); 0 for any other
// index.
size_t SessionIndexHeapBytes(const AssociativeIndex& index);

}  // namespace mirvanta::memory

#endif  // MIRVANTA_MEMORY_INDEX_SESSION_H_
