/*
 * Checks the Python-style number helpers: py_round and py_format_fixed round half to even on the
 * exact binary value, py_float_repr gives Python's shortest repr, and py_parse_float reads decimal
 * text.
 */
#include "base/pyfmt.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace korvane {
namespace {

// Expected values are what Python 3 prints for repr(round(x, n)) and the format forms.
TEST(PyFmtTest, RoundIsHalfEvenOnTheExactBinaryValue) {
  struct Case {
    double x;
    int ndigits;
    const char* repr;
  } cases[] = {
      {2.675, 2, "2.67"},      {0.125, 2, "0.12"},        {0.375, 2, "0.38"},
      {2.5, 0, "2.0"},         {-0.5, 0, "-0.0"},         {0.5, 0, "0.0"},
      {1.5, 0, "2.0"},         {15.0, -1, "20.0"},        {25.0, -1, "20.0"},
      {5.0, -1, "0.0"},        {1234.5678, -2, "1200.0"}, {-1250.0, -2, "-1200.0"},
      {0.285, 2, "0.28"},      {1.005, 2, "1.0"},         {123.456, 1, "123.5"},
      {1e300, -299, "1e+300"}, {0.1, 20, "0.1"},          {5e-324, 400, "5e-324"},
      {7.0, -400, "0.0"},      {-7.0, -400, "-0.0"},
  };
  // 2.675 is stored just below 2.675 and so rounds down to 2.67, while 0.125 is exact and its tie
  // goes to the even 0.12; a negative ndigits rounds to tens, so 15 and 25 both give 20.
  for (const auto& c : cases) {
    EXPECT_EQ(py_float_repr(py_round(c.x, c.ndigits)), c.repr) << c.x << " " << c.ndigits;
  }
  EXPECT_TRUE(std::isnan(py_round(std::nan(""), 2)));
}

// Exponent form starts at 1e16 and below 1e-4: 1e15 prints in full with ".0", while 1e-05 keeps a
// two-digit exponent.
TEST(PyFmtTest, FloatReprMatchesPython) {
  struct Case {
    double x;
    const char* repr;
  } cases[] = {
      {1.0, "1.0"},
      {0.1, "0.1"},
      {1e-05, "1e-05"},
      {0.0001, "0.0001"},
      {1e16, "1e+16"},
      {1e15, "1000000000000000.0"},
      {-0.0, "-0.0"},
      {0.7999999999999999, "0.7999999999999999"},
      {1.5e-10, "1.5e-10"},
      {1e100, "1e+100"},
      {123.456, "123.456"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::nan(""), "nan"},
  };
  for (const auto& c : cases) EXPECT_EQ(py_float_repr(c.x), c.repr);
}

TEST(PyFmtTest, FixedAndPercentFormats) {
  EXPECT_EQ(py_format_fixed(2.675, 2), "2.67");
  EXPECT_EQ(py_format_fixed(0.125, 2), "0.12");
  EXPECT_EQ(py_format_fixed(1e22, 2), "10000000000000000000000.00");
  EXPECT_EQ(py_format_fixed(-0.0, 1), "-0.0");
  EXPECT_EQ(py_format_fixed(0.5, 0), "0");
  EXPECT_EQ(py_format_fixed(1.5, 0), "2");
  EXPECT_EQ(py_format_fixed(1.0 / 3, 5), "0.33333");
  EXPECT_EQ(py_format_fixed(-std::nan(""), 2), "nan");
  // The fraction is scaled by 100 first, so 0.125 becomes the tie 12.5 and goes to the even 12.
  EXPECT_EQ(py_format_percent(0.125), "12%");
  EXPECT_EQ(py_format_percent(0.5), "50%");
  EXPECT_EQ(py_format_percent(0.12345, 1), "12.3%");
  EXPECT_EQ(py_format_percent(0.005), "0%");
}

TEST(PyFmtTest, ParseFloatReadsDecimalLiteralsLikePython) {
  EXPECT_EQ(py_parse_float("0.1"), 0.1);
  EXPECT_EQ(py_parse_float("-12"), -12.0);
  EXPECT_EQ(py_parse_float("1e400"), std::numeric_limits<double>::infinity());
  EXPECT_EQ(py_parse_float("-1e400"), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(py_parse_float("1e-400"), 0.0);
  EXPECT_EQ(py_parse_float("0.000001e-330"), 0.0);
  // Out-of-range literals saturate to infinity or zero, and trailing junk gives NaN rather than an
  // exception.
  EXPECT_TRUE(std::isnan(py_parse_float("1.5x")));
}

}  // namespace
}  // namespace korvane
