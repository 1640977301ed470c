// The algebra of a domain: binding, the difference of two bindings, release
// (unbinding a role), implication, bundling through a fresh learner, the
// replacement of one bound part by another, and role templates with
// substitution. Each is a short composition of bind, Inverse and one
// bundling step; which operands, in which order, with which seed and in which
// domain is fixed, because results are compared by stable hash and stored.
//
// With offsets added modulo the segment size in every segment j:
//   BindDiff(a, b) = a(j) - b(j)       Release(c, r) = c(j) - r(j)
//   Imply(x, y)    = y(j) - x(j)       Replace(c, old, new) = c(j) + new(j) - old(j)
//   Substitute(t, role, new) = t(j) + new(j) - role(j)
//   NewTemplate(seed, roles) = the bundle of 2 role_i(j): substituting role r
//   by v turns r's segments into r(j) + v(j), the binding of r with v.
//
// What a caller may rely on:
//  - A result made by binding belongs to domain d and has no seed, marker or
//    word. A result made by bundling is the core of a fresh learner on the
//    stream (d, seed) and belongs to domain 0, whatever d is.
//  - Every operation is a function of its arguments, d and the seed, and
//    shares no state: calls may run concurrently on shared operands (a
//    learner operand is read through its own lock).
//  - Failures pass through unchanged from the step that failed: bind's "no
//    operands to bind?" (InvalidArgument) and "model mismatch (%s vs. %s)"
//    (FailedPrecondition), the weighted set's four failures, the learner's
//    "mismatched model?". Empty lists (an empty set has no model) and absent
//    operands are refused.
//  - Argument order: ReplaceMany(seed, target, ...) but
//    SubstituteMany(tmpl, seed, ...).
#ifndef MIRVANTA_HV_ALGEBRA_H_
#define MIRVANTA_HV_ALGEBRA_H_

#include <cstdint>
#include <memory>
#include <span>

#include "internal/base/object.h"
#include "internal/base/result.h"
#include "internal/hv/domain.h"
#include "internal/hv/learner.h"
#include "internal/hv/set.h"
#include "internal/hv/sparse_segmented.h"

namespace mirvanta::hv {

// A part to take out of a bound vector (`Old`) and the part to put in its
// place (`New`).
struct Replacement : public base::Object {
  Replacement() = default;
  Replacement(std::shared_ptr<HyperBinary> old_part, std::shared_ptr<HyperBinary> new_part)
      : Old(std::move(old_part)), New(std::move(new_part)) {}
  std::shared_ptr<HyperBinary> Old;
  std::shared_ptr<HyperBinary> New;
};

// A role of a template (`Role`) and the filler that takes its placeholder
// (`New`).
struct Substitution : public base::Object {
  Substitution() = default;
  Substitution(std::shared_ptr<HyperBinary> role, std::shared_ptr<HyperBinary> new_part)
      : Role(std::move(role)), New(std::move(new_part)) {}
  std::shared_ptr<HyperBinary> Role;
  std::shared_ptr<HyperBinary> New;
};

// bind(d, operands).
base::Result<SparseSegmented> Bind(const Domain& d, HyperBinaryList operands);
// bind(d, [op0, Inverse(op1)]).
base::Result<SparseSegmented> BindDiff(const Domain& d, const HyperBinary& op0,
                                       const HyperBinary& op1);
// bind(d, [composite, Inverse(role)]).
base::Result<SparseSegmented> Release(const Domain& d, const HyperBinary& composite,
                                      const HyperBinary& role);
// bind(d, [y, Inverse(x)]).
base::Result<SparseSegmented> Imply(const Domain& d, const HyperBinary& x, const HyperBinary& y);

// BundleWithSet over the uniform set of the operands, in the order given:
// the same bits and the same failures. The operands are borrowed for the
// call, never copied, so the cost per operand is a few nanoseconds; the
// Refs forms take plain references.
base::Result<SparseSegmented> Bundle(const Domain& d, uint64_t seed, HyperBinaryList operands);
base::Result<SparseSegmented> BundleRefs(const Domain& d, uint64_t seed,
                                         HyperBinaryRefs operands);
// BundleWithSet over NewWeightedSet(operands, weights), whose failures come
// back unchanged; the operands and weights are borrowed as above.
base::Result<SparseSegmented> BundleWeighted(const Domain& d, uint64_t seed,
                                             std::span<const double> weights,
                                             HyperBinaryList operands);
base::Result<SparseSegmented> BundleWeightedRefs(const Domain& d, uint64_t seed,
                                                 std::span<const double> weights,
                                                 HyperBinaryRefs operands);
// The core of NewLearner(d, hbs's model, seed) after one bundling step over
// hbs with load 1.0: a one-member set yields a copy of its member.
base::Result<SparseSegmented> BundleWithSet(const Domain& d, uint64_t seed,
                                            const HyperBinarySet& hbs);

// bind(d, [composite, BindDiff(new, old)]).
base::Result<SparseSegmented> Replace(const Domain& d, const HyperBinary& composite,
                                      const HyperBinary& old_part, const HyperBinary& new_part);
// bind(d, [target, BundleWithSet(seed, uniform set of BindDiff(New, Old) of
// every pair, in order)]).
base::Result<SparseSegmented> ReplaceMany(const Domain& d, uint64_t seed,
                                          const HyperBinary& target,
                                          std::span<const Replacement> reps);

// BundleWithSet(seed, uniform set of bind(d, [role, role]) of every role).
base::Result<SparseSegmented> NewTemplate(const Domain& d, uint64_t seed, HyperBinaryList roles);
// bind(d, [tmpl, BindDiff(new, role)]).
base::Result<SparseSegmented> Substitute(const Domain& d, const HyperBinary& tmpl,
                                         const HyperBinary& role, const HyperBinary& new_part);
// bind(d, [tmpl, BundleWithSet(seed, uniform set of BindDiff(New, Role) of
// every pair, in order)]).
base::Result<SparseSegmented> SubstituteMany(const Domain& d, const HyperBinary& tmpl,
                                             uint64_t seed, std::span<const Substitution> subs);

}  // namespace mirvanta::hv

#endif  // MIRVANTA_HV_ALGEBRA_H_
