// The set and sequence producers: a `Set` or `Sequence` composite stored as
// a chunk, given whole or built at write time from member pickers resolved
// against the memory through the same view.
//
// Besides the cells every producer writes, both impress the composite into
// the substrate's associative index (when it has one): each bit that a
// member contributes to one fresh composition under that member's seed
// ("s%d:%s" for a set, "S%d:%s" for a sequence: member index in decimal,
// then the note), and every bit of that composition under the composite's
// signature, which is the chunk's own seed ("t:%s", "Q:%s"). That
// composition draws one seed from the substrate's random stream per
// `Produce` and is not stored: the chunk's semantic is the composite as it
// stands.
//
// What a caller may rely on:
//  - A producer holding a composite ignores its pickers and always yields
//    the same identity. One built from pickers resolves each to its first
//    code at every `Produce` (so it follows the memory as it changes) and
//    builds the composite uncomposed in `FromDomain(domain)`; with no
//    pickers `Produce` fails "no pickers?" (FailedPrecondition) and writes
//    nothing; a picker that finds nothing fails it with NotFound.
//  - `FromTokenSet` looks its tokens up in the default domain whatever its
//    `domain` says; `FromTokenSequence` looks them up in its own `domain`.
//    Both take the empty domain name as `D0`, while the chunk itself is
//    stored under id 0 for the empty name: once `D0` is replaced the two no
//    longer meet. Stored memories depend on both rules, so they are kept.
//  - Impressions made before a later step fails stay in the index; the
//    index is not part of the view.
#ifndef MIRVANTA_MEMORY_PRODUCER_SET_H_
#define MIRVANTA_MEMORY_PRODUCER_SET_H_

#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/any.pb.h>

#include "internal/base/slice.h"
#include "internal/hv/composite_set.h"
#include "internal/hv/sequence.h"
#include "internal/memory/chunk_producer.h"
#include "internal/memory/code_picker.h"
#include "internal/memory/picker.h"
#include "internal/memory/producer.h"

namespace mirvanta::memory {

// A set producer holding `set` (null: none, so the producer has neither
// composite nor pickers and `Produce` fails "no pickers?").
std::shared_ptr<ChunkProducer> FromSet(std::shared_ptr<const hv::Set> set, std::string note,
                                       std::string domain,
                                       std::shared_ptr<const google::protobuf::Any> extra,
                                       ChunkReferenceSlice refs);

// A sequence producer holding `seq`; no pickers, no step picker.
std::shared_ptr<ChunkProducer> FromSequence(std::shared_ptr<const hv::Sequence> seq,
                                            std::string note, std::string domain,
                                            std::shared_ptr<const google::protobuf::Any> extra,
                                            ChunkReferenceSlice refs);

// A set producer without composite whose pickers are, in token order,
// ByReference("", token_namespace, token).
std::shared_ptr<ChunkProducer> FromTokenSet(std::string token_namespace,
                                            const std::vector<std::string>& tokens,
                                            std::string note, std::string domain,
                                            std::shared_ptr<const google::protobuf::Any> extra,
                                            ChunkReferenceSlice refs);

// A sequence producer without composite and without step picker whose
// pickers are, in token order, ByReference(domain, token_namespace, token).
std::shared_ptr<ChunkProducer> FromTokenSequence(
    std::string token_namespace, const std::vector<std::string>& tokens, std::string note,
    std::string domain, std::shared_ptr<const google::protobuf::Any> extra,
    ChunkReferenceSlice refs);

// The general forms, as the producer messages build them: a composite
// (null: none) or member pickers, and for a sequence a step picker (null:
// the domain's own STEP vector).
std::shared_ptr<ChunkProducer> NewSetProducer(std::shared_ptr<const hv::Set> set,
                                              CodePickerSlice pickers, ProducerFields fields);
std::shared_ptr<ChunkProducer> NewSequenceProducer(std::shared_ptr<const hv::Sequence> seq,
                                                   CodePickerSlice pickers,
                                                   std::shared_ptr<CodePicker> step_picker,
                                                   ProducerFields fields);

}  // namespace mirvanta::memory

#endif  // MIRVANTA_MEMORY_PRODUCER_SET_H_
