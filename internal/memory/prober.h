// The near-neighbour prober: the memory's similarity search. It takes the
// first code of another picker as its probe, counts through the associative
// index how many of the probe's ON bits point at each stored item, and
// reports the items whose count passes the index's noise threshold,
// strongest first, each chunk's `weight` holding its count. It never
// compares the probe with stored vectors: the count is all it knows.
//
// What a caller may rely on (see prober_run.h for the run itself):
//  - Only items of domain 0 are ever reported: the index keeps hints of
//    every domain in the same slots, but the prober reads item memory under
//    domain 0 alone. Items reached by key and reference in other domains
//    are never found by probing.
//  - A probe of another model than the memory's is refused with "model
//    mismatch?" (InvalidArgument) before the index is read, so a pick never
//    answers "nothing similar" for a question the memory cannot hold.
//  - A probe picker that reports nothing gives the bare NotFound; its other
//    failures, the index's, the scans' and the callback's come back
//    unchanged, whatever their code.
//  - These pickers are function pickers: they keep nothing between picks
//    and have no message form.
//  - A prober, Follow or Decorated picker made without its inner picker,
//    and a probe over a substrate without an index, are refused when
//    picked.
#ifndef MIRVANTA_MEMORY_PROBER_H_
#define MIRVANTA_MEMORY_PROBER_H_

#include <memory>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/hv/hyper_binary.h"
#include "internal/memory/code_picker.h"

namespace mirvanta::memory {

class SubstrateView;

// Probes with the first code that `probe_picker` reports.
std::shared_ptr<CodePicker> NearNeighborProber(std::shared_ptr<CodePicker> probe_picker);

// Reports, for each code c of `inner` with its chunk, c bound with the
// seed-word vector of `decorator` made in c's model and c's core's domain,
// in that domain; Pick returns what the inner pick returns.
std::shared_ptr<CodePicker> Decorated(std::shared_ptr<CodePicker> inner, std::string decorator);

// NearNeighborProber(Decorated(root, decorator)): the targets of the stored
// associations whose root and decorator match, strongest first.
std::shared_ptr<CodePicker> Follow(std::shared_ptr<CodePicker> root, std::string decorator);

// One probing run with `probe` itself as the probe: what a prober over a
// picker of that code reports.
base::Error ProbeWith(const std::shared_ptr<base::Context>& ctx, SubstrateView& view,
                      const hv::HyperBinary& probe, const OnPickedCode& each_op);

}  // namespace mirvanta::memory

#endif  // MIRVANTA_MEMORY_PROBER_H_
