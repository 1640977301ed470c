#include "internal/hv/proto_unload.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>

#include "internal/hv/association.h"
#include "internal/hv/composite_set.h"
#include "internal/hv/domain.h"
#include "internal/hv/eav.h"
#include "internal/hv/knot.h"
#include "internal/hv/learner.h"
#include "internal/hv/necklace.h"
#include "internal/hv/periodic.h"
#include "internal/hv/sequence.h"
#include "internal/hv/set.h"
#include "internal/hv/sparse_segmented.h"
#include "internal/hv/vector.h"

namespace mirvanta::hv {

using base::Code;
using base::Error;
using base::Result;

namespace {

Error InconsistentHash() { return Error::New(Code::FailedPrecondition, "inconsistent hash?"); }

// The hash check: a recorded hash (not 0) must be the rebuilt value's.
Error CheckHash(const api::HyperBinaryProto& p, uint64_t rebuilt) {
  if (p.stable_hash() != 0 && p.stable_hash() != rebuilt) return InconsistentHash();
  return Error();
}

// The model an unloader works in: the hint when one is given, else the
// record's own; a model outside 0..4 is refused.
Result<hv::Model> ModelOf(const api::HyperBinaryProto& p, const ProtoUnloaderContext& c) {
  hv::Model model = c.ModelHint ? *c.ModelHint : static_cast<hv::Model>(p.model());
  if (!IsKnownModel(model)) return UnknownModelError(model);
  return model;
}

// The exponent of a payload's container: its value when present (0
// included), else 1.
template <typename Payload>
int64_t ExponentOf(const Payload& payload) {
  return payload.has_exponent() ? payload.exponent().value() : 1;
}

template <typename T>
Result<std::shared_ptr<HyperBinary>> Shared(Result<T> r) {
  if (!r.ok()) return r.error();
  return std::shared_ptr<HyperBinary>(std::make_shared<T>(std::move(*r)));
}

// Unloaders may be called directly, without the dispatch's check.
Error NilRecord() {
  return Error::New(Code::InvalidArgument, "hv.UnloadHyperBinary: nil *api.HyperBinaryProto found");
}
Error NilSetRecord() {
  return Error::New(Code::InvalidArgument,
                    "hv.UnloadHyperBinarySet: nil *api.HyperBinarySetProto found");
}

// The options for the records nested in one: the caller's, then the model
// this record is rebuilt in as the hint, so that compact children (written
// without a model) come back in their parent's model.
ProtoUnloaderOptions ChildOptions(const ProtoUnloaderOptions& options, hv::Model model) {
  ProtoUnloaderOptions child = options;
  child.push_back(WithModelHint(model));
  return child;
}

// The work of learning or binding `count` vectors of a model.
Error ChargeVectors(uint64_t count, hv::Model model) {
  const uint64_t c = Cardinality(model);
  if (count != 0 && c > kUnloadWorkBound / count) return ChargeUnloadWork(kUnloadWorkBound + 1);
  return ChargeUnloadWork(count * c);
}

// ---- The frame of the vector unloaders ----
//
// Every vector unloader opens its record with the same steps, in this order:
// a null record is refused; the options are applied; a record without the
// kind's payload is refused; the model is settled (the hint, else the
// record's own); the work of the vectors the record rebuilds is charged
// before any of them is built. When two failures apply, the first in this
// order is the one reported. The unloader then builds its value, and the
// frame ends it with the hash check.

// How one kind's record opens.
struct Opening {
  // The kind's payload, and the refusal of a record without it. None: the
  // unloader gives such a record a meaning of its own, which needs the
  // model, so the model is the first thing checked.
  bool (api::HyperBinaryProto::*has_payload)() const;
  const char* empty_text;
  // The vectors that rebuilding the record learns or binds.
  uint64_t (*vectors)(const api::HyperBinaryProto& p);
};

// What the opening settles for one record.
struct Opened {
  hv::Model model;
  const ProtoUnloaderOptions* options;  // the caller's

  // The options for the records nested in this one.
  ProtoUnloaderOptions Child() const { return ChildOptions(*options, model); }
};

Result<Opened> Open(const std::shared_ptr<base::Context>& ctx, const api::HyperBinaryProto* p,
                    const ProtoUnloaderOptions& options, const Opening& opening) {
  if (p == nullptr) return NilRecord();
  const ProtoUnloaderContext c = PrepareProtoUnloaderContext(ctx, options);
  if (opening.has_payload != nullptr && !(p->*opening.has_payload)()) {
    return Error::New(Code::InvalidArgument, opening.empty_text);
  }
  Result<hv::Model> model = ModelOf(*p, c);
  if (!model.ok()) return model.error();
  if (Error err = ChargeVectors(opening.vectors(*p), *model); !err.ok()) return err;
  return Opened{*model, &options};
}

// The end of every unloader: the rebuilt value, once it matches the
// recorded hash.
Result<std::shared_ptr<HyperBinary>> Checked(std::shared_ptr<HyperBinary> value,
                                             const api::HyperBinaryProto& p) {
  if (Error err = CheckHash(p, value->StableHash()); !err.ok()) return err;
  return value;
}

template <typename T>
Result<std::shared_ptr<HyperBinary>> Checked(const Result<std::shared_ptr<T>>& built,
                                             const api::HyperBinaryProto& p) {
  if (!built.ok()) return built.error();
  return Checked(std::shared_ptr<HyperBinary>(*built), p);
}

// The end of every composite unloader: seed 0 gives the uncomposed value;
// otherwise it is composed with the seed.
template <typename T>
Result<std::shared_ptr<HyperBinary>> Finish(const Result<std::shared_ptr<T>>& built,
                                            const api::HyperBinaryProto& p, uint64_t seed) {
  if (!built.ok() || seed == 0) return Checked(built, p);
  return Checked((*built)->Compose(seed), p);
}

// The members of a loaded set, in its order (weights dropped).
Result<std::vector<std::shared_ptr<HyperBinary>>> MembersOf(const HyperBinarySet& set) {
  std::vector<std::shared_ptr<HyperBinary>> members;
  members.reserve(set.Count());
  Error err = set.ForEach([&](const std::shared_ptr<HyperBinary>& m, double) {
    members.push_back(m);
    return Error();
  });
  if (!err.ok()) return err;
  return members;
}

// The member set of a composite payload, loaded with the child options; with
// `want_count`, another count is refused with `count_text`.
template <typename Payload>
Result<std::vector<std::shared_ptr<HyperBinary>>> LoadContains(
    const std::shared_ptr<base::Context>& ctx, const Payload& payload, const Opened& opened,
    std::optional<size_t> want_count = std::nullopt, const char* count_text = nullptr) {
  Result<std::shared_ptr<HyperBinarySet>> set = UnloadHyperBinarySet(
      ctx, payload.has_contains() ? &payload.contains() : nullptr, opened.Child());
  if (!set.ok()) return set.error();
  if (want_count && (*set)->Count() != *want_count) {
    return Error::New(Code::InvalidArgument, count_text);
  }
  return MembersOf(**set);
}

std::vector<std::shared_ptr<HyperBinary>> CoresOf(
    const std::vector<std::shared_ptr<HyperBinary>>& members) {
  std::vector<std::shared_ptr<HyperBinary>> cores;
  cores.reserve(members.size());
  for (const auto& m : members) cores.push_back(std::make_shared<SparseSegmented>(m->Core()));
  return cores;
}

std::span<const uint8_t> BytesOf(const std::string& s) {
  return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// The openings of the ten kinds.
constexpr Opening kSparseSegmentedOpening{
    nullptr, nullptr,
    [](const api::HyperBinaryProto& p) -> uint64_t { return p.has_sparse_segmented() ? 1 : 0; }};
constexpr Opening kPeriodicOpening{&api::HyperBinaryProto::has_periodic, "empty Periodic payload",
                                   [](const api::HyperBinaryProto&) -> uint64_t { return 1; }};
constexpr Opening kLearnerOpening{&api::HyperBinaryProto::has_learner, "empty Holistic payload",
                                  [](const api::HyperBinaryProto&) -> uint64_t { return 1; }};
constexpr Opening kKnotOpening{
    &api::HyperBinaryProto::has_knot, "empty Knot payload",
    [](const api::HyperBinaryProto& p) -> uint64_t { return p.knot().parts_size(); }};
constexpr Opening kNecklaceOpening{
    &api::HyperBinaryProto::has_necklace, "hv.necklaceUnloader: empty Necklace payload found",
    [](const api::HyperBinaryProto& p) -> uint64_t {
      return p.necklace().pearls().members_size();
    }};
constexpr Opening kSetOpening{
    &api::HyperBinaryProto::has_set, "empty Set payload",
    [](const api::HyperBinaryProto& p) -> uint64_t { return p.set().contains().members_size(); }};
constexpr Opening kSequenceOpening{
    &api::HyperBinaryProto::has_sequence, "empty Sequence payload",
    [](const api::HyperBinaryProto& p) -> uint64_t {
      return p.sequence().contains().members_size();
    }};
constexpr Opening kEAVOpening{
    &api::HyperBinaryProto::has_eav, "empty EAV payload",
    [](const api::HyperBinaryProto& p) -> uint64_t { return p.eav().contains().members_size(); }};
constexpr Opening kAssociationOpening{
    &api::HyperBinaryProto::has_association, "empty Association payload",
    [](const api::HyperBinaryProto& p) -> uint64_t {
      return p.association().contains().members_size();
    }};
// The coordinates and the step.
constexpr Opening kVectorOpening{
    &api::HyperBinaryProto::has_vector, "empty Vector payload",
    [](const api::HyperBinaryProto& p) -> uint64_t {
      return p.vector().coords_size() + uint64_t{1};
    }};

// ---- The frame of the set unloaders ----

// A record's own check of its shape, made before any work is charged.
using SetShapeCheck = Error (*)(const api::HyperBinarySetProto& p);

// The members of a set record, in order, after these steps: a null record is
// refused; `shape` (when given) is checked; the members are charged in the
// hinted model, or at least the smallest one's cost each. They are unloaded
// with the caller's options unchanged.
Result<std::vector<std::shared_ptr<HyperBinary>>> OpenSet(
    const std::shared_ptr<base::Context>& ctx, const api::HyperBinarySetProto* p,
    const ProtoUnloaderOptions& options, SetShapeCheck shape) {
  if (p == nullptr) return NilSetRecord();
  if (shape != nullptr) {
    if (Error err = shape(*p); !err.ok()) return err;
  }
  const ProtoUnloaderContext c = PrepareProtoUnloaderContext(ctx, options);
  hv::Model model = c.ModelHint.value_or(hv::Model::MODEL_64K_8BIT);
  if (!IsKnownModel(model)) model = hv::Model::MODEL_64K_8BIT;
  if (Error err = ChargeVectors(p->members_size(), model); !err.ok()) return err;
  std::vector<std::shared_ptr<HyperBinary>> members;
  members.reserve(p->members_size());
  for (const api::HyperBinaryProto& m : p->members()) {
    Result<std::shared_ptr<HyperBinary>> v = UnloadHyperBinary(ctx, &m, options);
    if (!v.ok()) return v.error();
    members.push_back(std::move(*v));
  }
  return members;
}

Error WeightsMatchMembers(const api::HyperBinarySetProto& p) {
  if (p.members_size() != p.weights_size()) {
    return Error::New(Code::Internal, "malformed api.HyperBinarySetProto");
  }
  return Error();
}

}  // namespace

Result<std::shared_ptr<HyperBinary>> SparseConstrainedUnloader::ProtoUnload(
    const std::shared_ptr<base::Context>& ctx, const api::HyperBinaryProto* p,
    const ProtoUnloaderOptions& options) const {
  Result<Opened> o = Open(ctx, p, options, kSparseSegmentedOpening);
  if (!o.ok()) return o.error();
  const hv::Model model = o->model;
  const hv::Domain d(p->domain());
  if (!p->has_sparse_segmented()) {
    return Checked(Shared(Result<SparseSegmented>(d.NewSparseSegmentedIdentity(model))), *p);
  }
  const api::HyperBinaryProto::SparseSegmentedPayload& payload = p->sparse_segmented();
  const int64_t exponent = ExponentOf(payload);
  auto build = [&]() -> Result<SparseSegmented> {
    if (payload.prewired() != api::PREWIRED_UNKNOWN) {
      return d.NewSparseSegmentedPrewiredFull(
          model, static_cast<hv::Prewired>(payload.prewired()), exponent);
    }
    if (!payload.seed_word().empty()) {
      return d.NewSparseSegmentedFromSeedWordFull(model, payload.seed_word(), exponent);
    }
    if (payload.seed() != 0) return d.NewSparseSegmentedFromSeedFull(model, payload.seed(), exponent);
    return d.NewSparseSegmented(model, BytesOf(payload.offsets()));
  };
  return Checked(Shared(build()), *p);
}

Result<std::shared_ptr<HyperBinary>> PeriodicUnloader::ProtoUnload(
    const std::shared_ptr<base::Context>& ctx, const api::HyperBinaryProto* p,
    const ProtoUnloaderOptions& options) const {
  Result<Opened> o = Open(ctx, p, options, kPeriodicOpening);
  if (!o.ok()) return o.error();
  const auto& payload = p->periodic();
  return Checked(NewPeriodicFull(hv::Domain(p->domain()), o->model, payload.genesis(),
                                 payload.period(), ExponentOf(payload)),
                 *p);
}

Result<std::shared_ptr<HyperBinary>> LearnerUnloader::ProtoUnload(
    const std::shared_ptr<base::Context>& ctx, const api::HyperBinaryProto* p,
    const ProtoUnloaderOptions& options) const {
  Result<Opened> o = Open(ctx, p, options, kLearnerOpening);
  if (!o.ok()) return o.error();
  const hv::Model model = o->model;
  const auto& payload = p->learner();
  const double load = payload.load();
  Result<std::shared_ptr<Learner>> learner = NewResumedLearner(
      hv::Domain(p->domain()), model, BytesOf(payload.pcg_state()), load, BytesOf(payload.buffer()));
  if (!learner.ok()) return learner.error();
  if (load == 0 && !payload.buffer().empty()) {
    // Offsets learned at load 0: a lone observation at load 0 is copied
    // whole without a draw and adds no load, which puts them back exactly.
    if (payload.buffer().size() != CardinalityTotalByte(model)) {
      return Error::New(Code::FailedPrecondition, "buffer size mismatch?");
    }
    Result<SparseSegmented> held = hv::Domain().NewSparseSegmented(model, BytesOf(payload.buffer()));
    if (!held.ok()) return held.error();
    if (!held->IsIdentity()) {
      if (Error err = (*learner)->OnObservationWithWeight(*held, 0.0); !err.ok()) return err;
    }
  }
  return Checked(learner, *p);
}

Result<std::shared_ptr<HyperBinary>> KnotUnloader::ProtoUnload(
    const std::shared_ptr<base::Context>& ctx, const api::HyperBinaryProto* p,
    const ProtoUnloaderOptions& options) const {
  Result<Opened> o = Open(ctx, p, options, kKnotOpening);
  if (!o.ok()) return o.error();
  const ProtoUnloaderOptions child = o->Child();
  std::vector<std::shared_ptr<HyperBinary>> parts;
  parts.reserve(p->knot().parts_size());
  for (const api::HyperBinaryProto& part : p->knot().parts()) {
    Result<std::shared_ptr<HyperBinary>> v = UnloadHyperBinary(ctx, &part, child);
    if (!v.ok()) return v.error();
    parts.push_back(std::move(*v));
  }
  return Checked(NewKnot(hv::Domain(p->domain()), std::move(parts)), *p);
}

Result<std::shared_ptr<HyperBinary>> NecklaceUnloader::ProtoUnload(
    const std::shared_ptr<base::Context>& ctx, const api::HyperBinaryProto* p,
    const ProtoUnloaderOptions& options) const {
  Result<Opened> o = Open(ctx, p, options, kNecklaceOpening);
  if (!o.ok()) return o.error();
  const auto& payload = p->necklace();
  Result<std::shared_ptr<HyperBinarySet>> pearls = UnloadHyperBinarySet(
      ctx, payload.has_pearls() ? &payload.pearls() : nullptr, o->Child());
  if (!pearls.ok()) return pearls.error();
  return Checked(NewNecklaceWithSet(hv::Domain(p->domain()), payload.seed(), *pearls), *p);
}

Result<std::shared_ptr<HyperBinary>> SetUnloader::ProtoUnload(
    const std::shared_ptr<base::Context>& ctx, const api::HyperBinaryProto* p,
    const ProtoUnloaderOptions& options) const {
  Result<Opened> o = Open(ctx, p, options, kSetOpening);
  if (!o.ok()) return o.error();
  const auto& payload = p->set();
  auto members = LoadContains(ctx, payload, *o);
  if (!members.ok()) return members.error();
  return Finish(NewSet(hv::Domain(p->domain()), std::move(*members)), *p, payload.seed());
}

Result<std::shared_ptr<HyperBinary>> SequenceUnloader::ProtoUnload(
    const std::shared_ptr<base::Context>& ctx, const api::HyperBinaryProto* p,
    const ProtoUnloaderOptions& options) const {
  Result<Opened> o = Open(ctx, p, options, kSequenceOpening);
  if (!o.ok()) return o.error();
  const auto& payload = p->sequence();
  auto members = LoadContains(ctx, payload, *o);
  if (!members.ok()) return members.error();
  std::shared_ptr<HyperBinary> step;
  if (payload.has_step()) {
    // A custom step is written with the sequence's own options, so a compact
    // sequence's step is compact too and needs the model as its hint.
    Result<std::shared_ptr<HyperBinary>> s =
        UnloadHyperBinary(ctx, &payload.step(), {WithModelHint(o->model)});
    if (!s.ok()) return s.error();
    step = std::move(*s);
  }
  return Finish(NewSequenceWithStep(hv::Domain(p->domain()), std::move(step), std::move(*members)),
                *p, payload.seed());
}

Result<std::shared_ptr<HyperBinary>> EAVUnloader::ProtoUnload(
    const std::shared_ptr<base::Context>& ctx, const api::HyperBinaryProto* p,
    const ProtoUnloaderOptions& options) const {
  Result<Opened> o = Open(ctx, p, options, kEAVOpening);
  if (!o.ok()) return o.error();
  const auto& payload = p->eav();
  auto members = LoadContains(ctx, payload, *o);
  if (!members.ok()) return members.error();
  std::vector<std::shared_ptr<HyperBinary>> cores = CoresOf(*members);
  const hv::Domain d(p->domain());
  if (cores.size() == 2) return Finish(NewKeyValue(d, cores[0], cores[1]), *p, payload.seed());
  if (cores.size() == 3) {
    return Finish(NewEAV(d, cores[0], cores[1], cores[2]), *p, payload.seed());
  }
  return Error::New(Code::InvalidArgument, "not EAV?");
}

Result<std::shared_ptr<HyperBinary>> AssociationUnloader::ProtoUnload(
    const std::shared_ptr<base::Context>& ctx, const api::HyperBinaryProto* p,
    const ProtoUnloaderOptions& options) const {
  Result<Opened> o = Open(ctx, p, options, kAssociationOpening);
  if (!o.ok()) return o.error();
  const auto& payload = p->association();
  auto members = LoadContains(ctx, payload, *o, 2, "not Association?");
  if (!members.ok()) return members.error();
  std::vector<std::shared_ptr<HyperBinary>> cores = CoresOf(*members);
  // An absent weight is 1, unless the member set carries a weight of 0 (with
  // its sign), which is how a weight of 0 travels.
  double weight = payload.weight();
  if (weight == 0) {
    const auto& carried = payload.contains().weights();
    weight = carried.size() == 1 && carried[0] == 0 ? carried[0] : 1.0;
  }
  return Finish(NewAssociation(hv::Domain(p->domain()), cores[0], payload.decorator(), cores[1],
                               weight),
                *p, payload.seed());
}

Result<std::shared_ptr<HyperBinary>> VectorUnloader::ProtoUnload(
    const std::shared_ptr<base::Context>& ctx, const api::HyperBinaryProto* p,
    const ProtoUnloaderOptions& options) const {
  Result<Opened> o = Open(ctx, p, options, kVectorOpening);
  if (!o.ok()) return o.error();
  const auto& payload = p->vector();
  std::shared_ptr<HyperBinary> step;  // none: the STEP vector of the recorded domain
  if (payload.has_step()) {
    // A custom step travels in its own full-form record, with its own model.
    Result<std::shared_ptr<HyperBinary>> s = UnloadHyperBinary(ctx, &payload.step());
    if (!s.ok()) return s.error();
    step = std::move(*s);
  }
  std::vector<double> coords(payload.coords().begin(), payload.coords().end());
  return Finish(NewVector(hv::Domain(p->domain()), o->model, payload.origin(), std::move(coords),
                          std::move(step)),
                *p, payload.seed());
}

Result<std::shared_ptr<HyperBinarySet>> HyperBinaryUniformSetUnloader::ProtoUnload(
    const std::shared_ptr<base::Context>& ctx, const api::HyperBinarySetProto* p,
    const ProtoUnloaderOptions& options) const {
  auto members = OpenSet(ctx, p, options, nullptr);
  if (!members.ok()) return members.error();
  return std::shared_ptr<HyperBinarySet>(
      std::make_shared<HyperBinaryUniformSet>(NewUniformSet(std::move(*members))));
}

Result<std::shared_ptr<HyperBinarySet>> HyperBinaryWeightedSetUnloader::ProtoUnload(
    const std::shared_ptr<base::Context>& ctx, const api::HyperBinarySetProto* p,
    const ProtoUnloaderOptions& options) const {
  auto members = OpenSet(ctx, p, options, WeightsMatchMembers);
  if (!members.ok()) return members.error();
  std::vector<double> weights(p->weights().begin(), p->weights().end());
  Result<HyperBinaryWeightedSet> set = NewWeightedSet(std::move(*members), std::move(weights));
  if (!set.ok()) return set.error();
  return std::shared_ptr<HyperBinarySet>(std::make_shared<HyperBinaryWeightedSet>(std::move(*set)));
}

namespace proto_internal {

std::vector<std::pair<std::string, std::shared_ptr<const HyperBinaryProtoUnloader>>>
BuiltinHyperBinaryUnloaders() {
  return {
      {"SPARSE_SEGMENTED", std::make_shared<SparseConstrainedUnloader>()},
      {"NECKLACE", std::make_shared<NecklaceUnloader>()},
      {"KNOT", std::make_shared<KnotUnloader>()},
      {"SEQUENCE", std::make_shared<SequenceUnloader>()},
      {"SET", std::make_shared<SetUnloader>()},
      {"EAV", std::make_shared<EAVUnloader>()},
      {"ASSOCIATION", std::make_shared<AssociationUnloader>()},
      {"VECTOR", std::make_shared<VectorUnloader>()},
      {"LEARNER", std::make_shared<LearnerUnloader>()},
      {"PERIODIC", std::make_shared<PeriodicUnloader>()},
  };
}

std::vector<std::pair<std::string, std::shared_ptr<const HyperBinarySetProtoUnloader>>>
BuiltinHyperBinarySetUnloaders() {
  return {
      {"UNIFORM_SET", std::make_shared<HyperBinaryUniformSetUnloader>()},
      {"WEIGHTED_SET", std::make_shared<HyperBinaryWeightedSetUnloader>()},
  };
}

}  // namespace proto_internal

}  // namespace mirvanta::hv
