// The vector producer: a numeric vector over an origin stored as a chunk of
// category VECTOR, given whole or built at every `Produce` from an origin,
// coordinates and an optional step picker, in the substrate's model.
//
// Its index step (when the substrate has an index) impresses every bit of
// one fresh composition under the composite's signature ("V:%s", %s the
// note); there are no member impressions. One seed is drawn from the
// substrate's random stream per `Produce`.
//
// What a caller may rely on:
//  - The chunk's domain id is XXH64 of `domain`, 0 for the empty name
//    whatever `D0` holds; the vector is built in `FromDomain(domain)`.
//  - Coordinates are examined only by the composition of the index step: a
//    vector without coordinates fails "non-normalized weights"
//    (FailedPrecondition), one with a coordinate outside [-1, 1] "out-of-bound
//    value (%f) found" (OutOfRange), and nothing is written; over a substrate
//    without index either is stored as it stands.
//  - A step of another model than the substrate's fails "model mismatch"
//    (InvalidArgument). Without step picker the step is the domain's own
//    `STEP` vector.
//  - `ProtoLoad` fails with the bare Unimplemented: this kind can be built
//    from a message but not written back as one.
#ifndef MIRVANTA_MEMORY_PRODUCER_VECTOR_H_
#define MIRVANTA_MEMORY_PRODUCER_VECTOR_H_

#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/any.pb.h>

#include "internal/hv/vector.h"
#include "internal/memory/chunk_producer.h"
#include "internal/memory/code_picker.h"
#include "internal/memory/producer.h"

namespace mirvanta::memory {

// A vector producer without composite: the vector is NewVector of the
// substrate's model, `origin`, `coords` and the first code of `step_picker`
// (null: the domain's STEP), built at `Produce`. Never fails.
std::shared_ptr<ChunkProducer> Vector(std::string origin, std::vector<double> coords,
                                      std::shared_ptr<CodePicker> step_picker, std::string note,
                                      std::string domain,
                                      std::shared_ptr<const google::protobuf::Any> extra,
                                      ChunkReferenceSlice refs);

// A producer holding `vector`. Never fails; a null vector is refused by
// `Produce` rather than taken for an empty description.
std::shared_ptr<ChunkProducer> FromVector(std::shared_ptr<const hv::Vector> vector,
                                          std::string note, std::string domain,
                                          std::shared_ptr<const google::protobuf::Any> extra,
                                          ChunkReferenceSlice refs);

// The general form, as the producer messages build it: a composite (null:
// none, the vector is built from the other fields) or origin, coordinates
// and step picker.
std::shared_ptr<ChunkProducer> NewVectorProducer(std::shared_ptr<const hv::Vector> vector,
                                                 std::string origin, std::vector<double> coords,
                                                 std::shared_ptr<CodePicker> step_picker,
                                                 ProducerFields fields);

}  // namespace mirvanta::memory

#endif  // MIRVANTA_MEMORY_PRODUCER_VECTOR_H_
