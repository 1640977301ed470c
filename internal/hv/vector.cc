/*
 * Encodes a list of numbers as one hypervector, in two stages. NewVector fixes the step, the
 * signature and the coordinates and leaves the core as the identity; ComposeWithCallback later
 * turns each coordinate into a step exponent and a weight, and hands these with the origin to
 * ComposeOperands. Member builds one axis whole, using the same exponent rule, so it agrees with
 * what composing weighs. Coordinates are range-checked only in those two methods, and both also
 * handle a default-constructed vector, which has no step.
 */
#include "internal/hv/vector.h"

#include <bit>
#include <cstdint>

#include "internal/hv/format.h"
#include "internal/hv/ops.h"
#include "internal/hv/xxhash.h"

namespace mirvanta::hv {

using base::Code;
using base::Error;
using base::Misuse;
using base::Result;
using namespace composite_internal;

namespace {
// Coords returns a reference, so a vector without a list needs an empty one that outlives the
// call.
const std::vector<double> kNoCoords;

// The exponent of coordinate i's axis, or nothing for a value outside [-1, 1].
bool AxisOf(double c, int64_t i, int64_t& exponent) {
  // NaN fails both range tests and ends in false, while -0.0 passes this one and counts as
  // positive. For example, 0.25 at i = 3 gives exponent 3 and -0.25 gives -3.
  if (c >= 0 && c <= 1) {
    exponent = i;
    return true;
  }
  if (c >= -1 && c < 0) {
    exponent = -i;
    return true;
  }
  return false;
}
}  // namespace

Result<std::shared_ptr<Vector>> NewVector(const hv::Domain& d, hv::Model model,
                                          std::string_view origin, std::vector<double> coords,
                                          std::shared_ptr<HyperBinary> step) {
  if (!IsKnownModel(model)) return UnknownModelError(model);
  if (step != nullptr && step->Model() != model) {
    return Error::New(Code::InvalidArgument, "model mismatch");
  }
  auto v = std::make_shared<Vector>();
  if (step == nullptr) {
    Result<SparseSegmented> own_step = PrewiredVector(d.ID(), model, hv::Prewired::STEP);
    if (!own_step.ok()) return own_step.error();
    v->step_ = std::make_shared<SparseSegmented>(std::move(*own_step));
    v->custom_step_ = false;
  } else {
    // The given step is shared with the caller, not copied. The parameter is empty after the move,
    // so the signature below must read step_.
    v->step_ = std::move(step);
    v->custom_step_ = true;
  }
  std::vector<uint64_t> bits;
  bits.reserve(coords.size());
  // Hashing bit patterns makes 0.0 and -0.0 give different signatures. The bits are taken before
  // coords is moved away below.
  for (double c : coords) bits.push_back(std::bit_cast<uint64_t>(c));
  v->core_ = SparseSegmented::Identity(model);
  v->domain_ = d;
  // The sum wraps modulo 2^64, and step_ must already be set.
  v->signature_ = Hash64FromString(origin) + Hash64FromUint64s(bits) + v->step_->StableHash();
  v->origin_ = std::string(origin);
  v->coords_ = std::make_shared<const std::vector<double>>(std::move(coords));
  return v;
}

const std::vector<double>& Vector::Coords() const { return coords_ ? *coords_ : kNoCoords; }

int64_t Vector::MemberCount() const { return static_cast<int64_t>(Coords().size()); }

Result<SparseSegmented> Vector::Origin() const {
  return D0().NewSparseSegmentedFromSeedWord(Model(), origin_);
}

std::shared_ptr<HyperBinary> Vector::Clone() const {
  // The copy shares the step and the constant coordinate list with this vector; only a composed
  // core is cloned.
  auto copy = std::make_shared<Vector>(*this);
  if (Composed()) copy->core_ = *std::static_pointer_cast<SparseSegmented>(core_.Clone());
  return copy;
}

Result<std::shared_ptr<HyperBinary>> Vector::Member(int64_t idx) const {
  const auto& coords = Coords();
  // A null pointer here is a successful result, so callers must check the pointer as well as the
  // error.
  if (step_ == nullptr || idx < 0 || idx >= MemberCount()) return std::shared_ptr<HyperBinary>();
  int64_t exponent = 0;
  if (!AxisOf(coords[static_cast<size_t>(idx)], idx, exponent)) {
    return std::shared_ptr<HyperBinary>();
  }
  Result<SparseSegmented> origin = Origin();
  if (!origin.ok()) return origin.error();
  const SparseSegmented axis = Power(*step_, exponent);
  Result<SparseSegmented> member = bind(domain_.ID(), {&*origin, &axis});
  if (!member.ok()) return member.error();
  return std::shared_ptr<HyperBinary>(std::make_shared<SparseSegmented>(std::move(*member)));
}

Result<std::shared_ptr<Composite>> Vector::ComposeWithCallback(uint64_t seed,
                                                               const LearnerCallback& cb) const {
  if (step_ == nullptr) return MissingArgument("Vector.Compose: the step of the vector");
  const auto& coords = Coords();
  // A list without coordinates has nothing to weigh; the weighted set refuses it.
  if (coords.empty()) return Error::New(Code::FailedPrecondition, "non-normalized weights");
  // Every axis, the remainder included, needs an index the learner can report.
  if (coords.size() >= UINT32_MAX) {
    return Error::Refuse(Misuse::BadValue, "Vector.Compose: too many coordinates");
  }
  const hv::Model model = Model();
  const SparseSegmented step = step_->Core();
  // NewVector compared the step's own model; this compares that of its core, whose packed offsets
  // are what gets used.
  if (step.Model() != model) return Error::New(Code::FailedPrecondition, "model mismatch?");

  const size_t n = coords.size();
  const double count = static_cast<double>(n);
  BundleOperands ops;
  ops.model = model;
  ops.weights.reserve(n + 1);
  ops.multiples.reserve(n + 1);
  double sum = 0.0;
  for (size_t i = 0; i < n; ++i) {
    const double c = coords[i];
    int64_t exponent = 0;
    if (!AxisOf(c, static_cast<int64_t>(i), exponent)) {
      return Error::Newf(Code::OutOfRange, "out-of-bound value (%s) found",
                         FormatFixed(c, 6).c_str());
    }
    // Dividing by n keeps the total at most 1, up to rounding. For coords {0.5, -1} the weights
    // are 0.25 and 0.5, and the remainder gets 0.25.
    const double w = (c < 0 ? -c : c) / count;
    ops.weights.push_back(w);
    // A negative exponent wraps modulo 2^32, so -1 is stored as 4294967295.
    ops.multiples.push_back(static_cast<uint32_t>(exponent));
    sum = sum + w;
  }
  // The remainder must come last, so that operand i stays coordinate i and operand n is the axis
  // step^n.
  ops.weights.push_back(1 - sum);
  ops.multiples.push_back(static_cast<uint32_t>(n));
  if (Error err = CheckNormalized(ops.weights); !err.ok()) return err;
  // This is a borrowed pointer, so the local step must stay alive until ComposeOperands returns.
  ops.step = step.Packed().data();
  ops.report_bases = false;  // the callback sees the axes' own offsets

  Result<SparseSegmented> origin = Origin();
  if (!origin.ok()) return origin.error();
  Result<SparseSegmented> core = ComposeOperands(domain_.ID(), seed, *origin, ops, cb);
  if (!core.ok()) return core.error();

  return WithComposition(*this, std::move(*core), seed);
}

std::string Vector::String() const {
  const char* cs = custom_step_ ? ", CS" : "";
  if (!Composed()) return Text("VU", "sig", cs);
  return Text("V", "sig", ", origin='" + origin_ + "', coords=" + FormatFloatList(Coords()) + cs);
}

}  // namespace mirvanta::hv
