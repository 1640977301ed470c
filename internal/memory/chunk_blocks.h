// Chunks read from a store, each in memory of its own. A chunk's messages
// (its vectors, their payloads, every member of a composite) live in one
// protobuf arena whose first block is sized from the chunk's stored bytes,
// so that decoding takes one allocation for the whole chunk instead of one
// per message, and dropping the chunk frees all of it at once.
//
// What a caller may rely on:
//  - A chunk costs what it holds: it shares no memory with the chunks read
//    beside it, so keeping one chunk out of a large result, or dropping
//    most of what a picker read, pins nothing else.
//  - A chunk may be read and changed like any other, by any thread; one
//    that grows past its first block takes further blocks as needed.
//  - A thread keeps the memory of the chunks it dropped for those it reads
//    next, until GiveBackKept or its end.
#ifndef MIRVANTA_MEMORY_CHUNK_BLOCKS_H_
#define MIRVANTA_MEMORY_CHUNK_BLOCKS_H_

#include <cstddef>
#include <memory>
#include <string_view>

#include "mirvanta/api/chunk.pb.h"

namespace mirvanta::memory {

// An empty chunk in an arena of its own, with a small first block.
std::shared_ptr<api::Chunk> NewStoredChunk();

// An empty chunk in an arena of its own whose first block is sized to hold
// `stored` (the bytes of a stored chunk, not yet decoded) once decoded into
// it: the size is estimated from the wire form without decoding it. Bytes
// that are not a chunk are given a first block as if they were; decoding
// them then fails as it would anywhere.
std::shared_ptr<api::Chunk> NewStoredChunk(std::string_view stored);

// The same, with room besides for a reference (`ref`) set after decoding,
// as a chunk read through jump memory takes the reference it was found
// under.
std::shared_ptr<api::Chunk> NewStoredChunkForReference(std::string_view stored);

// Hands the memory that every thread keeps of the chunks it dropped back to
// the allocator, but for the threads using theirs at this moment; returns
// its bytes. For a quiet moment: the next reads of those threads allocate
// anew.
size_t GiveBackKept();

// `note` (null: none) is called, on the dropping thread and with no lock of
// this file held, each time a thread comes to keep more than 1 MiB: some
// time after the drops stop, GiveBackKept should run.
void SetKeptNote(void (*note)());

// The deleter of the chunks made here; through it a chunk's holder, where
// its memory is accounted, is found from any pointer that shares in it.
class StoredChunkHolder;
struct StoredChunkDeleter {
  StoredChunkHolder* holder;
  void operator()(api::Chunk* chunk) const;
};

// About the bytes a chunk of NewStoredChunk holds, as the allocator sees
// them: its arena's blocks (the first one and any grown since) and the
// contents of the strings too long to be kept inside a string object, as
// they were when decoded. Cheap: no walk of the messages, safe beside other
// threads' use of the chunk. `p` is any pointer that shares ownership with
// the chunk (the chunk itself, or an object aliasing it); 0 when it shares
// none with a chunk made here.
template <typename T>
size_t StoredChunkBytes(const std::shared_ptr<T>& p);
size_t StoredChunkBytes(const StoredChunkDeleter* deleter);

// The estimate behind NewStoredChunk(stored): the arena bytes (first block
// overhead aside) that decoding `stored` as a chunk takes, and the bytes of
// string contents that go to the heap beside them.
struct StoredChunkEstimate {
  size_t arena = 0;
  size_t heap = 0;
};
StoredChunkEstimate EstimateStoredChunk(std::string_view stored);

template <typename T>
size_t StoredChunkBytes(const std::shared_ptr<T>& p) {
  return StoredChunkBytes(std::get_deleter<StoredChunkDeleter>(p));
}

}  // namespace mirvanta::memory

#endif  // MIRVANTA_MEMORY_CHUNK_BLOCKS_H_
