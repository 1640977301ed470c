/*
 * Translates chunk producers to protobuf messages and back. On the way out, each message function
 * starts from the shared fields, selects one kind of the oneof and fills it either from a ready
 * composite or from the producer's pickers, whose own messages are swapped in. On the way back,
 * ToNativeChunkProducer builds the shared fields once, switches on the kind and again prefers the
 * composite over the pickers. Presence carries meaning in both directions, so an optional picker
 * without a message form is cleared instead of being left as an empty field. The first error ends
 * either direction and the partly built result is dropped.
 */
#include "internal/memory/producer_proto.h"

#include <string>
#include <utility>
#include <vector>

#include "api/codec.h"
#include "api/nesting.h"
#include "internal/base/error.h"
#include "internal/hv/association.h"
#include "internal/hv/composite_set.h"
#include "internal/hv/eav.h"
#include "internal/hv/proto_load.h"
#include "internal/hv/proto_registry.h"
#include "internal/hv/sequence.h"
#include "internal/hv/vector.h"
#include "internal/memory/message_release.h"
#include "internal/memory/picker_proto.h"
#include "internal/memory/producer_association.h"
#include "internal/memory/producer_eav.h"
#include "internal/memory/producer_set.h"
#include "internal/memory/producer_vector.h"

namespace mirvanta::memory {

using base::Code;
using base::Error;
using Proto = api::ChunkProducerProto;
using PickerProto = api::CodePickerProto;

namespace {

using Message = base::Result<std::shared_ptr<Proto>>;

// A new message holding the fields every kind carries.
std::shared_ptr<Proto> WithFields(const ProducerFields& fields) {
  std::shared_ptr<Proto> m = NewReleasedMessage<Proto>();
  m->set_note(fields.note);
  m->set_domain(fields.domain);
  // A null `extra` leaves the field unset, so has_extra() is false when the message is read and
  // the producer gets a null `extra` again, not an empty Any.
  if (fields.extra) *m->mutable_extra() = *fields.extra;
  return m;
}

// The composite's record, no options, into `out`.
Error PutComposite(const hv::Composite& c, api::HyperBinaryProto* out) {
  base::Result<std::shared_ptr<api::HyperBinaryProto>> record = hv::ProtoLoad(c);
  if (!record.ok()) return record.error();
  // The swap empties the loaded record into `out`, so it relies on ProtoLoad handing over a record
  // that nobody else reads afterwards.
  out->Swap(record->get());
  return Error();
}

// The picker's message into `out`; false in *written when it has none.
Error PutPicker(const CodePicker& p, PickerProto* out, bool* written) {
  // There are three outcomes: an error, success with a null message (the picker has no message
  // form), and success with a message. `*written` is set only on success, so callers check the
  // error before they read it.
  base::Result<std::shared_ptr<PickerProto>> m = p.ProtoLoad();
  if (!m.ok()) return m.error();
  *written = *m != nullptr;
  if (*written) out->Swap(m->get());
  return Error();
}

// The members in order, each its picker's message or an empty one.
Error PutMembers(const CodePickerSlice& members,
                 google::protobuf::RepeatedPtrField<PickerProto>* out) {
  std::vector<std::shared_ptr<CodePicker>> list = members.ToVector();
  for (size_t i = 0; i < list.size(); ++i) {
    // The index in the error counts from 0: for the members {p, null} it names picker 1. By then
    // p's message is already in `out`, which the caller drops together with the whole message.
    if (!list[i]) {
      return Error::Refuse(base::Misuse::Missing,
                           base::Sprintf("ProtoLoad: member picker %zu is missing?", i));
    }
    // `written` is deliberately not used here. Add() has already made the entry, and keeping it
    // empty holds the position, so member i of the list stays entry i of the message.
    bool written = false;
    Error err = PutPicker(*list[i], out->Add(), &written);
    if (!err.ok()) return err;
  }
  return Error();
}

}  // namespace

Message TerminalProducerMessage(const ProducerFields& fields) {
  std::shared_ptr<Proto> m = WithFields(fields);
  // Touching the field is what selects the kind. Without this call p_case() would report no kind,
  // and the message would end in the default branch of ToNativeChunkProducer.
  m->mutable_terminal();
  return m;
}

Message SetProducerMessage(const hv::Composite* set, const CodePickerSlice& members,
                           const ProducerFields& fields) {
  std::shared_ptr<Proto> m = WithFields(fields);
  Proto::SetProducer* s = m->mutable_set();
  // Only the chosen arm is evaluated. That matters because calling mutable_set() is enough to make
  // has_set() true, and the reader would then look for a composite instead of the members.
  Error err = set ? PutComposite(*set, s->mutable_set()) : PutMembers(members, s->mutable_members());
  if (!err.ok()) return err;
  return m;
}

Message SequenceProducerMessage(const hv::Composite* seq, const CodePickerSlice& members,
                                const CodePicker* step, const ProducerFields& fields) {
  std::shared_ptr<Proto> m = WithFields(fields);
  Proto::SequenceProducer* s = m->mutable_sequence();
  // A composite ends the work here, so `members` and `step` are not even checked for missing
  // pickers.
  if (seq) {
    Error err = PutComposite(*seq, s->mutable_seq());
    if (!err.ok()) return err;
    return m;
  }
  Error err = PutMembers(members, s->mutable_members());
  if (!err.ok()) return err;
  if (step) {
    bool written = false;
    err = PutPicker(*step, s->mutable_step(), &written);
    if (!err.ok()) return err;
    // mutable_step() created the field before the picker was asked for its message. Left in place,
    // it would read as a step that is present but empty, and the conversion back would fail on it
    // instead of finding no step.
    if (!written) s->clear_step();
  }
  return m;
}

Message EAVProducerMessage(const hv::Composite* eav, const CodePicker* entity,
                           const CodePicker* attribute, const CodePicker* value,
                           const ProducerFields& fields) {
  std::shared_ptr<Proto> m = WithFields(fields);
  Proto::EAVProducer* e = m->mutable_eav();
  if (eav) {
    Error err = PutComposite(*eav, e->mutable_eav());
    if (!err.ok()) return err;
    return m;
  }
  // This is checked before any picker is loaded, so a missing attribute or value is reported ahead
  // of a failure inside the entity. The entity may be null: the producer then describes a
  // key-value pair.
  if (!attribute || !value) {
    return Error::Refuse(base::Misuse::Missing,
                         "ProtoLoad: EAV producer without attribute or value picker?");
  }
  // One flag serves all three pickers. PutPicker overwrites it on every success and a failure
  // returns first, so a stale value is never read.
  bool written = false;
  if (entity) {
    Error err = PutPicker(*entity, e->mutable_entity(), &written);
    if (!err.ok()) return err;
    if (!written) e->clear_entity();
  }
  Error err = PutPicker(*attribute, e->mutable_attribute(), &written);
  if (!err.ok()) return err;
  // Clearing a required part still gives a message, but not one that converts back: the absent
  // attribute or value becomes "nil picker" there.
  if (!written) e->clear_attribute();
  err = PutPicker(*value, e->mutable_value(), &written);
  if (!err.ok()) return err;
  if (!written) e->clear_value();
  return m;
}

namespace {

Error EmptyProducer() { return Error::New(Code::FailedPrecondition, "empty producer"); }

// The composite a record unloads to, when it is a T; `wrong` otherwise.
template <typename T>
base::Result<std::shared_ptr<const T>> UnloadedComposite(const std::shared_ptr<base::Context>& ctx,
                                                 const api::HyperBinaryProto& record,
                                                 const char* wrong) {
  base::Result<std::shared_ptr<hv::HyperBinary>> value = hv::UnloadHyperBinary(ctx, &record);
  if (!value.ok()) return value.error();
  // The cast shares ownership with the unloaded value and is null when that value is of another
  // type. An EAV record in a set's composite field, for example, ends as "not hv.Set?".
  std::shared_ptr<const T> c = std::dynamic_pointer_cast<const T>(*value);
  if (!c) return Error::New(Code::FailedPrecondition, wrong);
  return c;
}

// The picker of an optional field: none when absent.
Error OptionalPicker(const std::shared_ptr<base::Context>& ctx, bool present,
                     const PickerProto& field, std::shared_ptr<CodePicker>* out) {
  // An absent field leaves `*out` as the caller initialised it, which is null at each call here. A
  // field that is present but empty is not skipped: it goes to the conversion and can fail.
  if (!present) return Error();
  base::Result<std::shared_ptr<CodePicker>> p = ToNativeCodePicker(ctx, &field);
  if (!p.ok()) return p.error();
  *out = std::move(*p);
  return Error();
}

// The picker of a required field: an absent one is "nil picker".
Error RequiredPicker(const std::shared_ptr<base::Context>& ctx, bool present,
                     const PickerProto& field, std::shared_ptr<CodePicker>* out) {
  // An absent field has to be passed as null. Its accessor returns a default message, whose
  // address would make the field look like a present, empty picker and change the error from "nil
  // picker" to Unimplemented.
  base::Result<std::shared_ptr<CodePicker>> p = ToNativeCodePicker(ctx, present ? &field : nullptr);
  if (!p.ok()) return p.error();
  *out = std::move(*p);
  return Error();
}

// Converts the members in list order and stops at the first failure, dropping those already
// converted. An empty list is no error and gives an empty slice.
base::Result<CodePickerSlice> Members(const std::shared_ptr<base::Context>& ctx,
                                      const google::protobuf::RepeatedPtrField<PickerProto>& list) {
  std::vector<std::shared_ptr<CodePicker>> pickers;
  pickers.reserve(list.size());
  for (const PickerProto& m : list) {
    base::Result<std::shared_ptr<CodePicker>> p = ToNativeCodePicker(ctx, &m);
    if (!p.ok()) return p.error();
    pickers.push_back(std::move(*p));
  }
  return CodePickerSlice::FromVector(std::move(pickers));
}


}  // namespace

base::Result<std::shared_ptr<ChunkProducer>> ToNativeChunkProducer(
    const std::shared_ptr<base::Context>& ctx, const Proto* producer, ChunkReferenceSlice refs) {
  if (producer == nullptr) return Error::New(Code::FailedPrecondition, "nil producer?");
  std::shared_ptr<const google::protobuf::Any> extra;
  // The Any is copied, so the producer does not depend on the lifetime of the message it was read
  // from.
  if (producer->has_extra()) extra = std::make_shared<google::protobuf::Any>(producer->extra());
  ProducerFields fields = NewProducerFields(producer->note(), producer->domain(), std::move(extra),
                                            std::move(refs));
  // Each case returns, so `fields` is moved from at most once although every case names it.
  switch (producer->p_case()) {
    case Proto::kTerminal:
      return NewTerminalProducer(std::move(fields));

    case Proto::kSet: {
      if (!producer->has_set()) return EmptyProducer();
      const Proto::SetProducer& s = producer->set();
      // Two fields share a name: producer->has_set() asks for the kind, s.has_set() for a ready
      // composite inside it.
      if (s.has_set()) {
        base::Result<std::shared_ptr<const hv::Set>> set = UnloadedComposite<hv::Set>(ctx, s.set(), "not hv.Set?");
        if (!set.ok()) return set.error();
        return NewSetProducer(std::move(*set), CodePickerSlice(), std::move(fields));
      }
      // With no members this passes an empty slice on. Such a producer is still built, and it is
      // its Produce that refuses.
      base::Result<CodePickerSlice> members = Members(ctx, s.members());
      if (!members.ok()) return members.error();
      return NewSetProducer(nullptr, std::move(*members), std::move(fields));
    }

    case Proto::kSequence: {
      if (!producer->has_sequence()) return EmptyProducer();
      const Proto::SequenceProducer& s = producer->sequence();
      if (s.has_seq()) {
        base::Result<std::shared_ptr<const hv::Sequence>> seq =
            UnloadedComposite<hv::Sequence>(ctx, s.seq(), "not hv.Sequence?");
        if (!seq.ok()) return seq.error();
        return NewSequenceProducer(std::move(*seq), CodePickerSlice(), nullptr, std::move(fields));
      }
      base::Result<CodePickerSlice> members = Members(ctx, s.members());
      if (!members.ok()) return members.error();
      std::shared_ptr<CodePicker> step;
      Error err = OptionalPicker(ctx, s.has_step(), s.step(), &step);
      if (!err.ok()) return err;
      return NewSequenceProducer(nullptr, std::move(*members), std::move(step), std::move(fields));
    }

    case Proto::kEav: {
      if (!producer->has_eav()) return EmptyProducer();
      const Proto::EAVProducer& e = producer->eav();
      if (e.has_eav()) {
        base::Result<std::shared_ptr<const hv::EAV>> eav = UnloadedComposite<hv::EAV>(ctx, e.eav(), "not hv.EAV?");
        if (!eav.ok()) return eav.error();
        return NewEAVProducer(std::move(*eav), nullptr, nullptr, nullptr, std::move(fields));
      }
      std::shared_ptr<CodePicker> entity, attribute, value;
      Error err = OptionalPicker(ctx, e.has_entity(), e.entity(), &entity);
      // Each conversion runs only while the earlier ones succeeded, so the error returned is the
      // first in the order entity, attribute, value. With only a value given, the missing
      // attribute is reported and the value is never converted.
      if (err.ok()) err = RequiredPicker(ctx, e.has_attribute(), e.attribute(), &attribute);
      if (err.ok()) err = RequiredPicker(ctx, e.has_value(), e.value(), &value);
      if (!err.ok()) return err;
      return NewEAVProducer(nullptr, std::move(entity), std::move(attribute), std::move(value),
                            std::move(fields));
    }

    case Proto::kAssociation: {
      if (!producer->has_association()) return EmptyProducer();
      const Proto::AssociationProducer& a = producer->association();
      if (a.has_association()) {
        base::Result<std::shared_ptr<const hv::Association>> assoc =
            UnloadedComposite<hv::Association>(ctx, a.association(), "not hv.Association?");
        if (!assoc.ok()) return assoc.error();
        // The message's own root, decorator, target and weight are not read in this case; the
        // nulls, the empty string and the 0 only fill the remaining parameters.
        return NewAssociationProducer(std::move(*assoc), nullptr, "", nullptr, 0, std::move(fields));
      }
      std::shared_ptr<CodePicker> root, target;
      Error err = RequiredPicker(ctx, a.has_root(), a.root(), &root);
      if (err.ok()) err = RequiredPicker(ctx, a.has_target(), a.target(), &target);
      if (!err.ok()) return err;
      // A weight that was never set reads as 0, so it too becomes 1.0. 0.5 and -2.0 pass
      // unchanged, and so does NaN, which compares unequal to 0.
      const double weight = a.weight() == 0 ? 1.0 : a.weight();  // -0.0 == 0 too
      return NewAssociationProducer(nullptr, std::move(root), a.decorator(), std::move(target),
                                    weight, std::move(fields));
    }

    case Proto::kVector: {
      if (!producer->has_vector()) return EmptyProducer();
      const Proto::VectorEncoder& v = producer->vector();
      if (v.has_vector()) {
        base::Result<std::shared_ptr<const hv::Vector>> vec =
            UnloadedComposite<hv::Vector>(ctx, v.vector(), "not hv.Vector?");
        if (!vec.ok()) return vec.error();
        // FromVector takes the shared fields one by one, so each is moved out separately; they are
        // distinct members and none is read after its move.
        return FromVector(std::move(*vec), std::move(fields.note), std::move(fields.domain),
                          std::move(fields.extra), std::move(fields.refs));
      }
      std::shared_ptr<CodePicker> step;
      Error err = OptionalPicker(ctx, v.has_step(), v.step(), &step);
      if (!err.ok()) return err;
      // Missing coordinates are not refused here: they give an empty vector, and the origin is
      // passed on as it stands.
      return NewVectorProducer(nullptr, v.origin(),
                               std::vector<double>(v.coords().begin(), v.coords().end()),
                               std::move(step), std::move(fields));
    }

    default:
      // The returned error carries no text of its own, so this log record is the one place that
      // shows which message could not be converted.
      base::ExtractLogger(ctx)->Error(
          "unknown picker type",
          {{"producer", LogText(*producer)}, {"type", producer->GetDescriptor()->full_name()}});
      return Error::Status(Code::Unimplemented);
  }
}

}  // namespace mirvanta::memory
