// The text forms of vectors and random sources.
//
// `%s` of a `Model` or `Prewired` prints the value's name, or its decimal
// number when it has none; `%016x` prints 16 lowercase hexadecimal digits.
// A vector prints, decided in this order:
//   identity                          "ss(m=%s, IDENTITY)"
//   domain != 0, seeded, prewired     "ss(m=%s, domain=0x%016x, hash=0x%016x, %s, exp=%d)"
//   domain != 0, seeded, seed word    "ss(m=%s, domain=0x%016x, hash=0x%016x, '%s', exp=%d)"
//   domain != 0, seeded               "ss(m=%s, domain=0x%016x, hash=0x%016x, seed=0x%016x, exp=%d)"
//   domain != 0, unseeded             "ss(m=%s, domain=0x%016x, hash=0x%016x)"
//   domain = 0, unseeded              "ss(m=%s, hash=0x%016x)"
//   domain = 0, seeded, prewired      "ss(m=%s, hash=0x%016x, %s, exp=%d)"
//   domain = 0, seeded, seed word     "ss(m=%s, hash=0x%016x, '%s', exp=%d)"
//   domain = 0, seeded                "ss(m=%s, hash=0x%016x, seed=0x%016x, exp=%d)"
// These texts reach Python unchanged; they never fail.
#ifndef MIRVANTA_HV_TEXT_H_
#define MIRVANTA_HV_TEXT_H_

#include <string>

namespace mirvanta::hv {

class SparseSegmented;
class SparseOperation;

std::string SparseSegmentedText(const SparseSegmented& ss);
std::string SparseOperationText(const SparseOperation& so);

}  // namespace mirvanta::hv

#endif  // MIRVANTA_HV_TEXT_H_
