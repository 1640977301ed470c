// Picking a chain of wrapper pickers (semantic codes and the relational
// kinds over one another, as messages build them) level by level, without
// a call per level: a pick runs on the caller's thread, so a chain as deep
// as a message may nest must not need a stack frame per level.
//
// The outcome is the one of picking level by level: the semantic levels
// transform each result on its way up, and each relational level probes
// with the first result of the part below it, worked out bottom up (the
// sequence members' level afresh for every position). A chain of more than
// api::kMaxDepth pickers is refused ("Pick: picker chain nested deeper than
// 10000 levels", InvalidArgument) before anything is read; a missing inner
// picker is refused as the wrapper that lacks it refuses it.
#ifndef MIRVANTA_MEMORY_PICKER_CHAIN_H_
#define MIRVANTA_MEMORY_PICKER_CHAIN_H_

#include <memory>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/memory/code_picker.h"

namespace mirvanta::memory {

class SubstrateView;

// Picks `top` and every wrapper below it; the wrappers' Pick comes here.
base::Error PickChain(const std::shared_ptr<base::Context>& ctx, SubstrateView& view,
                      CodePicker& top, const OnPickedCode& callback);

}  // namespace mirvanta::memory

#endif  // MIRVANTA_MEMORY_PICKER_CHAIN_H_
