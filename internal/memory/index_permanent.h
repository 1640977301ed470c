// The "permanent" index kind: a name and a constructor, nothing more. Its
// Impress and Iterate fail with the bare Unimplemented and touch nothing.
//
// Nothing would use a cache, so the index keeps none and starts nothing in
// the background; it still refuses the configuration a cost-bounded cache
// would refuse, so that a store whose options ask for a permanent index
// with slot_count 0 still fails to open.
#ifndef MIRVANTA_MEMORY_INDEX_PERMANENT_H_
#define MIRVANTA_MEMORY_INDEX_PERMANENT_H_

#include <memory>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/memory/associative_index.h"
#include "mirvanta/api/memory.pb.h"

namespace mirvanta::memory {

// A "permanent" index keeping a copy of *opt (its hint is not examined);
// Aborted "creation failed: ..." when 8 x opt->slot_count() is 0.
base::Result<std::shared_ptr<AssociativeIndex>> NewPermanentIndex(
    const std::shared_ptr<base::Context>& ctx, const api::IndexOpt* opt);

}  // namespace mirvanta::memory

#endif  // MIRVANTA_MEMORY_INDEX_PERMANENT_H_
