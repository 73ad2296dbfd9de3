#include "base/pyfmt.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string_view>
#include <system_error>

namespace korvane {

namespace {

// The exact decimal expansion of a finite double ("-0.1000000000000000055511151231257827...").
// Every double has a finite one; 1074 fraction digits cover the smallest subnormal.
std::string exact_decimal(double x) {
  std::string buf(1100 + 330, '\0');
  auto res = std::to_chars(buf.data(), buf.data() + buf.size(), x, std::chars_format::fixed, 1074);
  buf.resize(res.ptr - buf.data());
  return buf;
}

// Rounds the exact value of x to 10^-ndigits, ties to even, as CPython's float.__round__.
double round_exact(double x, int ndigits) {
  std::string text = exact_decimal(x);
  bool neg = text[0] == '-';
  std::string_view body(text);
  if (neg) body.remove_prefix(1);
  size_t dot = body.find('.');
  std::string digits;  // all digits, integer part first
  digits.append(body.substr(0, dot));
  digits.append(body.substr(dot + 1));
  const long int_len = static_cast<long>(dot);
  // Keep the first `keep` digits (the ones at and above 10^-ndigits).
  long keep = int_len + ndigits;
  if (keep < 0) return neg ? -0.0 : 0.0;
  if (keep >= static_cast<long>(digits.size())) return x;
  char first_dropped = digits[keep];
  bool rest_zero = digits.find_first_not_of('0', keep + 1) == std::string::npos;
  std::string kept = digits.substr(0, keep);
  bool round_up = first_dropped > '5' || (first_dropped == '5' && !rest_zero);
  if (first_dropped == '5' && rest_zero) {
    int last = kept.empty() ? 0 : kept.back() - '0';
    round_up = (last % 2) == 1;
  }
  if (round_up) {
    long i = static_cast<long>(kept.size()) - 1;
    while (i >= 0 && kept[i] == '9') kept[i--] = '0';
    if (i >= 0) {
      ++kept[i];
    } else {
      kept.insert(kept.begin(), '1');
    }
  }
  if (kept.empty()) kept = "0";
  std::string out = (neg ? "-" : "") + kept + "e" + std::to_string(-ndigits);
  return py_parse_float(out);
}

}  // namespace

std::string py_float_repr(double x) {
  if (std::isnan(x)) return "nan";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  std::string_view sci(buf, res.ptr - buf);
  // sci is "[-]d[.ddd]e[+-]XX": split into sign, significant digits and exponent.
  bool neg = sci[0] == '-';
  if (neg) sci.remove_prefix(1);
  size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits.push_back(c);
  }
  int exp = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
  std::string out = neg ? "-" : "";
  // CPython's repr switches to exponent form when the decimal point position
  // (exp + 1) is <= -4 or > 16.
  if (exp < -4 || exp >= 16) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += exp < 0 ? '-' : '+';
    int a = exp < 0 ? -exp : exp;
    if (a < 10) out += '0';
    out += std::to_string(a);
    return out;
  }
  const int n = static_cast<int>(digits.size());
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
  } else if (exp + 1 >= n) {
    out += digits;
    out.append(static_cast<size_t>(exp + 1 - n), '0');
    out += ".0";
  } else {
    out.append(digits, 0, exp + 1);
    out += '.';
    out.append(digits, exp + 1);
  }
  return out;
}

double py_round(double x, int ndigits) {
  // Bounds as in CPython: beyond them the result is x itself or a signed zero.
  constexpr int kMaxDigits = 323, kMinDigits = -308;
  if (!std::isfinite(x) || x == 0.0 || ndigits > kMaxDigits) return x;
  if (ndigits < kMinDigits) return 0.0 * x;
  if (ndigits >= 0) {
    // to_chars with a precision rounds the exact binary value, ties to even: the same
    // decimal string CPython's correctly rounded dtoa produces.
    return py_parse_float(py_format_fixed(x, ndigits));
  }
  return round_exact(x, ndigits);
}

std::string py_format_fixed(double x, int decimals) {
  if (std::isnan(x)) return "nan";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  if (decimals < 0) decimals = 0;
  std::string buf(static_cast<size_t>(decimals) + 330, '\0');
  // to_chars with a precision is exact and breaks exact ties to even, like CPython's %-format.
  auto res =
      std::to_chars(buf.data(), buf.data() + buf.size(), x, std::chars_format::fixed, decimals);
  buf.resize(res.ptr - buf.data());
  return buf;
}

std::string py_format_percent(double x, int decimals) {
  return py_format_fixed(x * 100.0, decimals) + "%";
}

double py_parse_float(std::string_view text) {
  double v = 0;
  const char* first = text.data();
  const char* last = first + text.size();
  auto res = std::from_chars(first, last, v);
  if (res.ptr != last || text.empty()) return std::numeric_limits<double>::quiet_NaN();
  if (res.ec == std::errc()) return v;
  // Out of range: overflow to infinity or underflow to zero, decided by the decimal
  // exponent of the leading significant digit.
  bool neg = text[0] == '-';
  std::string_view t = neg ? text.substr(1) : text;
  size_t e_pos = t.find_first_of("eE");
  std::string_view mant = t.substr(0, e_pos);
  long exp10 = 0;
  if (e_pos != std::string_view::npos) {
    std::string_view e = t.substr(e_pos + 1);
    if (!e.empty() && e[0] == '+') e.remove_prefix(1);
    long ev = 0;
    auto er = std::from_chars(e.data(), e.data() + e.size(), ev);
    if (er.ec == std::errc::result_out_of_range) ev = e[0] == '-' ? -100000 : 100000;
    exp10 = ev;
  }
  size_t dot = mant.find('.');
  std::string_view int_part = mant.substr(0, dot);
  std::string_view frac = dot == std::string_view::npos ? std::string_view{} : mant.substr(dot + 1);
  size_t nz = int_part.find_first_not_of('0');
  long lead;  // decimal exponent of the first significant digit
  if (nz != std::string_view::npos) {
    lead = static_cast<long>(int_part.size() - nz) - 1;
  } else {
    size_t fz = frac.find_first_not_of('0');
    lead = fz == std::string_view::npos ? -100000 : -static_cast<long>(fz) - 1;
  }
  double mag = lead + exp10 > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  return neg ? -mag : mag;
}

std::string py_int_str(long long x) { return std::to_string(x); }

}  // namespace korvane
