/*
 * Carries out the vector algebra on packed segment offsets. Entry points reduce their operands to
 * SparseSegmented cores, check that the models agree and are known, and only then hand raw bytes
 * to the kernels. Results are built without a seed, except that a power of a seeded vector keeps
 * the seed and multiplies the exponent. Identity operands are treated apart throughout, because
 * they have no packed bytes to read.
 */
#include "internal/hv/ops.h"

#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <typeinfo>

#include "internal/hv/kernels.h"

namespace mirvanta::hv {

using base::Code;
using base::Error;
using base::Misuse;
using base::Result;

namespace {

// The core of any kind, without copying it when the kind is SparseSegmented
// itself. Other kinds may compute their core (a learner rebuilds it), so
// they are asked through Core().
class CoreRef {
 public:
  // The exact type is tested, so a class derived from SparseSegmented would still be asked through
  // Core(). In the direct case the reference points into the caller's vector, which must outlive
  // it.
  explicit CoreRef(const HyperBinary& hb) {
    if (typeid(hb) == typeid(SparseSegmented)) {
      core_ = static_cast<const SparseSegmented*>(&hb);
    } else {
      held_ = hb.Core();
      core_ = &*held_;
    }
  }
  // A copy's core_ would still point into the source's held_ and dangle once the source is gone.
  CoreRef(const CoreRef&) = delete;
  CoreRef& operator=(const CoreRef&) = delete;
  const SparseSegmented& operator*() const { return *core_; }
  const SparseSegmented* operator->() const { return core_; }
  const SparseSegmented* get() const { return core_; }

 private:
  const SparseSegmented* core_ = nullptr;
  std::optional<SparseSegmented> held_;
};

// A short list kept on the stack; longer ones spill to the heap.
template <typename T, size_t N = 16>
class SmallList {
 public:
  // Reserving leaves more_ empty, so the first N entries go to fixed_ whatever the capacity. With
  // capacity 20, pushes 1 to 16 fill fixed_, and the 17th moves them all to more_, already large
  // enough for the rest.
  explicit SmallList(size_t capacity) {
    if (capacity > N) more_.reserve(capacity);
  }
  void push_back(T v) {
    // A non-empty more_ is the sign that the list has spilled; from then on fixed_ is stale and
    // data() reads more_ alone.
    if (!more_.empty() || size_ == N) {
      if (more_.empty()) more_.assign(fixed_.begin(), fixed_.end());
      more_.push_back(v);
    } else {
      fixed_[size_] = v;
    }
    ++size_;
  }
  // Take this pointer after the last push_back, since a spill moves the entries elsewhere.
  const T* data() const { return more_.empty() ? fixed_.data() : more_.data(); }
  size_t size() const { return size_; }

 private:
  std::array<T, N> fixed_;  // only the first size_ entries are ever read
  std::vector<T> more_;
  size_t size_ = 0;
};

// The kernels read real arrays, so the identity is given a shared table of zero offsets.
const uint8_t* BytesOf(const SparseSegmented& ss) {
  return ss.IsIdentity() ? kernels::ZeroOffsets() : ss.Packed().data();
}

Error ModelMismatch(Model first, Model other) {
  return Error::Newf(Code::FailedPrecondition, "model mismatch (%s vs. %s)",
                     ModelText(first).c_str(), ModelText(other).c_str());
}

Error MissingOperand() { return Error::Refuse(Misuse::Missing, "missing operand?"); }

Result<SparseSegmented> Unseeded(Model model, PackedOffsets offsets, uint64_t domain) {
  return newSparseSegmented(model, std::move(offsets), domain, 0, Prewired::PREWIRED_UNKNOWN, "",
                            0);
}

// The same for offsets whose XXH64 is already known.
Result<SparseSegmented> UnseededWithHash(Model model, PackedOffsets offsets, uint64_t hash,
                                         uint64_t domain) {
  return newSparseSegmentedWithHash(model, std::move(offsets), hash, domain, 0,
                                    Prewired::PREWIRED_UNKNOWN, "", 0);
}

// Comparing all models with the first lets one check for a known model cover every operand, and it
// must come before the model is used to size the output.
Result<SparseSegmented> BindCores(uint64_t domain, const SparseSegmented* const* cores,
                                  size_t n) {
  if (n == 0) return Error::New(Code::InvalidArgument, "no operands to bind?");
  const Model model = cores[0]->Model();
  for (size_t i = 1; i < n; ++i) {
    if (cores[i]->Model() != model) return ModelMismatch(model, cores[i]->Model());
  }
  if (!IsKnownModel(model)) return UnknownModelError(model);
  SmallList<const uint8_t*> inputs(n);
  // Ends as the last operand that has offsets, so it names the sole contributor only when inputs
  // holds one entry.
  const SparseSegmented* only = nullptr;
  for (size_t i = 0; i < n; ++i) {
    if (cores[i]->IsIdentity()) continue;  // adds nothing
    inputs.push_back(cores[i]->Packed().data());
    only = cores[i];
  }
  if (inputs.size() == 0) return SparseSegmented::Identity(model);
  // One operand with offsets: its bytes are the sum; share them.
  if (inputs.size() == 1) return Unseeded(model, only->Packed(), domain);
  PackedBuffer out = PackedBuffer::ForOverwrite(CardinalityTotalByte(model));
  // The hash comes out of the same pass that writes the sum, so the bytes are not read again to
  // build the result.
  const uint64_t hash = kernels::BindAndHash(model, inputs.data(), inputs.size(), out.data());
  return UnseededWithHash(model, std::move(out).Freeze(), hash, domain);
}

// The format must take two ints; it lets callers share this code while the error names their own
// operation.
Result<uint32_t> OverlapCores(const SparseSegmented& x, const SparseSegmented& y,
                              const char* format) {
  if (x.Model() != y.Model()) {
    return Error::Newf(Code::FailedPrecondition, format, static_cast<int>(x.Model()),
                       static_cast<int>(y.Model()));
  }
  if (!IsKnownModel(x.Model())) return UnknownModelError(x.Model());
  // Two identities agree in every segment. With only one identity, the zero table makes the kernel
  // count the segments where the other's offset is 0.
  if (x.IsIdentity() && y.IsIdentity()) return x.Cardinality();
  return kernels::Overlap(x.Model(), BytesOf(x), BytesOf(y));
}

constexpr const char* kOverlapMismatch = "Overlap: model mismatch (%d vs. %d)";
constexpr const char* kHammingMismatch = "Hamming: model mismatch (%d vs. %d)";

}  // namespace

// Runs in two passes: the first refuses null operands before any Core() is computed and reserves
// held, the second gathers pointers. They point into the caller's vectors or into held, so both
// must live until BindCores returns.
Result<SparseSegmented> bind(uint64_t domain, std::span<const HyperBinary* const> operands) {
  // BindCores refuses a count of 0 before it touches the array, so the null pointer is never read.
  if (operands.empty()) return BindCores(domain, nullptr, 0);
  SmallList<const SparseSegmented*> cores(operands.size());
  std::vector<SparseSegmented> held;  // cores of other kinds, asked once each
  for (const HyperBinary* hb : operands) {
    if (hb == nullptr) return MissingOperand();
    if (typeid(*hb) != typeid(SparseSegmented) && held.capacity() == 0) {
      held.reserve(operands.size());  // no reallocation: pointers into it stay valid
    }
  }
  for (const HyperBinary* hb : operands) {
    if (typeid(*hb) == typeid(SparseSegmented)) {
      cores.push_back(static_cast<const SparseSegmented*>(hb));
    } else {
      held.push_back(hb->Core());
      cores.push_back(&held.back());
    }
  }
  return BindCores(domain, cores.data(), cores.size());
}

Result<SparseSegmented> bind(uint64_t domain,
                             std::initializer_list<const HyperBinary*> operands) {
  return bind(domain, std::span<const HyperBinary* const>(operands.begin(), operands.size()));
}

Result<SparseSegmented> bind(uint64_t domain, std::span<const SparseSegmented> operands) {
  SmallList<const SparseSegmented*> cores(operands.size());
  for (const SparseSegmented& ss : operands) cores.push_back(&ss);
  return BindCores(domain, cores.data(), cores.size());
}

Result<SparseSegmented> release(uint64_t domain, const HyperBinary& composite,
                                const HyperBinary& role) {
  CoreRef c(composite), r(role);
  if (c->Model() != r->Model()) return ModelMismatch(c->Model(), r->Model());
  const Model model = c->Model();
  if (!IsKnownModel(model)) return UnknownModelError(model);
  // An identity role subtracts nothing, so the composite's bytes are shared. The opposite case, an
  // identity composite with a real role, goes on to the kernel as 0 minus the role: with S = 256,
  // offset 3 becomes 253.
  if (r->IsIdentity()) {
    if (c->IsIdentity()) return SparseSegmented::Identity(model);
    return Unseeded(model, c->Packed(), domain);
  }
  PackedBuffer out = PackedBuffer::ForOverwrite(CardinalityTotalByte(model));
  const uint64_t hash = kernels::ReleaseAndHash(model, BytesOf(*c), BytesOf(*r), out.data());
  return UnseededWithHash(model, std::move(out).Freeze(), hash, domain);
}

PackedOffsets powerInternal(Model model, int32_t exponent, const PackedOffsets& on) {
  if (on.absent() || exponent == 1 || !IsKnownModel(model)) return on;
  PackedBuffer out = PackedBuffer::ForOverwrite(CardinalityTotalByte(model));
  // The cast turns a negative exponent into its value modulo 2^32, which leaves the result modulo
  // S unchanged. Exponent -1 becomes 4294967295, and times offset 3 with S = 256 that gives 253,
  // the inverse of 3.
  kernels::Power(model, on.data(), static_cast<uint32_t>(exponent), out.data());
  return std::move(out).Freeze();
}

SparseSegmented SparseSegmented::Power(int64_t k) const {
  // The test for 0 sees all 64 bits. A k of 2^32 passes it, narrows to 0 below and gives all-zero
  // offsets, which again make the identity.
  if (IsIdentity() || k == 0) return Identity(model_);
  // (k x offset) mod S depends only on k mod 2^32, since S divides 2^32.
  const auto k32 = static_cast<int32_t>(k);
  PackedOffsets offsets = powerInternal(model_, k32, offsets_);
  // A seeded vector keeps its domain, seed and marker, and its exponent is multiplied: exponent 3
  // raised to 2 gives 6. The product is taken unsigned because signed overflow would be undefined.
  // An unseeded vector stays so, with exponent 0.
  Result<SparseSegmented> out =
      IsSeeded()
          ? newSparseSegmented(model_, std::move(offsets), domain_, seed_, prewired_, "",
                               static_cast<int32_t>(static_cast<uint32_t>(exponent_) *
                                                    static_cast<uint32_t>(k32)))
          : Unseeded(model_, std::move(offsets), domain_);
  // The offsets have this vector's own size, so building cannot fail.
  if (!out.ok()) return Identity(model_);
  // The word is shared, not copied; the identity carries none.
  if (IsSeeded() && !out->IsIdentity()) out->seed_word_ = seed_word_;
  return std::move(out).value();
}

SparseSegmented SparseSegmented::Inverse() const { return Power(-1); }

Result<uint32_t> SparseSegmented::Overlap(const SparseSegmented& incoming) const {
  return OverlapCores(*this, incoming, kOverlapMismatch);
}

Result<uint32_t> SparseSegmented::Hamming(const SparseSegmented& incoming) const {
  Result<uint32_t> overlap = OverlapCores(*this, incoming, kHammingMismatch);
  if (!overlap.ok()) return overlap;
  // A segment that disagrees counts twice, once for each vector's ON bit. With 256 segments of
  // which 200 agree, 256 + 256 - 400 = 112, twice the 56 that differ.
  return Cardinality() + incoming.Cardinality() - 2 * *overlap;
}

Result<SparseSegmented> SparseSegmented::Perturb(RandomGenerator& rng, double noise) const {
  // Written so that NaN fails too.
  if (!(noise >= 0.0 && noise < 1.0)) {
    return Error::New(Code::FailedPrecondition, "invalid noise?");
  }
  if (!IsKnownModel(model_)) return UnknownModelError(model_);
  // The original bytes are shared and immutable, so the changes go to a copy. The size is passed
  // because the identity has no bytes to take it from; its copy is all zeros.
  PackedBuffer buffer = PackedBuffer::CopyOf(offsets_, CardinalityTotalByte(model_));
  // The fraction is cut off: 256 segments with noise 0.001 give 0.256, so no step at all. Noise
  // below 1 keeps the steps below the segment count.
  const auto steps = static_cast<uint32_t>(static_cast<double>(Cardinality()) * noise);
  const uint32_t segments = Cardinality(), size = hv::SegmentSize(model_);
  rng.WithStream([&](PcgStream& stream) {
    WithPacker(model_, [&](auto packer) {
      using P = decltype(packer);
      // A step may hit a segment already changed or draw the offset it has, so steps is an upper
      // limit on the segments that differ. Segment is drawn before offset; swapping the two would
      // change the result for a given seed.
      for (uint32_t i = 0; i < steps; ++i) {
        // Both bounds are powers of two: each draw keeps its low bits.
        const auto seg = static_cast<uint32_t>(stream.Next() & (segments - 1));
        const auto offset = static_cast<uint32_t>(stream.Next() & (size - 1));
        // Four segments share a group of kStride bytes: segment 71 is slot 3 of group 17.
        P::SetOne(buffer.data() + size_t{seg / 4} * P::kStride, seg % 4, offset);
      }
    });
  });
  return Unseeded(model_, std::move(buffer).Freeze(), domain_);
}

// The temporary CoreRef lives to the end of the full expression, and the result is returned by
// value, so nothing points into it afterwards.
SparseSegmented Power(const HyperBinary& hb, int64_t k) { return CoreRef(hb)->Power(k); }

SparseSegmented Inverse(const HyperBinary& hb) { return CoreRef(hb)->Inverse(); }

bool IsInverseOf(const HyperBinary& x, const HyperBinary& y) { return Inverse(x).Equal(y); }

Result<std::vector<SparseSegmented>> reduce(std::span<const HyperBinary* const> hbs) {
  if (hbs.empty()) return Error::Refuse(Misuse::BadValue, "no vectors to reduce?");
  std::vector<SparseSegmented> cores;
  cores.reserve(hbs.size());
  for (const HyperBinary* hb : hbs) {
    if (hb == nullptr) return MissingOperand();
    // The core is copied out, so the returned list does not depend on the members staying alive.
    cores.push_back(hb->Core());
    if (cores.back().Model() != cores.front().Model()) {
      return Error::New(Code::FailedPrecondition, "model mismatch?");
    }
  }
  return cores;
}

Result<uint32_t> Overlap(const HyperBinary& x, const HyperBinary& y) {
  return OverlapCores(*CoreRef(x), *CoreRef(y), kOverlapMismatch);
}

Result<uint32_t> Hamming(const HyperBinary& x, const HyperBinary& y) {
  CoreRef cx(x), cy(y);
  // Going through the member makes a mismatch read "Hamming:" rather than "Overlap:".
  return cx->Hamming(*cy);
}

Result<uint32_t> InnerProd(const HyperBinary& x, const HyperBinary& y) { return Overlap(x, y); }

Result<double> JaccardDistance(const HyperBinary& x, const HyperBinary& y) {
  CoreRef cx(x), cy(y);
  // A model mismatch is reported with the Overlap text, since that is the call that finds it.
  Result<uint32_t> overlap = cx->Overlap(*cy);
  if (!overlap.ok()) return overlap.error();
  const uint32_t hamming = cx->Cardinality() + cy->Cardinality() - 2 * *overlap;
  // Hamming over Overlap, not over their sum; no agreement gives +infinity.
  return static_cast<double>(hamming) / static_cast<double>(*overlap);
}

Result<double> JaccardIndex(const HyperBinary& x, const HyperBinary& y) {
  Result<double> distance = JaccardDistance(x, y);
  if (!distance.ok()) return distance;
  // The index is 1 for equal vectors but can be negative: if 128 of 256 segments agree, the
  // distance is 256 / 128 = 2 and the index -1.
  return 1.0 - *distance;
}

Error EachOnBit(const std::shared_ptr<base::Context>& ctx, const HyperBinary& hb,
                const OnBitFunc& each_op) {
  CoreRef core(hb);
  const Model model = core->Model();
  return core->EachSegmentOffset(
      ctx, [&](const std::shared_ptr<base::Context>& c, uint32_t seg, uint32_t offset) {
        return each_op(c, DimFromSegmentOffset(model, seg, offset));
      });
}

// Relies on the walk visiting segments in order, which makes out[seg] the offset of segment seg.
std::vector<uint32_t> Offsets(const SparseSegmented& ss) {
  std::vector<uint32_t> out;
  out.reserve(ss.Cardinality());
  Error err = ss.EachSegmentOffset(base::Context::Background(),
                                   [&](const std::shared_ptr<base::Context>&, uint32_t,
                                       uint32_t offset) {
                                     out.push_back(offset);
                                     return Error();
                                   });
  (void)err;  // the collector never fails
  return out;
}

}  // namespace mirvanta::hv
