/*
 * Runs pickers for their first result or a count, and builds new pickers out of lambdas. Results
 * flow from a picker into the callback, and control flows back as the callback's Error: a failure
 * asks the picker to stop, which is how FirstResult ends a pick after one result. The lambdas of
 * Combined and WithCategory own what they capture and do no work until Pick runs them.
 */
#include "internal/memory/picker.h"

#include <utility>

#include "internal/memory/consumers.h"
#include "internal/memory/keys.h"
#include "internal/memory/selectors.h"
#include "internal/memory/substrate.h"

namespace mirvanta::memory {

using base::Code;
using base::Error;

base::Result<OnPickedCode> CountPicked(int64_t* count, OnPickedCode inner) {
  if (count == nullptr) return Error::New(Code::FailedPrecondition, "nil receiver supplied");
  return OnPickedCode([count, inner = std::move(inner)](
                          const std::shared_ptr<base::Context>& ctx,
                          const std::shared_ptr<hv::HyperBinary>& code,
                          const std::shared_ptr<api::Chunk>& chunk) {
    // While it runs, inner sees the count without the current result: 0 on the first call if the
    // counter started at 0.
    Error err = inner ? inner(ctx, code, chunk) : Error();
    ++*count;
    return err;
  });
}

base::Result<std::shared_ptr<hv::HyperBinary>> FirstResult(
    const std::shared_ptr<base::Context>& ctx, SubstrateView& view, CodePicker& picker) {
  // Counted in 64 bits: a picker that ignores the stop signal cannot wrap
  // the count back to "nothing found".
  uint64_t calls = 0;
  std::shared_ptr<hv::HyperBinary> first;
  Error err = picker.Pick(ctx, view,
                          [&](const std::shared_ptr<base::Context>&,
                              const std::shared_ptr<hv::HyperBinary>& code,
                              const std::shared_ptr<api::Chunk>&) {
                            // Only call 0 may set the code; a picker that goes on after Aborted
                            // would otherwise overwrite it with a later one.
                            if (calls == 0) first = code;
                            ++calls;
                            return Error::Status(Code::Aborted);
                          });
  if (!err.ok() && !err.Is(Code::Aborted)) return err;
  // The count, not the pointer, tells an empty pick from a first result with a null code: the one
  // is NotFound, the other a refusal.
  if (calls == 0) return Error::Status(Code::NotFound);
  if (!first) return Error::Refuse(base::Misuse::Missing, "FirstResult: the picker reported no code?");
  return first;
}

base::Result<std::shared_ptr<hv::HyperBinary>> FirstResult(
    const std::shared_ptr<base::Context>& ctx, SubstrateView& view,
    const std::shared_ptr<CodePicker>& picker) {
  if (!picker) return Error::Refuse(base::Misuse::Missing, "FirstResult: no picker?");
  return FirstResult(ctx, view, *picker);
}

std::shared_ptr<CodePicker> Combined(CodePickerSlice pickers) {
  return std::make_shared<CodePickerFunc>(
      [pickers = std::move(pickers)](const std::shared_ptr<base::Context>& ctx,
                                     SubstrateView& view, const OnPickedCode& callback) {
        // One snapshot per pick: an element replaced meanwhile through the
        // shared storage is seen by the next pick, never half way.
        std::vector<std::shared_ptr<CodePicker>> list = pickers.ToVector();
        for (size_t i = 0; i < list.size(); ++i) {
          if (!list[i]) {
            return Error::Refuse(base::Misuse::Missing,
                                 base::Sprintf("Combined: picker %zu is missing?", i));
          }
          // All pickers share one callback, so its state runs on across them: under PickRange, if
          // the first picker reports 3 results, the second one's first result is number 3.
          Error err = list[i]->Pick(ctx, view, callback);
          if (!err.ok()) return err;
        }
        return Error();
      });
}

std::shared_ptr<CodePicker> Combined(std::vector<std::shared_ptr<CodePicker>> pickers) {
  return Combined(CodePickerSlice::FromVector(std::move(pickers)));
}

std::shared_ptr<CodePicker> WithCategory(int32_t category) {
  return std::make_shared<CodePickerFunc>(
      [category](const std::shared_ptr<base::Context>& ctx, SubstrateView& view,
                 const OnPickedCode& callback) {
        // Built at pick time, so that a failure here can come back as the pick's error;
        // WithCategory itself has no way to return one.
        base::Result<Bytes> prefix = KindScanPrefix(KeyKind::kItemMemory);
        if (!prefix.ok()) return prefix.error();
        CategoryRowColumnSelector selector(Prefix(std::move(*prefix)), category);
        ElementalFromItemMemory consumer(callback);
        return view.Scan(ctx, selector, nullptr, consumer);
      });
}

}  // namespace mirvanta::memory
