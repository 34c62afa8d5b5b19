// The solver's printed texts, exactly: banner, setup summary with its settings block and cone
// summary, log header and lines, closing report, and the number forms of the log.
#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "cones/cone_set.hpp"
#include "core/panic.hpp"
#include "solver/print.hpp"
#include "solver/problem_data.hpp"
#include "support/param_name.hpp"

namespace quorix::solver {
namespace {

// Non-finite inputs for the number forms, which must print as words rather than in exponent form.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Each test writes through its own buffered writer into a StringSink and compares the exact text
// that reaches it.
class PrintTest : public ::testing::Test {
 protected:
  std::shared_ptr<StringSink> sink = std::make_shared<StringSink>();
  OutputSink out{sink};

  // Everything written, including text still held for a missing newline.
  std::string text() {
    // The flush sends a partial line still held by the writer; without it, text after the last
    // newline would be missing from the comparison.
    EXPECT_TRUE(out.flush().has_value());
    return sink->text();
  }
};

// Display columns of UTF-8 text (every code point here is one column wide).
std::size_t columns(std::string_view s) {
  std::size_t n = 0;
  // Counts each byte that is not a UTF-8 continuation byte (10xxxxxx), so a multi-byte code point
  // counts once. A three-byte character adds 1, not 3.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

std::vector<std::string> lines_of(const std::string& s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // Text after the last newline is dropped, and a trailing newline adds no empty element: "a\nb"
  // gives {"a"}.
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\n') {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

cones::ConeSet cone_set(std::vector<cones::SupportedConeT> specs) { return cones::build_cone_set(specs); }

linalg::LinearSolverInfo qdldl_info(std::uint64_t threads = 1, bool direct = true) {
  return linalg::LinearSolverInfo{"qdldl", threads, direct, 10, 12};
}

// ---- Banner ----

TEST_F(PrintTest, BannerIsAFourLineBoxWithTheVersion) {
  // The top and bottom lines put corner characters around a 61-character rule, giving 63 columns.
  // The title line and the blank line are padded to the same width, which the loop checks by
  // display columns rather than bytes.
  ASSERT_TRUE(print_banner(out).has_value());
  const std::string s = text();
  const std::string rule61 = [] {
    std::string r;
    for (int i = 0; i < 61; ++i) r += "\u2500";
    return r;
  }();
  EXPECT_EQ(s, "\u250c" + rule61 + "\u2510\n" +
                   "\u2502             Quorix v0.4.1  \u2500  Conic Solver                  \u2502\n" + "\u2502" +
                   std::string(61, ' ') + "\u2502\n" + "\u2514" + rule61 + "\u2518\n");
  for (const std::string& line : lines_of(s)) EXPECT_EQ(columns(line), 63u) << line;
}

// ---- Settings block ----

TEST_F(PrintTest, SettingsBlockWithDefaults) {
  // Defaults print as follows: an infinite time limit shows as "infs", the step fraction has three
  // decimals, and each tolerance has a one-decimal mantissa with an unpadded exponent.
  ASSERT_TRUE(print_settings_block(out, qdldl_info(), SolverSettings{}).has_value());
  EXPECT_EQ(text(),
            "settings:\n"
            "  \u251c linear algebra: direct / qdldl, (1 thread)\n"
            "  \u251c max iter = 200, time limit = infs, max step = 0.990\n"
            "  \u2514 tol_feas = 1.0e-8, tol_gap_abs = 1.0e-8, tol_gap_rel = 1.0e-8\n"
            "\n");
}

struct LinalgCase {
  std::uint64_t threads;
  bool direct;
  const char* line;
};

class SettingsLinalgLine : public PrintTest, public ::testing::WithParamInterface<LinalgCase> {};

// Only the second line of the block is compared. The thread count is singular at 1 and plural
// above it, and a count of 0 leaves only the trailing ", ". A non-direct solver is labelled
// indirect.
TEST_P(SettingsLinalgLine, ThreadCountAndKind) {
  ASSERT_TRUE(print_settings_block(out, qdldl_info(GetParam().threads, GetParam().direct), SolverSettings{}));
  EXPECT_EQ(lines_of(text()).at(1), GetParam().line);
}

INSTANTIATE_TEST_SUITE_P(
    Threads, SettingsLinalgLine,
    ::testing::Values(LinalgCase{1, true, "  \u251c linear algebra: direct / qdldl, (1 thread)"},
                      LinalgCase{8, true, "  \u251c linear algebra: direct / qdldl, (8 threads)"},
                      LinalgCase{0, true, "  \u251c linear algebra: direct / qdldl, "},
                      LinalgCase{2, false, "  \u251c linear algebra: indirect / qdldl, (2 threads)"}),
    [](const auto& p) {
      return (p.param.direct ? "direct_" : "indirect_") + std::to_string(p.param.threads) + "_threads";
    });

struct LimitsCase {
  std::uint32_t max_iter;
  double time_limit;
  double max_step;
  double tol_feas, tol_gap_abs, tol_gap_rel;
  const char* limits_line;
  const char* tol_line;
};

class SettingsNumbers : public PrintTest, public ::testing::WithParamInterface<LimitsCase> {};

TEST_P(SettingsNumbers, FixedAndExponentForms) {
  SolverSettings s;
  s.max_iter = GetParam().max_iter;
  s.time_limit = GetParam().time_limit;
  s.max_step_fraction = GetParam().max_step;
  s.tol_feas = GetParam().tol_feas;
  s.tol_gap_abs = GetParam().tol_gap_abs;
  s.tol_gap_rel = GetParam().tol_gap_rel;
  ASSERT_TRUE(print_settings_block(out, qdldl_info(), s));
  const auto lines = lines_of(text());
  EXPECT_EQ(lines.at(2), GetParam().limits_line);
  EXPECT_EQ(lines.at(3), GetParam().tol_line);
}

// Traced cases: −inf also prints "infs", 0.26 rounds to "0.3s", and 0.9996 rounds to "1.000". Zero
// prints as "0.0e0", NaN prints as the word, and 1e4 prints as "1.0e4" with no plus sign. Test
// names come from max_iter, so each case needs a different one.
INSTANTIATE_TEST_SUITE_P(
    Values, SettingsNumbers,
    ::testing::Values(
        LimitsCase{50, 5.0, 0.99, 1e-8, 1e-8, 1e-8, "  \u251c max iter = 50, time limit = 5.0s, max step = 0.990",
                   "  \u2514 tol_feas = 1.0e-8, tol_gap_abs = 1.0e-8, tol_gap_rel = 1.0e-8"},
        LimitsCase{0, -kInf, 1.0, 5e-5, 1e-4, 1e4, "  \u251c max iter = 0, time limit = infs, max step = 1.000",
                   "  \u2514 tol_feas = 5.0e-5, tol_gap_abs = 1.0e-4, tol_gap_rel = 1.0e4"},
        LimitsCase{4294967295u, 0.26, 0.9996, 1.5e-8, 0.0, kNaN,
                   "  \u251c max iter = 4294967295, time limit = 0.3s, max step = 1.000",
                   "  \u2514 tol_feas = 1.5e-8, tol_gap_abs = 0.0e0, tol_gap_rel = NaN"}),
    [](const auto& p) { return "max_iter_" + std::to_string(p.param.max_iter); });

// ---- Cone summary ----

TEST_F(PrintTest, ConeSummaryOneLinePerKindPresent) {
  // Two kinds are absent here, and print_cone_summary writes nothing for them. The kind name is
  // right-aligned to the width of "Nonnegative". A single cone's size is a bare number, while
  // several sizes go in parentheses in cone order.
  const auto set = cone_set({cones::ZeroConeT{2}, cones::NonnegativeConeT{3}, cones::NonnegativeConeT{4},
                             cones::NonnegativeConeT{5}});
  ASSERT_TRUE(print_cone_summary(out, set, cones::ConeKind::Zero));
  ASSERT_TRUE(print_cone_summary(out, set, cones::ConeKind::Nonnegative));
  ASSERT_TRUE(print_cone_summary(out, set, cones::ConeKind::SecondOrder));  // absent: nothing
  ASSERT_TRUE(print_cone_summary(out, set, cones::ConeKind::PSDTriangle));
  EXPECT_EQ(text(),
            "    :        Zero = 1,  numel = 2\n"
            "    : Nonnegative = 3,  numel = (3,4,5)\n");
}

struct CountCase {
  std::size_t count;
  const char* line;
};

class ConeSummaryCounts : public PrintTest, public ::testing::WithParamInterface<CountCase> {};

// The Zero cones between the nonnegative ones are left out of both the count and the size list.
// The nonnegative sizes are 1..count.
TEST_P(ConeSummaryCounts, SizesShortenedFromSixCones) {
  std::vector<cones::SupportedConeT> specs;
  for (std::size_t i = 0; i < GetParam().count; ++i) {
    specs.push_back(cones::ZeroConeT{1});  // other kinds between them do not count
    specs.push_back(cones::NonnegativeConeT{i + 1});
  }
  ASSERT_TRUE(print_cone_summary(out, cone_set(specs), cones::ConeKind::Nonnegative));
  EXPECT_EQ(text(), GetParam().line);
}

// Up to five sizes are listed in full. From six on, the first four are shown, then "...", then the
// last, so 12 cones give (1,2,3,4,...,12).
INSTANTIATE_TEST_SUITE_P(Counts, ConeSummaryCounts,
                         ::testing::Values(CountCase{1, "    : Nonnegative = 1,  numel = 1\n"},
                                           CountCase{2, "    : Nonnegative = 2,  numel = (1,2)\n"},
                                           CountCase{5, "    : Nonnegative = 5,  numel = (1,2,3,4,5)\n"},
                                           CountCase{6, "    : Nonnegative = 6,  numel = (1,2,3,4,...,6)\n"},
                                           CountCase{12, "    : Nonnegative = 12,  numel = (1,2,3,4,...,12)\n"}),
                         [](const auto& p) { return std::to_string(p.param.count) + "_cones"; });

// ---- Setup summary ----

TEST_F(PrintTest, SetupSummaryWithPresolveNote) {
  const auto set = cone_set({cones::ZeroConeT{2}, cones::NonnegativeConeT{3}});
  ProblemSummary problem;
  problem.n = 3;
  problem.m = 5;
  problem.nnz_P = 4;
  problem.nnz_A = 7;
  problem.presolve_removed = 2;
  DefaultInfo info;
  info.linsolver = qdldl_info();
  ASSERT_TRUE(print_setup_summary(out, info, SolverSettings{}, problem, set));
  // The order is: presolve note, problem block, the per-kind cone lines under the total, then the
  // settings block. "cones (total)" counts cones of every kind, here 1 Zero and 1 Nonnegative.
  EXPECT_EQ(text(),
            "\npresolve: removed 2 constraints\n"
            "\nproblem:\n"
            "  \u251c variables     = 3\n"
            "  \u251c constraints   = 5\n"
            "  \u251c nnz(P)        = 4\n"
            "  \u251c nnz(A)        = 7\n"
            "  \u2514 cones (total) = 2\n"
            "    :        Zero = 1,  numel = 2\n"
            "    : Nonnegative = 1,  numel = 3\n"
            "\n"
            "settings:\n"
            "  \u251c linear algebra: direct / qdldl, (1 thread)\n"
            "  \u251c max iter = 200, time limit = infs, max step = 0.990\n"
            "  \u2514 tol_feas = 1.0e-8, tol_gap_abs = 1.0e-8, tol_gap_rel = 1.0e-8\n"
            "\n");
}

TEST_F(PrintTest, SetupSummaryWithChordalBlockAndNoPresolve) {
  const auto set = cone_set({cones::NonnegativeConeT{6}});
  ProblemSummary problem;
  problem.n = 6;
  problem.m = 6;
  ChordalSummary chordal;
  chordal.compact = true;
  chordal.complete_dual = false;
  chordal.merge_method = "clique_graph";
  chordal.psd_initial = 3;
  chordal.psd_decomposed = 2;
  chordal.cliques_before_merge = 7;
  chordal.cliques_after_merge = 4;
  problem.chordal = chordal;
  DefaultInfo info;
  info.linsolver = qdldl_info();
  ASSERT_TRUE(print_setup_summary(out, info, SolverSettings{}, problem, set));
  const std::string s = text();
  // rfind at position 0 checks only that the text starts with this block. The derived counts are
  // initial − decomposable + cliques: 3 − 2 + 7 = 8 before merging and 3 − 2 + 4 = 5 after.
  // Booleans print as on and off.
  EXPECT_EQ(s.rfind("\nchordal decomposition:\n"
                    "  compact format = on, dual completion = off\n"
                    "  merge method = clique_graph\n"
                    "  PSD cones initial             = 3\n"
                    "  PSD cones decomposable        = 2\n"
                    "  PSD cones after decomposition = 8\n"
                    "  PSD cones after merges        = 5\n"
                    "\nproblem:\n",
                    0),
            0u)
      << s;
  // presolve_removed is left unset, so no presolve line appears anywhere.
  EXPECT_EQ(s.find("presolve"), std::string::npos);
}

TEST_F(PrintTest, SetupSummaryFromProblemDataCountsPresolvedRows) {
  // Row 1 has an infinite upper bound in a nonnegative cone: presolve drops it.
  const auto P = linalg::CscMatrix::make(2, 2, {0, 1, 3}, {0, 0, 1}, {2.0, 0.5, 1.0});
  const auto A = linalg::CscMatrix::make(3, 2, {0, 2, 4}, {0, 1, 1, 2}, {1.0, 1.0, -1.0, 1.0});
  const std::vector<double> q = {1.0, -1.0};
  // The 1e30 entry is taken as an infinite bound on row 1 of the nonnegative cone. Presolve
  // removes that row, leaving m = 2 of 3.
  const std::vector<double> b = {1.0, 1e30, 2.0};
  const std::vector<cones::SupportedConeT> specs = {cones::NonnegativeConeT{3}};
  const ProblemData data = new_problem_data(P, q, A, b, specs, {}, SolverSettings{});

  const ProblemSummary summary = problem_summary(data, SolverSettings{});
  EXPECT_EQ(summary.n, 2u);
  EXPECT_EQ(summary.m, 2u);
  // P holds the three stored upper-triangle entries given by colptr {0,1,3}. nnz(A) is compared
  // with the presolved matrix rather than a fixed count.
  EXPECT_EQ(summary.nnz_P, 3u);
  EXPECT_EQ(summary.nnz_A, data.A.nnz());
  ASSERT_TRUE(summary.presolve_removed.has_value());
  EXPECT_EQ(*summary.presolve_removed, 1u);
  EXPECT_FALSE(summary.chordal.has_value());

  DefaultInfo info;
  info.linsolver = qdldl_info();
  // This overload takes the ProblemData itself, and its text begins with the same presolve note
  // and counts as the summary checked above. "constraints" stays plural even for 1.
  ASSERT_TRUE(print_setup_summary(out, info, SolverSettings{}, data, cone_set(data.cone_specs)));
  const std::string s = text();
  EXPECT_EQ(s.rfind("\npresolve: removed 1 constraints\n\nproblem:\n  \u251c variables     = 2\n"
                    "  \u251c constraints   = 2\n  \u251c nnz(P)        = 3\n",
                    0),
            0u)
      << s;
}

TEST_F(PrintTest, SetupSummaryPrintsNothingWhenNotVerbose) {
  SolverSettings quiet;
  quiet.verbose = false;
  // Not one write is attempted, not even an empty one, and the test checks this through the sink's
  // write count.
  ASSERT_TRUE(print_setup_summary(out, DefaultInfo{}, quiet, ProblemSummary{}, cone_set({})));
  EXPECT_EQ(text(), "");
  EXPECT_EQ(sink->write_count(), 0u);
}

TEST_F(PrintTest, SetupSummaryStopsAtTheFirstFailedWrite) {
  const auto set = cone_set({cones::ZeroConeT{2}, cones::NonnegativeConeT{3}});
  DefaultInfo info;
  info.linsolver = qdldl_info();
  // With no presolve count, the first chunk is "\nproblem:\n". The refused second attempt also
  // counts as a write, which gives a write count of 2, and the printer returns its error without
  // trying the remaining chunks.
  sink->fail_after(1);  // the first chunk gets through, the second is refused
  const WriteResult r = print_setup_summary(out, info, SolverSettings{}, ProblemSummary{}, set);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "failed to write output");
  EXPECT_EQ(sink->write_count(), 2u);  // nothing was tried after the failure
  EXPECT_EQ(sink->text(), "\nproblem:\n");
}

// ---- Log header and lines ----

TEST_F(PrintTest, LogHeaderThenRuleThenFlush) {
  // The header line and the 93-character rule are written, then the destination is flushed once.
  // log_rule() returns the same rule without its newline.
  ASSERT_TRUE(print_log_header(out));
  EXPECT_EQ(sink->flush_count(), 1u);
  std::string rule;
  for (int i = 0; i < 93; ++i) rule += "\u2500";
  EXPECT_EQ(sink->text(),
            "iter    pcost        dcost       gap       pres      dres      k/t        \u03bc       step      \n" +
                rule + "\n");
  EXPECT_EQ(log_rule(), rule);
}

TEST_F(PrintTest, LogHeaderFlushFailureIsReported) {
  // The two line writes go through, and the sink's failure hits the flush. A plain refusal carries
  // no sink text after the prefix.
  sink->fail_after(2);  // both lines get through, the flush of the destination does not
  const WriteResult r = print_log_header(out);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "failed to flush output");
}

// Values chosen so each column's form is visible: costs have a sign and four decimals, and μ =
// 1e15 shows a two-digit exponent.
DefaultInfo sample_info(std::uint32_t iterations) {
  DefaultInfo info;
  info.iterations = iterations;
  info.cost_primal = 123.456;
  info.cost_dual = -0.5;
  info.gap_abs = 1e-3;
  info.gap_rel = 5e-4;
  info.res_primal = 1e-8;
  info.res_dual = 2.5e-10;
  info.ktratio = 1.0;
  info.mu = 1e15;
  info.step_length = 0.99;
  return info;
}

TEST_F(PrintTest, IterationLineAtZeroShowsDashesForTheStep) {
  ASSERT_TRUE(print_iteration_line(out, sample_info(0), true));
  // The gap column shows 5.00e-04, gap_rel's value, not gap_abs's 1e-3. At iteration 0 the step
  // column shows dashes instead of a number.
  EXPECT_EQ(text(), "  0  +1.2346e+02  -5.0000e-01  5.00e-04  1.00e-08  2.50e-10  1.00e+00  1.00e+15   ------   \n");
}

TEST_F(PrintTest, IterationLineAfterAStepShowsItsLength) {
  ASSERT_TRUE(print_iteration_line(out, sample_info(12), true));
  ASSERT_TRUE(print_iteration_line(out, sample_info(1000), true));
  // The iteration number is right-aligned in three columns (" 12"). 1000 takes four columns, so
  // the rest of its line moves right by one instead of being cut.
  EXPECT_EQ(text(),
            " 12  +1.2346e+02  -5.0000e-01  5.00e-04  1.00e-08  2.50e-10  1.00e+00  1.00e+15  9.90e-01  \n"
            "1000  +1.2346e+02  -5.0000e-01  5.00e-04  1.00e-08  2.50e-10  1.00e+00  1.00e+15  9.90e-01  \n");
}

TEST_F(PrintTest, IterationLineNonFiniteValuesArePaddedWithoutExponentHandling) {
  DefaultInfo info = sample_info(3);
  info.cost_primal = kNaN;
  info.cost_dual = kInf;
  info.gap_abs = kNaN;  // the other gap is shown
  info.res_primal = kInf;
  info.res_dual = -kInf;
  info.ktratio = kNaN;
  info.step_length = 0.0;
  ASSERT_TRUE(print_iteration_line(out, info, true));
  // Non-finite values are right-aligned: the cost columns are 8 wide and show "+inf" with a sign,
  // while the other columns are 6 wide. A step of 0.0 at iteration 3 prints as a number, not as
  // dashes.
  EXPECT_EQ(text(), "  3       NaN      +inf  5.00e-04     inf    -inf     NaN  1.00e+15  0.00e+00  \n");
}

TEST_F(PrintTest, IterationLineNothingWhenNotVerbose) {
  // With the verbose flag false, nothing reaches the sink.
  ASSERT_TRUE(print_iteration_line(out, sample_info(4), false));
  EXPECT_EQ(text(), "");
  EXPECT_EQ(sink->write_count(), 0u);
}

TEST_F(PrintTest, IterationLineWriteFailureIsReported) {
  // The sink throws on the very first write. The printer reports this with the sink's message
  // appended.
  sink->fail_after(0, StringSink::FailMode::Throw);
  const WriteResult r = print_iteration_line(out, sample_info(4), true);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "failed to write output: StringSink: write refused");
}

struct LogNumberCase {
  double v;
  int precision;
  bool sign;
  std::size_t width;
  const char* text;
};

class LogNumber : public ::testing::TestWithParam<LogNumberCase> {};

// log_number(value, precision, show sign, width): the exponent always has its sign and at least
// two digits. The width pads only non-finite words; finite texts such as "1.00e-08" run past width
// 6.
TEST_P(LogNumber, ExponentWithSignAndTwoDigits) {
  const auto& c = GetParam();
  EXPECT_EQ(log_number(c.v, c.precision, c.sign, c.width), c.text);
}

// Traced cases: 9.999 at two decimals rounds up to "1.00e+01", and three-digit exponents are kept.
// −inf keeps its minus even without the sign flag, and width 0 adds no padding.
INSTANTIATE_TEST_SUITE_P(
    Values, LogNumber,
    ::testing::Values(LogNumberCase{123.456, 4, true, 8, "+1.2346e+02"}, LogNumberCase{-123.456, 4, true, 8, "-1.2346e+02"},
                      LogNumberCase{0.0, 4, true, 8, "+0.0000e+00"}, LogNumberCase{1e-8, 2, false, 6, "1.00e-08"},
                      LogNumberCase{1e-123, 2, false, 6, "1.00e-123"}, LogNumberCase{1e15, 2, false, 6, "1.00e+15"},
                      LogNumberCase{1e300, 2, false, 6, "1.00e+300"}, LogNumberCase{9.999, 2, false, 6, "1.00e+01"},
                      LogNumberCase{kNaN, 4, true, 8, "     NaN"}, LogNumberCase{kNaN, 2, false, 6, "   NaN"},
                      LogNumberCase{kInf, 4, true, 8, "    +inf"}, LogNumberCase{-kInf, 2, false, 6, "  -inf"},
                      LogNumberCase{0.5, 2, false, 0, "5.00e-01"}),
    [](const auto& p) {
      return testing::param_name(std::string(p.param.text) + " width " + std::to_string(p.param.width));
    });

struct RewriteCase {
  const char* in;
  const char* out;
};

class FormatLogNumber : public ::testing::TestWithParam<RewriteCase> {};

// format_log_number rewrites only the exponent: it adds a plus to nonnegative exponents and pads
// one digit to two, so "1.00e15" becomes "1.00e+15" and "e-12" stays as it is.
TEST_P(FormatLogNumber, RewritesTheExponent) { EXPECT_EQ(format_log_number(GetParam().in), GetParam().out); }

INSTANTIATE_TEST_SUITE_P(Values, FormatLogNumber,
                         ::testing::Values(RewriteCase{"1.00e-8", "1.00e-08"}, RewriteCase{"1.00e0", "1.00e+00"},
                                           RewriteCase{"1.00e15", "1.00e+15"}, RewriteCase{"1.00e-12", "1.00e-12"},
                                           RewriteCase{"+1.2346e2", "+1.2346e+02"},
                                           RewriteCase{"-5.0e308", "-5.0e+308"}),
                         [](const auto& p) { return testing::param_name(p.param.in); });

// The call panics instead of returning when the text has no exponent, and this includes the word
// NaN.
TEST(FormatLogNumberErrors, TextWithoutExponentStopsTheCall) {
  EXPECT_THROW(format_log_number("NaN"), Panic);
  EXPECT_THROW(format_log_number("12.5"), Panic);
}

// ---- Closing report ----

struct StatusCase {
  SolverStatus status;
  const char* symbol;
  const char* name;
};

class ClosingReport : public PrintTest, public ::testing::WithParamInterface<StatusCase> {};

// The report has three lines: the log rule, the status line with its symbol, then the solve time.
// 0.012345678 s prints as "12.345678ms".
TEST_P(ClosingReport, RuleStatusLineAndSolveTime) {
  DefaultInfo info;
  info.status = static_cast<std::uint32_t>(GetParam().status);
  info.solve_time = 0.012345678;
  ASSERT_TRUE(print_closing_report(out, info));
  EXPECT_EQ(text(), log_rule() + "\n" + GetParam().symbol + " Terminated with status = " + GetParam().name +
                        "\nsolve time = 12.345678ms\n");
}

// The infeasible statuses share one symbol, as do the two limits and the two failures. Status 42
// is not one of the listed values and prints exactly like Unsolved.
INSTANTIATE_TEST_SUITE_P(
    Statuses, ClosingReport,
    ::testing::Values(StatusCase{SolverStatus::Unsolved, "\u2022", "Unsolved"},
                      StatusCase{SolverStatus::Solved, "\u2713", "Solved"},
                      StatusCase{SolverStatus::PrimalInfeasible, "\u2205", "PrimalInfeasible"},
                      StatusCase{SolverStatus::DualInfeasible, "\u2205", "DualInfeasible"},
                      StatusCase{SolverStatus::AlmostSolved, "\u2248", "AlmostSolved"},
                      StatusCase{SolverStatus::AlmostPrimalInfeasible, "\u2205", "AlmostPrimalInfeasible"},
                      StatusCase{SolverStatus::AlmostDualInfeasible, "\u2205", "AlmostDualInfeasible"},
                      StatusCase{SolverStatus::MaxIterations, "\u23f1", "MaxIterations"},
                      StatusCase{SolverStatus::MaxTime, "\u23f1", "MaxTime"},
                      StatusCase{SolverStatus::NumericalError, "\u2717", "NumericalError"},
                      StatusCase{SolverStatus::InsufficientProgress, "\u2717", "InsufficientProgress"},
                      StatusCase{SolverStatus::CallbackTerminated, "\u2022", "CallbackTerminated"},
                      StatusCase{static_cast<SolverStatus>(42), "\u2022", "Unsolved"}),
    [](const auto& p) {
      // The numeric value is part of each test name because two cases share the name Unsolved.
      return std::string(p.param.name) + "_" + std::to_string(static_cast<int>(p.param.status));
    });

struct SolveTimeCase {
  double seconds;
  const char* line;
};

class ClosingSolveTime : public PrintTest, public ::testing::WithParamInterface<SolveTimeCase> {};

TEST_P(ClosingSolveTime, DurationNotation) {
  DefaultInfo info;
  info.status = 1;
  info.solve_time = GetParam().seconds;
  ASSERT_TRUE(print_closing_report(out, info));
  EXPECT_EQ(lines_of(text()).at(2), GetParam().line);
}

// Each duration is shown in the unit that makes it a short number: 1.5 and 12 stay in seconds,
// 850e-9 s becomes "850ns", and zero prints as "0ns".
INSTANTIATE_TEST_SUITE_P(Durations, ClosingSolveTime,
                         ::testing::Values(SolveTimeCase{1.5, "solve time = 1.5s"},
                                           SolveTimeCase{850e-9, "solve time = 850ns"},
                                           SolveTimeCase{0.0, "solve time = 0ns"},
                                           SolveTimeCase{2.5e-5, "solve time = 25\u00b5s"},
                                           SolveTimeCase{12.0, "solve time = 12s"}),
                         [](const auto& p) { return testing::param_name(p.param.seconds) + "_seconds"; });

}  // namespace
}  // namespace quorix::solver
