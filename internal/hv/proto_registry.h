// The machinery around the message forms of vectors and sets: the load
// options that choose between the full and the compact form, the unload
// options that carry a model hint to records written without a model, the
// two registries that map hint names to unloaders, and the two dispatch
// operations through which every record is turned back into a value.
//
// What a caller may rely on:
//  - Both registries start out holding the built-in unloaders under the
//    names of their hint values; a later registration under a name replaces
//    what was there, for every later lookup (records nested in a record being
//    unloaded included). Nothing is ever removed.
//  - One reader-writer lock guards both maps and is held only around each
//    map access, never while an unloader runs: unloaders recurse freely into
//    the dispatch operations, and a registration never waits for an unload.
//  - Options are immutable values that may be shared and reused across calls
//    and threads; contexts live for one call.
//  - Nesting is bounded: a dispatch nested deeper than api::kMaxDepth (which
//    no record that decodes can reach) is refused, and one outermost unload
//    may regenerate at most kUnloadWorkBound segments of vectors, so a small
//    record that names an enormous amount of work fails cleanly instead.
#ifndef MIRVANTA_HV_PROTO_REGISTRY_H_
#define MIRVANTA_HV_PROTO_REGISTRY_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/object.h"
#include "internal/base/result.h"
#include "internal/hv/model.h"
#include "mirvanta/api/hv.pb.h"

namespace mirvanta::hv {

class HyperBinary;
class HyperBinarySet;

// The settings of one ProtoLoad call. With Compact the writer leaves out the
// model and the stable hash.
struct ProtoLoaderContext {
  bool Compact = false;
};

class ProtoLoaderOption : public base::Object {
 public:
  virtual void Apply(ProtoLoaderContext& c) const = 0;
};

// A function as a load option.
class ProtoLoaderOptionFunc final : public ProtoLoaderOption {
 public:
  using Func = std::function<void(ProtoLoaderContext&)>;
  explicit ProtoLoaderOptionFunc(Func f) : f_(std::move(f)) {}
  void Apply(ProtoLoaderContext& c) const override {
    if (f_) f_(c);
  }

 private:
  Func f_;
};

using ProtoLoaderOptions = std::vector<std::shared_ptr<const ProtoLoaderOption>>;

// The one predefined load option: sets Compact. Always the same object.
const std::shared_ptr<const ProtoLoaderOption>& Compact();

// A fresh context with each option applied in order (null options skipped).
ProtoLoaderContext GatherProtoLoadConfig(const ProtoLoaderOptions& options);

// The settings of one unload call. When ModelHint holds a model, the
// unloaders use it instead of the record's own `model` field. The hint is a
// value: an option made by WithModelHint keeps the model it was given.
struct ProtoUnloaderContext {
  std::optional<hv::Model> ModelHint;
};

class ProtoUnloaderOption : public base::Object {
 public:
  virtual void Apply(const std::shared_ptr<base::Context>& ctx, ProtoUnloaderContext& c) const = 0;
};

// A function as an unload option.
class ProtoUnloaderOptionFunc final : public ProtoUnloaderOption {
 public:
  using Func = std::function<void(const std::shared_ptr<base::Context>&, ProtoUnloaderContext&)>;
  explicit ProtoUnloaderOptionFunc(Func f) : f_(std::move(f)) {}
  void Apply(const std::shared_ptr<base::Context>& ctx, ProtoUnloaderContext& c) const override {
    if (f_) f_(ctx, c);
  }

 private:
  Func f_;
};

using ProtoUnloaderOptions = std::vector<std::shared_ptr<const ProtoUnloaderOption>>;

// The option that sets ModelHint to `model`.
std::shared_ptr<const ProtoUnloaderOption> WithModelHint(hv::Model model);

// A fresh context (no hint) with each option applied in order with ctx, so a
// later hint replaces an earlier one; null options are skipped.
ProtoUnloaderContext PrepareProtoUnloaderContext(const std::shared_ptr<base::Context>& ctx,
                                                 const ProtoUnloaderOptions& options);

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

// Segments of vectors that one outermost unload may regenerate or learn
// (2^28: 4096 vectors of MODEL_4G_16BIT, 1M of MODEL_64K_8BIT), which also
// bounds the memory the rebuilt value can take.
inline constexpr uint64_t kUnloadWorkBound = uint64_t{1} << 28;

// For unloaders: counts `segments` of work against the bound of the unload
// in progress on this thread and fails with InvalidArgument once the bound
// is passed. Outside an unload it counts nothing and never fails.
base::Error ChargeUnloadWork(uint64_t segments);

}  // namespace mirvanta::hv

#endif  // MIRVANTA_HV_PROTO_REGISTRY_H_
