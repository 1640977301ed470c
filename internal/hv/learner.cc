#include "internal/hv/learner.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include "internal/hv/format.h"
#include "internal/hv/kernels.h"
#include "internal/hv/winner_search.h"

namespace mirvanta::hv {

using base::Code;
using base::Error;
using base::Misuse;
using base::Result;

namespace {

// What a learner without a random stream answers when a draw is asked of it.
constexpr char kNoStream[] =
    "Learner: this learner has no random stream (the zero learner); make learners with a "
    "domain's NewLearner";

Error MismatchedModel() { return Error::New(Code::FailedPrecondition, "mismatched model?"); }

// What a set refuses for the same list, so both forms fail alike.
Error EmptyList() { return Error::Refuse(Misuse::BadValue, "an empty set has no model"); }
Error MissingMember(size_t i) {
  return Error::Refuse(Misuse::Missing, base::Sprintf("set member %zu holds no vector", i));
}

Error CountMismatch(size_t members, size_t weights) {
  return Error::Newf(Code::FailedPrecondition, "members and weights mismatch: %zu and %zu",
                     members, weights);
}
Error WeightedModelMismatch() { return Error::New(Code::FailedPrecondition, "model mismatch?"); }
Error NonNormalized() { return Error::New(Code::FailedPrecondition, "non-normalized weights"); }

// The member a list entry refers to (null when it holds none).
inline const HyperBinary* Ref(const HyperBinary* hb) { return hb; }
inline const HyperBinary* Ref(const std::shared_ptr<HyperBinary>& hb) { return hb.get(); }
inline const HyperBinary* Ref(const WeightedMember& m) { return m.member.get(); }

// The core of a member that is not a plain vector, asked for once and kept
// in held, which is made room for all count members at the first call so
// that it never moves what it holds. Out of the loop that calls it, which
// then keeps its state in registers.
[[gnu::noinline]] const SparseSegmented* HoldCore(const HyperBinary& hb,
                                                 std::vector<SparseSegmented>& held,
                                                 size_t count) {
  if (held.capacity() == 0) held.reserve(count);
  held.push_back(hb.Core());
  return &held.back();
}

// The weight of every member of a uniform list.
struct UniformWeight {
  double weight;
  double operator()(size_t) const { return weight; }
};

// Writes the 4B-bit group value v over the first Stride bytes at `group`,
// as one 8-byte read-modify-write; the bytes after the group keep their
// values (every buffer has slack after its end).
template <unsigned B>
inline void StoreGroup(uint8_t* group, uint64_t v) {
  constexpr unsigned kGroupBits = 4 * B;
  if constexpr (kGroupBits == 64) {
    const uint64_t w = __builtin_bswap64(v);
    std::memcpy(group, &w, 8);
  } else {
    uint64_t w;
    std::memcpy(&w, group, 8);
    constexpr uint64_t kKeep = (uint64_t{1} << (64 - kGroupBits)) - 1;
    w = (v << (64 - kGroupBits)) | (__builtin_bswap64(w) & kKeep);
    w = __builtin_bswap64(w);
    std::memcpy(group, &w, 8);
  }
}

// The segment loop of the general case at bit depth B, in place on the
// packed buffer: one draw per group, one 16-bit dial per lane (lane 0 the
// lowest bits), each lane's winner found by Search. parts[i] is member i's
// packed offsets (zeros for an identity member) and parts[n] the buffer
// itself, so a lane that no member wins rereads its own offset: no branch
// on the winner. Every buffer carries slack, so whole-word reads are safe.
template <unsigned B, bool kReport, typename Search>
Error LearnGroups(uint8_t* buffer, uint32_t cardinality, PcgStream& stream, const Search& search,
                  const uint8_t* const* parts, const LearnerCallback* cb) {
  using P = Packer<B>;
  for (uint32_t seg = 0; seg < cardinality; seg += 4) {
    const uint64_t r = stream.Next();
    const size_t at = size_t{seg / 4} * P::kStride;
    uint64_t v = 0;
    std::array<uint32_t, 4> picked;
    for (unsigned k = 0; k < 4; ++k) {
      const uint32_t idx = search.Pick(static_cast<uint32_t>(r >> (16 * k)) & 0xFFFF);
      picked[k] = idx;
      v |= uint64_t{P::Field(P::WideLoad(parts[idx] + at), k)} << ((3 - k) * B);
    }
    StoreGroup<B>(buffer + at, v);
    if constexpr (kReport) {
      const std::array<uint32_t, 4> offsets = {P::Field(v, 0), P::Field(v, 1), P::Field(v, 2),
                                               P::Field(v, 3)};
      Error err = (*cb)(seg, offsets, picked);
      if (!err.ok()) return err;
    }
  }
  return Error();
}

// Reports a copied buffer group by group, every lane picked 0.
template <unsigned B>
Error ReportCopy(const uint8_t* buffer, uint32_t cardinality, const LearnerCallback& cb) {
  using P = Packer<B>;
  static constexpr std::array<uint32_t, 4> kFirst = {0, 0, 0, 0};
  for (uint32_t seg = 0; seg < cardinality; seg += 4) {
    const uint64_t v = P::WideLoad(buffer + size_t{seg / 4} * P::kStride);
    const std::array<uint32_t, 4> offsets = {P::Field(v, 0), P::Field(v, 1), P::Field(v, 2),
                                             P::Field(v, 3)};
    Error err = cb(seg, offsets, kFirst);
    if (!err.ok()) return err;
  }
  return Error();
}

Result<SparseSegmented> BuildCore(hv::Model model, const PackedBuffer& buffer, uint64_t domain) {
  return newSparseSegmented(model, buffer.Snapshot(), domain, 0, Prewired::PREWIRED_UNKNOWN, "",
                            0);
}

}  // namespace

Error NoStreamError() { return Error::Refuse(Misuse::BadValue, kNoStream); }

bool IsNoStreamError(const Error& err) {
  return err.misuse() == Misuse::BadValue && err.Text() == kNoStream;
}

Learner::Learner(hv::Model model, PcgStream source, bool has_stream)
    : model_(model),
      has_stream_(has_stream),
      source_(source),
      buffer_(CardinalityTotalByte(model)),
      ss_(SparseSegmented::Identity(model)) {}

std::shared_ptr<Learner> ZeroLearner() {
  return std::shared_ptr<Learner>(new Learner(hv::Model::MODEL_64K_8BIT, PcgStream{}, false));
}

Result<std::shared_ptr<Learner>> NewLearner(const hv::Domain& d, hv::Model model, uint64_t seed) {
  if (!IsKnownModel(model)) return UnknownModelError(model);
  return std::shared_ptr<Learner>(new Learner(model, pcgFromSeed(d.ID(), seed)));
}

Result<std::shared_ptr<Learner>> NewResumedLearner(const hv::Domain& d, hv::Model model,
                                                   std::span<const uint8_t> state, double load,
                                                   std::span<const uint8_t> buffer) {
  Result<PcgStream> stream = pcgFromState(state);
  if (!stream.ok()) return stream.error();
  if (!IsKnownModel(model)) return UnknownModelError(model);
  std::shared_ptr<Learner> learner(new Learner(model, *stream));
  if (load == 0.0) return learner;  // NaN is not 0 and takes the path below
  if (buffer.size() != CardinalityTotalByte(model)) {
    return Error::New(Code::FailedPrecondition, "buffer size mismatch?");
  }
  std::memcpy(learner->buffer_.data(), buffer.data(), buffer.size());
  Result<SparseSegmented> core = BuildCore(model, learner->buffer_, d.ID());
  if (!core.ok()) return base::Must(core).error();
  learner->ss_ = std::move(*core);
  learner->load_ = load;
  return learner;
}

Result<std::shared_ptr<Learner>> NewRandomLearner(const hv::Domain& d, const SparseOperation& so) {
  if (!IsKnownModel(so.Model())) return UnknownModelError(so.Model());
  Result<uint64_t> seed = so.RandomUint64();
  if (!seed.ok()) return seed.error();
  return NewLearner(d, so.Model(), *seed);
}

SparseSegmented Learner::CoreLocked() const {
  if (!synced_) {
    // The buffer always has the model's packed size, so building cannot fail.
    Result<SparseSegmented> core = BuildCore(model_, buffer_, ss_.SeedHigh());
    if (core.ok()) {
      ss_ = std::move(*core);
      synced_ = true;
    }
  }
  return ss_;
}

SparseSegmented Learner::Core() const {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  return CoreLocked();
}

hv::Domain Learner::Domain() const {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  return ss_.Domain();
}

uint64_t Learner::StableHash() const { return Core().StableHash(); }

bool Learner::Equal(const HyperBinary& other) const {
  // Taken one after the other, never nested: other may be this learner.
  const uint64_t mine = StableHash();
  return mine == other.StableHash();
}

std::string Learner::String() const {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  std::string out = "B{";
  out += "load: " + FormatFixed(load_);
  out += CoreLocked().String();
  out += '}';
  return out;
}

std::shared_ptr<HyperBinary> Learner::Clone() const {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  std::shared_ptr<Learner> copy(new Learner(model_, source_, has_stream_));
  std::memcpy(copy->buffer_.data(), buffer_.data(), buffer_.size());
  copy->load_ = load_;
  copy->ss_ = ss_;  // immutable: sharing it is a copy in every observable way
  copy->synced_ = synced_;
  return copy;
}

double Learner::Load() const {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  return load_;
}

LearnerState Learner::SavedState() const {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  LearnerState state;
  state.pcg_state = source_.State();
  state.load = load_;
  state.buffer.assign(buffer_.data(), buffer_.data() + buffer_.size());
  state.core = CoreLocked();
  return state;
}

Result<double> Learner::Coefficient(const HyperBinary& probe) const {
  Result<uint32_t> ip = Core().Overlap(probe.Core());
  if (!ip.ok()) return ip.error();
  return (static_cast<double>(*ip) - 1.0) /
         (static_cast<double>(hv::Cardinality(model_)) *
          (1.0 - 1.0 / static_cast<double>(SegmentSize(model_))));
}

Error Learner::OnObservation(const HyperBinary& hb) { return OnObservationWithWeight(hb, 1.0); }

Error Learner::OnObservationWithWeight(const HyperBinary& hb, double weight) {
  // A one-member uniform set of hb: its weight is 1.0.
  const HyperBinary* const one[] = {&hb};
  return StepOver(HyperBinaryRefs(one), UniformWeight{1.0}, weight, nullptr, MismatchedModel,
                  nullptr);
}

Error Learner::OnObservationSet(const HyperBinarySet& hbs) {
  return bundleInternalNoCallback(hbs, 1.0);
}

Error Learner::Merge(const Learner& another) {
  // Core and load of another in one piece, released before this learner's
  // lock is taken: merging a learner with itself is an ordinary step.
  SparseSegmented core;
  double load;
  {
    std::lock_guard<std::recursive_mutex> lock(another.mu_);
    core = another.CoreLocked();
    load = another.load_;
  }
  const HyperBinary* const one[] = {&core};
  return StepOver(HyperBinaryRefs(one), UniformWeight{1.0}, load, nullptr, MismatchedModel,
                  nullptr);
}

Error Learner::Bundle(const HyperBinarySet& hbs, const LearnerCallback& cb) {
  return bundleInternal(hbs, 1.0, cb);
}

Error Learner::bundleInternalNoCallback(const HyperBinarySet& hbs, double load) {
  return bundleInternal(hbs, load, nullptr);
}

Error Learner::bundleInternal(const HyperBinarySet& hbs, double load, const LearnerCallback& cb) {
  Result<hv::Model> model = hbs.Model();
  if (!model.ok()) return model.error();
  if (*model != model_) return MismatchedModel();
  Result<std::vector<WeightedMember>> members = hbs.Snapshot();
  if (!members.ok()) return members.error();
  if (members->empty()) return MismatchedModel();  // a set emptied under us has no model
  const std::vector<WeightedMember>& list = *members;
  return StepOver(list, [&list](size_t i) { return list[i].weight; }, load, cb ? &cb : nullptr,
                  MismatchedModel, nullptr);
}

Error Learner::BundleRefs(HyperBinaryRefs members, std::span<const double> weights, double load,
                          const LearnerCallback& cb) {
  return BundleOver(members, weights, load, cb ? &cb : nullptr);
}

Error Learner::BundleRefs(HyperBinaryList members, std::span<const double> weights, double load,
                          const LearnerCallback& cb) {
  return BundleOver(members, weights, load, cb ? &cb : nullptr);
}

template <typename List>
Error Learner::BundleOver(const List& members, std::span<const double> weights, double load,
                          const LearnerCallback* cb) {
  if (members.empty()) return EmptyList();
  if (weights.empty()) {
    // Computed once, so every member gets the bits a uniform set gives it.
    return StepOver(members, UniformWeight{1.0 / static_cast<double>(members.size())}, load, cb,
                    MismatchedModel, nullptr);
  }
  if (weights.size() != members.size()) {
    return CountMismatch(members.size(), weights.size());
  }
  return StepOver(members, [weights](size_t i) { return weights[i]; }, load, cb,
                  MismatchedModel, nullptr);
}

template <typename List, typename WeightOf>
Error Learner::StepOver(const List& members, const WeightOf& weight_of, double load,
                        const LearnerCallback* cb, Error (*mismatch)(), double* shares) {
  const size_t count = members.size();
  const uint32_t n = static_cast<uint32_t>(count);
  // Every member is checked, not only the first: a member of a smaller model
  // would otherwise be read past the end of its offsets. An absent member is
  // reported before any model mismatch, as a set's snapshot reports it.
  // Plain vectors are borrowed (the caller keeps them alive); other kinds are
  // asked for their core once, held in a list that never reallocates.
  std::vector<const uint8_t*> offsets(count + 1);
  std::vector<SparseSegmented> held;
  const auto* items = members.data();
  const uint8_t** out = offsets.data();
  const uint8_t* const zeros = kernels::ZeroOffsets();
  const std::type_info& plain = typeid(SparseSegmented);
  const hv::Model model = model_;
  const PackedOffsets* first = nullptr;
  bool mismatched = false;
  for (size_t i = 0; i < count; ++i) {
    const HyperBinary* hb = Ref(items[i]);
    if (hb == nullptr) return MissingMember(i);
    // The same type_info object means a plain vector; any other answer,
    // even a plain vector whose type_info another module made, takes the
    // general path, which gives the same core.
    const SparseSegmented* core = &typeid(*hb) == &plain
                                      ? static_cast<const SparseSegmented*>(hb)
                                      : HoldCore(*hb, held, count);
    mismatched |= core->SparseSegmented::Model() != model;
    const PackedOffsets& packed = core->Packed();
    out[i] = packed.absent() ? zeros : packed.data();
    if (i == 0) first = &packed;
  }
  if (mismatched) return mismatch();

  std::lock_guard<std::recursive_mutex> lock(mu_);
  // Without a stream only the step that draws nothing may run: one member
  // learned at load 0 (the lone-observation case below). Refused before
  // anything changes.
  if (!has_stream_ && !(load_ == 0.0 && n == 1 && load == load_ + load)) return NoStreamError();
  // However the step ends, the cache is stale afterwards; a callback that
  // read the learner meanwhile may have rebuilt it from a half-done buffer.
  struct MarkStale {
    bool& synced;
    ~MarkStale() { synced = false; }
  } mark_stale{synced_};
  synced_ = false;

  const double total = load_ + load;
  load_ = total;
  // A lone observation on an empty learner (or one whose load it swamps):
  // copied whole, without a draw.
  if (n == 1 && load == total) {
    if (shares != nullptr) *shares = (load * weight_of(0)) + 0.0;
    return CopyLocked(*first, cb);
  }

  const double cap = static_cast<double>(hv::Cardinality(model_) / 4);
  const double effective_load = total > cap ? cap : total;
  Anchors anchors(n);
  // Dividing by a power of two gives exactly the product with its
  // reciprocal, when that is a double: the case of a fresh learner (1) and
  // of one past the cap, and a product is far cheaper than a quotient.
  auto set_anchors = [&](auto share) {
    double accumulated = 0.0;
    for (uint32_t i = 0; i < n; ++i) {
      accumulated = (load * weight_of(i)) + accumulated;
      anchors.Set(i, share(accumulated));
    }
    return accumulated;
  };
  int exponent;
  const double reciprocal = 1.0 / effective_load;
  double accumulated;
  if (std::frexp(effective_load, &exponent) == 0.5 && std::isfinite(reciprocal)) {
    accumulated = set_anchors([reciprocal](double a) { return AnchorOf(a * reciprocal, 1.0); });
  } else {
    accumulated = set_anchors([effective_load](double a) { return AnchorOf(a, effective_load); });
  }
  if (shares != nullptr) *shares = accumulated;
  return VoteLocked(anchors, offsets.data(), cb);
}

Error Learner::CopyLocked(const PackedOffsets& packed, const LearnerCallback* cb) {
  uint8_t* buffer = buffer_.data();
  // An identity member has no offsets to copy, and a learner without a
  // stream has no buffer to learn into: its buffer stays all zero.
  if (!packed.absent() && has_stream_) {
    std::memcpy(buffer, packed.data(), std::min(packed.size(), buffer_.size()));
  }
  if (cb == nullptr) return Error();
  return WithPacker(model_, [&](auto packer) {
    return ReportCopy<decltype(packer)::kBits>(buffer, hv::Cardinality(model_), *cb);
  });
}

Error Learner::VoteLocked(const Anchors& anchors, const uint8_t** offsets,
                          const LearnerCallback* cb) {
  const uint32_t cardinality = hv::Cardinality(model_);
  uint8_t* buffer = buffer_.data();
  offsets[anchors.n] = buffer;
  return WithPacker(model_, [&](auto packer) {
    constexpr unsigned kBits = decltype(packer)::kBits;
    auto run = [&](const auto& search) {
      using Search = std::decay_t<decltype(search)>;
      if (cb == nullptr) {
        return LearnGroups<kBits, false, Search>(buffer, cardinality, source_, search, offsets,
                                                 nullptr);
      }
      return LearnGroups<kBits, true, Search>(buffer, cardinality, source_, search, offsets, cb);
    };
    return WithWinnerSearch(anchors, cardinality, run);
  });
}

// The fresh bundles over borrowed lists, checked as the sets of the same
// members and weights check them.
class FreshBundle {
 public:
  template <typename List>
  static Result<SparseSegmented> Uniform(const hv::Domain& d, uint64_t seed, const List& members,
                                         const LearnerCallback* cb) {
    // The set's model comes first: an empty list, an absent member 0.
    if (members.empty()) return EmptyList();
    const HyperBinary* first = Ref(members[0]);
    if (first == nullptr) return MissingMember(0);
    const hv::Model model = first->Model();
    if (!IsKnownModel(model)) return UnknownModelError(model);
    Learner learner(model, pcgFromSeed(d.ID(), seed));
    Error err = learner.BundleOver(members, {}, 1.0, cb);
    if (!err.ok()) return err;
    return std::move(learner).Frozen();
  }

  // A weighted set refuses, in this order: no members, counts that differ,
  // an absent member, a member of another model than member 0, weights that
  // do not sum to exactly 1.0; the bundle then refuses an unknown model. The
  // step checks the members in one pass as it borrows them, and its running
  // sum of load 1.0 x weight is the weights' sum in the same order, so the
  // sum is checked after it; only a callback, which must not see a refused
  // bundle, or an unknown model need the checks up front.
  template <typename List>
  static Result<SparseSegmented> Weighted(const hv::Domain& d, uint64_t seed, const List& members,
                                          std::span<const double> weights,
                                          const LearnerCallback* cb) {
    if (members.empty()) return Error::New(Code::FailedPrecondition, "no members?");
    if (members.size() != weights.size()) return CountMismatch(members.size(), weights.size());
    const HyperBinary* first = Ref(members[0]);
    if (first == nullptr) return MissingMember(0);
    const hv::Model model = first->Model();
    if (!IsKnownModel(model) || cb != nullptr) {
      for (size_t i = 0; i < members.size(); ++i) {
        if (Ref(members[i]) == nullptr) return MissingMember(i);
      }
      for (size_t i = 0; i < members.size(); ++i) {
        if (Ref(members[i])->Model() != model) return WeightedModelMismatch();
      }
      double total = 0.0;
      for (const double w : weights) total = total + w;
      if (!Normalized(total)) return NonNormalized();
      if (!IsKnownModel(model)) return UnknownModelError(model);
    }
    Learner learner(model, pcgFromSeed(d.ID(), seed));
    double total;
    Error err = learner.StepOver(members, [weights](size_t i) { return weights[i]; }, 1.0, cb,
                                 WeightedModelMismatch, &total);
    if (!err.ok()) return err;
    if (!Normalized(total)) return NonNormalized();
    return std::move(learner).Frozen();
  }

 private:
  // Exactly 1.0 as summed in member order; NaN fails the comparison too.
  static bool Normalized(double total) { return total == 1.0; }
};

Result<SparseSegmented> BundleFresh(const hv::Domain& d, uint64_t seed, HyperBinaryRefs members,
                                    const LearnerCallback& cb) {
  return FreshBundle::Uniform(d, seed, members, cb ? &cb : nullptr);
}

Result<SparseSegmented> BundleFresh(const hv::Domain& d, uint64_t seed, HyperBinaryList members,
                                    const LearnerCallback& cb) {
  return FreshBundle::Uniform(d, seed, members, cb ? &cb : nullptr);
}

Result<SparseSegmented> BundleFreshWeighted(const hv::Domain& d, uint64_t seed,
                                            HyperBinaryRefs members,
                                            std::span<const double> weights,
                                            const LearnerCallback& cb) {
  return FreshBundle::Weighted(d, seed, members, weights, cb ? &cb : nullptr);
}

Result<SparseSegmented> BundleFreshWeighted(const hv::Domain& d, uint64_t seed,
                                            HyperBinaryList members,
                                            std::span<const double> weights,
                                            const LearnerCallback& cb) {
  return FreshBundle::Weighted(d, seed, members, weights, cb ? &cb : nullptr);
}

Result<SparseSegmented> BundleFresh(const hv::Domain& d, uint64_t seed, const HyperBinarySet& hbs,
                                    const LearnerCallback& cb) {
  Result<hv::Model> model = hbs.Model();
  if (!model.ok()) return model.error();
  if (!IsKnownModel(*model)) return UnknownModelError(*model);
  Learner learner(*model, pcgFromSeed(d.ID(), seed));
  Error err = learner.bundleInternal(hbs, 1.0, cb);
  if (!err.ok()) return err;
  return std::move(learner).Frozen();
}

Result<SparseSegmented> Learner::Frozen() && {
  // The learner ends here, so its buffer becomes the core without a copy; a
  // fresh learner's core belongs to domain 0.
  return newSparseSegmented(model_, std::move(buffer_).Freeze(), 0, 0, Prewired::PREWIRED_UNKNOWN,
                            "", 0);
}

}  // namespace mirvanta::hv
