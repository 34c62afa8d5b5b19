/*
 * Checks the number and string formatters against fixed tables of inputs and expected text. There
 * are five styles: plain display, a debug form for records and lists, exponent and fixed notation
 * with a precision and an optional '+', and a shortest exponent form. Each parameterized suite
 * takes a Case or PrecCase, and its expected text also becomes the test name. A random test checks
 * that every shortest form parses back to the same bits. Smaller tests cover the precision limit,
 * padding, string escaping and list output.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/format.hpp"
#include "core/panic.hpp"
#include "support/param_name.hpp"

namespace quorix {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::nan("");

struct Case {
  double v;
  const char* text;
};

// Lets googletest show the expected text, rather than raw struct bytes, when it prints a
// parameter.
void PrintTo(const Case& c, std::ostream* os) { *os << c.text; }

// The expected text names the case; a negative input printed without its sign ("NaN") says so.
std::string case_name(const ::testing::TestParamInfo<Case>& info) {
  const Case& c = info.param;
  // For example, -kNaN has its sign bit set but prints as "NaN", so its name becomes "negative_"
  // plus the name built from "NaN". Without the prefix it would clash with the kNaN case, and
  // googletest rejects duplicate test names.
  const bool hidden_sign = std::signbit(c.v) && c.text[0] != '-';
  return (hidden_sign ? "negative_" : "") + testing::param_name(c.text);
}

// ---- display: plain decimal, shortest digits, never an exponent ----

class DisplayTest : public ::testing::TestWithParam<Case> {};

// Display never switches to an exponent, so 1e-20 is written out with all its leading zeros and
// 1e23 with all its digits.
TEST_P(DisplayTest, Text) { EXPECT_EQ(fmt_display(GetParam().v), GetParam().text); }

INSTANTIATE_TEST_SUITE_P(Table, DisplayTest,
                         ::testing::Values(Case{1e20, "100000000000000000000"}, Case{0.5, "0.5"}, Case{3.0, "3"},
                                           Case{-3.0, "-3"}, Case{0.0, "0"}, Case{-0.0, "-0"},
                                           Case{1e-20, "0.00000000000000000001"}, Case{1e-7, "0.0000001"},
                                           Case{123.456, "123.456"}, Case{0.1, "0.1"},
                                           Case{1.5e25, "15000000000000000000000000"},
                                           Case{1e23, "100000000000000000000000"}, Case{-2.5e-3, "-0.0025"},
                                           Case{kNaN, "NaN"}, Case{-kNaN, "NaN"}, Case{kInf, "inf"},
                                           Case{-kInf, "-inf"}),
                         case_name);

// ---- debug: the record/list form ----

class DebugTest : public ::testing::TestWithParam<Case> {};

TEST_P(DebugTest, Text) { EXPECT_EQ(fmt_debug(GetParam().v), GetParam().text); }

// Whole numbers keep a ".0". The form switches to an exponent from 1e16 upward and below 1e-4:
// 1e-4 stays "0.0001" but 9.999999999999999e-5 does not. Exponents have no '+' and no leading
// zeros.
INSTANTIATE_TEST_SUITE_P(
    Table, DebugTest,
    ::testing::Values(Case{3.0, "3.0"}, Case{0.5, "0.5"}, Case{200.0, "200.0"}, Case{10000.0, "10000.0"},
                      Case{0.99, "0.99"}, Case{0.0, "0.0"}, Case{-0.0, "-0.0"}, Case{1e16, "1e16"},
                      Case{9999999999999998.0, "9999999999999998.0"}, Case{1e-4, "0.0001"},
                      Case{9.999999999999999e-5, "9.999999999999999e-5"}, Case{1e-5, "1e-5"},
                      Case{1.5e-7, "1.5e-7"}, Case{1e-8, "1e-8"}, Case{5e-5, "5e-5"},
                      Case{4.930380657631324e-32, "4.930380657631324e-32"}, Case{1e20, "1e20"},
                      Case{-1.5e300, "-1.5e300"}, Case{5e-324, "5e-324"}, Case{kNaN, "NaN"}, Case{kInf, "inf"},
                      Case{-kInf, "-inf"}),
    case_name);

// ---- exponent with a precision ----

struct PrecCase {
  double v;
  int precision;
  bool sign;
  const char* text;
};

void PrintTo(const PrecCase& c, std::ostream* os) { *os << c.text; }

class ExpTest : public ::testing::TestWithParam<PrecCase> {};

TEST_P(ExpTest, Text) {
  const auto& c = GetParam();
  EXPECT_EQ(fmt_exp(c.v, c.precision, c.sign), c.text);
}

// Rounding can carry into the next power of ten: 9.999 at precision 2 becomes "1.00e1". With the
// sign flag, non-negative values and +inf get a '+', but NaN never does.
INSTANTIATE_TEST_SUITE_P(Table, ExpTest,
                         ::testing::Values(PrecCase{1e-8, 8, false, "1.00000000e-8"},
                                           PrecCase{1e-8, 1, false, "1.0e-8"},
                                           PrecCase{123.456, 4, true, "+1.2346e2"},
                                           PrecCase{-123.456, 4, true, "-1.2346e2"},
                                           PrecCase{1.0, 2, false, "1.00e0"}, PrecCase{1e15, 2, false, "1.00e15"},
                                           PrecCase{1e-15, 2, false, "1.00e-15"},
                                           PrecCase{0.0, 2, false, "0.00e0"}, PrecCase{9.999, 2, false, "1.00e1"},
                                           PrecCase{2.5, 0, false, "2e0"}, PrecCase{1e300, 1, false, "1.0e300"},
                                           PrecCase{kNaN, 4, true, "NaN"}, PrecCase{kInf, 4, true, "+inf"},
                                           PrecCase{kInf, 2, false, "inf"}, PrecCase{-kInf, 2, true, "-inf"}),
                         testing::PrintedName{});

// ---- fixed with a precision ----

class FixedTest : public ::testing::TestWithParam<PrecCase> {};

TEST_P(FixedTest, Text) {
  const auto& c = GetParam();
  EXPECT_EQ(fmt_fixed(c.v, c.precision, c.sign), c.text);
}

// Fixed output rounds the stored binary value, not the decimal literal. 1.005 is stored slightly
// below 1.005, so it gives "1.00", and 1e23 prints as its exact binary value. Exact ties such as
// 2.5 and -1.25 round to the even digit.
INSTANTIATE_TEST_SUITE_P(Table, FixedTest,
                         ::testing::Values(PrecCase{0.99, 3, false, "0.990"}, PrecCase{0.99, 2, false, "0.99"},
                                           PrecCase{10.0, 1, false, "10.0"}, PrecCase{1.005, 2, false, "1.00"},
                                           PrecCase{2.5, 0, false, "2"}, PrecCase{-1.25, 1, false, "-1.2"},
                                           PrecCase{1e20, 1, false, "100000000000000000000.0"},
                                           PrecCase{1e23, 0, false, "99999999999999991611392"},
                                           PrecCase{3.0, 2, true, "+3.00"}, PrecCase{-0.0, 2, false, "-0.00"},
                                           PrecCase{kInf, 1, false, "inf"}, PrecCase{-kInf, 1, false, "-inf"},
                                           PrecCase{kNaN, 1, false, "NaN"}),
                         testing::PrintedName{});

// ---- shortest exponent form ----

class ExpShortestTest : public ::testing::TestWithParam<Case> {};

TEST_P(ExpShortestTest, Text) { EXPECT_EQ(fmt_exp_shortest(GetParam().v), GetParam().text); }

INSTANTIATE_TEST_SUITE_P(Table, ExpShortestTest,
                         ::testing::Values(Case{1e-8, "1e-8"}, Case{150.0, "1.5e2"}, Case{0.0, "0e0"},
                                           Case{-2.0, "-2e0"}, Case{1e20, "1e20"}, Case{kNaN, "NaN"},
                                           Case{-kInf, "-inf"}),
                         case_name);

TEST(FormatRoundTrip, ShortestFormsReadBackExactly) {
  // The shortest forms must reproduce the double exactly, across the whole exponent range.
  std::mt19937_64 rng(7);
  // Uniform 64-bit patterns reach every exponent, including subnormals and both zeros.
  std::uniform_int_distribution<std::uint64_t> bits;
  int checked = 0;
  while (checked < 20000) {
    std::uint64_t b = bits(rng);
    double v;
    static_assert(sizeof v == sizeof b);
    // memcpy reinterprets the bits without breaking aliasing rules.
    std::memcpy(&v, &b, sizeof v);
    // Infinities and NaNs are skipped without being counted, so exactly 20000 finite values are
    // checked.
    if (!std::isfinite(v)) continue;
    ++checked;
    for (const std::string& s : {fmt_display(v), fmt_debug(v), fmt_exp_shortest(v)}) {
      const double back = std::strtod(s.c_str(), nullptr);
      // Bits are compared rather than values, so "-0" or "-0.0" must read back as negative zero.
      ASSERT_EQ(std::memcmp(&back, &v, sizeof v), 0) << s;
      // No shortest form may contain a '+', not even in a positive exponent.
      ASSERT_EQ(s.find('+'), std::string::npos) << s;
    }
    ASSERT_EQ(fmt_display(v).find('e'), std::string::npos);
  }
}

TEST(FormatPrecision, OutOfRangePanics) {
  // Precision must lie in [0, kMaxPrecision]; outside that range Panic is thrown. At the maximum,
  // 5e-324 is printed in full as "0." followed by kMaxPrecision digits, which makes 2 +
  // kMaxPrecision characters.
  EXPECT_THROW(fmt_fixed(1.0, -1), Panic);
  EXPECT_THROW(fmt_exp(1.0, kMaxPrecision + 1), Panic);
  // The widest legal request is served whole.
  EXPECT_EQ(fmt_fixed(5e-324, kMaxPrecision).size(), 2u + kMaxPrecision);
}

TEST(FormatPad, AlignsAndKeepsLongText) {
  // Padding adds spaces on the left or right up to the width, and text already longer than the
  // width comes back unchanged.
  EXPECT_EQ(pad_left("NaN", 8), "     NaN");
  EXPECT_EQ(pad_right("ab", 4), "ab  ");
  EXPECT_EQ(pad_left("123456789", 4), "123456789");
}

TEST(FormatDebugString, Escapes) {
  EXPECT_EQ(fmt_debug_string("auto"), "\"auto\"");
  EXPECT_EQ(fmt_debug_string("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(fmt_debug_string(std::string("\n\t\r\0\x01\x7f", 6)), "\"\\n\\t\\r\\0\\u{1}\\u{7f}\"");
  // Non-ASCII UTF-8 bytes pass through without escaping.
  EXPECT_EQ(fmt_debug_string("µs"), "\"µs\"");
}

TEST(FormatDebugList, Lists) {
  EXPECT_EQ(fmt_debug_list(std::vector<double>{}), "[]");
  // Each element uses its own debug form: doubles keep ".0" or take an exponent, and integers
  // print plainly.
  EXPECT_EQ(fmt_debug_list(std::vector<double>{0.5, 1.0, 1e-5}), "[0.5, 1.0, 1e-5]");
  EXPECT_EQ(fmt_debug_list(std::vector<std::uint64_t>{1, 2, 30}), "[1, 2, 30]");
}

}  // namespace
}  // namespace quorix
