// Pickers as `CodePickerProto` messages, in both directions: the message
// form every picker kind writes (its ProtoLoad) and ToNativeCodePicker,
// which builds a picker from a message.
//
//   member            picker written or built
//   code              CodeAsPicker (ChunkAsPicker writes its elemental here)
//   item_key          ItemKeyPicker, fields one to one
//   ref_key           RefKeyPicker, fields one to one
//   semantic_of       SemanticCode over the nested picker
//   set_members_of    SetMembersOf over the nested picker
//   sets_with_member  SetsWithMember over the nested picker
//   seq_members_of    SequenceMembers: `sequence`, `start`, `limit`
//   seqs_with_member  SequencesWithMember: `member`, `pos`
//   near              written by nothing, refused when converting
//
// What a caller may rely on:
//  - `start`, `limit` and `pos` are written as their low 32 bits and read
//    back unsigned: a limit of -1 comes back as 4294967295.
//  - Kinds without a message form (CompositeAsPicker, the EAV relational
//    kinds, EAVBy and every function picker) give no message and no error;
//    a wrapper over such a picker still gets its member, holding no nested
//    picker (an empty nested message under the three members that hold a
//    picker directly, no `sequence` or `member` in the two others).
//  - An empty nested picker under `semantic_of`, `set_members_of` and
//    `sets_with_member` reads as none: "nil picker" for the first, "empty
//    picker" for the other two, as the messages written above convert.
//    Nowhere else is an empty message taken for an absent one: an empty
//    `sequence` or `member` is a picker with no member set (Unimplemented).
//  - Chains are walked without recursion, in both directions, whatever
//    their depth. A picker whose message would nest deeper than the codec's
//    bound is refused by ProtoLoad ("ProtoLoad: picker nested deeper than a
//    message may be (10000 levels)", InvalidArgument), and so is a message
//    deeper than that bound (which no decoded message is) by the
//    conversion. The messages ProtoLoad returns are taken apart level by
//    level when dropped (message_release.h).
//  - Both directions are pure functions of their inputs and may run on any
//    thread.
#ifndef MIRVANTA_MEMORY_PICKER_PROTO_H_
#define MIRVANTA_MEMORY_PICKER_PROTO_H_

#include <memory>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/memory/code_picker.h"
#include "mirvanta/api/chunk.pb.h"

namespace mirvanta::memory {

// The message form of `picker` (what every picker's ProtoLoad answers):
// null without error for a kind without one. A code's own ProtoLoad error
// comes back unchanged; a wrapper without its inner picker, a code picker
// without code and a chunk picker without chunk are refused.
base::Result<std::shared_ptr<api::CodePickerProto>> PickerMessage(const CodePicker& picker);

// The picker that `cp` describes. The logger is ctx's (the discarding one
// without); ctx is passed to the unloading of codes. Fails:
//  - no message (at any level where a picker is required): "nil picker"
//    (FailedPrecondition, wrapped);
//  - `set_members_of`, `sets_with_member` without a nested picker: "empty
//    picker" (FailedPrecondition, wrapped);
//  - `near`, or no member set: the bare Unimplemented, after the error-level
//    log record "unknown picker type" with the fields "picker" (the member's
//    value as text, empty without member) and "type" (the full name of the
//    member's message type, empty without member);
//  - a code that does not unload: the unloader's error unchanged.
// The innermost failure comes back unchanged, and nothing is built unless
// the whole message converts.
base::Result<std::shared_ptr<CodePicker>> ToNativeCodePicker(
    const std::shared_ptr<base::Context>& ctx, const api::CodePickerProto* cp);

}  // namespace mirvanta::memory

#endif  // MIRVANTA_MEMORY_PICKER_PROTO_H_
