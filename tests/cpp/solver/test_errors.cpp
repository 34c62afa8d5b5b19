/*
 * Tests the solver's error values and global settings: the plain and debug text of each error
 * kind, the shorthand constructors that return an error inside an Expected, and the shared
 * infinity bound with its validation, reset and reads from other threads. It also checks the
 * compile-time trace switch and the abbreviated vector formatter. The infinity tests all change
 * one global bound, so their fixture restores the default after each test.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "solver/errors.hpp"

namespace quorix::solver {
namespace {

// One table row: a name used as the generated test's suffix, an error, and its expected plain and
// debug texts.
struct TextCase {
  const char* name;
  SolverError error;
  const char* text;
  const char* debug;
};

// Makes gtest print a failing row by its name alone rather than as raw struct bytes.
void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

class ErrorTextTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(ErrorTextTest, TextAndDebugForm) {
  EXPECT_EQ(to_string(GetParam().error), GetParam().text);
  EXPECT_EQ(to_debug_string(GetParam().error), GetParam().debug);
}

// The quotes row shows that the debug form escapes inner quotes with backslashes while the plain
// form keeps them as they are; row names must be unique identifiers because the lambda uses them
// as test names.
INSTANTIATE_TEST_SUITE_P(
    Table, ErrorTextTest,
    ::testing::Values(
        TextCase{"bad_input", SolverError{BadInputData{"P must be square"}}, "Bad input data: P must be square",
                 "BadInputData(\"P must be square\")"},
        TextCase{"bad_input_quotes", SolverError{BadInputData{"say \"hi\""}}, "Bad input data: say \"hi\"",
                 "BadInputData(\"say \\\"hi\\\"\")"},
        TextCase{"bad_field", SolverError{SettingsError{BadFieldValue{"diff_smoothing_mu"}}},
                 "Bad settings: Bad value for field \"diff_smoothing_mu\"",
                 "SettingsError(BadFieldValue(\"diff_smoothing_mu\"))"},
        TextCase{"immutable", SolverError{SettingsError{ImmutableSetting{"max_iter"}}},
                 "Bad settings: Attempt to modify immutable setting \"max_iter\"",
                 "SettingsError(ImmutableSetting(\"max_iter\"))"},
        TextCase{"linear_solver", SolverError{SettingsError{LinearSolverProblem{"qdldl", "not quasidefinite"}}},
                 "Bad settings: Problem with qdldl solver (not quasidefinite)",
                 "SettingsError(LinearSolverProblem { solver: \"qdldl\", problem: \"not quasidefinite\" })"},
        TextCase{"io", SolverError{IoError{2, "No such file or directory"}}, "I/O error: No such file or directory",
                 "IoError(Os { code: 2, message: \"No such file or directory\" })"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(SolverError, Shorthands) {
  Expected<int, SolverError> a = bad_input_data("b has wrong length");
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(to_string(a.error()), "Bad input data: b has wrong length");
  Expected<void, SolverError> b = bad_field_value("tol_feas");
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(to_string(b.error()), "Bad settings: Bad value for field \"tol_feas\"");
  // The settings kind alone renders without the "Bad settings: " prefix, which the outer
  // SolverError adds.
  EXPECT_EQ(to_string(std::get<SettingsError>(b.error().value).kind), "Bad value for field \"tol_feas\"");
}

class InfinityTest : public ::testing::Test {
 protected:
  // Resetting in TearDown keeps a changed bound from leaking into later tests, even when an
  // assertion ends a test early.
  void TearDown() override { reset_infinity(); }
};

TEST_F(InfinityTest, GetSetReset) {
  reset_infinity();
  EXPECT_EQ(get_infinity(), 1e20);
  ASSERT_TRUE(set_infinity(5.0).has_value());
  EXPECT_EQ(get_infinity(), 5.0);
  ASSERT_TRUE(set_infinity(std::numeric_limits<double>::infinity()).has_value());
  EXPECT_EQ(get_infinity(), std::numeric_limits<double>::infinity());
  reset_infinity();
  EXPECT_EQ(get_infinity(), 1e20);
}

TEST_F(InfinityTest, RefusesNanAndNonPositive) {
  ASSERT_TRUE(set_infinity(7.0).has_value());
  struct Bad {
    double v;
    const char* text;
  };
  // The expected message embeds each value's printed form, so -0.0 must appear as "-0" and
  // negative infinity as "-inf".
  for (const Bad& b : {Bad{std::nan(""), "NaN"}, Bad{0.0, "0"}, Bad{-0.0, "-0"}, Bad{-1.5, "-1.5"},
                       Bad{-std::numeric_limits<double>::infinity(), "-inf"}}) {
    const auto r = set_infinity(b.v);
    ASSERT_FALSE(r.has_value()) << b.text;
    EXPECT_EQ(r.error(), std::string("infinity bound must be a positive number, got ") + b.text);
    EXPECT_EQ(get_infinity(), 7.0) << "a refused value must leave the bound unchanged";
  }
}

TEST_F(InfinityTest, ConcurrentReadersSeeWholeValues) {
  // Readers on other threads see either the old or the new bound, never a torn mix.
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        const double v = get_infinity();
        // Any value other than the two being written counts as a torn read.
        if (v != 1e20 && v != 3.0) bad.fetch_add(1);
      }
    });
  }
  // Even i writes 1e20 and odd i writes 3.0, so the bound alternates 20000 times while the readers
  // run.
  for (int i = 0; i < 20000; ++i) {
    ASSERT_TRUE(set_infinity(i % 2 ? 3.0 : 1e20).has_value());
  }
  stop.store(true);
  for (auto& r : readers) r.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST(DebugTrace, AlwaysOff) {
  // A static_assert, so debug_trace_enabled must be usable in a constant expression.
  static_assert(!debug_trace_enabled());
}

TEST(FmtVectorAbbreviated, WholeBelowSixElements) {
  EXPECT_EQ(fmt_vector_abbreviated(std::vector<double>{}), "[]");
  // Whole numbers keep a ".0" while 1e-5 and 1e16 print in exponent form.
  EXPECT_EQ(fmt_vector_abbreviated(std::vector<double>{1.0, 0.5, 1e-5, 1e16, -2.0}),
            "[1.0, 0.5, 1e-5, 1e16, -2.0]");
}

TEST(FmtVectorAbbreviated, ThreeElementsAndCountFromSix) {
  // From six elements only the first three are shown and the rest counted: 6 − 3 = 3 and 1000 − 3
  // = 997.
  EXPECT_EQ(fmt_vector_abbreviated(std::vector<double>{1, 2, 3, 4, 5, 6}), "[1.0, 2.0, 3.0 ... (3 more)]");
  EXPECT_EQ(fmt_vector_abbreviated(std::vector<double>(1000, std::nan(""))), "[NaN, NaN, NaN ... (997 more)]");
}

}  // namespace
}  // namespace quorix::solver
