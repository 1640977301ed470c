// The relational pickers: structural questions about stored composites.
// Each takes the first code of another picker, turns it into a probe by
// undoing or redoing the binding with which composites are built (a
// composite's marker, and for positions and roles a power of STEP), and
// runs the near-neighbour prober with that probe. They find what the
// producers impressed: a composite's bits under its signature, and each
// member's own bits, where that member won the indexed composition, under
// the member's seed.
//
//   kind                 field      marker           released  STEP power
//   SetMembersOf         semantic   SET_MARKER       yes       0
//   SetsWithMember       member     SET_MARKER       no        0
//   SequenceMembers, i   seq        SEQUENCE_MARKER  yes       -i
//   SequencesWithMember  member     SEQUENCE_MARKER  no        pos
//   EntityFromEAV        semantic   EAV_MARKER       yes       0
//   AttributeFromEAV     semantic   EAV_MARKER       yes       -1
//   ValueFromEAV         semantic   EAV_MARKER       yes       -2
//   EAVByEntity          entity     EAV_MARKER       no        0
//   EAVByAttribute       attribute  EAV_MARKER       no        1
//   EAVByValue           value      EAV_MARKER       no        2
//
// What a caller may rely on:
//  - The releasing kinds report member items, the binding kinds composite
//    items, each with its count in the chunk's `weight` (see prober.h).
//    The releasing kinds need the composite composed: give them its
//    semantic code (SemanticCode composes an uncomposed one).
//  - Markers and STEP powers are drawn in the domain of the picked code,
//    whereas a composition draws its marker (and an EAV its steps) in D0; a
//    sequence with a custom step is undone at position 0 only.
//  - Constructors keep their arguments as given and never fail; a missing
//    field picker is refused when the picker is picked, and so is EAVBy
//    with none of its three pickers.
//  - A probe of another model than the memory's (a field code of another
//    model) is refused by the prober with "model mismatch?"
//    (InvalidArgument), never answered with an empty list.
//  - Errors of the field picker, of the prober and of the callback come
//    back unchanged; SequenceMembers alone ends with success when the
//    callback stopped it with an error whose root is OutOfRange.
//  - ProtoLoad: SetMembersOf, SetsWithMember, SequenceMembers and
//    SequencesWithMember write the message form of picker_proto.h; the
//    other kinds have none (null, no error).
#ifndef MIRVANTA_MEMORY_RELATIONAL_H_
#define MIRVANTA_MEMORY_RELATIONAL_H_

#include <cstdint>
#include <functional>
#include <memory>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/hv/domain.h"
#include "internal/hv/model.h"
#include "internal/memory/code_picker.h"
#include "internal/memory/picker.h"
#include "mirvanta/api/chunk.pb.h"

namespace mirvanta::memory {

class SubstrateView;

// The probe builder every relational kind shares: for each code c of
// `inner` with its chunk, reports bind[m, STEP^exp, c] in c's core's domain
// d (bind[m, c] when exp is 0), m being d's prewired `marker` vector of c's
// model, inverted when `inverted`, and STEP^exp d's STEP vector of c's
// model raised to exp. Pick returns what the inner pick returns.
std::shared_ptr<CodePicker> BindWithPos(std::shared_ptr<CodePicker> inner, hv::Prewired marker,
                                        bool inverted, int64_t exp);

// The single-field kinds of the table above (all but SequenceMembers).
enum class RelationKind : uint8_t {
  kSetMembersOf,
  kSetsWithMember,
  kSequencesWithMember,
  kEntityFromEAV,
  kAttributeFromEAV,
  kValueFromEAV,
  kEAVByEntity,
  kEAVByAttribute,
  kEAVByValue,
};

// A prober over BindWithPos(field, the kind's marker, released, power).
class RelationalPicker final : public CodePicker {
 public:
  // `pos` is the position of SequencesWithMember; the other kinds ignore it.
  RelationalPicker(RelationKind kind, std::shared_ptr<CodePicker> field, int64_t pos = 0)
      : kind_(kind), field_(std::move(field)), pos_(pos) {}
  ~RelationalPicker() override { ReleasePickerChain(std::move(field_)); }
  base::Error Pick(const std::shared_ptr<base::Context>& ctx, SubstrateView& view,
                   const OnPickedCode& callback) override;
  base::Result<std::shared_ptr<api::CodePickerProto>> ProtoLoad() const override;

  RelationKind kind() const { return kind_; }
  const std::shared_ptr<CodePicker>& field() const { return field_; }
  int64_t pos() const { return pos_; }

  // Given the field's first code: probes with it as Pick does.
  base::Error PickFrom(const std::shared_ptr<base::Context>& ctx, SubstrateView& view,
                       const hv::HyperBinary& code, const OnPickedCode& callback) const;
  // The refusal of a missing field picker.
  base::Error MissingField() const;

 private:
  friend void ReleasePickerChain(std::shared_ptr<CodePicker> p);
  const RelationKind kind_;
  std::shared_ptr<CodePicker> field_;  // emptied only on the way out
  const int64_t pos_;
};

// The members of a sequence position by position from `start`: position i
// is probed with the sequence released from its marker and i steps, each
// with a fresh pick of `seq`, its members reported in the prober's order
// before the next position starts. The pick ends with success at the first
// position that reports nothing, after `limit` positions when `limit` is
// above 0 (0 or less: no bound), after position 2^63 - 1 (no position lies
// beyond), and when the callback stops it with an error whose root is
// OutOfRange. Any other failure, an OutOfRange raised while picking the
// sequence included (a coordinate out of range in its composition), is
// returned. The context is checked before every position: once it is
// cancelled the pick returns its error (Canceled). With a noise threshold
// of 0 nearly every position reports something, so a pick without limit
// ends only through the callback or the context.
class SequenceMembersPicker final : public CodePicker {
 public:
  SequenceMembersPicker(std::shared_ptr<CodePicker> seq, int64_t start, int64_t limit)
      : seq_(std::move(seq)), start_(start), limit_(limit) {}
  ~SequenceMembersPicker() override { ReleasePickerChain(std::move(seq_)); }
  base::Error Pick(const std::shared_ptr<base::Context>& ctx, SubstrateView& view,
                   const OnPickedCode& callback) override;
  base::Result<std::shared_ptr<api::CodePickerProto>> ProtoLoad() const override;

  const std::shared_ptr<CodePicker>& seq() const { return seq_; }
  int64_t start() const { return start_; }
  int64_t limit() const { return limit_; }

  // The positions as Pick walks them, the sequence's first code taken from
  // `first` afresh for every position.
  base::Error PickPositions(const std::shared_ptr<base::Context>& ctx, SubstrateView& view,
                            const std::function<base::Result<std::shared_ptr<hv::HyperBinary>>()>& first,
                            const OnPickedCode& callback) const;

 private:
  friend void ReleasePickerChain(std::shared_ptr<CodePicker> p);
  std::shared_ptr<CodePicker> seq_;  // emptied only on the way out
  const int64_t start_;
  const int64_t limit_;
};

// The triples that have the given parts: probes with the bundle (learned
// in D0 with seed 0) of bind[e, EAV_MARKER] in e's domain, bind[a,
// EAV_MARKER, STEP] in a's and bind[v, EAV_MARKER, STEP^2] in v's, for the
// pickers present, in that order; e, a and v are their first codes, picked
// in that order (a failure, NotFound for a picker that finds nothing, is
// returned before the later ones run). The marker and steps are those of
// the memory's model drawn in D0; a part of another model is refused with
// "model mismatch?" (InvalidArgument), as the prober refuses such a probe.
// A triple that matches several parts collects the
// counts of all of them.
class EAVByPicker final : public CodePicker {
 public:
  EAVByPicker(std::shared_ptr<CodePicker> entity, std::shared_ptr<CodePicker> attribute,
              std::shared_ptr<CodePicker> value)
      : entity_(std::move(entity)), attribute_(std::move(attribute)), value_(std::move(value)) {}
  base::Error Pick(const std::shared_ptr<base::Context>& ctx, SubstrateView& view,
                   const OnPickedCode& callback) override;
  base::Result<std::shared_ptr<api::CodePickerProto>> ProtoLoad() const override;

  const std::shared_ptr<CodePicker>& entity() const { return entity_; }
  const std::shared_ptr<CodePicker>& attribute() const { return attribute_; }
  const std::shared_ptr<CodePicker>& value() const { return value_; }

 private:
  const std::shared_ptr<CodePicker> entity_;
  const std::shared_ptr<CodePicker> attribute_;
  const std::shared_ptr<CodePicker> value_;
};

// The constructors; none fails.
std::shared_ptr<CodePicker> SetMembersOf(std::shared_ptr<CodePicker> semantic);
std::shared_ptr<CodePicker> SetsWithMember(std::shared_ptr<CodePicker> member);
std::shared_ptr<CodePicker> SequenceMembers(std::shared_ptr<CodePicker> seq, int64_t start,
                                            int64_t limit);
std::shared_ptr<CodePicker> SequencesWithMember(std::shared_ptr<CodePicker> member, int64_t pos);
std::shared_ptr<CodePicker> EntityFromEAV(std::shared_ptr<CodePicker> semantic);
std::shared_ptr<CodePicker> AttributeFromEAV(std::shared_ptr<CodePicker> semantic);
std::shared_ptr<CodePicker> ValueFromEAV(std::shared_ptr<CodePicker> semantic);
std::shared_ptr<CodePicker> EAVByEntity(std::shared_ptr<CodePicker> entity);
std::shared_ptr<CodePicker> EAVByAttribute(std::shared_ptr<CodePicker> attribute);
std::shared_ptr<CodePicker> EAVByValue(std::shared_ptr<CodePicker> value);
// `domain` is not kept: the query is built as EAVByPicker says, whatever
// domain is given. Any of the three pickers may be null (absent).
std::shared_ptr<CodePicker> EAVBy(const hv::Domain& domain, std::shared_ptr<CodePicker> entity,
                                  std::shared_ptr<CodePicker> attribute,
                                  std::shared_ptr<CodePicker> value);

}  // namespace mirvanta::memory

#endif  // MIRVANTA_MEMORY_RELATIONAL_H_
