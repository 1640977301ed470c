// The writers of the message forms: `ProtoLoad` of every vector kind into a
// `HyperBinaryProto` and of both set kinds into a `HyperBinarySetProto`.
//
// Records are written by recipe wherever the kind allows it (a seed, seed
// word or prewired marker; members and composition seed; a learner's stream
// state, load and buffer), so that the unloaders of proto_unload.h rebuild
// the value bit for bit and check it against the recorded stable hash; only
// vectors without a recipe are written as packed offsets. In the full form
// the record carries the model and, where the kind records one, the stable
// hash; with `Compact` neither (children of composites, knots and necklaces
// are always written compact, and their unloaders hand the parent's model
// down as a model hint).
//
// What a caller may rely on: every record a writer returns for a value the
// algebra built reads back, in both forms and through both the binary and
// the JSON form, as a value of the same kind, model, stable hash and members
// (in the compact form given the model as a hint). The zero values that the
// records' constructors make are written by the same recipe, from the fields
// they hold, whether or not the record reads back: the zero `Knot`, `Set`,
// `Sequence` and `Periodic` and the empty weighted set give records that the
// unloaders refuse (no parts, no members, period 0), and the zero `Vector`
// reads back as a vector with the domain's own step. A value that cannot be
// recorded fails instead, with a clear error and no record: a kind without
// a message form, a model outside 0..4, a text that is not valid UTF-8, a
// value nested deeper than a record may be, the zero `EAV`, `Necklace` and
// `Association` (which lack the members their records hold) and the zero
// `Learner` (which lacks the stream its record holds). Writing a `Learner`
// in the full form brings its cached vector up to date, so it counts as a
// use of the learner; every other writer only reads.
#ifndef MIRVANTA_HV_PROTO_LOAD_H_
#define MIRVANTA_HV_PROTO_LOAD_H_

#include <memory>

#include "internal/base/result.h"
#include "internal/hv/proto_options.h"
#include "mirvanta/api/hv.pb.h"

namespace mirvanta::hv {

class HyperBinary;
class HyperBinarySet;

// The record of any vector kind, options applied in order.
base::Result<std::shared_ptr<api::HyperBinaryProto>> ProtoLoad(
    const HyperBinary& hb, const ProtoLoaderOptions& options = {});

// The record of a set: UNIFORM_SET with the members, or WEIGHTED_SET with
// the members and their weights; each member written with the set's options.
base::Result<std::shared_ptr<api::HyperBinarySetProto>> ProtoLoad(
    const HyperBinarySet& hbs, const ProtoLoaderOptions& options = {});

}  // namespace mirvanta::hv

#endif  // MIRVANTA_HV_PROTO_LOAD_H_
