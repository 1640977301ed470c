// The count of a probe's hints over the records of a session index, without
// callbacks: what CountHints of AssociativeIndex promises, for the 2-byte
// layout. Called inside a ReadSection; it takes no lock.
#ifndef MIRVANTA_MEMORY_INDEX_COUNT_H_
#define MIRVANTA_MEMORY_INDEX_COUNT_H_

#include <cstdint>
#include <span>
#include <vector>

#include "internal/memory/index_pending.h"
#include "internal/memory/index_records.h"
#include "internal/memory/seen_set.h"

namespace mirvanta::memory {

inline constexpr size_t kHintCount = size_t{1} << 16;

// Adds the counts of `slots` (their records, then what `logs`, every
// shard's logs taken before the records are read, hold of them) to c
// (2^16 counters) and appends the hints whose count leaves 0 to *touched.
// `seen` is the thread's seen-set of this read. When an allocation fails,
// std::bad_alloc reaches the caller with the thread's tally and `seen`
// clear.
void CountCompact(const HintRecords& records, const PendingHints::Snapshots& logs,
                  std::span<const uint32_t> slots, uint32_t* c,
                  std::vector<uint16_t>* touched, SeenSet& seen);

}  // namespace mirvanta::memory

#endif  // MIRVANTA_MEMORY_INDEX_COUNT_H_
