/*
 * Turns pickers into similarity searches: the code one picker reports becomes a probe, a ProbeRun
 * matches it against the store, and the matches reach the caller's callback. Control is nested, as
 * each picker calls its inner picker inside its own Pick, over the same view. Follow adds no
 * search logic of its own and only chains the other two pickers. Errors travel back as return
 * values, and the first one ends the pick.
 */
#include "internal/memory/prober.h"

#include <utility>

#include "internal/hv/domain.h"
#include "internal/hv/ops.h"
#include "internal/hv/sparse_segmented.h"
#include "internal/memory/picker.h"
#include "internal/memory/prober_run.h"
#include "internal/memory/store_model.h"
#include "internal/memory/substrate.h"

namespace mirvanta::memory {

using base::Error;

Error ProbeWith(const std::shared_ptr<base::Context>& ctx, SubstrateView& view,
                const hv::HyperBinary& probe, const OnPickedCode& each_op) {
  // Open must come first: it refuses a view without a substrate, and the model check below
  // dereferences view.Host() untested.
  base::Result<ProbeRun> run = ProbeRun::Open(view);
  if (!run.ok()) return run.error();
  // A probe of another model would count bits the store's items were never
  // impressed at and answer "nothing similar"; it is refused instead.
  if (Error err = CheckModel(probe, view.Host()->SO().Model()); !err.ok()) return err;
  if (Error err = run->Count(ctx, probe); !err.ok()) return err;
  // Gather depends on the counters Count filled; without them it would succeed with no candidates.
  if (Error err = run->Gather(ctx, view); !err.ok()) return err;
  return run->Emit(ctx, each_op);
}

std::shared_ptr<CodePicker> NearNeighborProber(std::shared_ptr<CodePicker> probe_picker) {
  return std::make_shared<CodePickerFunc>(
      [probe_picker = std::move(probe_picker)](const std::shared_ptr<base::Context>& ctx,
                                               SubstrateView& view, const OnPickedCode& each_op) {
        // Tested inside the pick because the factory returns a bare picker and has no way to
        // report an error.
        if (!probe_picker) {
          return Error::Refuse(base::Misuse::Missing, "NearNeighborProber: no probe picker?");
        }
        base::Result<std::shared_ptr<hv::HyperBinary>> probe =
            FirstResult(ctx, view, *probe_picker);
        if (!probe.ok()) return probe.error();
        // The local `probe` keeps the code alive for the whole run, which takes it by reference.
        return ProbeWith(ctx, view, **probe, each_op);
      });
}

std::shared_ptr<CodePicker> Decorated(std::shared_ptr<CodePicker> inner, std::string decorator) {
  return std::make_shared<CodePickerFunc>(
      [inner = std::move(inner), decorator = std::move(decorator)](
          const std::shared_ptr<base::Context>& ctx, SubstrateView& view,
          const OnPickedCode& each_op) {
        if (!inner) return Error::Refuse(base::Misuse::Missing, "Decorated: no inner picker?");
        return inner->Pick(
            ctx, view,
            [&](const std::shared_ptr<base::Context>& c,
                const std::shared_ptr<hv::HyperBinary>& code,
                const std::shared_ptr<api::Chunk>& chunk) {
              if (!code) return Error::Refuse(base::Misuse::Missing, "Decorated: no code?");
              // Domain and model are read per code, so an inner picker may mix them and each code
              // still gets a matching word vector.
              const hv::Domain d = code->Core().Domain();
              base::Result<hv::SparseSegmented> word =
                  d.NewSparseSegmentedFromSeedWord(code->Model(), decorator);
              if (!word.ok()) return word.error();
              base::Result<hv::SparseSegmented> bound = hv::bind(d.ID(), {&*word, code.get()});
              if (!bound.ok()) return bound.error();
              // Without a callback the binding above is still computed, so its errors surface;
              // success lets the inner pick go on.
              if (!each_op) return Error();
              return each_op(c, std::make_shared<hv::SparseSegmented>(std::move(*bound)), chunk);
            });
      });
}

std::shared_ptr<CodePicker> Follow(std::shared_ptr<CodePicker> root, std::string decorator) {
  if (!root) {
    // Refused when picked, naming Follow rather than its inner picker.
    return std::make_shared<CodePickerFunc>(
        [](const std::shared_ptr<base::Context>&, SubstrateView&, const OnPickedCode&) {
          return Error::Refuse(base::Misuse::Missing, "Follow: no root picker?");
        });
  }
  // Only the first bound code is searched: if root reports A then B, the probe is A bound with the
  // decorator and B adds nothing.
  return NearNeighborProber(Decorated(std::move(root), std::move(decorator)));
}

}  // namespace mirvanta::memory
