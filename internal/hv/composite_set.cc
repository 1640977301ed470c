/*
 * Builds sets and composes them. NewSet checks the members and fixes the signature, leaving the
 * identity as the core; ComposeWithCallback later turns the members' cores into equally weighted
 * operands, lets ComposeOperands pick and bind them, and hands the result to WithComposition. The
 * methods reach the list through Members(), which answers an empty one for a default-constructed
 * set, so such a set is refused instead of dereferencing null.
 */
#include "internal/hv/composite_set.h"

#include "internal/hv/xxhash.h"

namespace mirvanta::hv {

using base::Code;
using base::Error;
using base::Result;
using namespace composite_internal;

namespace {
const std::vector<std::shared_ptr<HyperBinary>> kNoMembers;
}  // namespace

Result<std::shared_ptr<Set>> NewSet(const hv::Domain& d,
                                    std::vector<std::shared_ptr<HyperBinary>> members) {
  if (members.empty()) return Error::New(Code::InvalidArgument, "no members?");
  for (const auto& m : members) {
    if (m == nullptr) return MissingArgument("a member of the set");
  }
  const hv::Model model = members[0]->Model();
  for (const auto& m : members) {
    if (m->Model() != model) return Error::New(Code::InvalidArgument, "mismatch model?");
  }
  const uint64_t signature = HashFromPrewired(hv::Prewired::SET_MARKER) + MemberHash(members);
  // make_shared cannot be used for the Set: its constructor is private and open to NewSet only as
  // a friend.
  return std::shared_ptr<Set>(
      new Set(SparseSegmented::Identity(model), d, signature,
              std::make_shared<const std::vector<std::shared_ptr<HyperBinary>>>(std::move(members))));
}

const std::vector<std::shared_ptr<HyperBinary>>& Set::Members() const {
  return members_ ? *members_ : kNoMembers;
}

int64_t Set::MemberCount() const { return static_cast<int64_t>(Members().size()); }

Result<std::shared_ptr<HyperBinary>> Set::Member(int64_t idx) const {
  if (idx < 0 || idx >= MemberCount()) return MemberIndexOutOfRange("Set", idx, MemberCount());
  return Members()[static_cast<size_t>(idx)];
}

Result<std::shared_ptr<Composite>> Set::ComposeWithCallback(uint64_t seed,
                                                            const LearnerCallback& cb) const {
  const auto& members = Members();
  if (members.empty()) return MissingArgument("Set.Compose: the members of the set");
  Result<std::vector<SparseSegmented>> cores = MemberCores(members);
  if (!cores.ok()) return cores.error();
  const hv::Model model = cores->front().Model();
  Result<SparseSegmented> marker = PrewiredVector(D0().ID(), model, hv::Prewired::SET_MARKER);
  if (!marker.ok()) return marker.error();

  BundleOperands ops;
  ops.model = model;
  // For six members the rounded weights add up to just under 1.0, and a segment may then have no
  // winner.
  ops.weights.assign(members.size(), 1.0 / static_cast<double>(members.size()));
  ops.bases.reserve(members.size());
  // The operands hold bare pointers into the cores, so `cores` must outlive ComposeOperands.
  for (const SparseSegmented& c : *cores) ops.bases.push_back(c.Packed().data());
  ops.report_bases = true;
  Result<SparseSegmented> core = ComposeOperands(domain_.ID(), seed, *marker, ops, cb);
  if (!core.ok()) return core.error();

  return WithComposition(*this, std::move(*core), seed);
}

std::string Set::String() const { return Composed() ? Text("s", "sig") : Text("s~", "signature"); }

}  // namespace mirvanta::hv
