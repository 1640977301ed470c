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

Error EmptyPayload(const char* text) { return Error::New(Code::InvalidArgument, text); }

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

// The members of a set record, counted before any is built: in the hinted
// model, or at least the smallest one's cost each.
Error ChargeMembers(const std::shared_ptr<base::Context>& ctx, const api::HyperBinarySetProto& p,
                    const ProtoUnloaderOptions& options) {
  const ProtoUnloaderContext c = PrepareProtoUnloaderContext(ctx, options);
  hv::Model model = c.ModelHint.value_or(hv::Model::MODEL_64K_8BIT);
  if (!IsKnownModel(model)) model = hv::Model::MODEL_64K_8BIT;
  return ChargeVectors(p.members_size(), model);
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

// The member set of a composite record, loaded with the child options.
Result<std::vector<std::shared_ptr<HyperBinary>>> LoadContains(
    const std::shared_ptr<base::Context>& ctx, bool has, const api::HyperBinarySetProto& contains,
    const ProtoUnloaderOptions& child, std::optional<size_t> want_count = std::nullopt,
    const char* count_text = nullptr) {
  Result<std::shared_ptr<HyperBinarySet>> set =
      UnloadHyperBinarySet(ctx, has ? &contains : nullptr, child);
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

// The end of every composite unloader: seed 0 gives the uncomposed value;
// otherwise it is composed with the seed, `operands` vectors learned.
template <typename T>
Result<std::shared_ptr<HyperBinary>> Finish(Result<std::shared_ptr<T>> built,
                                            const api::HyperBinaryProto& p, uint64_t seed,
                                            uint64_t operands, hv::Model model) {
  if (!built.ok()) return built.error();
  std::shared_ptr<HyperBinary> value = *built;
  (void)operands;
  (void)model;
  if (seed != 0) {
    Result<std::shared_ptr<Composite>> composed = (*built)->Compose(seed);
    if (!composed.ok()) return composed.error();
    value = *composed;
  }
  if (Error err = CheckHash(p, value->StableHash()); !err.ok()) return err;
  return value;
}

}  // namespace

Result<std::shared_ptr<HyperBinary>> SparseConstrainedUnloader::ProtoUnload(
    const std::shared_ptr<base::Context>& ctx, const api::HyperBinaryProto* p,
    const ProtoUnloaderOptions& options) const {
  if (p == nullptr) return NilRecord();
  const ProtoUnloaderContext c = PrepareProtoUnloaderContext(ctx, options);
  Result<hv::Model> model = ModelOf(*p, c);
  if (!model.ok()) return model.error();
  const hv::Domain d(p->domain());
  if (!p->has_sparse_segmented()) {
    SparseSegmented identity = d.NewSparseSegmentedIdentity(*model);
    if (Error err = CheckHash(*p, identity.StableHash()); !err.ok()) return err;
    return std::shared_ptr<HyperBinary>(std::make_shared<SparseSegmented>(std::move(identity)));
  }
  if (Error err = ChargeUnloadWork(Cardinality(*model)); !err.ok()) return err;
  const api::HyperBinaryProto::SparseSegmentedPayload& payload = p->sparse_segmented();
  const int64_t exponent = ExponentOf(payload);
  auto build = [&]() -> Result<SparseSegmented> {
    if (payload.prewired() != api::PREWIRED_UNKNOWN) {
      return d.NewSparseSegmentedPrewiredFull(
          *model, static_cast<hv::Prewired>(payload.prewired()), exponent);
    }
    if (!payload.seed_word().empty()) {
      return d.NewSparseSegmentedFromSeedWordFull(*model, payload.seed_word(), exponent);
    }
    if (payload.seed() != 0) return d.NewSparseSegmentedFromSeedFull(*model, payload.seed(), exponent);
    const std::string& offsets = payload.offsets();
    return d.NewSparseSegmented(
        *model, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(offsets.data()),
                                         offsets.size()));
  };
  Result<SparseSegmented> v = build();
  if (!v.ok()) return v.error();
  if (Error err = CheckHash(*p, v->StableHash()); !err.ok()) return err;
  return Shared(std::move(v));
}

Result<std::shared_ptr<HyperBinary>> PeriodicUnloader::ProtoUnload(
    const std::shared_ptr<base::Context>& ctx, const api::HyperBinaryProto* p,
    const ProtoUnloaderOptions& options) const {
  if (p == nullptr) return NilRecord();
  const ProtoUnloaderContext c = PrepareProtoUnloaderContext(ctx, options);
  if (!p->has_periodic()) return EmptyPayload("empty Periodic payload");
  Result<hv::Model> model = ModelOf(*p, c);
  if (!model.ok()) return model.error();
  if (Error err = ChargeVectors(1, *model); !err.ok()) return err;
  const auto& payload = p->periodic();
  auto built = NewPeriodicFull(hv::Domain(p->domain()), *model, payload.genesis(),
                               payload.period(), ExponentOf(payload));
  if (!built.ok()) return built.error();
  if (Error err = CheckHash(*p, (*built)->StableHash()); !err.ok()) return err;
  return std::shared_ptr<HyperBinary>(*built);
}

Result<std::shared_ptr<HyperBinary>> LearnerUnloader::ProtoUnload(
    const std::shared_ptr<base::Context>& ctx, const api::HyperBinaryProto* p,
    const ProtoUnloaderOptions& options) const {
  if (p == nullptr) return NilRecord();
  const ProtoUnloaderContext c = PrepareProtoUnloaderContext(ctx, options);
  if (!p->has_learner()) return EmptyPayload("empty Holistic payload");
  Result<hv::Model> model = ModelOf(*p, c);
  if (!model.ok()) return model.error();
  if (Error err = ChargeVectors(1, *model); !err.ok()) return err;
  const auto& payload = p->learner();
  const hv::Domain d(p->domain());
  auto bytes = [](const std::string& s) {
    return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  };
  const double load = payload.load();
  Result<std::shared_ptr<Learner>> learner =
      NewResumedLearner(d, *model, bytes(payload.pcg_state()), load, bytes(payload.buffer()));
  if (!learner.ok()) return learner.error();
  if (load == 0 && !payload.buffer().empty()) {
    // Offsets learned at load 0: a lone observation at load 0 is copied
    // whole without a draw and adds no load, which puts them back exactly.
    if (payload.buffer().size() != CardinalityTotalByte(*model)) {
      return Error::New(Code::FailedPrecondition, "buffer size mismatch?");
    }
    Result<SparseSegmented> held = hv::Domain().NewSparseSegmented(*model, bytes(payload.buffer()));
    if (!held.ok()) return held.error();
    if (!held->IsIdentity()) {
      if (Error err = (*learner)->OnObservationWithWeight(*held, 0.0); !err.ok()) return err;
    }
  }
  if (Error err = CheckHash(*p, (*learner)->StableHash()); !err.ok()) return err;
  return std::shared_ptr<HyperBinary>(*learner);
}

Result<std::shared_ptr<HyperBinary>> KnotUnloader::ProtoUnload(
    const std::shared_ptr<base::Context>& ctx, const api::HyperBinaryProto* p,
    const ProtoUnloaderOptions& options) const {
  if (p == nullptr) return NilRecord();
  const ProtoUnloaderContext c = PrepareProtoUnloaderContext(ctx, options);
  if (!p->has_knot()) return EmptyPayload("empty Knot payload");
  Result<hv::Model> model = ModelOf(*p, c);
  if (!model.ok()) return model.error();
  if (Error err = ChargeVectors(p->knot().parts_size(), *model); !err.ok()) return err;
  const ProtoUnloaderOptions child = ChildOptions(options, *model);
  std::vector<std::shared_ptr<HyperBinary>> parts;
  parts.reserve(p->knot().parts_size());
  for (const api::HyperBinaryProto& part : p->knot().parts()) {
    Result<std::shared_ptr<HyperBinary>> v = UnloadHyperBinary(ctx, &part, child);
    if (!v.ok()) return v.error();
    parts.push_back(std::move(*v));
  }
  auto built = NewKnot(hv::Domain(p->domain()), std::move(parts));
  if (!built.ok()) return built.error();
  if (Error err = CheckHash(*p, (*built)->StableHash()); !err.ok()) return err;
  return std::shared_ptr<HyperBinary>(*built);
}

Result<std::shared_ptr<HyperBinary>> NecklaceUnloader::ProtoUnload(
    const std::shared_ptr<base::Context>& ctx, const api::HyperBinaryProto* p,
    const ProtoUnloaderOptions& options) const {
  if (p == nullptr) return NilRecord();
  const ProtoUnloaderContext c = PrepareProtoUnloaderContext(ctx, options);
  if (!p->has_necklace()) {
    return EmptyPayload("hv.necklaceUnloader: empty Necklace payload found");
  }
  Result<hv::Model> model = ModelOf(*p, c);
  if (!model.ok()) return model.error();
  const auto& payload = p->necklace();
  if (Error err = ChargeVectors(payload.pearls().members_size(), *model); !err.ok()) return err;
  Result<std::shared_ptr<HyperBinarySet>> pearls = UnloadHyperBinarySet(
      ctx, payload.has_pearls() ? &payload.pearls() : nullptr, ChildOptions(options, *model));
  if (!pearls.ok()) return pearls.error();
  auto built = NewNecklaceWithSet(hv::Domain(p->domain()), payload.seed(), *pearls);
  if (!built.ok()) return built.error();
  if (Error err = CheckHash(*p, (*built)->StableHash()); !err.ok()) return err;
  return std::shared_ptr<HyperBinary>(*built);
}

Result<std::shared_ptr<HyperBinary>> SetUnloader::ProtoUnload(
    const std::shared_ptr<base::Context>& ctx, const api::HyperBinaryProto* p,
    const ProtoUnloaderOptions& options) const {
  if (p == nullptr) return NilRecord();
  const ProtoUnloaderContext c = PrepareProtoUnloaderContext(ctx, options);
  if (!p->has_set()) return EmptyPayload("empty Set payload");
  Result<hv::Model> model = ModelOf(*p, c);
  if (!model.ok()) return model.error();
  const auto& payload = p->set();
  if (Error err = ChargeVectors(payload.contains().members_size(), *model); !err.ok()) return err;
  auto members = LoadContains(ctx, payload.has_contains(), payload.contains(),
                              ChildOptions(options, *model));
  if (!members.ok()) return members.error();
  const uint64_t n = members->size();
  return Finish(NewSet(hv::Domain(p->domain()), std::move(*members)), *p, payload.seed(), n,
                *model);
}

Result<std::shared_ptr<HyperBinary>> SequenceUnloader::ProtoUnload(
    const std::shared_ptr<base::Context>& ctx, const api::HyperBinaryProto* p,
    const ProtoUnloaderOptions& options) const {
  if (p == nullptr) return NilRecord();
  const ProtoUnloaderContext c = PrepareProtoUnloaderContext(ctx, options);
  if (!p->has_sequence()) return EmptyPayload("empty Sequence payload");
  Result<hv::Model> model = ModelOf(*p, c);
  if (!model.ok()) return model.error();
  const auto& payload = p->sequence();
  if (Error err = ChargeVectors(payload.contains().members_size(), *model); !err.ok()) return err;
  auto members = LoadContains(ctx, payload.has_contains(), payload.contains(),
                              ChildOptions(options, *model));
  if (!members.ok()) return members.error();
  std::shared_ptr<HyperBinary> step;
  if (payload.has_step()) {
    // A custom step is written with the sequence's own options, so a compact
    // sequence's step is compact too and needs the model as its hint.
    Result<std::shared_ptr<HyperBinary>> s =
        UnloadHyperBinary(ctx, &payload.step(), {WithModelHint(*model)});
    if (!s.ok()) return s.error();
    step = std::move(*s);
  }
  const uint64_t n = members->size();
  return Finish(NewSequenceWithStep(hv::Domain(p->domain()), std::move(step), std::move(*members)),
                *p, payload.seed(), n, *model);
}

Result<std::shared_ptr<HyperBinary>> EAVUnloader::ProtoUnload(
    const std::shared_ptr<base::Context>& ctx, const api::HyperBinaryProto* p,
    const ProtoUnloaderOptions& options) const {
  if (p == nullptr) return NilRecord();
  const ProtoUnloaderContext c = PrepareProtoUnloaderContext(ctx, options);
  if (!p->has_eav()) return EmptyPayload("empty EAV payload");
  Result<hv::Model> model = ModelOf(*p, c);
  if (!model.ok()) return model.error();
  const auto& payload = p->eav();
  if (Error err = ChargeVectors(payload.contains().members_size(), *model); !err.ok()) return err;
  auto members = LoadContains(ctx, payload.has_contains(), payload.contains(),
                              ChildOptions(options, *model));
  if (!members.ok()) return members.error();
  std::vector<std::shared_ptr<HyperBinary>> cores = CoresOf(*members);
  const hv::Domain d(p->domain());
  if (cores.size() == 2) {
    return Finish(NewKeyValue(d, cores[0], cores[1]), *p, payload.seed(), 2, *model);
  }
  if (cores.size() == 3) {
    return Finish(NewEAV(d, cores[0], cores[1], cores[2]), *p, payload.seed(), 3, *model);
  }
  return Error::New(Code::InvalidArgument, "not EAV?");
}

Result<std::shared_ptr<HyperBinary>> AssociationUnloader::ProtoUnload(
    const std::shared_ptr<base::Context>& ctx, const api::HyperBinaryProto* p,
    const ProtoUnloaderOptions& options) const {
  if (p == nullptr) return NilRecord();
  const ProtoUnloaderContext c = PrepareProtoUnloaderContext(ctx, options);
  if (!p->has_association()) return EmptyPayload("empty Association payload");
  Result<hv::Model> model = ModelOf(*p, c);
  if (!model.ok()) return model.error();
  const auto& payload = p->association();
  if (Error err = ChargeVectors(payload.contains().members_size(), *model); !err.ok()) return err;
  auto members = LoadContains(ctx, payload.has_contains(), payload.contains(),
                              ChildOptions(options, *model), 2, "not Association?");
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
                *p, payload.seed(), 2, *model);
}

Result<std::shared_ptr<HyperBinary>> VectorUnloader::ProtoUnload(
    const std::shared_ptr<base::Context>& ctx, const api::HyperBinaryProto* p,
    const ProtoUnloaderOptions& options) const {
  if (p == nullptr) return NilRecord();
  const ProtoUnloaderContext c = PrepareProtoUnloaderContext(ctx, options);
  if (!p->has_vector()) return EmptyPayload("empty Vector payload");
  Result<hv::Model> model = ModelOf(*p, c);
  if (!model.ok()) return model.error();
  const auto& payload = p->vector();
  if (Error err = ChargeVectors(payload.coords_size() + uint64_t{1}, *model); !err.ok()) return err;
  std::shared_ptr<HyperBinary> step;  // none: the STEP vector of the recorded domain
  if (payload.has_step()) {
    Result<std::shared_ptr<HyperBinary>> s = UnloadHyperBinary(ctx, &payload.step());
    if (!s.ok()) return s.error();
    step = std::move(*s);
  }
  std::vector<double> coords(payload.coords().begin(), payload.coords().end());
  const uint64_t n = coords.size() + 1;
  return Finish(NewVector(hv::Domain(p->domain()), *model, payload.origin(), std::move(coords),
                          std::move(step)),
                *p, payload.seed(), n, *model);
}

Result<std::shared_ptr<HyperBinarySet>> HyperBinaryUniformSetUnloader::ProtoUnload(
    const std::shared_ptr<base::Context>& ctx, const api::HyperBinarySetProto* p,
    const ProtoUnloaderOptions& options) const {
  if (p == nullptr) return NilSetRecord();
  if (Error err = ChargeMembers(ctx, *p, options); !err.ok()) return err;
  std::vector<std::shared_ptr<HyperBinary>> members;
  members.reserve(p->members_size());
  for (const api::HyperBinaryProto& m : p->members()) {
    Result<std::shared_ptr<HyperBinary>> v = UnloadHyperBinary(ctx, &m, options);
    if (!v.ok()) return v.error();
    members.push_back(std::move(*v));
  }
  return std::shared_ptr<HyperBinarySet>(
      std::make_shared<HyperBinaryUniformSet>(NewUniformSet(std::move(members))));
}

Result<std::shared_ptr<HyperBinarySet>> HyperBinaryWeightedSetUnloader::ProtoUnload(
    const std::shared_ptr<base::Context>& ctx, const api::HyperBinarySetProto* p,
    const ProtoUnloaderOptions& options) const {
  if (p == nullptr) return NilSetRecord();
  if (p->members_size() != p->weights_size()) {
    return Error::New(Code::Internal, "malformed api.HyperBinarySetProto");
  }
  if (Error err = ChargeMembers(ctx, *p, options); !err.ok()) return err;
  std::vector<std::shared_ptr<HyperBinary>> members;
  members.reserve(p->members_size());
  for (const api::HyperBinaryProto& m : p->members()) {
    Result<std::shared_ptr<HyperBinary>> v = UnloadHyperBinary(ctx, &m, options);
    if (!v.ok()) return v.error();
    members.push_back(std::move(*v));
  }
  std::vector<double> weights(p->weights().begin(), p->weights().end());
  Result<HyperBinaryWeightedSet> set = NewWeightedSet(std::move(members), std::move(weights));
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
