// Chunks read from a store, made many to a block. A block is one protobuf
// arena: the messages of a chunk (its vectors, their payloads, every member
// of a composite) take a few shared allocations instead of one each, and
// are freed together when the last chunk of the block goes. A chunk keeps
// its block alive, so a chunk taken out of a result stays valid after the
// result and everything else read with it are gone; it then keeps at most
// one block's bytes.
#ifndef MIRVANTA_MEMORY_CHUNK_BLOCKS_H_
#define MIRVANTA_MEMORY_CHUNK_BLOCKS_H_

#include <cstddef>
#include <memory>

#include "mirvanta/api/chunk.pb.h"

namespace mirvanta::memory {

// The bytes after which a thread starts a new block for the chunks it reads.
inline constexpr size_t kChunkBlockBytes = size_t{64} << 10;

// An empty chunk in the calling thread's current block. The chunk may be
// read and changed like any other, by any thread; only its memory is
// shared with the chunks made beside it.
std::shared_ptr<api::Chunk> NewStoredChunk();

}  // namespace mirvanta::memory

#endif  // MIRVANTA_MEMORY_CHUNK_BLOCKS_H_
