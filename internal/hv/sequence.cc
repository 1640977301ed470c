/*
 * Builds a sequence of vectors of one model and composes it into a single vector in which a
 * member's position is marked by a power of the step. NewSequenceWithStep does the checks and
 * fixes the step and the signature. ComposeWithCallback later gathers the members' cores, lists
 * them as operands for ComposeOperands and wraps the learned core; the sequence itself stays
 * unchanged.
 */
#include "internal/hv/sequence.h"

#include "internal/hv/xxhash.h"

namespace mirvanta::hv {

using base::Code;
using base::Error;
using base::Result;
using namespace composite_internal;

namespace {
// Members returns a reference, so a default-constructed sequence needs a lasting empty list to
// refer to.
const std::vector<std::shared_ptr<HyperBinary>> kNoMembers;
}  // namespace

Result<std::shared_ptr<Sequence>> NewSequenceWithStep(
    const hv::Domain& d, std::shared_ptr<HyperBinary> step,
    std::vector<std::shared_ptr<HyperBinary>> members) {
  if (members.empty()) return Error::New(Code::InvalidArgument, "no members?");
  // This loop must finish before the next one, which calls Model on each member.
  for (const auto& m : members) {
    if (m == nullptr) return MissingArgument("a member of the sequence");
  }
  const hv::Model model = members[0]->Model();
  for (const auto& m : members) {
    if (m->Model() != model) return Error::New(Code::InvalidArgument, "mismatch model?");
  }
  if (step != nullptr && step->Model() != model) {
    return Error::New(Code::InvalidArgument, "model mismatch");
  }
  // Needed even when the caller gives a step: its hash decides whether that step counts as custom.
  Result<SparseSegmented> own_step = PrewiredVector(d.ID(), model, hv::Prewired::STEP);
  if (!own_step.ok()) return own_step.error();

  auto seq = std::make_shared<Sequence>();
  if (step == nullptr) {
    seq->step_ = std::make_shared<SparseSegmented>(*own_step);
    seq->custom_step_ = false;
  } else {
    // The hash is compared before step is moved away. A step that hashes like the domain's own is
    // recorded as not custom.
    seq->custom_step_ = step->StableHash() != own_step->StableHash();
    seq->step_ = std::move(step);
  }
  seq->core_ = SparseSegmented::Identity(model);
  seq->domain_ = d;
  // Must come before members is moved below and after step_ is set, since it reads both.
  seq->signature_ = HashFromPrewired(hv::Prewired::SEQUENCE_MARKER) + MemberHash(members) +
                    seq->step_->StableHash();
  seq->members_ =
      std::make_shared<const std::vector<std::shared_ptr<HyperBinary>>>(std::move(members));
  return seq;
}

Result<std::shared_ptr<Sequence>> NewSequence(const hv::Domain& d,
                                              std::vector<std::shared_ptr<HyperBinary>> members) {
  return NewSequenceWithStep(d, nullptr, std::move(members));
}

const std::vector<std::shared_ptr<HyperBinary>>& Sequence::Members() const {
  return members_ ? *members_ : kNoMembers;
}

int64_t Sequence::MemberCount() const { return static_cast<int64_t>(Members().size()); }

Result<std::shared_ptr<HyperBinary>> Sequence::Member(int64_t idx) const {
  if (idx < 0 || idx >= MemberCount()) {
    return MemberIndexOutOfRange("Sequence", idx, MemberCount());
  }
  return Members()[static_cast<size_t>(idx)];
}

Result<std::shared_ptr<Composite>> Sequence::ComposeWithCallback(uint64_t seed,
                                                                 const LearnerCallback& cb) const {
  const auto& members = Members();
  // Catches the default-constructed sequence, and guarantees that cores->front() below has an
  // element.
  if (members.empty() || step_ == nullptr) {
    return MissingArgument("Sequence.Compose: the members of the sequence");
  }
  // The cores are collected before anything is learned, as the callback's
  // member offsets are read from them.
  Result<std::vector<SparseSegmented>> cores = MemberCores(members);
  if (!cores.ok()) return cores.error();
  const hv::Model model = cores->front().Model();
  const SparseSegmented step = step_->Core();
  if (step.Model() != model) return Error::New(Code::FailedPrecondition, "model mismatch?");
  Result<SparseSegmented> marker = PrewiredVector(D0().ID(), model, hv::Prewired::SEQUENCE_MARKER);
  if (!marker.ok()) return marker.error();

  // Operand i: member i bound with step^i; the callback sees member i's own
  // offsets.
  const size_t n = members.size();
  BundleOperands ops;
  ops.model = model;
  ops.weights.assign(n, 1.0 / static_cast<double>(n));
  ops.bases.reserve(n);
  ops.multiples.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    // The operands hold raw pointers to packed data, so cores and step must stay alive until
    // ComposeOperands returns.
    ops.bases.push_back((*cores)[i].Packed().data());
    // Member 0 gets multiple 0 and stays unbound; with three members the multiples are 0, 1 and 2,
    // so member 2 is shifted by twice the step's offset in each segment.
    ops.multiples.push_back(static_cast<uint32_t>(i));
  }
  ops.step = step.Packed().data();
  ops.report_bases = true;
  Result<SparseSegmented> core = ComposeOperands(domain_.ID(), seed, *marker, ops, cb);
  if (!core.ok()) return core.error();

  return WithComposition(*this, std::move(*core), seed);
}

std::string Sequence::String() const {
  return Text(Composed() ? "S" : "S~", "sig", {}, custom_step_ ? ", CS" : "");
}

}  // namespace mirvanta::hv
