// Sets of hypervectors: ordered collections of vectors of one model, each
// with a weight, and the frame measures that compare a set with a probe or
// two sets with each other.
//
// Two kinds: `HyperBinaryUniformSet`, a plain list whose n members weigh 1/n
// each, and `HyperBinaryWeightedSet`, whose weights were checked by
// `NewWeightedSet` to add up to exactly 1.0 in member order.
//
// What a caller may rely on:
//  - A set views the storage of the sequences it was made from
//    (`base::Slice`): a later `Set` on such a sequence is seen by the set, a
//    later `Append` is not (the set keeps its own length). Every read takes
//    one snapshot of the members (and weights) and works on it, so a reader
//    never sees half of a change. A uniform set may also grow in place
//    (`HyperBinaryUniformSet::Append`); its header has a lock of its own.
//  - Because the sequences stay writable, a set never trusts what it was
//    given at construction: every member is checked for a vector and for the
//    set's model where it is read, and a mismatch is refused with an error,
//    never read past its end.
//  - Sets take no other lock than that one; the frame measures keep no
//    state.
#ifndef MIRVANTA_HV_SET_H_
#define MIRVANTA_HV_SET_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/object.h"
#include "internal/base/result.h"
#include "internal/base/slice.h"
#include "internal/hv/model.h"
#include "internal/hv/sparse_segmented.h"

namespace mirvanta::hv {

// The sequence types sets are built on; the Python sequences are the same.
using HyperBinarySlice = base::Slice<std::shared_ptr<HyperBinary>>;
using Float64Slice = base::Slice<double>;

// Called by ForEach with each member and its weight, in member order.
using HyperBinarySetEachOp =
    std::function<base::Error(const std::shared_ptr<HyperBinary>& member, double weight)>;

// One member of a set as a walk sees it.
struct WeightedMember {
  std::shared_ptr<HyperBinary> member;  // never null in a snapshot
  double weight = 0;
};

class HyperBinarySet : public base::Object {
 public:
  // The model of member 0; refused for an empty set (it has no model) or a
  // member 0 that holds no vector.
  virtual base::Result<hv::Model> Model() const = 0;
  // Width and Cardinality of that model; refused like Model.
  base::Result<uint32_t> Width() const;
  base::Result<uint32_t> Cardinality() const;
  // The number of members.
  virtual uint32_t Count() const = 0;
  // op(member, weight) for each member in order; the first error op returns
  // ends the walk and is returned unchanged. A member that holds no vector is
  // refused before op is called at all.
  base::Error ForEach(const HyperBinarySetEachOp& op) const;
  // The members and weights as they stand now, in order; refused when a
  // member holds no vector.
  virtual base::Result<std::vector<WeightedMember>> Snapshot() const = 0;
  // The weighted mean overlap of hb with the members (uniform: the exact
  // overlap sum over n; weighted: the running sum of overlap x weight).
  // Refused, as Overlap refuses it, when a member's model differs from hb's.
  virtual base::Result<double> InnerProd(const HyperBinary& hb) const = 0;
  // A set of the same kind holding each member's Clone (weights copied).
  virtual base::Result<std::shared_ptr<HyperBinarySet>> Clone() const = 0;
  // "UniformSet{...}" or "WeightedSet{...}", one line per member; never fails.
  virtual std::string String() const = 0;
};

// A uniform set is also a sequence that changes in place: its own sequence
// entries append to it while other threads read it. Its member header
// (block, start, length, capacity) is therefore guarded by a lock of its
// own; every read takes one copy of the header under that lock and works on
// it, and copying a set copies the header under the source's lock. The
// members themselves stay in the shared block, whose elements the block's
// own lock guards.
class HyperBinaryUniformSet : public HyperBinarySet {
 public:
  HyperBinaryUniformSet() = default;
  explicit HyperBinaryUniformSet(HyperBinarySlice members) : members_(std::move(members)) {}
  // A set over the same members (the header is copied, the block shared).
  HyperBinaryUniformSet(const HyperBinaryUniformSet& other);
  HyperBinaryUniformSet& operator=(const HyperBinaryUniformSet& other);

  base::Result<hv::Model> Model() const override;
  uint32_t Count() const override;
  base::Result<std::vector<WeightedMember>> Snapshot() const override;
  // NaN (0/0) for an empty set.
  base::Result<double> InnerProd(const HyperBinary& hb) const override;
  base::Result<std::shared_ptr<HyperBinarySet>> Clone() const override;
  std::string String() const override;

  // A copy of the member header as it stands now; a Set through it is seen
  // by this set (same block), an Append through it is not.
  HyperBinarySlice Members() const;
  // Adds a member after the last one, in place (see base::Slice::Append):
  // every holder of this set sees it; a set or sequence that shares the
  // block sees the written place only while this set stays on that block.
  void Append(std::shared_ptr<HyperBinary> member);

 private:
  // Guards the header, not the block it names.
  mutable std::mutex mu_;
  HyperBinarySlice members_;  // guarded by mu_
};

class HyperBinaryWeightedSet : public HyperBinarySet {
 public:
  // The empty set, which only exists as this zero value.
  HyperBinaryWeightedSet() = default;

  base::Result<hv::Model> Model() const override;
  uint32_t Count() const override { return static_cast<uint32_t>(members_.size()); }
  base::Result<std::vector<WeightedMember>> Snapshot() const override;
  // 0.0 for the empty zero value.
  base::Result<double> InnerProd(const HyperBinary& hb) const override;
  base::Result<std::shared_ptr<HyperBinarySet>> Clone() const override;
  std::string String() const override;

  const HyperBinarySlice& Members() const { return members_; }
  const Float64Slice& Weights() const { return weights_; }

 private:
  friend base::Result<HyperBinaryWeightedSet> NewWeightedSet(HyperBinarySlice members,
                                                             Float64Slice weights);
  HyperBinaryWeightedSet(HyperBinarySlice members, Float64Slice weights)
      : members_(std::move(members)), weights_(std::move(weights)) {}

  HyperBinarySlice members_;
  Float64Slice weights_;
};

// The given members, in order; nothing is checked.
HyperBinaryUniformSet NewUniformSet(HyperBinarySlice members);
HyperBinaryUniformSet NewUniformSet(std::vector<std::shared_ptr<HyperBinary>> members);

// A weighted set over the two sequences, sharing their storage. Checked in
// this order, each failing with FailedPrecondition: no members ("no
// members?"); counts differ ("members and weights mismatch: %d and %d",
// members then weights); a member of another model than member 0 ("model
// mismatch?"); the weights added one by one in order from 0.0 not exactly
// 1.0 ("non-normalized weights"). Zero and negative weights are accepted. A
// member that holds no vector is refused.
base::Result<HyperBinaryWeightedSet> NewWeightedSet(HyperBinarySlice members,
                                                    Float64Slice weights);
base::Result<HyperBinaryWeightedSet> NewWeightedSet(
    std::vector<std::shared_ptr<HyperBinary>> members, std::vector<double> weights);

// Frame measures. D below is float64(C) x (1 - 1/2^s) for the set's model (C
// segments of s bits): C - 1 in every model.
//
// How strongly probe is present in hc: (hc.InnerProd(probe) - 1) / D; 1.0 for
// a one-member set holding the probe. A probe of another model is refused
// with FailedPrecondition "sparsity offset mismatch (%d vs %d)" (probe's
// model number, then hc's).
base::Result<double> frameCoefficient(const HyperBinarySet& hc, const HyperBinary& probe);
// (sum over hc1's members m of hc0.InnerProd(m) x weight(m), minus 1) / D;
// 0.0 when the two sets' models differ.
base::Result<double> FrameInnerProduct(const HyperBinarySet& hc0, const HyperBinarySet& hc1);
// (C - that sum) / D; refused with "sparsity offset mismatch (%d vs %d)"
// (hc0's model, then hc1's) when the models differ.
base::Result<double> FrameCross(const HyperBinarySet& hc0, const HyperBinarySet& hc1);
// FrameInnerProduct(hc0, hc1) / sqrt(FrameInnerProduct(hc0, hc0) x
// FrameInnerProduct(hc1, hc1)).
base::Result<double> FrameCorrelation(const HyperBinarySet& hc0, const HyperBinarySet& hc1);
// Count(hc0) x Count(hc1) (exact, in 64 bits) - FrameInnerProduct(hc0, hc1).
base::Result<double> FrameCrossNoise(const HyperBinarySet& hc0, const HyperBinarySet& hc1);

}  // namespace mirvanta::hv

#endif  // MIRVANTA_HV_SET_H_
