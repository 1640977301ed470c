// `Composite`: a hypervector built from member hypervectors, and what every
// composite kind (`Set`, `Sequence`, `EAV`, `Association`, `Vector`) shares.
//
// A composite keeps its members and a core `SparseSegmented`. Composing it
// with a seed learns one bundle of its members, each first bound with what
// marks its role or position, through a fresh learner of the composite's own
// domain and that seed, and binds the learned vector with the marker vector
// of its kind, drawn in `D0` as `D0` stands at that moment. The memory finds
// members again by undoing that construction, so it is fixed bit for bit.
//
// What a caller may rely on:
//  - Composites are immutable and may be shared between threads. Composing
//    returns a new, composed copy; the receiver never changes. Composing a
//    composed value starts afresh from the members.
//  - Until it is composed the core is the identity of the model (domain 0),
//    so `Domain()`, `StableHash()` and `Equal` answer for that identity;
//    `OwnDomain()` always holds the domain the composite was built in.
//  - `Signature()` is a content hash fixed at construction; it depends on
//    neither the composition seed nor `D0`.
//  - A composite whose `CompositionSeed()` is 0 counts as uncomposed
//    everywhere, even after composing with seed 0.
//  - The same members, domain, seed and `D0` always give the same core.
//  - Misuse (a missing member, an index outside the members of a `Set` or
//    `Sequence`, composing a zero value) is refused with an error, never a
//    crash.
#ifndef MIRVANTA_HV_COMPOSITE_H_
#define MIRVANTA_HV_COMPOSITE_H_

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/hv/domain.h"
#include "internal/hv/hyper_binary.h"
#include "internal/hv/on_core.h"
#include "internal/hv/learner.h"
#include "internal/hv/model.h"
#include "internal/hv/sparse_segmented.h"

namespace mirvanta::hv {

class Composite : public HyperBinary {
 public:
  // ComposeWithCallback(seed, no callback).
  base::Result<std::shared_ptr<Composite>> Compose(uint64_t seed) const {
    return ComposeWithCallback(seed, LearnerCallback());
  }
  // A composed copy of this composite with CompositionSeed() = seed. `cb`
  // may be empty; otherwise it is called once per group of four segments, in
  // segment order, on the calling thread, and its first error ends the
  // composition and is returned unchanged.
  virtual base::Result<std::shared_ptr<Composite>> ComposeWithCallback(
      uint64_t seed, const LearnerCallback& cb) const = 0;
  // The seed of the last composition; 0 while uncomposed.
  virtual uint64_t CompositionSeed() const = 0;
  // The member at idx. `Set` and `Sequence` refuse an index outside
  // [0, MemberCount()); the other kinds answer a null vector there.
  virtual base::Result<std::shared_ptr<HyperBinary>> Member(int64_t idx) const = 0;
  virtual int64_t MemberCount() const = 0;
  virtual uint64_t Signature() const = 0;
  // The domain the composite was built in (Domain() answers from the core).
  virtual hv::Domain OwnDomain() const = 0;
};

// The state and the core-answered operations every kind shares.
class CompositeBase : public OnCore<Composite> {
 public:
  uint64_t CompositionSeed() const override { return seed_; }
  uint64_t Signature() const override { return signature_; }
  hv::Domain OwnDomain() const override { return domain_; }
  // Whether the composite counts as composed (its seed is not 0).
  bool Composed() const { return seed_ != 0; }

 protected:
  CompositeBase() = default;
  CompositeBase(SparseSegmented core, hv::Domain domain, uint64_t signature)
      : OnCore<Composite>(std::move(core)), domain_(domain), signature_(signature) {}

  // The text every kind's String builds on:
  //   "<kind>(m=<model>, <sig>=0x<signature><fields>, seed=0x<seed><tail>)"
  // with the seed only when composed; `fields` and `tail`, when given, begin
  // with ", ".
  std::string Text(std::string_view kind, std::string_view sig, std::string_view fields = {},
                   std::string_view tail = {}) const;

  // A copy of `self` composed with `seed`, `core` being the composition.
  template <typename T>
  static std::shared_ptr<Composite> WithComposition(const T& self, SparseSegmented core,
                                                    uint64_t seed) {
    auto out = std::make_shared<T>(self);
    out->core_ = std::move(core);
    out->seed_ = seed;
    return out;
  }

  hv::Domain domain_;
  uint64_t signature_ = 0;
  uint64_t seed_ = 0;
};

// The members of a composite as it keeps them: one list, shared by every
// copy (composing copies the composite, never its members).
using MemberList = std::shared_ptr<const std::vector<std::shared_ptr<HyperBinary>>>;

namespace composite_internal {

// The prewired vector `p` of `model` drawn in the domain `domain_id`.
// Markers and steps are drawn at every composition, so they are kept in a
// small process-wide cache keyed by (domain id, model, p); the vectors are
// immutable and pure functions of the key, so a cached one is the vector
// that drawing it again would give. An unknown model is refused.
base::Result<SparseSegmented> PrewiredVector(uint64_t domain_id, hv::Model model, hv::Prewired p);

// The signature term of a list of members: the XXH64 of their stable
// hashes, each as 8 big-endian bytes, in order.
uint64_t MemberHash(std::span<const std::shared_ptr<HyperBinary>> members);

// The refusal of a missing (null) member or argument, naming it.
base::Error MissingArgument(const char* what);

// The refusal of Member(idx) outside [0, count).
base::Error MemberIndexOutOfRange(const char* kind, int64_t idx, int64_t count);

// The cores of the members in order, all of member 0's model; a member of
// another model fails with FailedPrecondition "model mismatch?".
base::Result<std::vector<SparseSegmented>> MemberCores(
    std::span<const std::shared_ptr<HyperBinary>> members);

// The bundle operands of one composition, described segment by segment:
// operand p holds, in segment j, base_p(j) + multiple_p x step(j) modulo the
// segment size. Every composite kind fits this form (a set: the members; a
// sequence: member p plus p steps; an EAV: each member plus its role's
// steps; an association: the decorated root, and the target plus one step;
// a vector: ±i steps), so no operand is ever built as a whole vector and a
// composition needs no memory per operand beyond these few words.
struct BundleOperands {
  hv::Model model = hv::Model::MODEL_64K_8BIT;
  // Per operand: its base's packed offsets, null for the identity. Empty
  // means every base is the identity. The caller keeps the vectors alive.
  std::vector<const uint8_t*> bases;
  // Per operand: how many steps are added (cut to 32 bits, which is exact
  // modulo every segment size). Empty means none.
  std::vector<uint32_t> multiples;
  // The step's packed offsets; null for the identity (no step).
  const uint8_t* step = nullptr;
  // Per operand: its weight in the bundle, in operand order.
  std::vector<double> weights;
  // True when the callback is to see each picked operand's base offset (the
  // member's own offset) rather than the operand's.
  bool report_bases = false;
};

// The composed core of one composition: a fresh learner of the stream
// (domain_id, seed) learns the operands with load 1.0, exactly as the
// system's learner picks (one 64-bit draw per group of four segments, one
// 16-bit dial per segment against the cumulative weights; a single operand
// is copied whole without a draw), and the result is bound with `marker` in
// domain `domain_id`. In a segment that no operand wins the composed offset
// is the marker's. The callback, if any, gets (seg, offsets, picked) per
// group with picked[k] the winning operand or the operand count; offsets are
// the operands' (or bases', see `report_bases`) and 0 where none won. The
// weights are not checked here; an unknown model is refused.
base::Result<SparseSegmented> ComposeOperands(uint64_t domain_id, uint64_t seed,
                                              const SparseSegmented& marker,
                                              const BundleOperands& operands,
                                              const LearnerCallback& cb);

// The check a weighted bundle makes of its weights: added one by one in
// order from 0.0 they must give exactly 1.0, else FailedPrecondition
// "non-normalized weights".
base::Error CheckNormalized(std::span<const double> weights);

}  // namespace composite_internal

}  // namespace mirvanta::hv

#endif  // MIRVANTA_HV_COMPOSITE_H_
