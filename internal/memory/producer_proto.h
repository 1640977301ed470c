// Producers as `ChunkProducerProto` messages, in both directions: the
// message form that the terminal, set, sequence and EAV producers write
// (their ProtoLoad) and ToNativeChunkProducer, which builds a producer of
// any kind from a message and a list of references.
//
// What a caller may rely on:
//  - `note`, `domain` and `extra` travel unchanged in both directions; the
//    references and `expires_after` are not part of the message: a
//    converted producer has the references given to the conversion and
//    `expires_after` 0.
//  - A kind's nested message holds the composite or the pickers that build
//    it; when it holds both, the composite wins and the pickers are neither
//    converted nor looked at.
//  - The association and vector producers have no way back: their
//    ProtoLoad fails with the bare Unimplemented.
//  - Nested messages are read as given: a `set` holding neither composite
//    nor members converts to a producer without pickers (whose Produce
//    fails "no pickers?"), an absent `attribute` is "nil picker", an empty
//    one a picker with no member (Unimplemented).
//  - The messages ProtoLoad returns are taken apart level by level when
//    dropped (message_release.h); both directions are pure functions of
//    their inputs and may run on any thread.
#ifndef MIRVANTA_MEMORY_PRODUCER_PROTO_H_
#define MIRVANTA_MEMORY_PRODUCER_PROTO_H_

#include <memory>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/hv/composite.h"
#include "internal/memory/chunk_producer.h"
#include "internal/memory/code_picker.h"
#include "internal/memory/picker.h"
#include "internal/memory/producer.h"
#include "mirvanta/api/chunk.pb.h"

namespace mirvanta::memory {

// The message forms the producers' ProtoLoad answer. `note`, `domain` and
// `extra` come from `fields`. With a composite, its record (no options) and
// no pickers; without, each picker's own message in order: a picker without
// message form leaves an empty message among the members, and leaves the
// sequence's step or an EAV part absent. The first failure of a nested
// ProtoLoad comes back unchanged, with no message; a missing picker where
// one is required (a member, an EAV's attribute or value) is refused.
base::Result<std::shared_ptr<api::ChunkProducerProto>> TerminalProducerMessage(
    const ProducerFields& fields);
base::Result<std::shared_ptr<api::ChunkProducerProto>> SetProducerMessage(
    const hv::Composite* set, const CodePickerSlice& members, const ProducerFields& fields);
base::Result<std::shared_ptr<api::ChunkProducerProto>> SequenceProducerMessage(
    const hv::Composite* seq, const CodePickerSlice& members, const CodePicker* step,
    const ProducerFields& fields);
base::Result<std::shared_ptr<api::ChunkProducerProto>> EAVProducerMessage(
    const hv::Composite* eav, const CodePicker* entity, const CodePicker* attribute,
    const CodePicker* value, const ProducerFields& fields);

// The producer that `producer` describes, with `refs` as its references.
// The logger is ctx's (the discarding one without); ctx is passed to the
// unloading of composites and to ToNativeCodePicker. Fails:
//  - no message: "nil producer?" (FailedPrecondition, wrapped);
//  - no kind set: the bare Unimplemented, after the error-level log record
//    "unknown picker type" with the fields "producer" (the message as
//    text) and "type" (its type's full name);
//  - a kind set without its nested message (never for `terminal`): "empty
//    producer" (FailedPrecondition, wrapped);
//  - a composite of another kind: "not hv.Set?", "not hv.Sequence?", "not
//    hv.EAV?", "not hv.Association?", "not hv.Vector?" (FailedPrecondition,
//    wrapped); one that does not unload: the unloader's error unchanged;
//  - an absent `attribute`, `value`, `root` or `target` where no composite
//    is given: "nil picker" (FailedPrecondition, wrapped);
//  - a picker that does not convert: ToNativeCodePicker's error unchanged.
// A weight of 0 (either sign) becomes 1.0; negative weights and NaN are
// kept. Nothing is built unless the whole message converts.
base::Result<std::shared_ptr<ChunkProducer>> ToNativeChunkProducer(
    const std::shared_ptr<base::Context>& ctx, const api::ChunkProducerProto* producer,
    ChunkReferenceSlice refs);

}  // namespace mirvanta::memory

#endif  // MIRVANTA_MEMORY_PRODUCER_PROTO_H_
