/*
 * Answers point lookups and counts over a view that the caller owns. The item lookups build their
 * key the same way, then either test for the cell or decode its value; counting runs a scan whose
 * consumer only increments a number. The view is neither opened nor discarded here, so it must
 * stay open for the whole call.
 */
#include "internal/memory/storage.h"

#include "api/codec.h"
#include "internal/memory/chunk_blocks.h"
#include "internal/memory/consumers.h"
#include "internal/memory/keys.h"
#include "internal/memory/selectors.h"
#include "internal/memory/substrate.h"

namespace mirvanta::memory {

namespace {

base::Result<Bytes> ItemKeyBytes(uint64_t domain, uint64_t seed) {
  auto key = NewItemMemoryKey(domain, seed);
  if (!key.ok()) return key.error();
  return key->Marshal();
}

}  // namespace

base::Result<bool> SeedExists(const std::shared_ptr<base::Context>& ctx, SubstrateView& view,
                              uint64_t domain, uint64_t seed) {
  auto key = ItemKeyBytes(domain, seed);
  if (!key.ok()) return key.error();
  return view.KeyExists(ctx, *key);
}

base::Result<std::shared_ptr<api::Chunk>> ChunkIfSeedExits(
    const std::shared_ptr<base::Context>& ctx, SubstrateView& view, uint64_t domain,
    uint64_t seed, bool for_reference) {
  auto key = ItemKeyBytes(domain, seed);
  if (!key.ok()) return key.error();
  auto cell = view.Get(ctx, *key);
  if (!cell.ok()) return cell.error();
  // A missing cell gives an ok result that holds null, so callers must test the pointer as well as
  // the result.
  if (IsEmptyCell(*cell)) return std::shared_ptr<api::Chunk>();
  std::shared_ptr<api::Chunk> chunk;
  base::Error err = cell->value.Read([&](std::string_view data) {
    chunk = for_reference ? NewStoredChunkForReference(data) : NewStoredChunk(data);
    return api::DecodeBinary(data, chunk.get());
  });
  if (!err.ok()) return err;
  return chunk;
}

base::Result<uint32_t> Count(const std::shared_ptr<base::Context>& ctx, SubstrateView& view,
                             const RowColumnSelector& rc, VersionSelector* vc) {
  uint32_t count = 0;
  WithoutContent counter([&](const std::shared_ptr<base::Context>&, std::string_view, uint64_t,
                             uint8_t) {
    ++count;
    return base::Error();
  });
  base::Error err = view.Scan(ctx, rc, vc, counter);
  // If an ordinary failure comes after three cells, the result is ok and holds 3; a refusal is
  // returned, so that it cannot pass for a count of zero.
  if (!err.ok() && err.misuse() != base::Misuse::None) return err;
  return count;
}

base::Result<uint32_t> CountLatest(const std::shared_ptr<base::Context>& ctx, SubstrateView& view,
                                   const RowColumnSelector& rc) {
  return Count(ctx, view, rc, nullptr);
}

}  // namespace mirvanta::memory
