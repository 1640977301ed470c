// The EAV producer: an entity-attribute-value triple, or a key-value pair,
// stored as a chunk of category EAV, given whole or built at write time from
// pickers resolved against the memory through the same view.
//
// Besides the cells every producer writes, it impresses the composite into
// the substrate's associative index (when it has one), as the set producer
// does: every bit a member contributes to one fresh composition under that
// member's seed ("E0:%s" entity, "E1:%s" attribute, "E2:%s" value in a
// triple; "E0:%s" key, "E1:%s" value in a pair; %s the note), then every bit
// of that composition under the composite's signature ("E:%s"). One seed
// is drawn from the substrate's random stream per `Produce`.
//
// What a caller may rely on:
//  - Unlike every other producer, the chunk's domain id is that of
//    `FromDomain(domain)`: for the empty name the id of `D0` as it stands
//    when `Produce` runs (0 unless `D0` was replaced), so an EAV chunk of
//    the empty domain follows `D0` while the others stay under 0. Stored
//    memories depend on this, so it is kept.
//  - A producer holding a composite ignores its pickers. One built from
//    pickers resolves entity (when present), attribute, value in that order
//    at every `Produce` and builds `NewEAV` of them (without entity the
//    key-value pair) in `FromDomain(domain)`; without attribute or value
//    picker `Produce` fails "no pickers?" (FailedPrecondition) and writes
//    nothing. The pair built from pickers has the identity of `KeyValue` of
//    the same two codes in the same domain.
//  - The constructors that take vectors build the composite once, now, and
//    return its failure ("model mismatch?" for `EAV`, "model mismatched?"
//    for `KeyValue`, InvalidArgument; a missing vector is refused).
#ifndef MIRVANTA_MEMORY_PRODUCER_EAV_H_
#define MIRVANTA_MEMORY_PRODUCER_EAV_H_

#include <memory>
#include <string>

#include <google/protobuf/any.pb.h>

#include "internal/base/result.h"
#include "internal/hv/eav.h"
#include "internal/hv/hyper_binary.h"
#include "internal/memory/chunk_producer.h"
#include "internal/memory/code_picker.h"
#include "internal/memory/producer.h"

namespace mirvanta::memory {

// A producer holding NewEAV(FromDomain(domain), entity, attribute, value);
// a null entity gives the key-value pair of attribute and value.
base::Result<std::shared_ptr<ChunkProducer>> EAV(
    std::shared_ptr<hv::HyperBinary> entity, std::shared_ptr<hv::HyperBinary> attribute,
    std::shared_ptr<hv::HyperBinary> value, std::string note, std::string domain,
    std::shared_ptr<const google::protobuf::Any> extra, ChunkReferenceSlice refs);

// A producer holding NewKeyValue(FromDomain(domain), key, value).
base::Result<std::shared_ptr<ChunkProducer>> KeyValue(
    std::shared_ptr<hv::HyperBinary> key, std::shared_ptr<hv::HyperBinary> value,
    std::string note, std::string domain, std::shared_ptr<const google::protobuf::Any> extra,
    ChunkReferenceSlice refs);

// A producer holding `eav` (null: none, so the producer has neither
// composite nor pickers and `Produce` fails "no pickers?"). Never fails.
std::shared_ptr<ChunkProducer> FromEAV(std::shared_ptr<const hv::EAV> eav, std::string note,
                                       std::string domain,
                                       std::shared_ptr<const google::protobuf::Any> extra,
                                       ChunkReferenceSlice refs);

// The general form, as the producer messages build it: a composite (null:
// none) or the pickers; a null entity picker stores a key-value pair.
std::shared_ptr<ChunkProducer> NewEAVProducer(std::shared_ptr<const hv::EAV> eav,
                                              std::shared_ptr<CodePicker> entity,
                                              std::shared_ptr<CodePicker> attribute,
                                              std::shared_ptr<CodePicker> value,
                                              ProducerFields fields);

}  // namespace mirvanta::memory

#endif  // MIRVANTA_MEMORY_PRODUCER_EAV_H_
