/*
 * Implements uniform and weighted sets of vectors and the measures that compare a set with a probe
 * or with another set. Calculations run on a private list of shared pointers, copied from the
 * member slice and checked for nulls first, so no lock is held while overlaps are computed. The
 * frame measures rest on InnerProd and Snapshot: CrossSum walks one set's snapshot and takes the
 * other set's inner product with each member. The first error met is passed up unchanged.
 */
#include "internal/hv/set.h"

#include <cmath>

#include "internal/hv/format.h"
#include "internal/hv/sparse_segmented.h"

namespace mirvanta::hv {

using base::Code;
using base::Error;
using base::Misuse;
using base::Result;

namespace {

Error EmptySet() {
  return Error::Refuse(Misuse::BadValue, "an empty set has no model");
}

Error MissingMember(size_t i) {
  return Error::Refuse(Misuse::Missing, base::Sprintf("set member %zu holds no vector", i));
}

// Only member 0 is looked at, so a uniform set of mixed models still reports a model here; the
// mismatch comes out later, when InnerProd takes the overlaps.
Result<hv::Model> ModelOfFirst(const HyperBinarySlice& members) {
  if (members.empty()) return EmptySet();
  Result<std::shared_ptr<HyperBinary>> first = members.At(0);
  if (!first.ok()) return first.error();
  if (*first == nullptr) return MissingMember(0);
  return (*first)->Model();
}

// The nulls are looked for in the copy that is returned, so a later write to the shared storage
// cannot put one into it. An empty slice passes and gives an empty vector.
Result<std::vector<std::shared_ptr<HyperBinary>>> CheckedMembers(const HyperBinarySlice& slice) {
  std::vector<std::shared_ptr<HyperBinary>> members = slice.ToVector();
  for (size_t i = 0; i < members.size(); ++i) {
    if (members[i] == nullptr) return MissingMember(i);
  }
  return members;
}

// The divisor of every frame measure: float64(C) x (1 - 1/2^s).
double FrameDivisor(hv::Model model) {
  // For 256 segments of 8 bits this is 256 x (1 - 1/256) = 255.
  return static_cast<double>(hv::Cardinality(model)) *
         (1.0 - 1.0 / static_cast<double>(hv::SegmentSize(model)));
}

Error SparsityMismatch(hv::Model first, hv::Model second) {
  return Error::Newf(Code::FailedPrecondition, "sparsity offset mismatch (%d vs %d)",
                     static_cast<int>(first), static_cast<int>(second));
}

// The weighted sum over hc1's members m of hc0.InnerProd(m) x weight.
Result<double> CrossSum(const HyperBinarySet& hc0, const HyperBinarySet& hc1) {
  // hc1 is read once, while hc0 is read again for each of its members, so the cost is one overlap
  // per pair of members.
  Result<std::vector<WeightedMember>> members = hc1.Snapshot();
  if (!members.ok()) return members.error();
  double acc = 0.0;
  for (const WeightedMember& m : *members) {
    Result<double> ip = hc0.InnerProd(*m.member);
    if (!ip.ok()) return ip.error();
    // Added in member order; another order could round differently. Inner products 4 and 2 with
    // weights 0.5 each give 3.
    acc = *ip * m.weight + acc;
  }
  return acc;
}

}  // namespace

Result<uint32_t> HyperBinarySet::Width() const {
  Result<hv::Model> model = Model();
  if (!model.ok()) return model.error();
  // The qualifier is needed: inside the class, plain Width names this method and hides the free
  // function.
  return hv::Width(*model);
}

Result<uint32_t> HyperBinarySet::Cardinality() const {
  Result<hv::Model> model = Model();
  if (!model.ok()) return model.error();
  return hv::Cardinality(*model);
}

// The walk runs on a snapshot and without the set's lock, so op may append to a uniform set; a
// member added that way is not visited.
Error HyperBinarySet::ForEach(const HyperBinarySetEachOp& op) const {
  Result<std::vector<WeightedMember>> members = Snapshot();
  if (!members.ok()) return members.error();
  for (const WeightedMember& m : *members) {
    Error err = op(m.member, m.weight);
    if (!err.ok()) return err;
  }
  return Error();
}

// Uniform sets.

HyperBinaryUniformSet NewUniformSet(HyperBinarySlice members) {
  return HyperBinaryUniformSet(std::move(members));
}

HyperBinaryUniformSet NewUniformSet(std::vector<std::shared_ptr<HyperBinary>> members) {
  return HyperBinaryUniformSet(HyperBinarySlice::FromVector(std::move(members)));
}

// The mutex cannot be copied, so the copy starts with a new one, and Members reads the source's
// header under the source's lock.
HyperBinaryUniformSet::HyperBinaryUniformSet(const HyperBinaryUniformSet& other)
    : HyperBinarySet(other), members_(other.Members()) {}

HyperBinaryUniformSet& HyperBinaryUniformSet::operator=(const HyperBinaryUniformSet& other) {
  if (this == &other) return *this;
  // If both locks were held, two threads assigning a = b and b = a could each wait for the other.
  HyperBinarySlice header = other.Members();  // never both locks at once
  std::lock_guard<std::mutex> lock(mu_);
  members_ = std::move(header);
  return *this;
}

// The lock is not recursive, so a method that already holds mu_ must not call this.
HyperBinarySlice HyperBinaryUniformSet::Members() const {
  std::lock_guard<std::mutex> lock(mu_);
  return members_;
}

// A null member is accepted here; Snapshot, InnerProd and Clone refuse the set from then on.
void HyperBinaryUniformSet::Append(std::shared_ptr<HyperBinary> member) {
  std::lock_guard<std::mutex> lock(mu_);
  members_.Append(std::move(member));
}

// Counts places, including those that hold no vector.
uint32_t HyperBinaryUniformSet::Count() const {
  return static_cast<uint32_t>(Members().size());
}

Result<hv::Model> HyperBinaryUniformSet::Model() const { return ModelOfFirst(Members()); }

Result<std::vector<WeightedMember>> HyperBinaryUniformSet::Snapshot() const {
  Result<std::vector<std::shared_ptr<HyperBinary>>> members = CheckedMembers(Members());
  if (!members.ok()) return members.error();
  // The uniform weight is computed once, so every member gets the same bits.
  const double weight = 1.0 / static_cast<double>(members->size());
  // For an empty set the weight is 1/0, but the loop below never uses it and the result is an
  // empty list.
  std::vector<WeightedMember> out;
  out.reserve(members->size());
  for (auto& m : *members) out.push_back({std::move(m), weight});
  return out;
}

// Divides the whole sum once instead of adding up weighted terms, so only the final division
// normally rounds: overlaps 3 and 4 give 7 / 2 = 3.5.
Result<double> HyperBinaryUniformSet::InnerProd(const HyperBinary& hb) const {
  Result<std::vector<std::shared_ptr<HyperBinary>>> members = CheckedMembers(Members());
  if (!members.ok()) return members.error();
  const SparseSegmented probe = hb.Core();
  // Summed in 64 bits: the exact count, which 32 bits would wrap for large sets.
  uint64_t sum = 0;
  for (const auto& m : *members) {
    Result<uint32_t> overlap = m->Core().Overlap(probe);
    if (!overlap.ok()) return overlap.error();
    sum += *overlap;
  }
  return static_cast<double>(sum) / static_cast<double>(members->size());
}

// The clones go into a new slice, so a later Set or Append on the original sequence does not reach
// the cloned set.
Result<std::shared_ptr<HyperBinarySet>> HyperBinaryUniformSet::Clone() const {
  Result<std::vector<std::shared_ptr<HyperBinary>>> members = CheckedMembers(Members());
  if (!members.ok()) return members.error();
  std::vector<std::shared_ptr<HyperBinary>> copies;
  copies.reserve(members->size());
  for (const auto& m : *members) copies.push_back(m->Clone());
  return std::shared_ptr<HyperBinarySet>(
      std::make_shared<HyperBinaryUniformSet>(HyperBinarySlice::FromVector(std::move(copies))));
}

// Reads the slice without the null check, so a place without a vector is printed as <nil> instead
// of failing the call. The first item follows the opening brace on the same line, and an empty set
// prints as "UniformSet{}".
std::string HyperBinaryUniformSet::String() const {
  std::string out = "UniformSet{";
  std::vector<std::shared_ptr<HyperBinary>> members = Members().ToVector();
  for (size_t i = 0; i < members.size(); ++i) {
    out += base::Sprintf("  item %02zu: ", i);
    out += members[i] == nullptr ? "<nil>" : members[i]->String();
    out += '\n';
  }
  out += '}';
  return out;
}

// Weighted sets.

Result<HyperBinaryWeightedSet> NewWeightedSet(HyperBinarySlice members, Float64Slice weights) {
  // Comes first because the model is taken from element 0 below.
  if (members.empty()) return Error::New(Code::FailedPrecondition, "no members?");
  if (members.size() != weights.size()) {
    return Error::Newf(Code::FailedPrecondition, "members and weights mismatch: %zu and %zu",
                       members.size(), weights.size());
  }
  Result<std::vector<std::shared_ptr<HyperBinary>>> snapshot = CheckedMembers(members);
  if (!snapshot.ok()) return snapshot.error();
  // The weights are copied once, so the sum is taken over one fixed list even if the caller's
  // slice is written meanwhile.
  std::vector<double> w = weights.ToVector();
  const hv::Model model = (*snapshot)[0]->Model();
  // The sum gets no tolerance: four weights of 0.25 pass, but ten of 0.1 add up to
  // 0.9999999999999999 in double and are refused.
  double total = 0.0;
  for (size_t i = 0; i < snapshot->size(); ++i) {
    if ((*snapshot)[i]->Model() != model) {
      return Error::New(Code::FailedPrecondition, "model mismatch?");
    }
    total = total + w[i];
  }
  // Exactly 1.0 as summed in this order; NaN fails the comparison too.
  if (!(total == 1.0)) return Error::New(Code::FailedPrecondition, "non-normalized weights");
  // The set keeps the caller's slices, not the checked copies, so a weight changed later through
  // them is used as it stands, without a new check of the total.
  return HyperBinaryWeightedSet(std::move(members), std::move(weights));
}

Result<HyperBinaryWeightedSet> NewWeightedSet(std::vector<std::shared_ptr<HyperBinary>> members,
                                              std::vector<double> weights) {
  return NewWeightedSet(HyperBinarySlice::FromVector(std::move(members)),
                        Float64Slice::FromVector(std::move(weights)));
}

Result<hv::Model> HyperBinaryWeightedSet::Model() const { return ModelOfFirst(members_); }

Result<std::vector<WeightedMember>> HyperBinaryWeightedSet::Snapshot() const {
  Result<std::vector<std::shared_ptr<HyperBinary>>> members = CheckedMembers(members_);
  if (!members.ok()) return members.error();
  std::vector<double> weights = weights_.ToVector();
  std::vector<WeightedMember> out;
  out.reserve(members->size());
  for (size_t i = 0; i < members->size(); ++i) {
    // Both sequences had one length when the set was made and each header
    // keeps its own; the guard only protects against a zero value.
    out.push_back({std::move((*members)[i]), i < weights.size() ? weights[i] : 0.0});
  }
  return out;
}

// Each term is rounded as it is added, in member order. Overlaps 200 and 100 with weights 0.75 and
// 0.25 give 150 + 25 = 175.
Result<double> HyperBinaryWeightedSet::InnerProd(const HyperBinary& hb) const {
  Result<std::vector<WeightedMember>> members = Snapshot();
  if (!members.ok()) return members.error();
  const SparseSegmented probe = hb.Core();
  double acc = 0.0;
  for (const WeightedMember& m : *members) {
    Result<uint32_t> overlap = m.member->Core().Overlap(probe);
    if (!overlap.ok()) return overlap.error();
    acc = static_cast<double>(*overlap) * m.weight + acc;
  }
  return acc;
}

Result<std::shared_ptr<HyperBinarySet>> HyperBinaryWeightedSet::Clone() const {
  Result<std::vector<WeightedMember>> members = Snapshot();
  if (!members.ok()) return members.error();
  std::vector<std::shared_ptr<HyperBinary>> copies;
  std::vector<double> weights;
  copies.reserve(members->size());
  weights.reserve(members->size());
  for (const WeightedMember& m : *members) {
    copies.push_back(m.member->Clone());
    weights.push_back(m.weight);
  }
  // The constructor is private, which make_shared cannot reach, so the object is made with new.
  // The sum of the weights is not checked again, as they are copied unchanged and in order.
  return std::shared_ptr<HyperBinarySet>(std::shared_ptr<HyperBinaryWeightedSet>(
      new HyperBinaryWeightedSet(HyperBinarySlice::FromVector(std::move(copies)),
                                 Float64Slice::FromVector(std::move(weights)))));
}

std::string HyperBinaryWeightedSet::String() const {
  std::string out = "WeightedSet{";
  std::vector<std::shared_ptr<HyperBinary>> members = members_.ToVector();
  std::vector<double> weights = weights_.ToVector();
  // Driven by the member count; a place without a weight is shown as 0.00, matching the 0.0 that
  // Snapshot gives it.
  for (size_t i = 0; i < members.size(); ++i) {
    out += base::Sprintf("  item %02zu (w=", i);
    out += FormatFixed(i < weights.size() ? weights[i] : 0.0, 2);
    out += "): ";
    out += members[i] == nullptr ? "<nil>" : members[i]->String();
    out += '\n';
  }
  out += '}';
  return out;
}

// Frame measures.

Result<double> frameCoefficient(const HyperBinarySet& hc, const HyperBinary& probe) {
  Result<hv::Model> model = hc.Model();
  if (!model.ok()) return model.error();
  // Checked ahead of InnerProd so that a foreign probe gets this message and not the one from
  // Overlap.
  if (probe.Model() != *model) return SparsityMismatch(probe.Model(), *model);
  Result<double> ip = hc.InnerProd(probe);
  if (!ip.ok()) return ip.error();
  // Subtracting 1 removes the overlap expected by chance: C segments that each agree with
  // probability 1/2^s match once on average. With C = 256, an overlap of 256 gives 255/255 = 1, an
  // overlap of 1 gives 0, and no overlap gives -1/255.
  return (*ip - 1.0) / FrameDivisor(*model);
}

Result<double> FrameInnerProduct(const HyperBinarySet& hc0, const HyperBinarySet& hc1) {
  // Asking both sets for their model also refuses empty ones, so the sums below are not started on
  // a set without members.
  Result<hv::Model> m0 = hc0.Model();
  if (!m0.ok()) return m0.error();
  Result<hv::Model> m1 = hc1.Model();
  if (!m1.ok()) return m1.error();
  // Sets of different models count as unrelated here, whereas FrameCross treats the same case as
  // an error.
  if (*m0 != *m1) return 0.0;
  Result<double> acc = CrossSum(hc0, hc1);
  if (!acc.ok()) return acc.error();
  return (*acc - 1.0) / FrameDivisor(*m0);
}

Result<double> FrameCross(const HyperBinarySet& hc0, const HyperBinarySet& hc1) {
  Result<hv::Model> m0 = hc0.Model();
  if (!m0.ok()) return m0.error();
  Result<hv::Model> m1 = hc1.Model();
  if (!m1.ok()) return m1.error();
  if (*m0 != *m1) return SparsityMismatch(*m0, *m1);
  Result<double> acc = CrossSum(hc0, hc1);
  if (!acc.ok()) return acc.error();
  // The complement of FrameInnerProduct, equal to 1 minus it apart from rounding: with C = 256, a
  // sum of 256 gives 0 and a sum of 1 gives 255/255 = 1.
  return (static_cast<double>(hv::Cardinality(*m0)) - *acc) / FrameDivisor(*m0);
}

Result<double> FrameCorrelation(const HyperBinarySet& hc0, const HyperBinarySet& hc1) {
  // For sets of different models this is 0.0 and not an error, yet both self products are still
  // computed and can still fail.
  Result<double> cross = FrameInnerProduct(hc0, hc1);
  if (!cross.ok()) return cross.error();
  Result<double> self0 = FrameInnerProduct(hc0, hc0);
  if (!self0.ok()) return self0.error();
  Result<double> self1 = FrameInnerProduct(hc1, hc1);
  if (!self1.ok()) return self1.error();
  // Scales by the geometric mean of the self products: a cross value of 0.2 with self products
  // 0.25 and 1.0 gives 0.2 / 0.5 = 0.4. A negative product under the root gives NaN.
  return *cross / std::sqrt(*self0 * *self1);
}

Result<double> FrameCrossNoise(const HyperBinarySet& hc0, const HyperBinarySet& hc1) {
  Result<double> ip = FrameInnerProduct(hc0, hc1);
  if (!ip.ok()) return ip.error();
  // The exact product of the counts; 32 bits would wrap for large sets.
  const uint64_t product = uint64_t{hc0.Count()} * uint64_t{hc1.Count()};
  // Sets of 3 and 4 members with an inner product of 0.5 give 12 - 0.5 = 11.5; with different
  // models the result is the plain product of the counts.
  return static_cast<double>(product) - *ip;
}

}  // namespace mirvanta::hv
