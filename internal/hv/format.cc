#include "internal/hv/format.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

namespace mirvanta::hv {

namespace {

// NaN and the infinities as the texts spell them; empty for a finite value.
const char* NonFinite(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  return nullptr;
}

}  // namespace

std::string FormatFixed(double value, int precision) {
  if (const char* text = NonFinite(value)) return text;
  precision = std::clamp(precision, 0, 30);
  // The largest double has 309 integer digits.
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, precision);
  if (ec != std::errc()) return "NaN";  // cannot happen with this buffer
  return std::string(buf, end);
}

std::string FormatShortest(double value) {
  if (const char* text = NonFinite(value)) return text;
  if (value == 0) return std::signbit(value) ? "-0" : "0";
  // The shortest round-trip digits come from the scientific form, which
  // prints "d[.ddd]e±XX"; the fixed form is laid out from the same digits,
  // so that large numbers show their shortest digits and not the exact
  // binary value.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  if (ec != std::errc()) return "NaN";  // cannot happen with this buffer
  const std::string sci(buf, end);
  const size_t e = sci.find('e');
  const int exp = std::atoi(sci.c_str() + e + 1);
  if (exp < -4 || exp >= 21) return sci;

  const bool negative = sci[0] == '-';
  std::string digits;
  for (size_t i = negative ? 1 : 0; i < e; ++i) {
    if (sci[i] != '.') digits.push_back(sci[i]);
  }
  const int n = static_cast<int>(digits.size());
  std::string out = negative ? "-" : "";
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
  } else if (exp + 1 >= n) {
    out += digits;
    out.append(static_cast<size_t>(exp + 1 - n), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(exp + 1));
    out += '.';
    out.append(digits, static_cast<size_t>(exp + 1), std::string::npos);
  }
  return out;
}

std::string FormatFloatList(std::span<const double> values) {
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ' ';
    out += FormatShortest(values[i]);
  }
  out += ']';
  return out;
}

}  // namespace mirvanta::hv
