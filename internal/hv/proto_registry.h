// The two registries that map hint names to unloaders, and the two dispatch
// operations through which every record is turned back into a value (the
// options they take and the work budget they keep are in proto_options.h).
//
// What a caller may rely on:
//  - Both registries start out holding the built-in unloaders under the
//    names of their hint values (proto_init.h); a later registration under a
//    name replaces what was there, for every later lookup (records nested in
//    a record being unloaded included). Nothing is ever removed.
//  - Lookups take no lock and write nothing shared, so threads unloading
//    side by side never wait for one another; each registry has its own
//    lock, which only registrations take, never while an unloader runs:
//    unloaders recurse freely into the dispatch operations, and a
//    registration never waits for an unload. An unloader that a later
//    registration replaces stays alive until exit, so an unload that found
//    it completes with it.
//  - Nesting is bounded: a dispatch nested deeper than api::kMaxDepth (which
//    no record that decodes can reach) is refused, and one outermost unload
//    may regenerate at most kUnloadWorkBound segments of vectors, so a small
//    record that names an enormous amount of work fails cleanly instead.
#ifndef MIRVANTA_HV_PROTO_REGISTRY_H_
#define MIRVANTA_HV_PROTO_REGISTRY_H_

#include <memory>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/object.h"
#include "internal/base/result.h"
#include "internal/hv/proto_options.h"
#include "mirvanta/api/hv.pb.h"

namespace mirvanta::hv {

class HyperBinary;
class HyperBinarySet;

class HyperBinaryProtoUnloader : public base::Object {
 public:
  // A null `p` fails as UnloadHyperBinary fails it.
  virtual base::Result<std::shared_ptr<HyperBinary>> ProtoUnload(
      const std::shared_ptr<base::Context>& ctx, const api::HyperBinaryProto* p,
      const ProtoUnloaderOptions& options) const = 0;
};

class HyperBinarySetProtoUnloader : public base::Object {
 public:
  // A null `p` fails as UnloadHyperBinarySet fails it.
  virtual base::Result<std::shared_ptr<HyperBinarySet>> ProtoUnload(
      const std::shared_ptr<base::Context>& ctx, const api::HyperBinarySetProto* p,
      const ProtoUnloaderOptions& options) const = 0;
};

// Store `unloader` under `hint` (any text, "" included), replacing what was
// there. A null unloader is refused and changes nothing.
base::Error RegisterHyperBinaryProtoUnloader(const std::string& hint,
                                             std::shared_ptr<const HyperBinaryProtoUnloader> unloader);
base::Error RegisterHyperBinarySetProtoUnloader(
    const std::string& hint, std::shared_ptr<const HyperBinarySetProtoUnloader> unloader);

// The value a record stands for: the unloader registered under the name of
// p's hint (the empty name for a number without one) is called with the
// options unchanged and its outcome returned unchanged. Fails with
// InvalidArgument "hv.UnloadHyperBinary: nil *api.HyperBinaryProto found"
// for no record and FailedPrecondition "hv.UnloadHyperBinary: unmarshaler
// (%s) not found." (the hint's name, or its number) for no unloader.
base::Result<std::shared_ptr<HyperBinary>> UnloadHyperBinary(
    const std::shared_ptr<base::Context>& ctx, const api::HyperBinaryProto* p,
    const ProtoUnloaderOptions& options = {});
// The same over the set registry, with "hv.UnloadHyperBinarySet: ..." texts.
base::Result<std::shared_ptr<HyperBinarySet>> UnloadHyperBinarySet(
    const std::shared_ptr<base::Context>& ctx, const api::HyperBinarySetProto* p,
    const ProtoUnloaderOptions& options = {});

}  // namespace mirvanta::hv

#endif  // MIRVANTA_HV_PROTO_REGISTRY_H_
