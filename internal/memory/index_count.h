// The count of a probe's hints over the compact shards of a session index,
// without callbacks: what CountHints of AssociativeIndex promises, for the
// 2-byte layout, read from every shard's records and the entries waiting
// beside them. Called under every shard's read lock.
#ifndef MIRVANTA_MEMORY_INDEX_COUNT_H_
#define MIRVANTA_MEMORY_INDEX_COUNT_H_

#include <cstdint>
#include <span>
#include <vector>

#include "internal/memory/index_shard.h"
#include "internal/memory/seen_set.h"

namespace mirvanta::memory {

inline constexpr size_t kHintCount = size_t{1} << 16;

// The entries that wait (not yet in the records) of each slot of a probe:
// those of slots[i] are hints[begin[i]..begin[i + 1]).
struct WaitingOfProbe {
  std::vector<uint32_t> begin;
  std::vector<uint16_t> hints;
  std::span<const uint16_t> Of(size_t i) const {
    return {hints.data() + begin[i], begin[i + 1] - begin[i]};
  }
};

// The waiting hints of each slot of a probe, from the shards of `waiting`
// (one bit each).
void CollectWaiting(std::span<const IndexShard, kShards> shards, std::span<const uint32_t> slots,
                    uint32_t waiting, WaitingOfProbe* out);

// Adds the counts of `slots` to c (2^16 counters) and appends the hints
// whose count leaves 0 to *touched, with the entries that wait in `waiting`
// (null when none does) after each slot's records. `seen` is the thread's
// seen-set of this read. When an allocation fails, std::bad_alloc reaches
// the caller with the thread's tally and `seen` clear.
void CountCompact(std::span<const IndexShard, kShards> shards, std::span<const uint32_t> slots,
                  uint32_t* c, std::vector<uint16_t>* touched, const WaitingOfProbe* waiting,
                  SeenSet& seen);

}  // namespace mirvanta::memory

#endif  // MIRVANTA_MEMORY_INDEX_COUNT_H_
