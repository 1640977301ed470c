// The association producer: a root decorated by a word and linked to a
// target with a weight, stored as a chunk of category ASSOCIATION, given
// whole or built at write time from a root and a target picker.
//
// Its index step (when the substrate has an index) impresses only the bits
// the decorated root contributes to one fresh composition, each under the
// target's seed ("A0:%s", %s the note): probing the index with a root
// decorated by the same word finds the target. Nothing points at the root
// or at the association chunk itself, and the whole is not impressed. One
// seed is drawn from the substrate's random stream per `Produce`.
//
// What a caller may rely on:
//  - The chunk's domain id is XXH64 of `domain`, 0 for the empty name
//    whatever `D0` holds; the composite is built in `FromDomain(domain)`.
//  - The weight is not examined before composing: an association whose
//    weight makes the bundle weights fail (-1, ±infinity, NaN) is refused
//    only by the index step ("non-normalized weights", FailedPrecondition),
//    so over a substrate without index it is stored.
//  - A producer holding a composite ignores its pickers; one built from
//    pickers resolves root, then target at every `Produce` and uses its
//    weight as it stands; without root or target picker `Produce` fails
//    "no pickers?" (FailedPrecondition) and writes nothing.
//  - `ProtoLoad` fails with the bare Unimplemented: this kind can be built
//    from a message but not written back as one.
#ifndef MIRVANTA_MEMORY_PRODUCER_ASSOCIATION_H_
#define MIRVANTA_MEMORY_PRODUCER_ASSOCIATION_H_

#include <memory>
#include <string>

#include <google/protobuf/any.pb.h>

#include "internal/base/result.h"
#include "internal/hv/association.h"
#include "internal/hv/hyper_binary.h"
#include "internal/hv/sparse_segmented.h"
#include "internal/memory/chunk_producer.h"
#include "internal/memory/code_picker.h"
#include "internal/memory/producer.h"

namespace mirvanta::memory {

// A producer holding NewAssociation(FromDomain(domain), root, decorator,
// target, 1.0); its failure ("model mismatch?", InvalidArgument; a missing
// vector is refused) is returned and no producer is made.
base::Result<std::shared_ptr<ChunkProducer>> Association(
    std::shared_ptr<hv::HyperBinary> root, std::string decorator,
    std::shared_ptr<hv::HyperBinary> target, std::string note, std::string domain,
    std::shared_ptr<const google::protobuf::Any> extra, ChunkReferenceSlice refs);

// The same over plain vectors with the given weight.
base::Result<std::shared_ptr<ChunkProducer>> WeightedAssociation(
    std::shared_ptr<hv::SparseSegmented> root, std::string decorator,
    std::shared_ptr<hv::SparseSegmented> target, double weight, std::string note,
    std::string domain, std::shared_ptr<const google::protobuf::Any> extra,
    ChunkReferenceSlice refs);

// A producer holding `assoc` (null: none, so `Produce` fails "no
// pickers?"). Never fails.
std::shared_ptr<ChunkProducer> FromAssociation(std::shared_ptr<const hv::Association> assoc,
                                               std::string note, std::string domain,
                                               std::shared_ptr<const google::protobuf::Any> extra,
                                               ChunkReferenceSlice refs);

// The general form, as the producer messages build it: a composite (null:
// none) or the root and target pickers with the decorator and weight.
std::shared_ptr<ChunkProducer> NewAssociationProducer(
    std::shared_ptr<const hv::Association> assoc, std::shared_ptr<CodePicker> root,
    std::string decorator, std::shared_ptr<CodePicker> target, double weight,
    ProducerFields fields);

}  // namespace mirvanta::memory

#endif  // MIRVANTA_MEMORY_PRODUCER_ASSOCIATION_H_
