// `Learner`: the bundler. A mutable hypervector that learns a weighted
// superposition of the vectors it observes: for every segment it keeps the
// offset of one observed vector, picked at random with a probability that
// follows that vector's share of the cumulative load. Once the load passes a
// cap of a quarter of the segment count, older observations fade.
//
// Every bundle of the system goes through here, and the random stream is
// consumed in a fixed order (one 64-bit draw per group of four segments, one
// 16-bit dial per segment), so a stored bundle is reproducible bit for bit
// from its members, weights, domain and seed, and a saved learner resumes
// exactly where it stopped.
//
// What a caller may rely on:
//  - Vectors returned by `Core` never change; later learning writes into
//    storage that no vector handed out shares.
//  - A learner made by `NewLearner` or `NewRandomLearner` reports domain 0 and
//    all its cores belong to domain 0; the making domain enters only its
//    stream.
//  - Each learner guards itself with its own lock, so threads that share one
//    never corrupt it (the order of their observations is theirs to
//    arrange). Member cores are read before the lock is taken, so a learner
//    may observe or merge itself, and two learners may observe each other
//    from two threads, without deadlock. The lock is re-entrant and held
//    while a bundling callback runs: a callback may read the learner it runs
//    on, but one that waits on another learner whose own callback waits on
//    this one deadlocks like any pair of locks taken in opposite orders.
//  - The span forms borrow their members for the call and copy none of
//    them: the caller keeps every member alive until the call returns (plain
//    vectors never change; any other kind is asked for its core once).
//  - The zero learner (`ZeroLearner`) has no random stream. It refuses,
//    changing nothing, every step that would draw (any step but one lone
//    member learned while the load is 0) and the saved form, which records
//    the stream; the lone step it allows counts the load but learns no
//    offsets, so its core stays the identity of MODEL_64K_8BIT.
//  - A failed step changes nothing, except a callback's error, which stops
//    the step after the group it was called for: the groups so far are
//    written, the whole load is counted, the stream has advanced one draw per
//    group processed, and the error comes back exactly as the callback gave
//    it.
#ifndef MIRVANTA_HV_LEARNER_H_
#define MIRVANTA_HV_LEARNER_H_

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/hv/domain.h"
#include "internal/hv/model.h"
#include "internal/hv/packing.h"
#include "internal/hv/pcg.h"
#include "internal/hv/set.h"
#include "internal/hv/sparse_operation.h"
#include "internal/hv/sparse_segmented.h"

namespace mirvanta::hv {

struct Anchors;

// Called once per group of four segments while a bundle is learned, in
// increasing segment order, on the calling thread: seg is the group's first
// segment; offsets[k] what segment seg + k holds once the group is decided;
// picked[k] the ForEach position of the member that supplied it, the member
// count n when the segment kept its offset, and 0 in every lane when a lone
// first observation was copied whole. An error stops the step at once.
using LearnerCallback = std::function<base::Error(
    uint32_t seg, const std::array<uint32_t, 4>& offsets, const std::array<uint32_t, 4>& picked)>;

// Members handed to a bundling step, borrowed for the call: plain
// references, or the shared pointers of a list the caller holds.
using HyperBinaryRefs = std::span<const HyperBinary* const>;
using HyperBinaryList = std::span<const std::shared_ptr<HyperBinary>>;

// What the saved form of a learner records, taken in one piece.
struct LearnerState {
  std::array<uint8_t, 16> pcg_state;  // high, then low, each big-endian
  double load = 0;
  std::vector<uint8_t> buffer;  // the packed offsets being learned
  SparseSegmented core;         // brought up to date
};

class Learner : public HyperBinary {
 public:
  // HyperBinaryModel and HyperBinary. Model, Width, Cardinality and Domain
  // never rebuild the cached core; Core, StableHash, Equal and String do
  // when learning has changed the buffer since the last read.
  uint32_t Cardinality() const override { return hv::Cardinality(model_); }
  hv::Model Model() const override { return model_; }
  uint32_t Width() const override { return hv::Width(model_); }
  // An independent learner: its own copy of the stream, buffer, load and
  // cached core; learning on either never advances the other's stream. The
  // copy of a learner without a stream has none either.
  std::shared_ptr<HyperBinary> Clone() const override;
  SparseSegmented Core() const override;
  hv::Domain Domain() const override;
  bool Equal(const HyperBinary& other) const override;
  uint64_t StableHash() const override;
  // "B{" + "load: %f" of the load + the core's text + "}".
  std::string String() const override;

  // The cumulative load.
  double Load() const;
  // False only for the zero learner, which has no random stream.
  bool HasStream() const { return has_stream_; }
  // Learn hb with load 1.0, or with `weight`.
  base::Error OnObservation(const HyperBinary& hb);
  base::Error OnObservationWithWeight(const HyperBinary& hb, double weight);
  // Learn the set with load 1.0.
  base::Error OnObservationSet(const HyperBinarySet& hbs);
  // Learn another's core with another's load (another may be this learner).
  base::Error Merge(const Learner& another);
  // Learn the set with load 1.0, reporting each group to cb (may be empty).
  base::Error Bundle(const HyperBinarySet& hbs, const LearnerCallback& cb);
  // One bundling step over members with the given load, as bundleInternal
  // over a set of them: member i weighs weights[i], or 1/n each when weights
  // is empty (weights are taken as given; a weighted set checks its own).
  // Refused, changing nothing, in this order: no members ("an empty set has
  // no model"), weights of another count ("members and weights mismatch: %d
  // and %d"), an absent member ("set member %d holds no vector", the first
  // one), a member of another model than the learner ("mismatched model?").
  base::Error BundleRefs(HyperBinaryRefs members, std::span<const double> weights, double load,
                         const LearnerCallback& cb);
  base::Error BundleRefs(HyperBinaryList members, std::span<const double> weights, double load,
                         const LearnerCallback& cb);
  // (InnerProd(Core(), probe) - 1) / (C x (1 - 1/segment size)): 1.0 for the
  // learner's own core, near 0 for an unrelated probe. A probe of another
  // model is refused as Overlap refuses it.
  base::Result<double> Coefficient(const HyperBinary& probe) const;

  // One bundling step over hbs with the given load. Fails with
  // FailedPrecondition "mismatched model?" and changes nothing when the
  // set's model, or the model of any of its members, is not the learner's;
  // an empty set is refused.
  base::Error bundleInternal(const HyperBinarySet& hbs, double load, const LearnerCallback& cb);
  base::Error bundleInternalNoCallback(const HyperBinarySet& hbs, double load);

  // The stream state, load, buffer and up-to-date core, for the saved form.
  LearnerState SavedState() const;

 private:
  friend base::Result<std::shared_ptr<Learner>> NewLearner(const hv::Domain& d, hv::Model model,
                                                           uint64_t seed);
  friend base::Result<SparseSegmented> BundleFresh(const hv::Domain& d, uint64_t seed,
                                                   const HyperBinarySet& hbs,
                                                   const LearnerCallback& cb);
  // The fresh bundles over borrowed lists (learner.cc).
  friend class FreshBundle;
  friend base::Result<std::shared_ptr<Learner>> NewResumedLearner(
      const hv::Domain& d, hv::Model model, std::span<const uint8_t> state, double load,
      std::span<const uint8_t> buffer);

  friend std::shared_ptr<Learner> ZeroLearner();

  Learner(hv::Model model, PcgStream source, bool has_stream = true);

  // The step over members (at least one) of which member i weighs
  // weight_of(i): checks them as BundleRefs does after its count checks
  // (a model mismatch is refused with mismatch()), borrows their packed
  // offsets before the lock is taken, then learns. Unless null, shares
  // receives the running sum of load x weight over the members, in order,
  // once the checks have passed.
  template <typename List, typename WeightOf>
  base::Error StepOver(const List& members, const WeightOf& weight_of, double load,
                       const LearnerCallback* cb, base::Error (*mismatch)(), double* shares);
  template <typename List>
  base::Error BundleOver(const List& members, std::span<const double> weights, double load,
                         const LearnerCallback* cb);
  // The two ways a step ends, under the lock: a lone member copied whole,
  // or one vote per segment over offsets[0..n) (offsets[n] is overwritten
  // with the buffer).
  base::Error CopyLocked(const PackedOffsets& packed, const LearnerCallback* cb);
  base::Error VoteLocked(const Anchors& anchors, const uint8_t** offsets,
                         const LearnerCallback* cb);
  SparseSegmented CoreLocked() const;
  // The buffer as the core of a fresh learner that ends here (domain 0).
  base::Result<SparseSegmented> Frozen() &&;

  const hv::Model model_;
  const bool has_stream_;
  // Guards the learning state below: the stream, the buffer, the load and
  // the core built from the buffer.
  mutable std::recursive_mutex mu_;
  PcgStream source_;            // guarded by mu_
  PackedBuffer buffer_;         // guarded by mu_
  double load_ = 0;             // guarded by mu_
  mutable SparseSegmented ss_;  // guarded by mu_
  mutable bool synced_ = true;  // guarded by mu_
};

// The zero learner: model MODEL_64K_8BIT, load 0, the identity as its core
// and no random stream (see the class comment for what it refuses).
std::shared_ptr<Learner> ZeroLearner();
// What a learner without a random stream answers when asked for a draw or
// for its saved form: a BadValue refusal, and the test for it.
base::Error NoStreamError();
bool IsNoStreamError(const base::Error& err);

// Constructors of domain d: the stream starts at (d's id, seed), the buffer
// is all zero, the load 0 and the core the identity (domain 0). An unknown
// model is refused.
base::Result<std::shared_ptr<Learner>> NewLearner(const hv::Domain& d, hv::Model model,
                                                  uint64_t seed);
// Resumes a saved learner: the stream from the first 16 bytes of state
// (fewer fail with FailedPrecondition "unable to recover PCG?"); a load of
// exactly 0 gives a fresh learner on that stream and ignores buffer;
// otherwise buffer must have the model's packed size (else FailedPrecondition
// "buffer size mismatch?") and is copied; the core is built from it in
// domain d (the identity, domain 0, when it is all zero).
base::Result<std::shared_ptr<Learner>> NewResumedLearner(const hv::Domain& d, hv::Model model,
                                                         std::span<const uint8_t> state,
                                                         double load,
                                                         std::span<const uint8_t> buffer);
// The core of NewLearner(d, hbs's model, seed) after one Bundle of hbs with
// cb (which may be empty), as every bundle of the system is made: a fresh
// learner that ends with the step, so its buffer becomes the core without a
// copy. Fails as the bundling step fails; an empty set is refused.
base::Result<SparseSegmented> BundleFresh(const hv::Domain& d, uint64_t seed,
                                          const HyperBinarySet& hbs, const LearnerCallback& cb);
// The same over the uniform set of borrowed members, and over
// NewWeightedSet(members, weights): the same bits and the same failures, in
// the same order, without making the set. The members and weights are
// borrowed for the call and copied nowhere.
base::Result<SparseSegmented> BundleFresh(const hv::Domain& d, uint64_t seed,
                                          HyperBinaryRefs members, const LearnerCallback& cb);
base::Result<SparseSegmented> BundleFresh(const hv::Domain& d, uint64_t seed,
                                          HyperBinaryList members, const LearnerCallback& cb);
base::Result<SparseSegmented> BundleFreshWeighted(const hv::Domain& d, uint64_t seed,
                                                  HyperBinaryRefs members,
                                                  std::span<const double> weights,
                                                  const LearnerCallback& cb);
base::Result<SparseSegmented> BundleFreshWeighted(const hv::Domain& d, uint64_t seed,
                                                  HyperBinaryList members,
                                                  std::span<const double> weights,
                                                  const LearnerCallback& cb);
// NewLearner of d with so's model and, as seed, one draw of so's stream.
base::Result<std::shared_ptr<Learner>> NewRandomLearner(const hv::Domain& d,
                                                        const SparseOperation& so);

}  // namespace mirvanta::hv

#endif  // MIRVANTA_HV_LEARNER_H_
