// The text forms of vectors and random sources (see SparseSegmented::String
// and SparseOperation::String).
#include "internal/base/error.h"
#include "internal/hv/sparse_operation.h"
#include "internal/hv/sparse_segmented.h"

namespace mirvanta::hv {

namespace {
using ull = unsigned long long;
}  // namespace

// The tests run from the widest case to the narrowest and each returns at once, so a vector that
// is both prewired and carries a seed word prints its prewired name, not the word.
std::string SparseSegmented::String() const {
  using base::Sprintf;
  const SparseSegmented& ss = *this;
  const std::string m = ModelText(ss.Model());
  if (ss.IsIdentity()) return Sprintf("ss(m=%s, IDENTITY)", m.c_str());
  // The formats use %llx, which takes an unsigned long long, and a variadic call does not convert
  // its arguments, so the values are widened here first.
  const ull domain = ss.SeedHigh(), hash = ss.StableHash(), seed = ss.SeedLow();
  const int exp = ss.Exponent();
  const bool prewired = ss.Prewired() != Prewired::PREWIRED_UNKNOWN;
  const bool word = !ss.SeedWord().empty();
  if (domain != 0) {
    // A zero low seed settles the text by itself: a prewired name, seed word or exponent is left
    // out even when set.
    if (seed == 0) return Sprintf("ss(m=%s, domain=0x%016llx, hash=0x%016llx)", m.c_str(), domain, hash);
    if (prewired) {
      return Sprintf("ss(m=%s, domain=0x%016llx, hash=0x%016llx, %s, exp=%d)", m.c_str(), domain,
                     hash, PrewiredText(ss.Prewired()).c_str(), exp);
    }
    if (word) {
      // The word goes in as length and pointer, so it need not end in a zero byte; the precision
      // must be an int, hence the cast.
      return Sprintf("ss(m=%s, domain=0x%016llx, hash=0x%016llx, '%.*s', exp=%d)", m.c_str(), domain,
                     hash, static_cast<int>(ss.SeedWord().size()), ss.SeedWord().data(), exp);
    }
    return Sprintf("ss(m=%s, domain=0x%016llx, hash=0x%016llx, seed=0x%016llx, exp=%d)", m.c_str(),
                   domain, hash, seed, exp);
  }
  if (seed == 0) return Sprintf("ss(m=%s, hash=0x%016llx)", m.c_str(), hash);
  if (prewired) {
    return Sprintf("ss(m=%s, hash=0x%016llx, %s, exp=%d)", m.c_str(), hash,
                   PrewiredText(ss.Prewired()).c_str(), exp);
  }
  if (word) {
    return Sprintf("ss(m=%s, hash=0x%016llx, '%.*s', exp=%d)", m.c_str(), hash,
                   static_cast<int>(ss.SeedWord().size()), ss.SeedWord().data(), exp);
  }
  // For example, seed 42 with exponent 3 ends in "seed=0x000000000000002a, exp=3".
  return Sprintf("ss(m=%s, hash=0x%016llx, seed=0x%016llx, exp=%d)", m.c_str(), hash, seed, exp);
}

std::string SparseOperation::String() const {
  const SparseOperation& so = *this;
  const std::string m = ModelText(so.Model());
  // The high half is printed only when nonzero: halves 1 and 2 give
  // "seed=0x0000000000000001-0000000000000002", halves 0 and 2 give the second number alone.
  if (so.SeedHigh() != 0) {
    return base::Sprintf("SparseOperation(model=%s, seed=0x%016llx-%016llx)", m.c_str(),
                         ull{so.SeedHigh()}, ull{so.SeedLow()});
  }
  return base::Sprintf("SparseOperation(model=%s, seed=0x%016llx)", m.c_str(), ull{so.SeedLow()});
}

}  // namespace mirvanta::hv
