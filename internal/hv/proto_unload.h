// The built-in unloaders: each rebuilds the value that one kind's writer
// (proto_load.h) recorded, regenerating it from its recipe, and compares the
// result with the recorded stable hash ("inconsistent hash?",
// FailedPrecondition, when the record has one and it differs; a record
// without one, such as every compact record, is not compared). They are
// stateless and re-entrant and are registered under their hint names when
// the library loads (proto_init.h); callers reach them through
// UnloadHyperBinary and UnloadHyperBinarySet.
//
// Model: every unloader but the custom step of a `Vector` uses the model
// hint when one is given and the record's `model` field otherwise, and hands
// that model down to the records nested in it as their hint, so compact
// children (written without a model) come back in their parent's model; a
// model outside 0..4 is refused.
//
// Bounds: nesting and work are bounded by the dispatch (proto_registry.h,
// proto_options.h); each unloader counts the vectors it is about to build or
// learn before it builds them.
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

// NECKLACE: the pearls (a set record) and the bundler seed; the recorded
// domain gives the learning stream.
class NecklaceUnloader final : public HyperBinaryProtoUnloader {
 public:
  base::Result<std::shared_ptr<HyperBinary>> ProtoUnload(
      const std::shared_ptr<base::Context>& ctx, const api::HyperBinaryProto* p,
      const ProtoUnloaderOptions& options) const override;
};

// KNOT: the parts, bound in the recorded domain.
class KnotUnloader final : public HyperBinaryProtoUnloader {
 public:
  base::Result<std::shared_ptr<HyperBinary>> ProtoUnload(
      const std::shared_ptr<base::Context>& ctx, const api::HyperBinaryProto* p,
      const ProtoUnloaderOptions& options) const override;
};

// LEARNER: the saved stream state, load and buffer; a record with a buffer
// but no load resumes a learner holding those offsets at load 0. Answers a
// `Learner`, which the caller then owns.
class LearnerUnloader final : public HyperBinaryProtoUnloader {
 public:
  base::Result<std::shared_ptr<HyperBinary>> ProtoUnload(
      const std::shared_ptr<base::Context>& ctx, const api::HyperBinaryProto* p,
      const ProtoUnloaderOptions& options) const override;
};

// SEQUENCE: members and seed; a custom step travels in its own record.
class SequenceUnloader final : public HyperBinaryProtoUnloader {
 public:
  base::Result<std::shared_ptr<HyperBinary>> ProtoUnload(
      const std::shared_ptr<base::Context>& ctx, const api::HyperBinaryProto* p,
      const ProtoUnloaderOptions& options) const override;
};

// SET: members and seed.
class SetUnloader final : public HyperBinaryProtoUnloader {
 public:
  base::Result<std::shared_ptr<HyperBinary>> ProtoUnload(
      const std::shared_ptr<base::Context>& ctx, const api::HyperBinaryProto* p,
      const ProtoUnloaderOptions& options) const override;
};

// EAV: two members (key-value) or three (entity, attribute, value), as
// their cores; any other count fails "not EAV?".
class EAVUnloader final : public HyperBinaryProtoUnloader {
 public:
  base::Result<std::shared_ptr<HyperBinary>> ProtoUnload(
      const std::shared_ptr<base::Context>& ctx, const api::HyperBinaryProto* p,
      const ProtoUnloaderOptions& options) const override;
};

// ASSOCIATION: root and target as their cores, decorator and weight
// (absent: 1); another member count fails "not Association?".
class AssociationUnloader final : public HyperBinaryProtoUnloader {
 public:
  base::Result<std::shared_ptr<HyperBinary>> ProtoUnload(
      const std::shared_ptr<base::Context>& ctx, const api::HyperBinaryProto* p,
      const ProtoUnloaderOptions& options) const override;
};

// VECTOR: origin, coordinates and seed; a custom step travels in its own
// full-form record, otherwise the STEP vector of the recorded domain.
class VectorUnloader final : public HyperBinaryProtoUnloader {
 public:
  base::Result<std::shared_ptr<HyperBinary>> ProtoUnload(
      const std::shared_ptr<base::Context>& ctx, const api::HyperBinaryProto* p,
      const ProtoUnloaderOptions& options) const override;
};

// PERIODIC: genesis, period and exponent (absent: 1).
class PeriodicUnloader final : public HyperBinaryProtoUnloader {
 public:
  base::Result<std::shared_ptr<HyperBinary>> ProtoUnload(
      const std::shared_ptr<base::Context>& ctx, const api::HyperBinaryProto* p,
      const ProtoUnloaderOptions& options) const override;
};

// UNIFORM_SET: the members in order (weights ignored); none give an
// empty set.
class HyperBinaryUniformSetUnloader final : public HyperBinarySetProtoUnloader {
 public:
  base::Result<std::shared_ptr<HyperBinarySet>> ProtoUnload(
      const std::shared_ptr<base::Context>& ctx, const api::HyperBinarySetProto* p,
      const ProtoUnloaderOptions& options) const override;
};

// WEIGHTED_SET: the members and weights in order; counts that differ
// fail "malformed api.HyperBinarySetProto" (Internal), and the weighted
// set's own checks apply.
class HyperBinaryWeightedSetUnloader final : public HyperBinarySetProtoUnloader {
 public:
  base::Result<std::shared_ptr<HyperBinarySet>> ProtoUnload(
      const std::shared_ptr<base::Context>& ctx, const api::HyperBinarySetProto* p,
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
