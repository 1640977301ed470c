// What one ProtoLoad or unload call is given and may spend: the load options
// that choose between the full and the compact form, the unload options that
// carry a model hint to records written without a model, and the budget of
// work that bounds one outermost unload.
//
// Options are immutable values that may be shared and reused across calls
// and threads; the contexts they are gathered into live for one call.
#ifndef MIRVANTA_HV_PROTO_OPTIONS_H_
#define MIRVANTA_HV_PROTO_OPTIONS_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/object.h"
#include "internal/hv/model.h"

namespace mirvanta::hv {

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

// Segments of vectors that one outermost unload may regenerate or learn
// (2^28: 4096 vectors of MODEL_4G_16BIT, 1M of MODEL_64K_8BIT), which also
// bounds the memory the rebuilt value can take.
inline constexpr uint64_t kUnloadWorkBound = uint64_t{1} << 28;

// For unloaders: counts `segments` of work against the bound of the unload
// in progress on this thread and fails with InvalidArgument once the bound
// is passed. Outside an unload it counts nothing and never fails.
base::Error ChargeUnloadWork(uint64_t segments);

// For the dispatch: marks one level of unload on this thread for as long as
// it lives. The outermost level starts a fresh budget.
class UnloadLevel {
 public:
  UnloadLevel();
  ~UnloadLevel();
  UnloadLevel(const UnloadLevel&) = delete;
  UnloadLevel& operator=(const UnloadLevel&) = delete;

  // The levels open on this thread, this one included.
  int depth() const;
  // The levels open on this thread (0 outside any unload).
  static int OpenOnThisThread();
};

}  // namespace mirvanta::hv

#endif  // MIRVANTA_HV_PROTO_OPTIONS_H_
