// Number forms of the text forms of composites.
//
// The system's texts print floating-point numbers with rules of their own,
// which differ from C's printf in what users see and compare:
//  - `FormatFixed` (the "%f" and "%.2f" of the texts) prints NaN and the
//    infinities as "NaN", "+Inf" and "-Inf";
//  - `FormatShortest` (the "%v" of one number) prints the shortest decimal
//    form that reads back to the same double, in exponent form ("1e-05",
//    "1.5e+21") when its decimal exponent is below -4 or at least 21, and
//    negative zero as "-0";
//  - `FormatFloatList` (the "%v" of a list) prints "[a b c]": the numbers in
//    that shortest form, separated by single blanks.
// Every text form of this package prints its numbers through these; none
// depends on the locale, and none fails.
#ifndef MIRVANTA_HV_FORMAT_H_
#define MIRVANTA_HV_FORMAT_H_

#include <span>
#include <string>

namespace mirvanta::hv {

// `value` with `precision` decimals (0 to 30; other values are held there).
std::string FormatFixed(double value, int precision = 6);
std::string FormatShortest(double value);
std::string FormatFloatList(std::span<const double> values);

}  // namespace mirvanta::hv

#endif  // MIRVANTA_HV_FORMAT_H_
