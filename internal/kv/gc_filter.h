// The compaction filter that removes versions no one can read any more.
//
// Compaction hands each key's versions newest first. Versions newer than
// the oracle's watermark (the oldest read version of an open transaction)
// are always kept. The first version at or below the watermark is what
// every open and future transaction reads as newest; when it is a deletion,
// has expired or carries the discard mark, every older version is dropped.
// That first version itself is dropped as well when it is a deletion or has
// expired and the compaction includes every file, so nothing older can
// reappear. Without any of these marks all versions are kept.
#ifndef MIRVANTA_KV_GC_FILTER_H_
#define MIRVANTA_KV_GC_FILTER_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include <rocksdb/compaction_filter.h>

namespace mirvanta::kv {

class Oracle;

// What the filter needs to know, filled in once the database is open.
struct GcSource {
  std::atomic<const Oracle*> oracle{nullptr};
  std::function<uint64_t()> clock;
};

std::shared_ptr<rocksdb::CompactionFilterFactory> NewGcFilterFactory(
    std::shared_ptr<GcSource> source);

}  // namespace mirvanta::kv

#endif  // MIRVANTA_KV_GC_FILTER_H_
