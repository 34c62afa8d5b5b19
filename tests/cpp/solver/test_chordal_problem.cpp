// The solver's problem data with a chordally decomposed PSD cone: the builder decomposes when the
// setting asks for it, the decomposition replaces the data and keeps its record, the setup summary
// reports the clique counts before and after merging, and a reversed answer is judged on the
// undecomposed problem.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "linalg/csc_matrix.hpp"
#include "solver/detail/status_checks.hpp"
#include "solver/detail/status_measure.hpp"
#include "solver/print.hpp"
#include "solver/problem_data.hpp"
#include "solver/settings.hpp"

namespace quorix::solver {
namespace {

using linalg::CscMatrix;

// s = b − A·x in a PSD cone of order 8 whose pattern is a chain (x_j on the diagonal, one coupling
// variable per chain entry), followed by one nonnegative row.
struct ChainProblem {
  CscMatrix P, A;
  std::vector<double> q, b;
  std::vector<cones::SupportedConeT> cones;
};

ChainProblem chain_problem(std::uint64_t n) {
  std::vector<std::uint64_t> rows, cols;
  std::vector<double> vals;
  std::uint64_t col = 0;
  for (std::uint64_t j = 0; j < n; ++j) {
    rows.push_back(j * (j + 3) / 2);
    cols.push_back(col++);
    vals.push_back(-1.0);
  }
  for (std::uint64_t j = 1; j < n; ++j) {
    rows.push_back(j - 1 + j * (j + 1) / 2);
    cols.push_back(col++);
    vals.push_back(1.0);
  }
  const std::uint64_t m = n * (n + 1) / 2 + 1;
  rows.push_back(m - 1);
  cols.push_back(0);
  vals.push_back(1.0);
  ChainProblem p;
  p.A = CscMatrix::from_triplets(m, col, rows, cols, vals);
  p.P = CscMatrix::spalloc(col, col, 0);
  p.q.assign(col, 1.0);
  p.b.assign(m, 0.0);
  p.b[m - 1] = 10.0;
  p.cones = {cones::PSDTriangleConeT{n}, cones::NonnegativeConeT{1}};
  return p;
}

TEST(ChordalProblemData, BuilderDecomposesOnlyWhenEnabled) {
  const ChainProblem p = chain_problem(8);
  const ProblemData decomposed = new_problem_data(p.P, p.q, p.A, p.b, p.cones, {}, SolverSettings{});
  ASSERT_TRUE(decomposed.chordal.has_value());
  EXPECT_GT(decomposed.cone_specs.size(), 2u);
  SolverSettings off;
  off.chordal_decomposition_enable = false;
  const ProblemData whole = new_problem_data(p.P, p.q, p.A, p.b, p.cones, {}, off);
  EXPECT_FALSE(whole.chordal.has_value());
  EXPECT_EQ(whole.cone_specs.size(), 2u);
  EXPECT_FALSE(problem_summary(whole, off).chordal.has_value());
}

TEST(ChordalProblemData, DecompositionReplacesDataAndFeedsTheSummary) {
  const ChainProblem p = chain_problem(8);
  for (bool compact : {true, false}) {
    SolverSettings settings;
    settings.chordal_decomposition_compact = compact;
    settings.chordal_decomposition_merge_method = "none";
    const ProblemData data = new_problem_data(p.P, p.q, p.A, p.b, p.cones, {}, settings);
    ASSERT_TRUE(data.chordal.has_value());
    // A chain of order 8 without merging: 7 cliques of two consecutive vertices.
    EXPECT_EQ(data.chordal->trees.at(0).num_cliques, 7u);
    EXPECT_EQ(data.m, data.A.m);
    EXPECT_EQ(data.n, data.A.n);
    EXPECT_EQ(data.q.size(), data.n);
    EXPECT_GT(data.n, p.q.size());  // overlap (compact) or copy (standard) variables
    const auto summary = problem_summary(data, settings);
    ASSERT_TRUE(summary.chordal.has_value());
    EXPECT_EQ(summary.chordal->psd_initial, 1u);
    EXPECT_EQ(summary.chordal->psd_decomposed, 1u);
    EXPECT_EQ(summary.chordal->cliques_before_merge, 7u);
    EXPECT_EQ(summary.chordal->cliques_after_merge, 7u);
    EXPECT_EQ(summary.chordal->compact, compact);
  }
  // With parent_child every clique of a chain is small enough to merge, so nothing is split.
  SolverSettings settings;
  settings.chordal_decomposition_merge_method = "parent_child";
  const ProblemData data = new_problem_data(p.P, p.q, p.A, p.b, p.cones, {}, settings);
  EXPECT_FALSE(data.chordal.has_value());
}

// min x  s.t.  x >= 1 and x <= 3 (rows -x + s = -1, x + s = 3, s >= 0): optimum x = 1 with z = (1, 0).
// The same problem with the second row dropped and min -x instead is unbounded along x = +1.
ProblemData interval_problem(double cost, bool upper_row) {
  const std::uint64_t m = upper_row ? 2 : 1;
  std::vector<std::uint64_t> rows{0}, cols{0};
  std::vector<double> vals{-1.0};
  if (upper_row) {
    rows.push_back(1);
    cols.push_back(0);
    vals.push_back(1.0);
  }
  const CscMatrix A = CscMatrix::from_triplets(m, 1, rows, cols, vals);
  const CscMatrix P = CscMatrix::spalloc(1, 1, 0);
  std::vector<double> b{-1.0};
  if (upper_row) b.push_back(3.0);
  const std::vector<cones::SupportedConeT> cone_list{cones::NonnegativeConeT{m}};
  SolverSettings settings;
  settings.presolve_enable = false;
  return new_problem_data(P, std::vector<double>{cost}, A, b, cone_list, {}, settings);
}

TEST(ChordalProblemData, ReversedPointIsJudgedOnTheWholeProblem) {
  using detail::status_earned;
  const SolverSettings settings;
  ProblemData whole = interval_problem(1.0, true);
  // The optimum passes; 1e-6 off the optimum passes only the reduced tolerances; a feasible but
  // suboptimal point with a dual that is no dual solution passes nothing.
  EXPECT_EQ(status_earned(whole, Variables{{1.0}, {0.0, 2.0}, {1.0, 0.0}, {}, 1, 0}, SolverStatus::Solved,
                                    settings),
            SolverStatus::Solved);
  EXPECT_EQ(status_earned(whole, Variables{{1.0 + 1e-6}, {1e-6, 2.0 - 1e-6}, {1.0, 0.0}, {}, 1, 0},
                                    SolverStatus::Solved, settings),
            SolverStatus::AlmostSolved);
  EXPECT_EQ(status_earned(whole, Variables{{1.1}, {0.1, 1.9}, {1.0, 0.0}, {}, 1, 0},
                                    SolverStatus::Solved, settings),
            SolverStatus::InsufficientProgress);
  EXPECT_EQ(status_earned(whole, Variables{{1.0}, {0.0, 2.0}, {1.0, 0.02}, {}, 1, 0},
                                    SolverStatus::AlmostSolved, settings),
            SolverStatus::InsufficientProgress);
  // A status that claims nothing is not judged.
  EXPECT_EQ(status_earned(whole, Variables{{7.0}, {0.0, 0.0}, {0.0, 0.0}, {}, 1, 0},
                                    SolverStatus::MaxIterations, settings),
            SolverStatus::MaxIterations);
  // Certificates are rays: the unbounded direction x = 1 (s = 1 keeps -x + s = 0) proves dual
  // infeasibility of min -x s.t. x >= 1; no z proves the feasible problem infeasible.
  ProblemData unbounded = interval_problem(-1.0, false);
  EXPECT_EQ(status_earned(unbounded, Variables{{1.0}, {1.0}, {0.0}, {}, 0, 1}, SolverStatus::DualInfeasible,
                                    settings),
            SolverStatus::DualInfeasible);
  EXPECT_EQ(status_earned(whole, Variables{{0.0}, {0.0, 0.0}, {1.0, 0.5}, {}, 0, 1},
                                    SolverStatus::PrimalInfeasible, settings),
            SolverStatus::InsufficientProgress);
}

}  // namespace
}  // namespace quorix::solver
