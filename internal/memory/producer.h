// The write road of the memory: the two cell writers and the terminal
// producer, with the fields every producer shares.
//
// A producer describes one chunk; its `Produce` writes that chunk's cells
// through one read-write view and returns the stored `Chunk`. It never
// commits or discards the view: the caller commits when `Produce` succeeds
// and discards the view in every case, so the cells of one `Produce` land
// together or not at all.
//
// What a caller may rely on:
//  - Producers are immutable values that any number of threads may use at
//    once, each with its own view. The `extra` message and the reference
//    sequence are shared with the caller, not copied: a later replacement of
//    a reference element is seen by the next `Produce`, a later append is
//    not.
//  - A chunk is identified by (domain id, seed of its elemental code). The
//    second `Produce` of an identity returns the chunk stored first (its
//    `extra` and `note` included), writes no item cell, and adds the jump
//    cells its references do not have yet; existing jump cells are never
//    rewritten.
//  - The domain id of a chunk and of a reference is the XXH64 of the
//    domain's name, and 0 for the empty name whatever `D0` holds; only the
//    EAV producer's chunk follows `FromDomain`, whose empty name is `D0`.
//  - A reference whose domain differs from the producer's writes its jump
//    cell under the reference's domain id, while the item cell stays under
//    the producer's. Such a jump cell names an item key that does not exist,
//    so it cannot be followed; stored memories hold such cells, so this is
//    kept as it is.
//  - A composite producer refuses a composite, or a code its pickers give
//    (a member, a step, a root, a target), of another model than the
//    store's with "model mismatch?" (InvalidArgument) before anything is
//    written or impressed (store_model.h). Terminal codes are made in the
//    store's model.
//  - An existing item is read once; a failure of that read (or of decoding
//    the stored chunk) is returned and nothing is overwritten.
#ifndef MIRVANTA_MEMORY_PRODUCER_H_
#define MIRVANTA_MEMORY_PRODUCER_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <google/protobuf/any.pb.h>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/base/slice.h"
#include "internal/hv/hyper_binary.h"
#include "internal/hv/sparse_segmented.h"
#include "internal/memory/chunk_producer.h"
#include "internal/memory/substrate.h"
#include "mirvanta/api/chunk.pb.h"

namespace mirvanta::memory {

// The reference sequence a producer keeps (the Python sequences' type).
using ChunkReferenceSlice = base::Slice<std::shared_ptr<api::ChunkReference>>;

// The five fields every producer kind ends with.
struct ProducerFields {
  // Seconds added to the session's timestamp to give the expiry instant of
  // the cells written; 0: the cells never expire. Every constructor of this
  // package sets 0.
  uint64_t expires_after = 0;
  // Free text stored in the chunk; the terminal's identity.
  std::string note;
  // The domain's name, stored as given and hashed to the chunk's domain id.
  std::string domain;
  // Stored in the chunk as given; may be null.
  std::shared_ptr<const google::protobuf::Any> extra;
  // The names under which the chunk is reached through jump memory. A null
  // element is refused when the producer runs.
  ChunkReferenceSlice refs;
};

// The fields of a producer that the constructors build: these four, with
// `expires_after` 0.
ProducerFields NewProducerFields(std::string note, std::string domain,
                                 std::shared_ptr<const google::protobuf::Any> extra,
                                 ChunkReferenceSlice refs);

// Writes one item cell for `elemental` (its own domain id and seed make the
// key) holding the chunk {category, elemental, semantic, note, domain,
// extra}, with `expiration` and the low byte of `category` as metadata,
// earlier versions to be discarded, and returns that chunk. It does not
// look for an existing item: it writes over whatever the key holds. It
// neither commits nor impresses the index nor writes jump memory. A null
// `semantic` leaves the chunk's semantic empty. Fails "marshal: %v"
// (Internal) when the chunk does not encode and "Set Chunk: %v" (Internal)
// when the write fails; a failure of a vector's message form is returned.
base::Result<std::shared_ptr<api::Chunk>> WriteItemMemory(
    const std::shared_ptr<base::Context>& ctx, SubstrateMutableView& view, int32_t category,
    const hv::SparseSegmented& elemental, const hv::HyperBinary* semantic, uint64_t expiration,
    std::string_view note, std::string_view domain,
    const std::shared_ptr<const google::protobuf::Any>& extra);

// A producer of the terminal chunk named by `note` in `domain`: its
// elemental code is the seed-word vector of the note in the substrate's
// model and the domain id, its semantic that code itself; it is never
// impressed into the index. Never fails; an empty note is refused by
// `Produce` ("terminal requires an unique note", FailedPrecondition) before
// anything is written.
std::shared_ptr<ChunkProducer> TerminalCode(std::string note, std::string domain,
                                            std::shared_ptr<const google::protobuf::Any> extra,
                                            ChunkReferenceSlice refs);

// A terminal producer with every field given (`expires_after` included).
std::shared_ptr<ChunkProducer> NewTerminalProducer(ProducerFields fields);

}  // namespace mirvanta::memory

#endif  // MIRVANTA_MEMORY_PRODUCER_H_
