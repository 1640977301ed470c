// One probing run of the near-neighbour prober, in its three phases: the
// counting pass over the associative index, the gathering scans of item
// memory, and the emission of the candidates by falling count. The prober
// runs them in that order; they are apart so that each can be measured.
//
// What a caller may rely on:
//  - A run belongs to one pick, one view and one thread; it keeps nothing
//    after it ends. Nothing is reported before Emit, and Emit only after
//    Gather has read every qualifying item, so a scan or decoding failure
//    is returned before anything was reported.
//  - The count of a hint is the number of the probe's ON bits whose index
//    slot holds that hint; a hint qualifies when its count is strictly above
//    the threshold RandomOverlap(memory's model) x the index's
//    noise_multiplier_over_nominal (32-bit, wrapping); every live item cell
//    of domain 0 whose seed begins with a qualifying hint is a candidate,
//    weighted with that count. Candidates whose weight equals the number of
//    segments of the memory's model are not reported.
//  - Counting allocates nothing per slot: the counters are one flat table
//    per thread, reused by later runs and cleared through the hints a run
//    touched.
//  - The run does not keep every candidate's elemental code until emission:
//    the gathering scan rebuilds each code (so an item whose code cannot be
//    rebuilt fails the run there), keeps codes only up to a fixed memory
//    budget, and rebuilds the others from their chunks as they are
//    reported.
#ifndef MIRVANTA_MEMORY_PROBER_RUN_H_
#define MIRVANTA_MEMORY_PROBER_RUN_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/hv/hyper_binary.h"
#include "internal/hv/sparse_operation.h"
#include "internal/memory/associative_index.h"
#include "internal/memory/code_picker.h"
#include "internal/memory/index_entry.h"
#include "mirvanta/api/chunk.pb.h"

namespace mirvanta::memory {

class SubstrateView;

// The most bytes of rebuilt elemental codes that one run keeps between its
// gathering and its emission.
inline constexpr size_t kProbeKeptCodeBytes = size_t{32} << 20;

class ProbeRun {
 public:
  // The setting of a run over `view`: its substrate's index, the index's
  // entry layout and options, and the memory's sparse operation. A view
  // without substrate, a substrate without index, an index without options
  // and a layout without item prefix function are refused.
  static base::Result<ProbeRun> Open(SubstrateView& view);

  ProbeRun(ProbeRun&&) noexcept;
  ProbeRun& operator=(ProbeRun&&) noexcept;
  ~ProbeRun();

  // The counting pass: one Iterate of the index per ON bit of `probe`. The
  // first failure (an index kind that cannot iterate answers Unimplemented)
  // is returned unchanged; an index that reports a hint outside 16 bits is
  // refused.
  base::Error Count(const std::shared_ptr<base::Context>& ctx, const hv::HyperBinary& probe);

  // The gathering scans: the item memory prefix (domain 0, hint) of every
  // qualifying hint, read through the view in one ScanPrefixes in key
  // order; the candidates keep first-counted order all the same. A scan
  // failure is returned unchanged. Ends the counting: the counters go back
  // to the thread.
  base::Error Gather(const std::shared_ptr<base::Context>& ctx, SubstrateView& view);

  // The emission: candidates by falling weight (equal weights in no fixed
  // order), each chunk's `weight` set to its count before eachOp sees it;
  // full matches are passed over. eachOp's first failure ends the run and
  // is returned unchanged; the other candidates are dropped.
  base::Error Emit(const std::shared_ptr<base::Context>& ctx, const OnPickedCode& each_op);

  // The most bytes of rebuilt codes the gathering keeps for emission
  // (kProbeKeptCodeBytes unless set); 0 rebuilds every code at emission.
  void set_kept_code_bytes(size_t bytes) { kept_code_bytes_ = bytes; }

  // How many distinct hints the counting pass saw, and how many candidates
  // the gathering found.
  size_t CountedHints() const { return counted_hints_; }
  size_t Candidates() const { return candidates_.size(); }
  uint32_t Threshold() const { return threshold_; }

 public:
  // The flat table of hint counts one run counts into.
  struct Counter;

 private:
  struct Candidate {
    uint32_t weight = 0;
    std::shared_ptr<api::Chunk> aux;
    std::shared_ptr<hv::HyperBinary> code;  // null once over the kept budget
  };

  ProbeRun(std::shared_ptr<AssociativeIndex> index, IndexEntryLayout layout,
           hv::SparseOperation so, uint32_t threshold);
  void ReleaseCounter();

  std::shared_ptr<AssociativeIndex> index_;
  IndexEntryLayout layout_;
  hv::SparseOperation so_;
  uint32_t threshold_ = 0;
  size_t kept_code_bytes_ = kProbeKeptCodeBytes;
  std::unique_ptr<Counter> counter_;  // a thread's table, while counting
  size_t counted_hints_ = 0;
  std::vector<Candidate> candidates_;
};

}  // namespace mirvanta::memory

#endif  // MIRVANTA_MEMORY_PROBER_RUN_H_
