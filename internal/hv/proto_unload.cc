#include "internal/hv/proto_unload.h"

#include <cstdint>
#include <span>

#include "internal/hv/domain.h"
#include "internal/hv/sparse_segmented.h"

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

}  // namespace

Result<std::shared_ptr<HyperBinary>> SparseConstrainedUnloader::ProtoUnload(
    const std::shared_ptr<base::Context>& ctx, const api::HyperBinaryProto* p,
    const ProtoUnloaderOptions& options) const {
  if (p == nullptr) {
    return Error::New(Code::InvalidArgument,
                      "hv.UnloadHyperBinary: nil *api.HyperBinaryProto found");
  }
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

namespace proto_internal {

std::vector<std::pair<std::string, std::shared_ptr<const HyperBinaryProtoUnloader>>>
BuiltinHyperBinaryUnloaders() {
  return {
      {"SPARSE_SEGMENTED", std::make_shared<SparseConstrainedUnloader>()},
  };
}

std::vector<std::pair<std::string, std::shared_ptr<const HyperBinarySetProtoUnloader>>>
BuiltinHyperBinarySetUnloaders() {
  return {};
}

}  // namespace proto_internal

}  // namespace mirvanta::hv
