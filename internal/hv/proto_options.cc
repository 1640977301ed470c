/*
 * Folds load and unload options into per-call contexts and keeps a per-thread budget of unload
 * work. Each option wraps a function that edits the context, so options run in list order over
 * shared fields. The budget sits in one thread-local frame: UnloadLevel objects count nesting and
 * clear the work when the first level opens, and ChargeUnloadWork draws on it while a level is
 * open.
 */
#include "internal/hv/proto_options.h"

namespace mirvanta::hv {

using base::Code;
using base::Error;

const std::shared_ptr<const ProtoLoaderOption>& Compact() {
  static const auto* const option = new std::shared_ptr<const ProtoLoaderOption>(
      std::make_shared<ProtoLoaderOptionFunc>([](ProtoLoaderContext& c) { c.Compact = true; }));
  return *option;
}

ProtoLoaderContext GatherProtoLoadConfig(const ProtoLoaderOptions& options) {
  ProtoLoaderContext c;
  for (const auto& option : options) {
    if (option) option->Apply(c);
  }
  return c;
}

std::shared_ptr<const ProtoUnloaderOption> WithModelHint(hv::Model model) {
  return std::make_shared<ProtoUnloaderOptionFunc>(
      [model](const std::shared_ptr<base::Context>&, ProtoUnloaderContext& c) {
        c.ModelHint = model;
      });
}

ProtoUnloaderContext PrepareProtoUnloaderContext(const std::shared_ptr<base::Context>& ctx,
                                                 const ProtoUnloaderOptions& options) {
  ProtoUnloaderContext c;
  for (const auto& option : options) {
    if (option) option->Apply(ctx, c);
  }
  return c;
}

namespace {

// How deeply the unloads of this thread are nested and how much work the
// outermost one has asked for so far.
struct UnloadFrame {
  int depth = 0;
  uint64_t work = 0;
};
thread_local UnloadFrame frame;

}  // namespace

UnloadLevel::UnloadLevel() {
  if (frame.depth == 0) frame.work = 0;
  ++frame.depth;
}

UnloadLevel::~UnloadLevel() { --frame.depth; }

int UnloadLevel::depth() const { return frame.depth; }

int UnloadLevel::OpenOnThisThread() { return frame.depth; }

Error ChargeUnloadWork(uint64_t segments) {
  if (frame.depth == 0) return Error();
  // The subtraction cannot wrap, because work never exceeds the bound, while adding a huge
  // segments value could. A charge that lands exactly on the bound passes.
  if (segments > kUnloadWorkBound - frame.work) {
    // Filling the budget makes later nonzero charges of the same outermost unload fail too.
    frame.work = kUnloadWorkBound;
    return Error::Newf(Code::InvalidArgument,
                       "hv.UnloadHyperBinary: record expands to more than %llu segments of work",
                       static_cast<unsigned long long>(kUnloadWorkBound));
  }
  frame.work += segments;
  return Error();
}

}  // namespace mirvanta::hv
