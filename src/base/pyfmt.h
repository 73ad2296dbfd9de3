// Python-compatible number formatting: float repr, round(), "%.Nf", "{:.0%}".
// Pure functions; callable from any thread.
#pragma once

#include <string>
#include <string_view>

namespace korvane {

// repr(float(x)): shortest round-trip text, always with a "." or exponent:
// 1.0, 0.1, 1e-05, 1e+16, 0.7999999999999999, inf, -inf, nan.
std::string py_float_repr(double x);

// round(x, ndigits) on the exact binary value, half to even: round(2.675, 2) == 2.67,
// round(0.125, 2) == 0.12, round(0.5) == 0.0. ndigits may be negative.
double py_round(double x, int ndigits);

// "%.Nf" % x (also f"{x:.Nf}"): correctly rounded fixed notation.
std::string py_format_fixed(double x, int decimals);

// f"{x:.Np}" / "{:.N%}": x * 100 in fixed notation with N decimals, then "%".
std::string py_format_percent(double x, int decimals = 0);

// float(text) for a decimal literal ("-1.5e-3", "12"), independent of the C locale. Text
// beyond the range of a double reads as +-inf or +-0.0, as Python reads it. Returns NaN when
// the text is not a decimal literal.
double py_parse_float(std::string_view text);

// str(int) for completeness with the JSON writer.
std::string py_int_str(long long x);

}  // namespace korvane
