/*
 * Computes bindings, differences and bundles of segmented vectors by chaining bind, release and
 * the fresh-learner bundling calls. Operations on many pairs first turn each pair into a
 * difference, bundle the differences under the seed, and bind that bundle onto the target. Each
 * step's result is checked before the next uses it, so the first failure is what the caller gets.
 * Nothing is kept between calls; intermediate vectors live only until the call returns.
 */
#include "internal/hv/algebra.h"

#include <vector>

#include "internal/hv/learner.h"
#include "internal/hv/ops.h"

namespace mirvanta::hv {

using base::Error;
using base::Misuse;
using base::Result;

namespace {

// `what` opens the message, so callers pass a noun with its article: "a role" gives "a role holds
// no vector".
Error Absent(const char* what) {
  return Error::Refuse(Misuse::Missing, base::Sprintf("%s holds no vector", what));
}

// BindDiff(New, part) of every pair, in order; the first failure ends it.
template <typename Pair, typename Part>
Result<std::vector<std::shared_ptr<HyperBinary>>> Diffs(const Domain& d,
                                                        std::span<const Pair> pairs, Part part,
                                                        const char* what) {
  std::vector<std::shared_ptr<HyperBinary>> diffs;
  diffs.reserve(pairs.size());
  for (const Pair& p : pairs) {
    // `part` is a pointer to member, which lets one loop serve both Replacement::Old and
    // Substitution::Role.
    const std::shared_ptr<HyperBinary>& taken = p.*part;
    // Both sides are tested before the dereference below; a pair lacking either one ends the whole
    // call, even if earlier pairs succeeded.
    if (taken == nullptr || p.New == nullptr) return Absent(what);
    Result<SparseSegmented> diff = BindDiff(d, *p.New, *taken);
    if (!diff.ok()) return diff.error();
    diffs.push_back(std::make_shared<SparseSegmented>(std::move(diff).value()));
  }
  // No pairs give an empty list and no error here; the refusal is left to the bundling step.
  return diffs;
}

// Takes the differences still wrapped in their Result, so callers can hand over what Diffs returns
// and have its failure passed on here.
Result<SparseSegmented> BindWithBundle(const Domain& d, uint64_t seed, const HyperBinary& target,
                                       Result<std::vector<std::shared_ptr<HyperBinary>>> diffs) {
  if (!diffs.ok()) return diffs.error();
  Result<SparseSegmented> bundled = Bundle(d, seed, *diffs);
  if (!bundled.ok()) return bundled;
  // bind gets plain pointers; `bundled` is a local that outlives the call, so nothing needs to be
  // shared.
  return bind(d.ID(), {&target, &*bundled});
}

}  // namespace

Result<SparseSegmented> Bind(const Domain& d, HyperBinaryList operands) {
  std::vector<const HyperBinary*> raw;
  raw.reserve(operands.size());
  for (const auto& op : operands) {
    if (op == nullptr) return Absent("an operand");
    // Borrowed pointers: the caller's list keeps the operands alive until bind returns.
    raw.push_back(op.get());
  }
  return bind(d.ID(), std::span<const HyperBinary* const>(raw));
}

// release is bind of its first argument and the inverse of its second,
// computed in one pass: the same offsets and the same failures.
Result<SparseSegmented> BindDiff(const Domain& d, const HyperBinary& op0, const HyperBinary& op1) {
  return release(d.ID(), op0, op1);
}

Result<SparseSegmented> Release(const Domain& d, const HyperBinary& composite,
                                const HyperBinary& role) {
  return release(d.ID(), composite, role);
}

Result<SparseSegmented> Imply(const Domain& d, const HyperBinary& x, const HyperBinary& y) {
  // The arguments swap places because release subtracts its second one: the result is y - x, and
  // binding it with x gives y back.
  return release(d.ID(), y, x);
}

Result<SparseSegmented> BundleWithSet(const Domain& d, uint64_t seed, const HyperBinarySet& hbs) {
  return BundleFresh(d, seed, hbs, nullptr);
}

Result<SparseSegmented> Bundle(const Domain& d, uint64_t seed, HyperBinaryList operands) {
  return BundleFresh(d, seed, operands, nullptr);
}

Result<SparseSegmented> BundleRefs(const Domain& d, uint64_t seed, HyperBinaryRefs operands) {
  return BundleFresh(d, seed, operands, nullptr);
}

Result<SparseSegmented> BundleWeighted(const Domain& d, uint64_t seed,
                                       std::span<const double> weights,
                                       HyperBinaryList operands) {
  // Operands come before weights here, the reverse of this function's own parameter order.
  return BundleFreshWeighted(d, seed, operands, weights, nullptr);
}

Result<SparseSegmented> BundleWeightedRefs(const Domain& d, uint64_t seed,
                                           std::span<const double> weights,
                                           HyperBinaryRefs operands) {
  return BundleFreshWeighted(d, seed, operands, weights, nullptr);
}

Result<SparseSegmented> Replace(const Domain& d, const HyperBinary& composite,
                                const HyperBinary& old_part, const HyperBinary& new_part) {
  // The new part goes first so that the old one is subtracted. With offsets 10 in the composite, 4
  // old and 7 new, the difference is 3 and the result 13, modulo the segment size. Whether the old
  // part was ever bound into the composite is not checked.
  Result<SparseSegmented> diff = BindDiff(d, new_part, old_part);
  if (!diff.ok()) return diff;
  return bind(d.ID(), {&composite, &*diff});
}

Result<SparseSegmented> Substitute(const Domain& d, const HyperBinary& tmpl,
                                   const HyperBinary& role, const HyperBinary& new_part) {
  // A template made from a single role holds that role twice, so taking one away leaves the other
  // bound to the filler: role 5 and filler 9 give 10 + 9 - 5 = 14, which is 5 + 9.
  return Replace(d, tmpl, role, new_part);
}

Result<SparseSegmented> ReplaceMany(const Domain& d, uint64_t seed, const HyperBinary& target,
                                    std::span<const Replacement> reps) {
  // The differences are bundled together, not applied one after another, so this is not a chain of
  // Replace calls; with one pair the bundle is a copy of that difference and the offsets match
  // Replace.
  return BindWithBundle(d, seed, target, Diffs(d, reps, &Replacement::Old, "a replacement"));
}

Result<SparseSegmented> SubstituteMany(const Domain& d, const HyperBinary& tmpl, uint64_t seed,
                                       std::span<const Substitution> subs) {
  return BindWithBundle(d, seed, tmpl, Diffs(d, subs, &Substitution::Role, "a substitution"));
}

Result<SparseSegmented> NewTemplate(const Domain& d, uint64_t seed, HyperBinaryList roles) {
  std::vector<std::shared_ptr<HyperBinary>> bound;
  bound.reserve(roles.size());
  for (const auto& role : roles) {
    if (role == nullptr) return Absent("a role");
    // Binding a role with itself doubles its offsets; the second copy is the placeholder that a
    // substitution later cancels.
    Result<SparseSegmented> twice = bind(d.ID(), {role.get(), role.get()});
    if (!twice.ok()) return twice;
    bound.push_back(std::make_shared<SparseSegmented>(std::move(twice).value()));
  }
  // The doubled roles go in the caller's order, which must be kept because results are compared by
  // hash.
  return Bundle(d, seed, bound);
}

}  // namespace mirvanta::hv
