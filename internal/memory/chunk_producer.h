// ChunkProducer: builds a chunk (a terminal code named by a note, or a
// composite), writes it through a mutable view and returns the stored chunk.
#ifndef MIRVANTA_MEMORY_CHUNK_PRODUCER_H_
#define MIRVANTA_MEMORY_CHUNK_PRODUCER_H_

#include <memory>

#include "internal/base/context.h"
#include "internal/base/object.h"
#include "internal/base/result.h"
#include "mirvanta/api/chunk.pb.h"

namespace mirvanta::memory {

class SubstrateMutableView;

class ChunkProducer : public virtual base::Object {
 public:
  // Writes the chunk's item-memory cell and its jump-memory cells through
  // `view` and returns the stored chunk. Never commits: that is the
  // caller's (the memory's Set commits when Produce succeeds).
  virtual base::Result<std::shared_ptr<api::Chunk>> Produce(
      const std::shared_ptr<base::Context>& ctx, SubstrateMutableView& view) = 0;
  // The producer's message form; kinds without one fail with the bare
  // code Unimplemented.
  virtual base::Result<std::shared_ptr<api::ChunkProducerProto>> ProtoLoad() const = 0;
};

}  // namespace mirvanta::memory

#endif  // MIRVANTA_MEMORY_CHUNK_PRODUCER_H_
