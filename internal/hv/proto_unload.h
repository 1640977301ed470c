// The built-in unloaders: each rebuilds the value that one kind's writer
// (proto_load.h) recorded, regenerating it from its recipe, and compares the
// result with the recorded stable hash ("inconsistent hash?",
// FailedPrecondition, when the record has one and it differs; a record
// without one, such as every compact record, is not compared). They are
// stateless and re-entrant and are registered under their hint names when
// the library loads (proto_registry.h); callers reach them through
// UnloadHyperBinary and UnloadHyperBinarySet.
//
// Model: an unloader uses the model hint when one is given and the record's
// `model` field otherwise, and hands that model down to the records nested
// in it as their hint; a model outside 0..4 is refused.
#ifndef MIRVANTA_HV_PROTO_UNLOAD_H_
#define MIRVANTA_HV_PROTO_UNLOAD_H_

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/hv/proto_registry.h"

namespace mirvanta::hv {

// SPARSE_SEGMENTED: no payload gives the identity; a prewired marker wins
// over a seed word, which wins over a seed, each raised to the payload's
// exponent (absent: 1); otherwise the packed offsets ("offsets size
// mismatch?", InvalidArgument, for a wrong length; empty ones give the
// identity).
class SparseConstrainedUnloader final : public HyperBinaryProtoUnloader {
 public:
  base::Result<std::shared_ptr<HyperBinary>> ProtoUnload(
      const std::shared_ptr<base::Context>& ctx, const api::HyperBinaryProto* p,
      const ProtoUnloaderOptions& options) const override;
};

namespace proto_internal {

// The built-in unloaders under their hint names, in registration order.
std::vector<std::pair<std::string, std::shared_ptr<const HyperBinaryProtoUnloader>>>
BuiltinHyperBinaryUnloaders();
std::vector<std::pair<std::string, std::shared_ptr<const HyperBinarySetProtoUnloader>>>
BuiltinHyperBinarySetUnloaders();

}  // namespace proto_internal

}  // namespace mirvanta::hv

#endif  // MIRVANTA_HV_PROTO_UNLOAD_H_
