/*
 * Translates picker chains to nested messages and back. Both directions use a list of levels in
 * place of recursion: they first walk from the outermost wrapper down to the bottom picker,
 * collecting one Level per wrapper, and only then build the result. Writing goes on from the top
 * down, since each nested message lives inside its parent; reading goes from the bottom up, since
 * each wrapper needs its finished inner picker. Depth is checked during the walk, and failures at
 * the bottom are returned before a result is assembled.
 */
#include "internal/memory/picker_proto.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "api/codec.h"
#include "api/nesting.h"
#include "internal/base/error.h"
#include "internal/hv/proto_load.h"
#include "internal/hv/proto_registry.h"
#include "internal/memory/message_release.h"
#include "internal/memory/picker.h"
#include "internal/memory/relational.h"

namespace mirvanta::memory {

using base::Code;
using base::Error;
using Proto = api::CodePickerProto;

namespace {

// What one level of a picker chain writes.
enum class Form {
  kNone,  // no message form
  kCode,
  kChunk,
  kItemKey,
  kRefKey,
  // Wraps compares against this value, so forms that hold an inner picker belong from here on and
  // bottom forms before it.
  kSemanticOf,
  kSetMembersOf,
  kSetsWithMember,
  kSeqMembersOf,
  kSeqsWithMember,
};

bool Wraps(Form f) { return f >= Form::kSemanticOf; }

// One level: its form, the picker below it (wrappers), and its numbers.
struct Level {
  Form form = Form::kNone;
  // Both pointers are borrowed from the picker chain, so a Level must not outlive the picker it
  // was made from.
  const CodePicker* picker = nullptr;
  const CodePicker* inner = nullptr;
  const char* missing = nullptr;  // the refusal when a wrapper has no inner picker
  int64_t a = 0;                  // start, or pos
  int64_t b = 0;                  // limit
};

// Classifies one picker by its dynamic type without looking further down. A type that matches no
// branch keeps kNone, which ends the walk in PickerMessage. A missing inner picker is only
// recorded here, as a null `inner` with its refusal text; the caller reports it.
Level LevelOf(const CodePicker& p) {
  Level l;
  l.picker = &p;
  if (dynamic_cast<const GivenCodePicker*>(&p)) {
    l.form = Form::kCode;
  } else if (dynamic_cast<const GivenChunkPicker*>(&p)) {
    l.form = Form::kChunk;
  } else if (dynamic_cast<const ItemKeyPicker*>(&p)) {
    l.form = Form::kItemKey;
  } else if (dynamic_cast<const RefKeyPicker*>(&p)) {
    l.form = Form::kRefKey;
  } else if (auto* s = dynamic_cast<const SemanticCodePicker*>(&p)) {
    l = {Form::kSemanticOf, &p, s->inner().get(), "SemanticCode: no inner picker?"};
  } else if (auto* r = dynamic_cast<const RelationalPicker*>(&p)) {
    switch (r->kind()) {
      case RelationKind::kSetMembersOf:
        l = {Form::kSetMembersOf, &p, r->field().get(), "SetMembersOf: no semantic picker?"};
        break;
      case RelationKind::kSetsWithMember:
        l = {Form::kSetsWithMember, &p, r->field().get(), "SetsWithMember: no member picker?"};
        break;
      // pos goes into `a`, the same slot that holds start for sequence members; `b` stays 0
      // because this form has no second number.
      case RelationKind::kSequencesWithMember:
        l = {Form::kSeqsWithMember, &p, r->field().get(),
             "SequencesWithMember: no member picker?", r->pos()};
        break;
      default:
        break;  // the EAV kinds have no message form
    }
  } else if (auto* q = dynamic_cast<const SequenceMembersPicker*>(&p)) {
    l = {Form::kSeqMembersOf, &p, q->seq().get(), "SequenceMembers: no sequence picker?",
         q->start(), q->limit()};
  }
  return l;
}

// Message levels that a wrapper adds above its nested picker.
int LevelsOf(Form f) { return f == Form::kSeqMembersOf || f == Form::kSeqsWithMember ? 2 : 1; }

Error TooDeepToWrite() {
  return Error::Newf(Code::InvalidArgument,
                     "ProtoLoad: picker nested deeper than a message may be (%d levels)",
                     api::kMaxDepth);
}

Error TooDeepToConvert() {
  return Error::Newf(Code::InvalidArgument,
                     "ToNativeCodePicker: message nested deeper than %d levels", api::kMaxDepth);
}

// Going through uint64_t makes the cut well defined for negative values and keeps the value modulo
// 2^32: 4294967303 becomes 7.
uint32_t Low32(int64_t v) { return static_cast<uint32_t>(static_cast<uint64_t>(v)); }

}  // namespace

base::Result<std::shared_ptr<Proto>> PickerMessage(const CodePicker& picker) {
  // Walk down the wrappers that have a message form, counting the message
  // levels they take; the first level that is no such wrapper ends the
  // chain.
  std::vector<Level> wrappers;
  int levels = 0;
  Level base = LevelOf(picker);
  while (Wraps(base.form)) {
    // Checked before the descent, because the next step dereferences the inner picker.
    if (base.inner == nullptr) return Error::Refuse(base::Misuse::Missing, base.missing);
    levels += LevelsOf(base.form);
    // Stopping inside the loop also bounds the wrapper list for very long chains. With a bound of
    // 10000, 9999 SemanticCode wrappers still pass here, and the 10000th is refused.
    if (levels >= api::kMaxDepth) return TooDeepToWrite();  // no room for the picker below
    wrappers.push_back(base);
    base = LevelOf(*base.inner);
  }
  // Only a bare picker without a message form gives null. Under a wrapper the same picker goes on
  // to the write stage, where the wrapper's member is still written.
  if (wrappers.empty() && base.form == Form::kNone) return std::shared_ptr<Proto>();

  // The bottom's content, made before anything else so that its failure
  // leaves nothing behind.
  std::shared_ptr<api::HyperBinaryProto> record;
  const api::Chunk* chunk = nullptr;
  int bottom_levels = 0;  // below the bottom CodePickerProto
  switch (base.form) {
    case Form::kCode: {
      const auto& code = static_cast<const GivenCodePicker*>(base.picker)->code();
      if (!code) return Error::Refuse(base::Misuse::Missing, "CodeAsPicker: no code?");
      base::Result<std::shared_ptr<api::HyperBinaryProto>> r = hv::ProtoLoad(*code);
      if (!r.ok()) return r.error();
      record = std::move(*r);
      bottom_levels = api::NestingDepth(*record);
      break;
    }
    case Form::kChunk:
      chunk = static_cast<const GivenChunkPicker*>(base.picker)->chunk().get();
      if (chunk == nullptr) return Error::Refuse(base::Misuse::Missing, "ChunkAsPicker: no chunk?");
      // A chunk without an elemental still writes an empty code message, which takes one level.
      bottom_levels = chunk->has_elemental() ? api::NestingDepth(chunk->elemental()) : 1;
      break;
    case Form::kItemKey:
    case Form::kRefKey:
      bottom_levels = 1;
      break;
    default:
      break;
  }
  // The sum is the wrappers' levels, one for the bottom CodePickerProto, and the content below it.
  // With a bound of 10000, an item key under 9998 SemanticCode wrappers gives 9998 + 1 + 1 = 10000
  // and passes; one more wrapper is refused.
  if (base.form != Form::kNone && levels + 1 + bottom_levels > api::kMaxDepth) {
    return TooDeepToWrite();
  }

  // Top down: each wrapper's member, then the bottom into the innermost.
  std::shared_ptr<Proto> top = NewReleasedMessage<Proto>();
  Proto* cur = top.get();
  google::protobuf::Message* holder = nullptr;  // the last SequenceMembers/SequencesWithMember
  for (const Level& w : wrappers) {
    // Reset for each wrapper, so that after the loop it is set only if the innermost wrapper is a
    // sequence form. A value left from an outer level would make the kNone case clear a member
    // that holds the rest of the chain.
    holder = nullptr;
    switch (w.form) {
      case Form::kSemanticOf:
        cur = cur->mutable_semantic_of();
        break;
      case Form::kSetMembersOf:
        cur = cur->mutable_set_members_of();
        break;
      case Form::kSetsWithMember:
        cur = cur->mutable_sets_with_member();
        break;
      case Form::kSeqMembersOf: {
        auto* s = cur->mutable_seq_members_of();
        s->set_start(Low32(w.a));
        s->set_limit(Low32(w.b));
        holder = s;
        cur = s->mutable_sequence();
        break;
      }
      case Form::kSeqsWithMember: {
        auto* s = cur->mutable_seqs_with_member();
        s->set_pos(Low32(w.a));
        holder = s;
        cur = s->mutable_member();
        break;
      }
      default:
        break;
    }
  }
  switch (base.form) {
    case Form::kNone:
      // The innermost wrapper keeps its member but holds no picker: an empty
      // nested picker for the direct members, no `sequence` or `member` in
      // the others.
      if (auto* s = dynamic_cast<Proto::SequenceMembersPicker*>(holder)) s->clear_sequence();
      if (auto* s = dynamic_cast<Proto::SequencesWithMemberPicker*>(holder)) s->clear_member();
      break;
    case Form::kCode:
      // The record was made for this call alone, so its content can be swapped in and need not be
      // assigned, as the chunk's elemental is below.
      cur->mutable_code()->Swap(record.get());
      break;
    case Form::kChunk:
      if (chunk->has_elemental()) {
        *cur->mutable_code() = chunk->elemental();
      } else {
        // The call is made for its side effect: it selects the code member, so the message does
        // not look like one with no member set.
        cur->mutable_code();
      }
      break;
    case Form::kItemKey: {
      auto* p = static_cast<const ItemKeyPicker*>(base.picker);
      auto* k = cur->mutable_item_key();
      k->set_domain(p->domain());
      k->set_default_domain(p->default_domain());
      k->set_seed(p->seed());
      break;
    }
    case Form::kRefKey: {
      auto* p = static_cast<const RefKeyPicker*>(base.picker);
      auto* k = cur->mutable_ref_key();
      k->set_domain(p->domain());
      k->set_default_domain(p->default_domain());
      k->set_namespace_(p->ns());
      k->set_token(p->token());
      k->set_seed(p->seed());
      break;
    }
    default:
      break;
  }
  return top;
}

namespace {

// The nested picker of a member that holds one directly; an empty one
// (no member, no unknown fields: the bytes of an absent one) counts as none.
const Proto* Held(const Proto& nested) {
  // A nested picker with unknown fields but no known member is kept, so the next round of the
  // conversion ends in UnknownPickerType and not in "nil picker".
  if (nested.p_case() == Proto::P_NOT_SET &&
      nested.GetReflection()->GetUnknownFields(nested).empty()) {
    return nullptr;
  }
  return &nested;
}

Error NilPicker() { return Error::New(Code::FailedPrecondition, "nil picker"); }
Error EmptyPicker() { return Error::New(Code::FailedPrecondition, "empty picker"); }


Error UnknownPickerType(const std::shared_ptr<base::Context>& ctx, const Proto& cp) {
  std::string value;
  std::string type;
  // `near` is the one known member that lands here; with no member set, both log fields stay
  // empty.
  if (cp.has_near()) {
    value = LogText(cp.near());
    type = cp.near().GetDescriptor()->full_name();
  }
  base::ExtractLogger(ctx)->Error("unknown picker type",
                                  {{"picker", std::move(value)}, {"type", std::move(type)}});
  return Error::Status(Code::Unimplemented);
}

}  // namespace

base::Result<std::shared_ptr<CodePicker>> ToNativeCodePicker(
    const std::shared_ptr<base::Context>& ctx, const Proto* cp) {
  // Down the wrappers to the bottom picker; every failure lies there.
  std::vector<Level> wrappers;
  const Proto* cur = cp;
  for (;;) {
    // One test serves four cases: no message at the top, an empty semantic_of, and an absent
    // sequence or member. The last three set cur to null and come round the loop to be refused
    // here.
    if (cur == nullptr) return NilPicker();
    if (static_cast<int>(wrappers.size()) >= api::kMaxDepth) return TooDeepToConvert();
    Level w;
    switch (cur->p_case()) {
      case Proto::kSemanticOf:
        w.form = Form::kSemanticOf;
        cur = Held(cur->semantic_of());
        break;
      case Proto::kSetMembersOf:
        w.form = Form::kSetMembersOf;
        cur = Held(cur->set_members_of());
        // Returned at once, because the check at the top of the loop would report "nil picker" for
        // this member.
        if (cur == nullptr) return EmptyPicker();
        break;
      case Proto::kSetsWithMember:
        w.form = Form::kSetsWithMember;
        cur = Held(cur->sets_with_member());
        if (cur == nullptr) return EmptyPicker();
        break;
      case Proto::kSeqMembersOf: {
        const auto& s = cur->seq_members_of();
        w.form = Form::kSeqMembersOf;
        // The 32-bit fields widen without a sign, so a limit written from -1 arrives as 4294967295
        // and is not turned back.
        w.a = s.start();
        w.b = s.limit();
        cur = s.has_sequence() ? &s.sequence() : nullptr;
        break;
      }
      case Proto::kSeqsWithMember: {
        const auto& s = cur->seqs_with_member();
        w.form = Form::kSeqsWithMember;
        w.a = s.pos();
        cur = s.has_member() ? &s.member() : nullptr;
        break;
      }
      case Proto::kCode:
      case Proto::kItemKey:
      case Proto::kRefKey:
        break;
      default:  // near, or no member set
        return UnknownPickerType(ctx, *cur);
    }
    // The three bottom members leave the form unset, and that ends the walk with cur still
    // pointing at the bottom message.
    if (w.form == Form::kNone) break;
    wrappers.push_back(w);
  }

  std::shared_ptr<CodePicker> picker;
  switch (cur->p_case()) {
    case Proto::kCode: {
      base::Result<std::shared_ptr<hv::HyperBinary>> code =
          hv::UnloadHyperBinary(ctx, cur->has_code() ? &cur->code() : nullptr);
      if (!code.ok()) return code.error();
      // A successful result can still hold a null pointer, which the ok() test does not catch.
      if (!*code) return Error::Refuse(base::Misuse::Missing, "ToNativeCodePicker: the code gave no vector?");
      picker = CodeAsPicker(std::move(*code));
      break;
    }
    case Proto::kItemKey: {
      if (!cur->has_item_key()) return Error::Refuse(base::Misuse::Missing, "item_key without its message?");
      const auto& k = cur->item_key();
      // Built from the fields directly, since ByDomainSeed would derive the mark from the domain:
      // a message with domain 0 and a false mark would then turn from all items into the default
      // domain only.
      picker = std::make_shared<ItemKeyPicker>(k.domain(), k.default_domain(), k.seed());
      break;
    }
    // The walk lets only code, item_key and ref_key through, so this branch is ref_key.
    default: {
      if (!cur->has_ref_key()) return Error::Refuse(base::Misuse::Missing, "ref_key without its message?");
      const auto& k = cur->ref_key();
      picker = std::make_shared<RefKeyPicker>(k.domain(), k.default_domain(), k.namespace_(),
                                              k.token(), k.seed());
      break;
    }
  }
  // Bottom up, each wrapper over the picker built below it.
  for (auto it = wrappers.rbegin(); it != wrappers.rend(); ++it) {
    // For semantic_of over set_members_of over item_key the list is semantic, set. Read in
    // reverse, SetMembersOf is put over the key picker first and SemanticCode over that, which
    // restores the nesting of the message.
    switch (it->form) {
      case Form::kSemanticOf:
        picker = SemanticCode(std::move(picker));
        break;
      case Form::kSetMembersOf:
        picker = SetMembersOf(std::move(picker));
        break;
      case Form::kSetsWithMember:
        picker = SetsWithMember(std::move(picker));
        break;
      case Form::kSeqMembersOf:
        picker = SequenceMembers(std::move(picker), it->a, it->b);
        break;
      // The walk stores five wrapper forms and four are handled above, so this is kSeqsWithMember,
      // with pos in `a`.
      default:
        picker = SequencesWithMember(std::move(picker), it->a);
        break;
    }
  }
  return picker;
}

}  // namespace mirvanta::memory
