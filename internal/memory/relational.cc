/*
 * Answers questions about stored sets, sequences and EAV records by arithmetic on codes: a code is
 * bound with a marker and a power of STEP, and the result is used to probe the substrate, whose
 * matches go to the callback. The single-field kinds share RelationalPicker and differ only in the
 * row that ShapeOf gives them. SequenceMembersPicker repeats such a probe for one position after
 * another, while EAVByPicker bundles up to three bound codes into a single query. BindWithPos
 * stops short of probing and passes the bound code on. Pickers are put together without checks, so
 * a missing inner picker is refused only when picking.
 */
#include "internal/memory/relational.h"

#include <limits>
#include <utility>
#include <vector>

#include "internal/hv/algebra.h"
#include "internal/hv/ops.h"
#include "internal/hv/set.h"
#include "internal/hv/sparse_segmented.h"
#include "internal/memory/picker.h"
#include "internal/memory/picker_chain.h"
#include "internal/memory/picker_proto.h"
#include "internal/memory/prober.h"
#include "internal/memory/store_model.h"
#include "internal/memory/substrate.h"

namespace mirvanta::memory {

using base::Code;
using base::Error;
using hv::Prewired;
using hv::SparseSegmented;

namespace {

Error Missing(const char* what) { return Error::Refuse(base::Misuse::Missing, what); }

// How each single-field kind turns its code into a probe.
struct ProbeShape {
  // The marker that tells sets, sequences and EAV records apart.
  Prewired marker;
  // True to go from a whole to its part, where the marker has to be cancelled; false to go from a
  // part to the wholes that hold it.
  bool inverted;
  // The power of STEP to bind in: positive places a code at a position, negative releases it from
  // one, and 0 binds no STEP.
  int64_t exp;
  const char* missing;  // the refusal of a missing field picker
};

// The EAV roles sit at 0, 1 and 2 steps, and each pair of kinds uses opposite exponents: finding
// records by value binds STEP^2, and getting the value out of a record binds the inverted marker
// and STEP^-2. A change to one side needs the same change on the other, and in the roles of
// EAVByPicker. `pos` counts only for kSequencesWithMember.
ProbeShape ShapeOf(RelationKind kind, int64_t pos) {
  switch (kind) {
    case RelationKind::kSetMembersOf:
      return {Prewired::SET_MARKER, true, 0, "SetMembersOf: no semantic picker?"};
    case RelationKind::kSetsWithMember:
      return {Prewired::SET_MARKER, false, 0, "SetsWithMember: no member picker?"};
    case RelationKind::kSequencesWithMember:
      return {Prewired::SEQUENCE_MARKER, false, pos, "SequencesWithMember: no member picker?"};
    case RelationKind::kEntityFromEAV:
      return {Prewired::EAV_MARKER, true, 0, "EntityFromEAV: no semantic picker?"};
    case RelationKind::kAttributeFromEAV:
      return {Prewired::EAV_MARKER, true, -1, "AttributeFromEAV: no semantic picker?"};
    case RelationKind::kValueFromEAV:
      return {Prewired::EAV_MARKER, true, -2, "ValueFromEAV: no semantic picker?"};
    case RelationKind::kEAVByEntity:
      return {Prewired::EAV_MARKER, false, 0, "EAVByEntity: no entity picker?"};
    case RelationKind::kEAVByAttribute:
      return {Prewired::EAV_MARKER, false, 1, "EAVByAttribute: no attribute picker?"};
    case RelationKind::kEAVByValue:
      return {Prewired::EAV_MARKER, false, 2, "EAVByValue: no value picker?"};
  }
  // Reached when the kind matches no case. With no default label in the switch, compilers can warn
  // about an enumerator that was forgotten.
  return {Prewired::PREWIRED_UNKNOWN, false, 0, "relational picker of no known kind?"};
}

// bind[marker (inverted), STEP^exp, code] in `d`; STEP^0 is left out.
base::Result<SparseSegmented> BindMarked(const hv::Domain& d, hv::Model model,
                                         const hv::HyperBinary& code, Prewired marker,
                                         bool inverted, int64_t exp) {
  // The callers pass the code's own domain and model, so marker, STEP and result agree with the
  // code being bound.
  base::Result<SparseSegmented> m = d.NewSparseSegmentedPrewired(model, marker);
  if (!m.ok()) return m.error();
  // Binding with the inverse cancels a marker bound in earlier, which is how a member is released
  // from its whole.
  if (inverted) *m = hv::Inverse(*m);
  if (exp == 0) return hv::bind(d.ID(), {&*m, &code});
  base::Result<SparseSegmented> step = d.NewSparseSegmentedPrewiredFull(model, Prewired::STEP, exp);
  if (!step.ok()) return step.error();
  return hv::bind(d.ID(), {&*m, &*step, &code});
}

// The exponent -i, taken modulo 2^64: exact modulo every segment size (a
// power of two), and without the overflow of negating the lowest int64.
int64_t NegatedPosition(int64_t i) {
  // For i = 3 this is 2^64 - 3, which reads as -3. The lowest int64 is its own negation modulo
  // 2^64 and comes back unchanged.
  return static_cast<int64_t>(uint64_t{0} - static_cast<uint64_t>(i));
}

}  // namespace

// The returned picker owns `inner` through the closure. Each code that `inner` yields is bound and
// passed on in turn, and an error from binding or from `each_op` goes back to `inner` as the
// callback's result.
std::shared_ptr<CodePicker> BindWithPos(std::shared_ptr<CodePicker> inner, Prewired marker,
                                        bool inverted, int64_t exp) {
  return std::make_shared<CodePickerFunc>(
      [inner = std::move(inner), marker, inverted, exp](
          const std::shared_ptr<base::Context>& ctx, SubstrateView& view,
          const OnPickedCode& each_op) {
        if (!inner) return Missing("BindWithPos: no inner picker?");
        return inner->Pick(ctx, view,
                           [&](const std::shared_ptr<base::Context>& c,
                               const std::shared_ptr<hv::HyperBinary>& code,
                               const std::shared_ptr<api::Chunk>& chunk) {
                             if (!code) return Missing("BindWithPos: no code?");
                             base::Result<SparseSegmented> t =
                                 BindMarked(code->Core().Domain(), code->Model(), *code, marker,
                                            inverted, exp);
                             if (!t.ok()) return t.error();
                             // Checked after binding, so that without a callback a code that
                             // cannot be bound still fails.
                             if (!each_op) return Error();
                             // The chunk is passed on unchanged: it is the one found for the code
                             // before binding, not one that matches the new code.
                             return each_op(c, std::make_shared<SparseSegmented>(std::move(*t)),
                                            chunk);
                           });
      });
}

Error RelationalPicker::Pick(const std::shared_ptr<base::Context>& ctx, SubstrateView& view,
                             const OnPickedCode& callback) {
  // A chain of wrappers is picked level by level, not by recursion.
  return PickChain(ctx, view, *this, callback);
}

// Takes the text from the same table as the probe, so each kind's refusal names its own field.
Error RelationalPicker::MissingField() const { return Missing(ShapeOf(kind_, pos_).missing); }

// Does one level of a chain: the field's code has already been picked, and this turns it into a
// probe and reports the matches. It does not touch the field picker, which leaves the order of
// levels to the caller.
Error RelationalPicker::PickFrom(const std::shared_ptr<base::Context>& ctx, SubstrateView& view,
                                 const hv::HyperBinary& code, const OnPickedCode& callback) const {
  const ProbeShape shape = ShapeOf(kind_, pos_);
  base::Result<SparseSegmented> probe =
      BindMarked(code.Core().Domain(), code.Model(), code, shape.marker, shape.inverted, shape.exp);
  if (!probe.ok()) return probe.error();
  return ProbeWith(ctx, view, *probe, callback);
}

base::Result<std::shared_ptr<api::CodePickerProto>> RelationalPicker::ProtoLoad() const {
  return PickerMessage(*this);
}

Error SequenceMembersPicker::Pick(const std::shared_ptr<base::Context>& ctx, SubstrateView& view,
                                  const OnPickedCode& callback) {
  // A chain of wrappers is picked level by level, not by recursion.
  return PickChain(ctx, view, *this, callback);
}

// Probes start, start + 1 and so on, until a position has no match, the limit is reached, the
// callback stops it or an error occurs. With start 2 and limit 3 it probes 2, 3 and 4: `done` is 2
// at position 4, and done + 1 reaches the limit. A limit of 0 or less sets no bound.
Error SequenceMembersPicker::PickPositions(
    const std::shared_ptr<base::Context>& ctx, SubstrateView& view,
    const std::function<base::Result<std::shared_ptr<hv::HyperBinary>>()>& first,
    const OnPickedCode& callback) const {
  // Positions are counted from start in 64 unsigned bits, so neither the
  // position nor the bound start + limit is ever formed past the range.
  for (uint64_t done = 0;; ++done) {
    // Checked before each position, because a walk without limit could otherwise go on long after
    // the context has ended. A null context skips the check.
    if (ctx && ctx->Done()) return ctx->Err();
    const int64_t i = static_cast<int64_t>(static_cast<uint64_t>(start_) + done);
    // Both are fresh for each position: a count left over from the previous one would hide an
    // empty position and keep the walk going.
    int64_t reported = 0;
    bool stopped_by_caller = false;
    const OnPickedCode count = [&](const std::shared_ptr<base::Context>& c,
                                   const std::shared_ptr<hv::HyperBinary>& code,
                                   const std::shared_ptr<api::Chunk>& chunk) {
      Error err = callback ? callback(c, code, chunk) : Error();
      // Counted even when the callback returns an error, since the match was delivered all the
      // same.
      ++reported;
      // Remembers whether the error came from the callback; the same error code can also come from
      // composing or probing, and the two end the walk differently.
      stopped_by_caller = !err.ok();
      return err;
    };
    // What a prober over BindWithPos(seq, ...) does: a fresh first code of
    // the sequence, released from its marker and i steps, as the probe.
    Error err;
    base::Result<std::shared_ptr<hv::HyperBinary>> code = first();
    if (!code.ok()) {
      err = code.error();
    } else {
      const hv::HyperBinary& c = **code;
      // For i = 2 this binds the inverted marker and STEP^-2, undoing what SequencesWithMember
      // binds for position 2, so the probe resembles the member at that place.
      base::Result<SparseSegmented> probe = BindMarked(
          c.Core().Domain(), c.Model(), c, Prewired::SEQUENCE_MARKER, true, NegatedPosition(i));
      err = probe.ok() ? ProbeWith(ctx, view, *probe, count) : probe.error();
    }
    if (!err.ok()) {
      // Only the callback's own stop signal is a normal end: an OutOfRange
      // of the sequence's composition is a failure like any other.
      if (stopped_by_caller && err.RootIs(Code::OutOfRange)) return Error();
      return err;
    }
    // The length of a sequence is not known here, so the first position without a match counts as
    // its end, and positions after a gap are not tried.
    if (reported == 0) return Error();
    // Counts positions, not matches: a position that reports several chunks uses up one of the
    // limit. The cast is sound because limit_ is positive by then.
    if (limit_ > 0 && done + 1 >= static_cast<uint64_t>(limit_)) return Error();
    // Tested after the probe, so the highest position is still searched, and the walk ends before
    // the next one would wrap round to the lowest.
    if (i == std::numeric_limits<int64_t>::max()) return Error();
  }
}

base::Result<std::shared_ptr<api::CodePickerProto>> SequenceMembersPicker::ProtoLoad() const {
  return PickerMessage(*this);
}

Error EAVByPicker::Pick(const std::shared_ptr<base::Context>& ctx, SubstrateView& view,
                        const OnPickedCode& callback) {
  if (!entity_ && !attribute_ && !value_) {
    return Missing("EAVBy: no entity, attribute or value picker?");
  }
  // The model has to come from the substrate, since the marker is made before any field has given
  // a code to read it from.
  std::shared_ptr<Substrate> host = view.Host();
  if (!host) return Missing("EAVBy: a view without substrate?");
  const hv::Model model = host->SO().Model();
  const hv::Domain d0 = hv::D0();
  base::Result<SparseSegmented> marker = d0.NewSparseSegmentedPrewired(model, Prewired::EAV_MARKER);
  if (!marker.ok()) return marker.error();

  // Refers to the picker member instead of copying the shared pointer; the roles live only as long
  // as this call.
  struct Role {
    const std::shared_ptr<CodePicker>& picker;
    int64_t steps;
  };
  // The same steps as kEAVByEntity, kEAVByAttribute and kEAVByValue in ShapeOf, so each part is
  // placed where the single-field lookup would place it.
  const Role roles[] = {{entity_, 0}, {attribute_, 1}, {value_, 2}};
  std::vector<std::shared_ptr<hv::HyperBinary>> parts;
  for (const Role& role : roles) {
    // A role without picker puts no condition on the query. The check at the top leaves at least
    // one, so `parts` is not empty after the loop.
    if (!role.picker) continue;
    // Only the first code of each picker is used. If it cannot be had, the whole pick fails;
    // dropping the role would silently widen the query.
    base::Result<std::shared_ptr<hv::HyperBinary>> code = FirstResult(ctx, view, *role.picker);
    if (!code.ok()) return code.error();
    // Refused as the prober refuses a probe of another model, before the
    // part is bound with the memory's marker.
    if (Error err = CheckModel(**code, model); !err.ok()) return err;
    const hv::Domain d = (*code)->Core().Domain();
    // As in BindMarked, no STEP is bound for 0 steps. The lambda gives both forms one result, so a
    // single check below handles their errors.
    base::Result<SparseSegmented> part = [&]() -> base::Result<SparseSegmented> {
      if (role.steps == 0) return hv::bind(d.ID(), {code->get(), &*marker});
      base::Result<SparseSegmented> step =
          d0.NewSparseSegmentedPrewiredFull(model, Prewired::STEP, role.steps);
      if (!step.ok()) return step.error();
      return hv::bind(d.ID(), {code->get(), &*marker, &*step});
    }();
    if (!part.ok()) return part.error();
    parts.push_back(std::make_shared<SparseSegmented>(std::move(*part)));
  }
  // Bundling keeps the result similar to each of its parts, where binding would not, so one probe
  // can look for records that agree with all the given fields.
  base::Result<SparseSegmented> query =
      hv::BundleWithSet(d0, 0, hv::NewUniformSet(std::move(parts)));
  if (!query.ok()) return query.error();
  return ProbeWith(ctx, view, *query, callback);
}

base::Result<std::shared_ptr<api::CodePickerProto>> EAVByPicker::ProtoLoad() const {
  // A success that holds a null message, so callers have to test the pointer as well as ok()
  // before using it.
  return std::shared_ptr<api::CodePickerProto>();
}

// This and the other single-field factories accept a null picker without complaint; MissingField
// supplies the wording of the later refusal.
std::shared_ptr<CodePicker> SetMembersOf(std::shared_ptr<CodePicker> semantic) {
  return std::make_shared<RelationalPicker>(RelationKind::kSetMembersOf, std::move(semantic));
}
std::shared_ptr<CodePicker> SetsWithMember(std::shared_ptr<CodePicker> member) {
  return std::make_shared<RelationalPicker>(RelationKind::kSetsWithMember, std::move(member));
}
std::shared_ptr<CodePicker> SequenceMembers(std::shared_ptr<CodePicker> seq, int64_t start,
                                            int64_t limit) {
  // Neither number is checked here. A start of -3 with limit -1, for instance, means from position
  // -3 onwards without bound.
  return std::make_shared<SequenceMembersPicker>(std::move(seq), start, limit);
}
// The only factory of a RelationalPicker that passes a position, as ShapeOf reads it for this kind
// alone. A member at position 4 is looked up with STEP^4.
std::shared_ptr<CodePicker> SequencesWithMember(std::shared_ptr<CodePicker> member, int64_t pos) {
  return std::make_shared<RelationalPicker>(RelationKind::kSequencesWithMember, std::move(member),
                                            pos);
}
std::shared_ptr<CodePicker> EntityFromEAV(std::shared_ptr<CodePicker> semantic) {
  return std::make_shared<RelationalPicker>(RelationKind::kEntityFromEAV, std::move(semantic));
}
std::shared_ptr<CodePicker> AttributeFromEAV(std::shared_ptr<CodePicker> semantic) {
  return std::make_shared<RelationalPicker>(RelationKind::kAttributeFromEAV, std::move(semantic));
}
std::shared_ptr<CodePicker> ValueFromEAV(std::shared_ptr<CodePicker> semantic) {
  return std::make_shared<RelationalPicker>(RelationKind::kValueFromEAV, std::move(semantic));
}
std::shared_ptr<CodePicker> EAVByEntity(std::shared_ptr<CodePicker> entity) {
  return std::make_shared<RelationalPicker>(RelationKind::kEAVByEntity, std::move(entity));
}
std::shared_ptr<CodePicker> EAVByAttribute(std::shared_ptr<CodePicker> attribute) {
  return std::make_shared<RelationalPicker>(RelationKind::kEAVByAttribute, std::move(attribute));
}
std::shared_ptr<CodePicker> EAVByValue(std::shared_ptr<CodePicker> value) {
  return std::make_shared<RelationalPicker>(RelationKind::kEAVByValue, std::move(value));
}
std::shared_ptr<CodePicker> EAVBy(const hv::Domain&, std::shared_ptr<CodePicker> entity,
                                  std::shared_ptr<CodePicker> attribute,
                                  std::shared_ptr<CodePicker> value) {
  return std::make_shared<EAVByPicker>(std::move(entity), std::move(attribute), std::move(value));
}

}  // namespace mirvanta::memory
