// Small operations over a view that several parts of the memory share:
// whether an item exists, reading an item's chunk, counting the cells of a
// scan. They run on the caller's thread inside the caller's view and add no
// status of their own: every failure is the substrate's, the key layer's or
// the decoder's, passed on unchanged.
#ifndef MIRVANTA_MEMORY_STORAGE_H_
#define MIRVANTA_MEMORY_STORAGE_H_

#include <cstdint>
#include <memory>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "mirvanta/api/chunk.pb.h"

namespace mirvanta::memory {

class RowColumnSelector;
class SubstrateView;
class VersionSelector;

// True when the item cell of (domain, seed) exists in the view: a point
// existence test.
base::Result<bool> SeedExists(const std::shared_ptr<base::Context>& ctx, SubstrateView& view,
                              uint64_t domain, uint64_t seed);

// The chunk of the item cell of (domain, seed); null and no error when the
// cell does not exist. A value that does not decode as a chunk fails with
// the decoder's own error. With `for_reference`, the chunk is read with room
// for a reference that the caller sets on it.
base::Result<std::shared_ptr<api::Chunk>> ChunkIfSeedExits(
    const std::shared_ptr<base::Context>& ctx, SubstrateView& view, uint64_t domain,
    uint64_t seed, bool for_reference = false);

// The number of cells that a scan with `rc` and `vc` (null: latest versions
// only) delivers; values are never read. A scan that fails part way counts
// the cells delivered until then, and its failure is not reported, unless
// it is a refusal (misuse such as a discarded view), which is returned.
base::Result<uint32_t> Count(const std::shared_ptr<base::Context>& ctx, SubstrateView& view,
                             const RowColumnSelector& rc, VersionSelector* vc);
// Count with no version selector: the selected keys whose newest version is
// live.
base::Result<uint32_t> CountLatest(const std::shared_ptr<base::Context>& ctx, SubstrateView& view,
                                   const RowColumnSelector& rc);

}  // namespace mirvanta::memory

#endif  // MIRVANTA_MEMORY_STORAGE_H_
